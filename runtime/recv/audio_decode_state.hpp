#pragma once
// Turns received audio packets into queued audio items: compressed packets handed
// through when the caller asked for them, the others decoded to planar float.

#include <qivlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "codecs/audio_codec_holder.hpp"

#include "recv/frame_allocators.hpp"
#include "recv/media_packet.hpp"

namespace qiv::reference::recv {

class audio_decode_state {
public:
    audio_decode_state(audio_allocator_registry* allocators, uint32_t passthrough_level);
    audio_decode_state(const audio_decode_state&) = delete;
    audio_decode_state& operator=(const audio_decode_state&) = delete;

    // True when the item now holds a frame.
    bool decode(const media_packet& packet, recv_audio_queue_item& item);
    // The next frame the decoder still holds for the same packet.
    bool next_output(recv_audio_queue_item& item);
    // Frees the item's metadata copy and, unless `keep_buffer`, its data.
    void free_item(const recv_audio_queue_item& item, bool keep_buffer);

    timestamp_pair timestamps;

private:
    using descriptor = Processing::QIV::Codecs::audio_frame_header;

    bool produce(recv_audio_queue_item& item);
    // Takes the decoder's waiting frame and drops it.
    void discard_waiting();

    audio_allocator_registry* allocators_;
    uint32_t passthrough_level_;
    std::unique_ptr<Processing::QIV::Codecs::audio_codec_holder> holder_;
    descriptor waiting_ = descriptor::zero();
    std::string waiting_metadata_;
    bool waiting_has_metadata_ = false;
};

// Whether a packet of this FourCC goes to the caller compressed at this level.
bool audio_passes_through(uint32_t passthrough_level, uint32_t fourcc);

}  // namespace qiv::reference::recv
