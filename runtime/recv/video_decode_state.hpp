#pragma once
// Turns received video packets into frames for the caller: compressed frames handed
// through when the caller asked for them, the others decoded into buffers of the
// front's video allocator registry.

#include <qivlib.h>

#include <cstdint>
#include <mutex>

#include "recv/frame_allocators.hpp"
#include "recv/media_packet.hpp"
#include "recv/output_settings.hpp"
#include "recv/source_texts.hpp"

namespace qiv::reference::recv {

enum class passthrough_choice { decode, pass, drop };

// What the pass-through level does with a FourCC.
passthrough_choice passthrough_for(uint32_t passthrough_kind, uint32_t fourcc);

class video_decode_state {
public:
    video_decode_state(video_allocator_registry* allocators, const output_settings& settings);
    video_decode_state(const video_decode_state&) = delete;
    video_decode_state& operator=(const video_decode_state&) = delete;

    // True when the frame record now describes a frame for the caller.
    bool decode(const media_packet& packet, QIVlib_video_frame_v2_t& frame);
    // The next picture the decoder still holds for the same packet.
    bool next_output(QIVlib_video_frame_v2_t& frame);
    // Frees the frame's metadata copy and, unless `keep_buffer`, its buffer.
    void free_frame(const QIVlib_video_frame_v2_t& frame, bool keep_buffer);

    uint32_t passthrough_kind() const { return settings_.passthrough_kind; }
    bool was_rejected() const { return rejected_; }
    void set_preferences(const decoder_preference& preference);

    timestamp_pair timestamps;

private:
    bool pass_through(const media_packet& packet, QIVlib_video_frame_v2_t& frame);

    video_allocator_registry* allocators_;
    output_settings settings_;
    bool rejected_ = false;
    std::mutex preferences_lock_;
    decoder_preference preference_;
};

// Frame format of the API from the wire's frame kind.
QIVlib_frame_format_type_e frame_format_for_kind(int32_t kind);

}  // namespace qiv::reference::recv
