// Keeps one audio decoder for the current format and re-creates it when the FourCC, the
// channel count or the sample rate change (the sample count may change freely).
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/codec_interface.hpp"

namespace Processing::QIV::Codecs {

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
