// Scalar bodies of every row-kernel family. Each converts the part of a run from pixel
// (or sample) `from` to `count`; the scalar reference table runs them from 0 and the
// vector kernels run them on the pixels left after their last whole vector step.
// Anonymous namespace: see pixel_math.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "color/kernel_table.hpp"
#include "color/pixel_math.hpp"

namespace qiv::color {
namespace {

enum class yuv_source { nv12, i420, p010, i010 };

constexpr coef6 coef_of(int m) {
    return m == 0 ? kCoefBt601 : (m == 1 ? kCoefBt709 : kCoefBt2020);
}
constexpr int kBt601 = 0;
constexpr int kBt709 = 1;
constexpr int kBt2020 = 2;
constexpr coef8 coef8_of(int m) {
    return m == kBt601 ? kCoef8Bt601 : kCoef8Bt709;
}

// Chroma pair j of a row of the given source kind, as 8-bit working values.
template <yuv_source K>
inline void chroma_at(const row_ptrs& p, ptrdiff_t j, int32_t& u, int32_t& v) {
    if constexpr (K == yuv_source::nv12) {
        u = p.s[2][2 * j];
        v = p.s[2][2 * j + 1];
    } else if constexpr (K == yuv_source::i420) {
        u = p.s[2][j];
        v = p.s[3][j];
    } else if constexpr (K == yuv_source::p010) {
        u = p.s[2][4 * j + 1];
        v = p.s[2][4 * j + 3];
    } else {
        u = low10_to_8(load_u16(p.s[2] + 2 * j));
        v = low10_to_8(load_u16(p.s[3] + 2 * j));
    }
}

template <yuv_source K>
inline int32_t luma_at(const uint8_t* row, ptrdiff_t x) {
    if constexpr (K == yuv_source::nv12 || K == yuv_source::i420) {
        return row[x];
    } else if constexpr (K == yuv_source::p010) {
        return row[2 * x + 1];
    } else {
        return low10_to_8(load_u16(row + 2 * x));
    }
}

// Each family has a column body (pixel x, any parity, with chroma sample x / 2) and a
// run body that converts whole pairs only.

template <yuv_source K, int Rows, int M, rgb_order O, bool Alpha>
inline void yuv_rgb32_column(const row_ptrs& p, ptrdiff_t x) {
    int32_t u, v;
    chroma_at<K>(p, x / 2, u, v);
    const uint8_t a = Alpha ? p.s[4][x] : 255;
    for (int r = 0; r < Rows; ++r) {
        store_rgb32<O>(p.d[r] + 4 * x, yuv_to_rgb6(luma_at<K>(p.s[r], x), u, v, coef_of(M)), a);
    }
}

template <int M, rgb_order O, bool Alpha>
inline void uyvy_rgb32_column(const row_ptrs& p, ptrdiff_t x) {
    const uint8_t* pair = p.s[0] + 4 * (x / 2);
    const uint8_t a = Alpha ? p.s[4][x] : 255;
    store_rgb32<O>(p.d[0] + 4 * x, yuv_to_rgb6(p.s[0][2 * x + 1], pair[0], pair[2], coef_of(M)), a);
}

template <int M>
inline void uyvy_bgr24_column(const row_ptrs& p, ptrdiff_t x) {
    const uint8_t* pair = p.s[0] + 4 * (x / 2);
    store_bgr24(p.d[0] + 3 * x, p.s[0][2 * x + 1], pair[0], pair[2], coef8_of(M));
}

// UYVY byte pair of pixel x: Cb (even x) or Cr (odd x) of chroma pair j, then its luma.
template <yuv_source K, int Rows>
inline void yuv8_to_uyvy_pixel(const row_ptrs& p, ptrdiff_t x, ptrdiff_t j) {
    int32_t u, v;
    chroma_at<K>(p, j, u, v);
    for (int r = 0; r < Rows; ++r) {
        p.d[r][2 * x] = static_cast<uint8_t>(x % 2 == 0 ? u : v);
        p.d[r][2 * x + 1] = static_cast<uint8_t>(luma_at<K>(p.s[r], x));
    }
}
template <yuv_source K, int Rows>
inline void yuv8_to_uyvy_column(const row_ptrs& p, ptrdiff_t x) {
    yuv8_to_uyvy_pixel<K, Rows>(p, x, x / 2);
}

// NV12 and P216 chroma rows carry Cb at even and Cr at odd positions of the pixel's own
// column, so column x writes its luma and one chroma sample of chroma pair j.
inline void i010_to_nv12_pixel(const row_ptrs& p, ptrdiff_t x, ptrdiff_t j) {
    for (int r = 0; r < 2; ++r)
        p.d[r][x] = low10_to_8(load_u16(p.s[r] + 2 * x));
    p.d[2][x] = low10_to_8(load_u16(p.s[2 + x % 2] + 2 * j));
}
inline void i010_to_nv12_column(const row_ptrs& p, ptrdiff_t x) {
    i010_to_nv12_pixel(p, x, x / 2);
}

inline void i010_to_p216_pixel(const row_ptrs& p, ptrdiff_t x, ptrdiff_t j) {
    for (int r = 0; r < 2; ++r) {
        store_u16(p.d[r] + 2 * x, low10_to_16(load_u16(p.s[r] + 2 * x)));
        store_u16(p.d[2 + r] + 2 * x, low10_to_16(load_u16(p.s[2 + x % 2] + 2 * j)));
    }
}
inline void i010_to_p216_column(const row_ptrs& p, ptrdiff_t x) {
    i010_to_p216_pixel(p, x, x / 2);
}

inline void uyvy_to_nv12_column(const row_ptrs& p, ptrdiff_t x) {
    p.d[0][x] = p.s[0][2 * x + 1];
    p.d[2][x] = p.s[0][2 * x];
}

inline void interleave_uv8_column(const row_ptrs& p, ptrdiff_t i) {
    p.d[0][i] = p.s[2 + i % 2][i / 2];
}

template <auto Column>
inline void whole_pairs(const row_ptrs& p, ptrdiff_t from, int32_t count) {
    for (ptrdiff_t x = from; count - x >= 2; x += 2) {
        Column(p, x);
        Column(p, x + 1);
    }
}

template <yuv_source K, int Rows, int M, rgb_order O, bool Alpha>
inline void yuv_rgb32_scalar(const row_ptrs& p, ptrdiff_t from, int32_t count) {
    whole_pairs<&yuv_rgb32_column<K, Rows, M, O, Alpha>>(p, from, count);
}
template <int M, rgb_order O, bool Alpha>
inline void uyvy_rgb32_scalar(const row_ptrs& p, ptrdiff_t from, int32_t count) {
    whole_pairs<&uyvy_rgb32_column<M, O, Alpha>>(p, from, count);
}
template <int M>
inline void uyvy_bgr24_scalar(const row_ptrs& p, ptrdiff_t from, int32_t count) {
    whole_pairs<&uyvy_bgr24_column<M>>(p, from, count);
}
template <yuv_source K, int Rows>
inline void yuv8_to_uyvy_scalar(const row_ptrs& p, ptrdiff_t from, int32_t count) {
    whole_pairs<&yuv8_to_uyvy_column<K, Rows>>(p, from, count);
}
inline void i010_to_nv12_scalar(const row_ptrs& p, ptrdiff_t from, int32_t count) {
    whole_pairs<&i010_to_nv12_column>(p, from, count);
}
inline void i010_to_p216_scalar(const row_ptrs& p, ptrdiff_t from, int32_t count) {
    whole_pairs<&i010_to_p216_column>(p, from, count);
}
inline void uyvy_to_nv12_scalar(const row_ptrs& p, ptrdiff_t from, int32_t count) {
    whole_pairs<&uyvy_to_nv12_column>(p, from, count);
}
// count is in destination bytes; an odd count leaves its last byte unwritten.
inline void interleave_uv8_scalar(const row_ptrs& p, ptrdiff_t from, int32_t count) {
    whole_pairs<&interleave_uv8_column>(p, from, count);
}

template <int Copies>
inline void widen8_to_16_scalar(const row_ptrs& p, ptrdiff_t from, int32_t count) {
    for (ptrdiff_t i = from; i < count; ++i) {
        for (int k = 0; k < Copies; ++k)
            store_u16(p.d[k] + 2 * i, static_cast<uint16_t>(p.s[0][i] << 8));
    }
}

inline void p216_to_uyvy_scalar(const row_ptrs& p, ptrdiff_t from, int32_t count) {
    for (ptrdiff_t i = from; i < count; ++i) {
        p.d[0][2 * i] = p.s[2][2 * i + 1];
        p.d[0][2 * i + 1] = p.s[0][2 * i + 1];
    }
}

// Reads source byte 2i + 1 before writing destination byte i, so it also runs in place.
inline void uyvy_luma_to_alpha8_scalar(const row_ptrs& p, ptrdiff_t from, int32_t count) {
    for (ptrdiff_t i = from; i < count; ++i)
        p.d[0][i] = p.s[0][2 * i + 1];
}

inline void narrow16_to_8_scalar(const row_ptrs& p, ptrdiff_t from, int32_t count) {
    for (ptrdiff_t i = from; i < count; ++i)
        p.d[0][i] = p.s[0][2 * i + 1];
}

}  // namespace
}  // namespace qiv::color
