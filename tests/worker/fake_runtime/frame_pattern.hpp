// The picture and sound contents the scripted runtime hands out, so a test can tell
// which captured frame reached the encoder, byte for byte.
#pragma once

#include <cstdint>

namespace fake_qiv {

// Byte `column` (0 to width * 4 - 1) of row `row` of the picture with this index (the
// count of pictures handed out before it).
inline std::uint8_t picture_byte(std::uint64_t index, std::int64_t row, std::int64_t column) {
    return static_cast<std::uint8_t>(index * 7 + static_cast<std::uint64_t>(row) * 3 +
                                     static_cast<std::uint64_t>(column));
}

// The padding bytes after a row, which must never reach the encoder.
inline constexpr std::uint8_t kRowPadding = 0xEE;

// Sample `sample` of channel `channel` of the sound frame with this index: values in
// [-1.25, 1.25], so the conversion's clamping shows too.
inline float sound_sample(std::uint64_t index, std::int64_t channel, std::int64_t sample) {
    const auto step =
        static_cast<std::int64_t>((index * 31 + static_cast<std::uint64_t>(sample) * 7 +
                                   static_cast<std::uint64_t>(channel) * 13) %
                                  251);
    return static_cast<float>(step - 125) / 100.0f;
}

}  // namespace fake_qiv
