// Keeps one video codec for the current format and re-creates it when the FourCC or the size
// changes; the format tracker decides whether a frame may reach the decoder at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_interface.hpp"

namespace Processing::QIV::Codecs {

// Bits of the decoder options word.
inline constexpr std::uint64_t decoder_option_hardware = 1;
inline constexpr std::uint64_t decoder_option_software = 2;
inline constexpr std::uint64_t decoder_option_ffmpeg = 4;

struct preferred_gpu {
    enum match_mode : std::uint32_t { exact = 0, substring = 1 };
    std::string name;
    match_mode match = exact;
};
using preferred_gpu_list = std::vector<preferred_gpu>;

// Tries the decoders in order (intra-frame port, FFmpeg, H.264/HEVC with alpha) and returns
// the first that accepts the frame; when none does and options other than the FFmpeg bit
// were set, tries once more with only that bit. The GPU list is carried, not consulted.
std::shared_ptr<codec_interface::video> video_codec_factory(const video_frame_header& in,
                                                            std::uint8_t* data, std::uint64_t size,
                                                            std::uint64_t options,
                                                            const preferred_gpu_list& gpus);

class video_codec_holder {
public:
    video_codec_holder(std::uint64_t options, preferred_gpu_list gpus);

    void reset();
    // Hands the frame to the codec of its format, making one when the format changed; a
    // format for which no codec could be made keeps failing until the format changes.
    bool decode(video_frame_header& out, const video_frame_header& in, std::uint8_t* data,
                std::uint64_t size);
    // False without a codec; on failure `out` is left as it was.
    bool get_output(video_frame_header& out, const video_frame_header& request,
                    std::uint8_t* destination, std::int64_t stride);

    // After a failed get_output: whether the codec wrote a damaged picture all the same.
    bool output_damaged() const { return codec_ && codec_->output_damaged(); }
    bool has_codec() const { return codec_ != nullptr; }
    std::uint64_t options() const { return options_; }

private:
    video_frame_header last_input_;
    std::shared_ptr<codec_interface::video> codec_;
    std::uint64_t options_;
    preferred_gpu_list gpus_;
};

// A new long-GOP format must begin at a key frame, and no long-GOP packet may be missing.
class video_format_tracker {
public:
    bool accept(const video_frame_header& in, const std::uint8_t* data, std::uint64_t size);

private:
    video_frame_header accepted_;
    std::uint16_t last_sequence_ = 0;
};

}  // namespace Processing::QIV::Codecs
