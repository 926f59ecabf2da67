// The last column of an odd width. Pixels go in pairs that share one chroma sample, and
// the colour conversions (but for the 10-bit repacking, which completes it when the picture
// is wider than one pixel) and the legacy Quorvex form write whole pairs only, so that
// column is left as it was, in every plane. Before a picture goes to the caller it repeats
// its left neighbour instead; a picture one pixel wide has no neighbour and is black (and
// opaque).
#pragma once

#include <cstdint>
#include <cstring>

namespace Processing::QIV::Codecs {

inline std::uint8_t* row_of(std::uint8_t* plane, std::int64_t stride, std::int32_t r) {
    return plane + static_cast<std::int64_t>(r) * stride;
}

// Pixels of `pixel_bytes` (3 or 4) B, G, R(, A) bytes.
inline void repeat_last_column_rgb(std::uint8_t* plane, std::int64_t stride, std::int32_t width,
                                   std::int32_t height, int pixel_bytes) {
    if (width % 2 == 0)
        return;
    const std::int64_t x = width - 1;
    for (std::int32_t r = 0; r < height; ++r) {
        std::uint8_t* px = row_of(plane, stride, r) + pixel_bytes * x;
        if (x > 0) {
            std::memcpy(px, px - pixel_bytes, static_cast<std::size_t>(pixel_bytes));
        } else {
            std::memset(px, 0, 3);
            if (pixel_bytes == 4)
                px[3] = 255;
        }
    }
}

// Packed 4:2:2: the last pixel takes the last whole pair's Cb and its neighbour's luma.
inline void repeat_last_column_uyvy(std::uint8_t* plane, std::int64_t stride, std::int32_t width,
                                    std::int32_t height) {
    if (width % 2 == 0)
        return;
    const std::int64_t x = width - 1;
    for (std::int32_t r = 0; r < height; ++r) {
        std::uint8_t* row = row_of(plane, stride, r);
        row[2 * x] = x > 0 ? row[2 * x - 4] : 128;
        row[2 * x + 1] = x > 0 ? row[2 * x - 1] : 16;
    }
}

// One sample of `sample_bytes` (1, or 2 little-endian) per pixel: the last sample of each
// of `rows` rows takes the sample `distance` samples to its left, or `black` when the row
// has none.
inline void repeat_last_sample(std::uint8_t* plane, std::int64_t stride, std::int32_t width,
                               std::int32_t rows, int sample_bytes, std::int64_t distance,
                               std::uint16_t black) {
    if (width % 2 == 0)
        return;
    const std::int64_t x = width - 1;
    const std::uint8_t black_bytes[2] = {static_cast<std::uint8_t>(black),
                                         static_cast<std::uint8_t>(black >> 8)};
    for (std::int32_t r = 0; r < rows; ++r) {
        std::uint8_t* px = row_of(plane, stride, r) + sample_bytes * x;
        const std::uint8_t* from = x >= distance ? px - sample_bytes * distance : black_bytes;
        std::memmove(px, from, static_cast<std::size_t>(sample_bytes));
    }
}

// An 8-bit luma plane (NV12): the last byte takes its neighbour's.
inline void repeat_last_column_luma8(std::uint8_t* plane, std::int64_t stride, std::int32_t width,
                                     std::int32_t height) {
    repeat_last_sample(plane, stride, width, height, 1, 1, 16);
}

// NV12 chroma rows: the last byte takes the last whole pair's Cb.
inline void repeat_last_column_nv12_chroma(std::uint8_t* plane, std::int64_t stride,
                                           std::int32_t width, std::int32_t chroma_rows) {
    repeat_last_sample(plane, stride, width, chroma_rows, 1, 2, 128);
}

// An 8-bit alpha plane (UYVA): the last byte takes its neighbour's; opaque when none.
inline void repeat_last_column_alpha8(std::uint8_t* plane, std::int64_t stride, std::int32_t width,
                                      std::int32_t height) {
    repeat_last_sample(plane, stride, width, height, 1, 1, 255);
}

// 16-bit two-plane 4:2:2 (P216): the last luma sample takes its neighbour's, the last
// chroma sample (the column's own Cb) the last whole pair's Cb; black when none.
inline void repeat_last_column_p216(std::uint8_t* luma, std::uint8_t* chroma, std::int64_t stride,
                                    std::int32_t width, std::int32_t height) {
    repeat_last_sample(luma, stride, width, height, 2, 1, 16 << 8);
    repeat_last_sample(chroma, stride, width, height, 2, 2, 128 << 8);
}

// A 16-bit alpha plane (PA16): the last sample takes its neighbour's; opaque when none.
inline void repeat_last_column_alpha16(std::uint8_t* plane, std::int64_t stride, std::int32_t width,
                                       std::int32_t height) {
    repeat_last_sample(plane, stride, width, height, 2, 1, 0xFFFF);
}

}  // namespace Processing::QIV::Codecs
