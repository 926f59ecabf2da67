// H.264, HEVC and VP9 through libavcodec; decoded pictures are converted into the caller's
// layout by the picture conversion front.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/codec_interface.hpp"
#include "codecs/color_conversion.hpp"
#include "codecs/ffmpeg/ffmpeg_dynamic_loading.hpp"
#include "codecs/ffmpeg/ffmpeg_session.hpp"

namespace Processing::QIV::Codecs::details::video_codec_impl {

class ffmpeg final : public codec_interface::video, private ffmpeg_dynamic_loading {
public:
    ffmpeg(const video_frame_header& in, std::uint8_t* data, std::uint64_t size,
           std::uint64_t options);

    bool accepted() const { return !not_accepted_; }
    bool submit(video_frame_header& out, const video_frame_header& in, std::uint8_t* data,
                std::uint64_t size) override;
    bool get_output(video_frame_header& out, const video_frame_header& request,
                    std::uint8_t* destination, std::int64_t stride) override;

    // The decoder for a FourCC; AV_CODEC_ID_NONE for kinds this codec does not take (the
    // intra-frame codec's kinds among them: its frames never go to FFmpeg).
    static AVCodecID codec_id_for(std::uint32_t fourcc);

private:
    bool receive(video_frame_header& out, const video_frame_header& source);
    bool convert(const video_frame_header& request, std::uint8_t* destination,
                 std::int64_t stride) const;

    ffmpeg_session session_;
    bool not_accepted_ = true;
    std::shared_ptr<color_conversion> converter_;
};

}  // namespace Processing::QIV::Codecs::details::video_codec_impl
