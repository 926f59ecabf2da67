// "A264" / "AEVC": H.264 or HEVC streams whose coded pictures are twice as tall as the video,
// colour above and alpha (carried as luma) below. An inner holder decodes the double-height
// stream; each picture is split into a colour picture with an alpha plane.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "codecs/video_codec_holder.hpp"

namespace Processing::QIV::Codecs::details::video_codec_impl {

class codec_h264_hevc_alpha final : public codec_interface::video {
public:
    // Aspects of frames whose pictures never came out are dropped, oldest first, beyond this.
    static constexpr std::size_t max_pending_aspects = 64;

    codec_h264_hevc_alpha(const video_frame_header& in, std::uint8_t* data, std::uint64_t size,
                          std::uint64_t options);

    bool accepted() const { return !not_accepted_; }
    bool submit(video_frame_header& out, const video_frame_header& in, std::uint8_t* data,
                std::uint64_t size) override;
    bool get_output(video_frame_header& out, const video_frame_header& request,
                    std::uint8_t* destination, std::int64_t stride) override;

private:
    void announce(video_frame_header& out, float fallback_aspect);
    bool split(const video_frame_header& request, bool deep, std::uint8_t* destination,
               std::int64_t stride);

    bool not_accepted_ = true;
    bool deep_ = false;  // the waiting inner picture is 16-bit
    std::vector<std::uint8_t> picture_;
    std::vector<std::uint8_t> rgb_;
    video_codec_holder inner_;
    std::deque<float> aspects_;
};

}  // namespace Processing::QIV::Codecs::details::video_codec_impl
