// Converts planar float sound to interleaved signed 16-bit samples for the encoder.
#include "audio_convert.hpp"

#include <cmath>
#include <cstring>

namespace tolvrane {

namespace {

std::int16_t to_s16(float value) {
    // Tested before the clamp because both comparisons there are false for NaN: it would pass
    // through, and converting it to an integer is undefined.
    if (std::isnan(value)) {
        return 0;
    }
    // The limits map to -32767 and 32767, so the cast always fits and -32768 is never produced.
    const float clamped = value < -1.0f ? -1.0f : (value > 1.0f ? 1.0f : value);
    // Default rounding mode: nearest, ties to even (-16383.5 -> -16384).
    return static_cast<std::int16_t>(std::nearbyint(clamped * 32767.0f));
}

}  // namespace

std::vector<std::int16_t> convert_qiv_audio_to_interleaved_s16(const PlanarFloatAudio& audio) {
    if (audio.data == nullptr || audio.channels <= 0 || audio.samples <= 0) {
        return {};
    }
    // Widened to 64 bits before multiplying: two large 32-bit counts could overflow as signed
    // integers.
    const auto channels = static_cast<std::uint64_t>(audio.channels);
    const auto samples = static_cast<std::uint64_t>(audio.samples);
    const std::uint64_t channel_bytes = samples * sizeof(float);
    // With more than one channel the planes must not overlap.
    if (channels > 1 && (audio.bytes_per_channel < 0 ||
                         static_cast<std::uint64_t>(audio.bytes_per_channel) < channel_bytes)) {
        return {};
    }
    // With one channel k stays 0, so the stride has no effect, even a negative one wrapped by this
    // cast.
    const std::uint64_t stride = static_cast<std::uint64_t>(audio.bytes_per_channel);
    std::vector<std::int16_t> out(static_cast<std::size_t>(channels * samples));
    for (std::uint64_t k = 0; k < channels; ++k) {
        const std::uint8_t* plane = audio.data + k * stride;
        for (std::uint64_t s = 0; s < samples; ++s) {
            float value;
            std::memcpy(&value, plane + s * sizeof(float), sizeof value);  // any alignment
            // With 2 channels, sample 3 of channel 1 lands at 3 * 2 + 1 = 7.
            out[s * channels + k] = to_s16(value);
        }
    }
    return out;
}

std::vector<std::int16_t> remix_mono_stereo(const std::vector<std::int16_t>& samples,
                                            std::int32_t from_channels, std::int32_t to_channels) {
    std::vector<std::int16_t> out;
    // Any other pair, equal counts included, falls through both branches and gives an empty
    // result.
    if (from_channels == 1 && to_channels == 2) {
        out.reserve(samples.size() * 2);
        for (const std::int16_t value : samples) {
            out.push_back(value);
            out.push_back(value);
        }
    } else if (from_channels == 2 && to_channels == 1) {
        out.reserve(samples.size() / 2);
        // An unpaired last sample is left out.
        for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
            // The sum is computed as int, so 32767 + 32767 does not overflow; -3 and 0 give -1.
            out.push_back(static_cast<std::int16_t>((samples[i] + samples[i + 1]) / 2));
        }
    }
    return out;
}

std::vector<std::uint8_t> to_s16le_bytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Unsigned, so the shift works on the plain bit pattern whatever the host's byte order: -2
        // is 0xFFFE, stored as FE, FF.
        const auto value = static_cast<std::uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return bytes;
}

}  // namespace tolvrane
