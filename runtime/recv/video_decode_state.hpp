#pragma once
// Turns received video packets into frames for the caller: compressed frames handed
// through when the caller asked for them, the others decoded into buffers of the
// front's video allocator registry.

#include <qivlib.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "codecs/video_codec_holder.hpp"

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

    // Pictures dropped since the last call because the decoder could not write them.
    int64_t take_dropped_pictures();

    uint32_t passthrough_kind() const { return settings_.passthrough_kind; }
    bool was_rejected() const { return rejected_; }
    void set_preferences(const decoder_preference& preference);

    timestamp_pair timestamps;

    ~video_decode_state();

private:
    using descriptor = Processing::QIV::Codecs::video_frame_header;

    bool pass_through(const media_packet& packet, QIVlib_video_frame_v2_t& frame);
    bool submit(descriptor& out, const descriptor& in, uint8_t* data, uint64_t size);
    Processing::QIV::Codecs::video_codec_holder* output_holder() {
        return fallback_ ? fallback_.get() : decoder_.get();
    }
    // Writes the picture the decoder holds into a frame (or pairs it with a waiting
    // first field); true when the frame is ready for the caller.
    bool fill_frame(uint32_t packet_fourcc, QIVlib_video_frame_v2_t& frame);
    void drop_pending_field();
    // Frees a frame the decoder wrote nothing into and counts it; the first of a run of
    // such pictures is reported in one line.
    void drop_failed_picture(QIVlib_video_frame_v2_t& frame, uint32_t fourcc);
    uint8_t* scratch_for(uint32_t fourcc, int64_t line_step, int64_t height);
    // Whether a picture of this size is within the settings' bound; the first picture
    // beyond it after one within is reported in one line.
    bool picture_fits(int64_t width, int64_t height);

    video_allocator_registry* allocators_;
    output_settings settings_;
    bool rejected_ = false;
    Processing::QIV::Codecs::video_format_tracker format_tracker_;
    std::unique_ptr<Processing::QIV::Codecs::video_codec_holder> decoder_;
    // While the source sends a format that no codec accepts, a second holder decodes the
    // placeholder picture in its place.
    std::unique_ptr<Processing::QIV::Codecs::video_codec_holder> fallback_;
    descriptor last_input_ = descriptor::zero();
    std::vector<uint8_t> placeholder_;
    descriptor decoded_ = descriptor::zero();
    uint32_t packet_fourcc_ = 0;
    std::string decoded_metadata_;
    bool decoded_has_metadata_ = false;
    QIVlib_video_frame_v2_t pending_field_;
    std::vector<uint8_t> scratch_;
    bool oversize_reported_ = false;
    bool failure_reported_ = false;
    int64_t dropped_pictures_ = 0;

    std::mutex preferences_lock_;
    decoder_preference preference_;
    uint64_t preference_version_ = 0;
    uint64_t version_in_use_ = 0;
};

// Frame format of the API from the wire's frame kind.
QIVlib_frame_format_type_e frame_format_for_kind(int32_t kind);

}  // namespace qiv::reference::recv
