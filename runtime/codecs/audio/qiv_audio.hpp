// Decoder of the runtime's own audio format "fowt": one float32 scale per channel, then
// groups of int16 samples for the channels whose scale is not 0 (silent channels carry none).
#pragma once

#include <cstdint>

#include "codecs/codec_interface.hpp"

namespace Processing::QIV::Codecs::details::audio_codec_impl {

class qiv_audio final : public codec_interface::audio {
public:
    qiv_audio(const audio_frame_header& in, std::uint8_t* data, std::uint64_t size,
              std::uint64_t options);

    bool accepted() const { return !not_accepted_; }
    bool submit(audio_frame_header& out, const audio_frame_header& in, std::uint8_t* data,
                std::uint64_t size) override;
    bool get_output(audio_frame_header& out, const audio_frame_header& request,
                    std::uint8_t* destination, std::int64_t stride) override;

    // Decodes a whole payload of `channels` x `samples` into planar float; false (nothing
    // written) when the payload is shorter than its scales and samples need.
    static bool decode(const std::uint8_t* payload, std::uint64_t size, std::int32_t channels,
                       std::int32_t samples, float* destination, std::int64_t stride);

private:
    bool not_accepted_ = true;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
    audio_frame_header kept_;
};

}  // namespace Processing::QIV::Codecs::details::audio_codec_impl
