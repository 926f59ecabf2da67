// Opus through libopus's multistream decoder: M channels in (M + 1) / 2 streams of which
// M / 2 are coupled, channels mapped in order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/codec_interface.hpp"

struct OpusMSDecoder;

namespace Processing::QIV::Codecs::details::audio_codec_impl {

class opus final : public codec_interface::audio {
public:
    opus(const audio_frame_header& in, std::uint8_t* data, std::uint64_t size,
         std::uint64_t options);

    bool accepted() const { return !not_accepted_; }
    bool submit(audio_frame_header& out, const audio_frame_header& in, std::uint8_t* data,
                std::uint64_t size) override;
    bool get_output(audio_frame_header& out, const audio_frame_header& request,
                    std::uint8_t* destination, std::int64_t stride) override;

    // The longest Opus packet: 120 ms at 48 kHz.
    static constexpr int max_samples_per_channel = 5760;

private:
    struct decoder_deleter {
        void operator()(OpusMSDecoder* d) const;
    };

    bool not_accepted_ = true;
    std::unique_ptr<OpusMSDecoder, decoder_deleter> decoder_;
    std::int32_t sample_rate_ = 0;
    std::int32_t channels_ = 0;
    std::vector<float> decoded_;  // interleaved; empty while no output waits
};

}  // namespace Processing::QIV::Codecs::details::audio_codec_impl
