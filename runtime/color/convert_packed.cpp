// Plane utilities and the conversions of packed 4:2:2 (UYVY, with or without an alpha
// plane) to RGB.
#include <cstring>
#include <type_traits>

#include "color/color.hpp"
#include "color/row_scalar.hpp"
#include "color/walk.hpp"

namespace qiv::color {

// Fills and copies planes, and converts packed UYVY, with or without an alpha plane, to RGB. A
// conversion called with a matrix number goes through by_matrix to its 601 or 709 variant, which
// fixes matrix and byte order as template arguments. A walk template then hands walk::rows a
// kernel family from k with each plane's pointer, stride and row length in bytes. The pixel
// arithmetic sits in those kernels; fills and copies use memset and memcpy and need no kernel
// table. Nothing is kept between calls.
bool is_aligned16(const void* row, int32_t stride) {
    return walk::aligned16(row, stride);
}
// Strides count as much as pointers: with an aligned first row and a stride of 24, the second row
// starts 8 bytes off a 16-byte boundary.
bool are_aligned16_2(const void* row1, int32_t stride1, const void* row2, int32_t stride2) {
    return walk::aligned16(row1, stride1) && walk::aligned16(row2, stride2);
}
bool are_aligned16_3(const void* row1, int32_t stride1, const void* row2, int32_t stride2,
                     const void* row3, int32_t stride3) {
    return are_aligned16_2(row1, stride1, row2, stride2) && walk::aligned16(row3, stride3);
}

void fill_plane8(uint8_t* dst, int32_t stride, int32_t width, int32_t height, uint8_t value) {
    if (width <= 0 || height <= 0)
        return;
    // With no spare bytes between rows, or just one row, the plane is a single run. Other strides,
    // negative ones included, take the loop, which leaves spare bytes untouched.
    if (height == 1 || stride == width) {
        // The product is formed in 64 bits, since 65536 * 65536 would already overflow int32_t.
        std::memset(dst, value, static_cast<size_t>(int64_t{width} * height));
        return;
    }
    for (int32_t r = 0; r < height; ++r)
        std::memset(walk::row_at(dst, stride, r), value, width);
}

void copy_plane(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                int32_t row_bytes, int32_t height) {
    if (row_bytes <= 0 || height <= 0)
        return;
    // Both strides must equal the row length for a single run; if either side has spare bytes, one
    // memcpy would shift each later row. A single row never uses its stride.
    if (height == 1 || (src_stride == row_bytes && dst_stride == row_bytes)) {
        std::memcpy(dst, src, static_cast<size_t>(int64_t{row_bytes} * height));
        return;
    }
    for (int32_t r = 0; r < height; ++r) {
        std::memcpy(walk::row_at(dst, dst_stride, r), walk::row_at(src, src_stride, r), row_bytes);
    }
}

void copy_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
               int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
               int32_t dst_uv_stride, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0)
        return;
    copy_plane(src_y, src_y_stride, dst_y, dst_y_stride, width, height);
    // Chroma is copied in whole Cb, Cr pairs: a width of 5 copies 5 luma bytes but 4 chroma bytes
    // per row, and a height of 5 copies 3 chroma rows. A width of 1 gives 0 chroma bytes, and
    // copy_plane returns at once.
    copy_plane(src_uv, src_uv_stride, dst_uv, dst_uv_stride, width & ~1, chroma_rows_420(height));
}

void copy_uyvy(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int32_t width, int32_t height) {
    if (width <= 0 || height <= 0)
        return;
    // Unlike the conversions, this copy includes an odd width's last column: a width of 5 copies
    // 10 bytes per row, ending with that column's Cb and luma.
    copy_plane(src, src_stride, dst, dst_stride, static_cast<int32_t>(2 * int64_t{width}), height);
}

namespace {

// The matrix dispatchers: 601 selects the BT.601 routine, every other number BT.709.
template <typename... Args>
void by_matrix(int32_t matrix, void (*bt601)(Args...), void (*bt709)(Args...),
               std::type_identity_t<Args>... args) {
    (matrix == 601 ? bt601 : bt709)(args...);
}

// Pair-based like the rest of the library. A tight picture of even width is one run; an odd
// width goes row by row whatever the strides, since a tight odd row ends halfway through a
// pair's four bytes and the next row would start on its Cr. Each row's last pixel is then
// neither read nor written.
template <int M, rgb_order O>
void uyvy_rgb32(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                int32_t width, int32_t height, kernels_ref k) {
    // The last index selects kernels without alpha (0) or with it (1). Row lengths are in bytes, 2
    // per pixel in and 4 out, so a width of 6 reads 12 and writes 24.
    walk::rows(k.uyvy_rgb32[M][static_cast<int>(O)][0], {{src, src_stride, 2 * int64_t{width}, 0}},
               {{dst, dst_stride, 4 * int64_t{width}, 0}}, width, height, true);
}

// Adds the alpha plane as a second source with one byte per pixel, so its rows are half as long as
// the UYVY rows. Its slot number, 4, is the one the planar 4:2:2 conversions also use for alpha.
template <int M, rgb_order O>
void uyva_rgb32(const uint8_t* src, int32_t src_stride, const uint8_t* alpha, int32_t alpha_stride,
                uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height, kernels_ref k) {
    walk::rows(k.uyvy_rgb32[M][static_cast<int>(O)][1],
               {{src, src_stride, 2 * int64_t{width}, 0}, {alpha, alpha_stride, width, 4}},
               {{dst, dst_stride, 4 * int64_t{width}, 0}}, width, height, true);
}

template <int M>
void uyvy_bgr24_walk(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height, kernels_ref k) {
    // The 24-bit table is indexed by matrix alone, as B, G, R is its one byte order.
    walk::rows(k.uyvy_bgr24[M], {{src, src_stride, 2 * int64_t{width}, 0}},
               {{dst, dst_stride, 3 * int64_t{width}, 0}}, width, height, true);
}

}  // namespace

#define QIV_UYVY_PARAMS                                                                      \
    const uint8_t *src, int32_t src_stride, uint8_t *dst, int32_t dst_stride, int32_t width, \
        int32_t height
// Must list the names in the order of the parameters above: neighbouring int32_t values swapped by
// mistake would still compile.
#define QIV_UYVY_PASS src, src_stride, dst, dst_stride, width, height

void uyvy_to_bgra_601(QIV_UYVY_PARAMS, kernels_ref k) {
    uyvy_rgb32<kBt601, rgb_order::bgra>(QIV_UYVY_PASS, k);
}
void uyvy_to_bgra_709(QIV_UYVY_PARAMS, kernels_ref k) {
    uyvy_rgb32<kBt709, rgb_order::bgra>(QIV_UYVY_PASS, k);
}
void uyvy_to_rgba_601(QIV_UYVY_PARAMS, kernels_ref k) {
    uyvy_rgb32<kBt601, rgb_order::rgba>(QIV_UYVY_PASS, k);
}
void uyvy_to_rgba_709(QIV_UYVY_PARAMS, kernels_ref k) {
    uyvy_rgb32<kBt709, rgb_order::rgba>(QIV_UYVY_PASS, k);
}
void uyvy_to_bgra(QIV_UYVY_PARAMS, int32_t matrix, kernels_ref k) {
    // by_matrix takes its parameter types from the two function pointers alone. If the arguments
    // took part in deduction, k would come out as a plain kernel_table and clash with the
    // reference in the signatures.
    by_matrix(matrix, uyvy_to_bgra_601, uyvy_to_bgra_709, QIV_UYVY_PASS, k);
}
void uyvy_to_rgba(QIV_UYVY_PARAMS, int32_t matrix, kernels_ref k) {
    by_matrix(matrix, uyvy_to_rgba_601, uyvy_to_rgba_709, QIV_UYVY_PASS, k);
}
void uyvy_to_bgrx(QIV_UYVY_PARAMS, int32_t matrix, kernels_ref k) {
    // Forwarding the whole call is what keeps the X and A outputs identical.
    uyvy_to_bgra(QIV_UYVY_PASS, matrix, k);
}
void uyvy_to_rgbx(QIV_UYVY_PARAMS, int32_t matrix, kernels_ref k) {
    uyvy_to_rgba(QIV_UYVY_PASS, matrix, k);
}
void uyvy_to_bgr24_601(QIV_UYVY_PARAMS, kernels_ref k) {
    uyvy_bgr24_walk<kBt601>(QIV_UYVY_PASS, k);
}
void uyvy_to_bgr24_709(QIV_UYVY_PARAMS, kernels_ref k) {
    uyvy_bgr24_walk<kBt709>(QIV_UYVY_PASS, k);
}
void uyvy_to_bgr24(QIV_UYVY_PARAMS, int32_t matrix, kernels_ref k) {
    by_matrix(matrix, uyvy_to_bgr24_601, uyvy_to_bgr24_709, QIV_UYVY_PASS, k);
}

#define QIV_UYVA_PARAMS                                                                 \
    const uint8_t *src, int32_t src_stride, const uint8_t *alpha, int32_t alpha_stride, \
        uint8_t *dst, int32_t dst_stride, int32_t width, int32_t height
#define QIV_UYVA_PASS src, src_stride, alpha, alpha_stride, dst, dst_stride, width, height

void uyva_to_bgra_601(QIV_UYVA_PARAMS, kernels_ref k) {
    uyva_rgb32<kBt601, rgb_order::bgra>(QIV_UYVA_PASS, k);
}
void uyva_to_bgra_709(QIV_UYVA_PARAMS, kernels_ref k) {
    uyva_rgb32<kBt709, rgb_order::bgra>(QIV_UYVA_PASS, k);
}
void uyva_to_rgba_601(QIV_UYVA_PARAMS, kernels_ref k) {
    uyva_rgb32<kBt601, rgb_order::rgba>(QIV_UYVA_PASS, k);
}
void uyva_to_rgba_709(QIV_UYVA_PARAMS, kernels_ref k) {
    uyva_rgb32<kBt709, rgb_order::rgba>(QIV_UYVA_PASS, k);
}
void uyva_to_bgra(QIV_UYVA_PARAMS, int32_t matrix, kernels_ref k) {
    // Any number but 601, such as 0 or 2020, ends in the BT.709 variant here too.
    by_matrix(matrix, uyva_to_bgra_601, uyva_to_bgra_709, QIV_UYVA_PASS, k);
}
void uyva_to_rgba(QIV_UYVA_PARAMS, int32_t matrix, kernels_ref k) {
    by_matrix(matrix, uyva_to_rgba_601, uyva_to_rgba_709, QIV_UYVA_PASS, k);
}

}  // namespace qiv::color
