// Planar 32-bit float sound to interleaved signed 16-bit samples for the encoder.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvrane {

// One captured sound frame: channel k's samples are consecutive floats starting at
// data + k * bytes_per_channel.
struct PlanarFloatAudio {
    const std::uint8_t* data = nullptr;
    std::int32_t channels = 0;
    std::int32_t samples = 0;  // per channel
    std::int32_t bytes_per_channel = 0;
};

// channels * samples values, sample s of channel k at s * channels + k; each value
// clamped to [-1, 1], scaled by 32767 and rounded to nearest-even (NaN gives 0). Empty
// when the frame holds nothing or its layout cannot hold its samples.
std::vector<std::int16_t> convert_qiv_audio_to_interleaved_s16(const PlanarFloatAudio& audio);

// Mono and stereo map onto each other without guessing what the channels carry.
inline bool remixable(std::int32_t from_channels, std::int32_t to_channels) {
    return (from_channels == 1 && to_channels == 2) || (from_channels == 2 && to_channels == 1);
}
// Interleaved samples of `from_channels` as `to_channels` (remixable ones only): mono is
// carried in both channels, stereo averaged into one (rounded towards zero).
std::vector<std::int16_t> remix_mono_stereo(const std::vector<std::int16_t>& samples,
                                            std::int32_t from_channels, std::int32_t to_channels);

// The same as little-endian bytes, as the encoder's s16le input reads them.
std::vector<std::uint8_t> to_s16le_bytes(const std::vector<std::int16_t>& samples);

}  // namespace tolvrane
