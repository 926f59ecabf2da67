// Keeps one audio decoder for the current format and re-creates it when the FourCC, the
// channel count or the sample rate change (the sample count may change freely).
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/codec_interface.hpp"

namespace Processing::QIV::Codecs {

// Most samples x channels one audio frame may hold: ten seconds of 64 channels at 48 kHz.
// A frame announcing more is dropped before anything is allocated for it.
inline constexpr std::uint64_t max_audio_frame_values = std::uint64_t{10} * 48000 * 64;

// Whether a frame of this many samples and channels is within that bound (counts below
// zero count as none).
inline bool audio_frame_within_bound(std::int32_t samples, std::int32_t channels) {
    const auto count = [](std::int32_t n) { return static_cast<std::uint64_t>(n < 0 ? 0 : n); };
    return count(samples) * count(channels) <= max_audio_frame_values;
}

// Tries "fowt", Opus and AAC in that order; when none accepts and options other than the
// FFmpeg bit were set, tries once more with only that bit.
std::shared_ptr<codec_interface::audio> audio_codec_factory(const audio_frame_header& in,
                                                            std::uint8_t* data, std::uint64_t size,
                                                            std::uint64_t options);

class audio_codec_holder {
public:
    explicit audio_codec_holder(std::uint64_t options);

    void reset();
    bool decode(audio_frame_header& out, const audio_frame_header& in, std::uint8_t* data,
                std::uint64_t size);
    bool get_output(audio_frame_header& out, const audio_frame_header& request,
                    std::uint8_t* destination, std::int64_t stride);

    bool has_codec() const { return codec_ != nullptr; }

private:
    audio_frame_header last_input_ = audio_frame_header::zero();
    std::shared_ptr<codec_interface::audio> codec_;
    std::uint64_t options_;
};

}  // namespace Processing::QIV::Codecs
