// Colour conversions between the decoder's and FFmpeg's YUV layouts and the receiver's
// output layouts.
//
// Conventions of every routine:
// - A plane is a pointer to its top row and a signed 32-bit stride in bytes (it may carry
//   spare bytes and may be negative); width and height are signed 32-bit pixel counts.
//   Nothing is written when the width or the height is 0 or less.
// - The caller guarantees planes that hold the rows and row bytes the routine reads and
//   writes, and destinations that do not overlap the sources (except where a routine says
//   it works in place).
// - Pixels go in pairs that share one chroma sample, and the conversions write whole pairs:
//   an odd width's last column is left as it was in every row. The colour conversions go
//   row by row for an odd width whatever the strides, so that each row starts on a pair;
//   p216_to_uyvy, a plain repacking, takes a tight picture as one run and then leaves the
//   column in its last row only. The 10-bit repacking (p010_ and i010_ to UYVY, NV12 and
//   P216) completes the column from its luma and the row's last whole chroma pair (a
//   picture one pixel wide has none, and its column stays as it was); it writes the
//   column's own bytes only (luma and Cb), never a byte past the row. The codec layer
//   fills whatever is left before a picture goes out (codecs/odd_column.hpp).
// - 4:2:0 sources are walked two rows at a time; an odd height ends with the last row on
//   its own, using chroma row height / 2. The 8-bit planar routines and nv12_to_uyvy
//   write nothing for a luma stride of 0.
// - 16-bit planes hold little-endian samples. P010 keeps its 10-bit value in bits 6..15,
//   I010 in bits 0..9 (larger I010 values are clamped to 1023), P216 in the upper bits.
// - Matrix numbers: 601 selects BT.601, every other value BT.709.
// - `kernels` picks the instruction tier; callers leave it to its default, the tier
//   chosen for this processor. Tests pass each tier in turn.
#pragma once

#include <cstdint>

#include "color/kernel_table.hpp"

namespace qiv::color {

// Chroma rows of a 4:2:0 picture: an odd height's last row has one of its own.
constexpr int32_t chroma_rows_420(int32_t height) {
    return static_cast<int32_t>((int64_t{height} + 1) / 2);
}

// Alignment tests: true when the pointer and every stride are multiples of 16.
bool is_aligned16(const void* row, int32_t stride);
bool are_aligned16_2(const void* row1, int32_t stride1, const void* row2, int32_t stride2);
bool are_aligned16_3(const void* row1, int32_t stride1, const void* row2, int32_t stride2,
                     const void* row3, int32_t stride3);

// Plane utilities.
void fill_plane8(uint8_t* dst, int32_t stride, int32_t width, int32_t height, uint8_t value);
void copy_plane(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                int32_t row_bytes, int32_t height);
void copy_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
               int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
               int32_t dst_uv_stride, int32_t width, int32_t height);
void copy_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height);

using kernels_ref = const kernel_table&;

// UYVY -> 32-bit RGB with an opaque fourth byte (6-bit fixed point). The X forms write
// exactly the bytes of the A forms.
#define QIV_UYVY_ARGS                                                                        \
    const uint8_t *src, int32_t src_stride, uint8_t *dst, int32_t dst_stride, int32_t width, \
        int32_t height
void uyvy_to_bgra(QIV_UYVY_ARGS, int32_t matrix, kernels_ref kernels = active_kernels());
void uyvy_to_bgrx(QIV_UYVY_ARGS, int32_t matrix, kernels_ref kernels = active_kernels());
void uyvy_to_rgba(QIV_UYVY_ARGS, int32_t matrix, kernels_ref kernels = active_kernels());
void uyvy_to_rgbx(QIV_UYVY_ARGS, int32_t matrix, kernels_ref kernels = active_kernels());
void uyvy_to_bgra_601(QIV_UYVY_ARGS, kernels_ref kernels = active_kernels());
void uyvy_to_bgra_709(QIV_UYVY_ARGS, kernels_ref kernels = active_kernels());
void uyvy_to_rgba_601(QIV_UYVY_ARGS, kernels_ref kernels = active_kernels());
void uyvy_to_rgba_709(QIV_UYVY_ARGS, kernels_ref kernels = active_kernels());
// UYVY -> 24-bit B, G, R (8-bit fixed point on raw bytes).
void uyvy_to_bgr24(QIV_UYVY_ARGS, int32_t matrix, kernels_ref kernels = active_kernels());
void uyvy_to_bgr24_601(QIV_UYVY_ARGS, kernels_ref kernels = active_kernels());
void uyvy_to_bgr24_709(QIV_UYVY_ARGS, kernels_ref kernels = active_kernels());
#undef QIV_UYVY_ARGS

// UYVY plus an 8-bit alpha plane -> 32-bit RGB whose fourth byte is the alpha sample.
#define QIV_UYVA_ARGS                                                                   \
    const uint8_t *src, int32_t src_stride, const uint8_t *alpha, int32_t alpha_stride, \
        uint8_t *dst, int32_t dst_stride, int32_t width, int32_t height
void uyva_to_bgra(QIV_UYVA_ARGS, int32_t matrix, kernels_ref kernels = active_kernels());
void uyva_to_rgba(QIV_UYVA_ARGS, int32_t matrix, kernels_ref kernels = active_kernels());
void uyva_to_bgra_601(QIV_UYVA_ARGS, kernels_ref kernels = active_kernels());
void uyva_to_bgra_709(QIV_UYVA_ARGS, kernels_ref kernels = active_kernels());
void uyva_to_rgba_601(QIV_UYVA_ARGS, kernels_ref kernels = active_kernels());
void uyva_to_rgba_709(QIV_UYVA_ARGS, kernels_ref kernels = active_kernels());
#undef QIV_UYVA_ARGS

// NV12 -> 32-bit RGB, BT.709, alpha 255.
#define QIV_NV12_ARGS                                                                         \
    const uint8_t *src_y, int32_t src_y_stride, const uint8_t *src_uv, int32_t src_uv_stride, \
        uint8_t *dst, int32_t dst_stride, int32_t width, int32_t height
void nv12_to_bgra_709(QIV_NV12_ARGS, kernels_ref kernels = active_kernels());
void nv12_to_rgba_709(QIV_NV12_ARGS, kernels_ref kernels = active_kernels());
void nv12_to_uyvy(QIV_NV12_ARGS, kernels_ref kernels = active_kernels());
#undef QIV_NV12_ARGS

// Three 8-bit planes (4:2:0 or 4:2:2) -> 32-bit RGB (BT.709, alpha 255) or UYVY.
#define QIV_PLANAR_ARGS                                                                       \
    const uint8_t *y, int32_t y_stride, const uint8_t *u, int32_t u_stride, const uint8_t *v, \
        int32_t v_stride, uint8_t *dst, int32_t dst_stride, int32_t width, int32_t height
void i420_to_bgra_709(QIV_PLANAR_ARGS, kernels_ref kernels = active_kernels());
void i420_to_rgba_709(QIV_PLANAR_ARGS, kernels_ref kernels = active_kernels());
void i420_to_uyvy(QIV_PLANAR_ARGS, kernels_ref kernels = active_kernels());
void i422_to_bgra_709(QIV_PLANAR_ARGS, kernels_ref kernels = active_kernels());
void i422_to_rgba_709(QIV_PLANAR_ARGS, kernels_ref kernels = active_kernels());
void i422_to_uyvy(QIV_PLANAR_ARGS, kernels_ref kernels = active_kernels());
#undef QIV_PLANAR_ARGS

// 8-bit 4:2:2 planes plus alpha -> 32-bit RGB with the alpha sample as fourth byte.
#define QIV_I422A_ARGS                                                                          \
    const uint8_t *y, int32_t y_stride, const uint8_t *u, int32_t u_stride, const uint8_t *v,   \
        int32_t v_stride, const uint8_t *a, int32_t a_stride, uint8_t *dst, int32_t dst_stride, \
        int32_t width, int32_t height
void i422a_to_bgra_709(QIV_I422A_ARGS, kernels_ref kernels = active_kernels());
void i422a_to_rgba_709(QIV_I422A_ARGS, kernels_ref kernels = active_kernels());
#undef QIV_I422A_ARGS

// 10-bit 4:2:0 -> 32-bit RGB with the BT.2020 matrix, alpha 255.
void p010_to_bgra_2020(const uint16_t* y, int32_t y_stride, const uint16_t* uv, int32_t uv_stride,
                       uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height,
                       kernels_ref kernels = active_kernels());
void p010_to_rgba_2020(const uint16_t* y, int32_t y_stride, const uint16_t* uv, int32_t uv_stride,
                       uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height,
                       kernels_ref kernels = active_kernels());
void i010_to_bgra_2020(const uint16_t* y, int32_t y_stride, const uint16_t* u, int32_t u_stride,
                       const uint16_t* v, int32_t v_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t width, int32_t height, kernels_ref kernels = active_kernels());
void i010_to_rgba_2020(const uint16_t* y, int32_t y_stride, const uint16_t* u, int32_t u_stride,
                       const uint16_t* v, int32_t v_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t width, int32_t height, kernels_ref kernels = active_kernels());

// 10-bit 4:2:0 repacking: 8-bit outputs keep the upper 8 of the 10 bits, P216 puts the
// 10 bits into bits 6..15. NV12 destinations (here and in uyvy_to_nv12) receive
// (height + 1) / 2 chroma rows; P216 destinations height chroma rows.
void p010_to_uyvy(const uint16_t* y, int32_t y_stride, const uint16_t* uv, int32_t uv_stride,
                  uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height,
                  kernels_ref kernels = active_kernels());
void p010_to_nv12(const uint16_t* y, int32_t y_stride, const uint16_t* uv, int32_t uv_stride,
                  uint8_t* dst_y, uint8_t* dst_uv, int32_t dst_stride, int32_t width,
                  int32_t height, kernels_ref kernels = active_kernels());
void p010_to_p216(const uint16_t* y, int32_t y_stride, const uint16_t* uv, int32_t uv_stride,
                  uint16_t* dst_y, int32_t dst_y_stride, uint16_t* dst_uv, int32_t dst_uv_stride,
                  int32_t width, int32_t height);
void i010_to_uyvy(const uint16_t* y, int32_t y_stride, const uint16_t* u, int32_t u_stride,
                  const uint16_t* v, int32_t v_stride, uint8_t* dst, int32_t dst_stride,
                  int32_t width, int32_t height, kernels_ref kernels = active_kernels());
void i010_to_nv12(const uint16_t* y, int32_t y_stride, const uint16_t* u, int32_t u_stride,
                  const uint16_t* v, int32_t v_stride, uint8_t* dst_y, uint8_t* dst_uv,
                  int32_t dst_stride, int32_t width, int32_t height,
                  kernels_ref kernels = active_kernels());
void i010_to_p216(const uint16_t* y, int32_t y_stride, const uint16_t* u, int32_t u_stride,
                  const uint16_t* v, int32_t v_stride, uint16_t* dst_y, int32_t dst_y_stride,
                  uint16_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height,
                  kernels_ref kernels = active_kernels());

// Plane format conversions of the codec layer (no colour matrix). i420_to_nv12, like
// copy_nv12 and every NV12 destination, writes chroma_rows_420(height) chroma rows.
void widen8_to_16(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                  int32_t width, int32_t height, kernels_ref kernels = active_kernels());
void nv12_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                  int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                  int32_t dst_uv_stride, int32_t width, int32_t height,
                  kernels_ref kernels = active_kernels());
void i420_to_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                  int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride, uint8_t* dst_y,
                  int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width,
                  int32_t height, kernels_ref kernels = active_kernels());
void p216_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                  int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                  int32_t height, kernels_ref kernels = active_kernels());
void uyvy_to_nv12(const uint8_t* src, int32_t src_stride, uint8_t* dst_y, int32_t dst_y_stride,
                  uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height,
                  kernels_ref kernels = active_kernels());
// Works in place when dst == src with src_stride = 2 * width and dst_stride = width.
void uyvy_luma_to_alpha8(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                         int32_t width, int32_t height, kernels_ref kernels = active_kernels());
void alpha16_to_alpha8(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t width, int32_t height, kernels_ref kernels = active_kernels());

// Row kernels, for callers that walk rows themselves. Each converts `count` pixels (or
// samples, or destination bytes for the interleave) forwards from the given pointers.
// The a/u letters promise 16-byte aligned pointers on the source and destination side.
#define QIV_ROW_FAMILY(name, params) \
    void name##_row_aa params;       \
    void name##_row_au params;       \
    void name##_row_ua params;       \
    void name##_row_uu params;
#define QIV_PACKED_ROW (const uint8_t* src, uint8_t* dst, int32_t count)
#define QIV_ALPHA_ROW (const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int32_t count)
QIV_ROW_FAMILY(uyvy_to_bgra_601, QIV_PACKED_ROW)
QIV_ROW_FAMILY(uyvy_to_bgra_709, QIV_PACKED_ROW)
QIV_ROW_FAMILY(uyvy_to_rgba_601, QIV_PACKED_ROW)
QIV_ROW_FAMILY(uyvy_to_rgba_709, QIV_PACKED_ROW)
QIV_ROW_FAMILY(uyva_to_bgra_601, QIV_ALPHA_ROW)
QIV_ROW_FAMILY(uyva_to_bgra_709, QIV_ALPHA_ROW)
QIV_ROW_FAMILY(uyva_to_rgba_601, QIV_ALPHA_ROW)
QIV_ROW_FAMILY(uyva_to_rgba_709, QIV_ALPHA_ROW)
QIV_ROW_FAMILY(uyvy_to_bgr24_601, QIV_PACKED_ROW)
QIV_ROW_FAMILY(uyvy_to_bgr24_709, QIV_PACKED_ROW)
QIV_ROW_FAMILY(widen8_to_16, QIV_PACKED_ROW)
QIV_ROW_FAMILY(uyvy_luma_to_alpha8, QIV_PACKED_ROW)
QIV_ROW_FAMILY(alpha16_to_alpha8, QIV_PACKED_ROW)
QIV_ROW_FAMILY(narrow16_to_8, (const uint16_t* src, uint8_t* dst, int32_t count))
QIV_ROW_FAMILY(interleave_uv8, (const uint8_t* u, const uint8_t* v, uint8_t* dst, int32_t count))
QIV_ROW_FAMILY(p216_to_uyvy, (const uint8_t* y, const uint8_t* uv, uint8_t* dst, int32_t count))
QIV_ROW_FAMILY(uyvy_to_nv12, (const uint8_t* src, uint8_t* dst_y, uint8_t* dst_uv, int32_t count))
QIV_ROW_FAMILY(i422_to_bgra_709,
               (const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int32_t count))
QIV_ROW_FAMILY(i422a_to_bgra_709, (const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                   const uint8_t* a, uint8_t* dst, int32_t count))
#undef QIV_ROW_FAMILY
#undef QIV_PACKED_ROW
#undef QIV_ALPHA_ROW
// 4:2:2 planes to UYVY; both assume 16-byte aligned sources, _a also an aligned dst.
void i422_to_uyvy_row_a(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                        int32_t count);
void i422_to_uyvy_row_u(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                        int32_t count);

}  // namespace qiv::color
