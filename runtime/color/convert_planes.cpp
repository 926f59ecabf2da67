// Plane format conversions without a colour matrix: widening, narrowing, chroma
// interleaving and row repetition between UYVY, NV12, P216 and the alpha layouts.
#include "color/color.hpp"
#include "color/row_scalar.hpp"
#include "color/walk.hpp"

namespace qiv::color {

using walk::pair_plane;

void widen8_to_16(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                  int32_t width, int32_t height, kernels_ref k) {
    const int64_t w = width;
    walk::rows(k.widen8_to_16, {{src, src_stride, w, 0}}, {{dst, dst_stride, 2 * w, 0}}, width,
               height, false);
}

void nv12_to_p216(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                  int32_t src_uv_stride, uint8_t* dst_y, int32_t dst_y_stride, uint8_t* dst_uv,
                  int32_t dst_uv_stride, int32_t width, int32_t height, kernels_ref k) {
    widen8_to_16(src_y, src_y_stride, dst_y, dst_y_stride, width, height, k);
    // Each source chroma row is read once and written to destination rows 2k and 2k + 1
    // (row 2k alone at the end of an odd height).
    walk::row_pairs(k.widen8_to_16_x2, {pair_plane<const uint8_t>{src_uv, src_uv_stride, 0, false}},
                    {pair_plane<uint8_t>{dst_uv, dst_uv_stride, 0, true}}, width, height);
}

void i420_to_nv12(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_u,
                  int32_t src_u_stride, const uint8_t* src_v, int32_t src_v_stride, uint8_t* dst_y,
                  int32_t dst_y_stride, uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width,
                  int32_t height, kernels_ref k) {
    if (width <= 0 || height <= 0)
        return;
    copy_plane(src_y, src_y_stride, dst_y, dst_y_stride, width, height);
    const int64_t w = width;
    // Counts are destination bytes: `width` per chroma row, of which an odd width leaves
    // the last unwritten (the row has no chroma pair for it). An odd height's last luma row
    // has a chroma row of its own.
    walk::rows(k.interleave_uv8, {{src_u, src_u_stride, w / 2, 2}, {src_v, src_v_stride, w / 2, 3}},
               {{dst_uv, dst_uv_stride, w, 0}}, width, chroma_rows_420(height), true);
}

void p216_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                  int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                  int32_t height, kernels_ref k) {
    const int64_t w = width;
    walk::rows(k.p216_to_uyvy, {{src_y, src_y_stride, 2 * w, 0}, {src_uv, src_uv_stride, 2 * w, 2}},
               {{dst, dst_stride, 2 * w, 0}}, width, height, false);
}

void uyvy_to_nv12(const uint8_t* src, int32_t src_stride, uint8_t* dst_y, int32_t dst_y_stride,
                  uint8_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height,
                  kernels_ref k) {
    if (width <= 0 || height <= 0)
        return;
    const int v =
        pick_variant(walk::aligned16(src, src_stride), walk::aligned16(dst_y, dst_y_stride) &&
                                                           walk::aligned16(dst_uv, dst_uv_stride));
    // Odd rows give luma only, for whole pixel pairs like the even rows.
    const int32_t paired = width & ~1;
    for (int32_t r = 0; r < height; ++r) {
        row_ptrs rp;
        rp.s[0] = walk::row_at(src, src_stride, r);
        rp.d[0] = walk::row_at(dst_y, dst_y_stride, r);
        if (r % 2 == 0) {
            // NV12 chroma row r / 2 is the chroma of UYVY row r, unchanged.
            rp.d[2] = walk::row_at(dst_uv, dst_uv_stride, r / 2);
            k.uyvy_to_nv12[v](rp, width);
        } else {
            k.uyvy_luma_to_alpha8[v](rp, paired);
        }
    }
}

void uyvy_luma_to_alpha8(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                         int32_t width, int32_t height, kernels_ref k) {
    const int64_t w = width;
    walk::rows(k.uyvy_luma_to_alpha8, {{src, src_stride, 2 * w, 0}}, {{dst, dst_stride, w, 0}},
               width, height, false);
}

void alpha16_to_alpha8(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t width, int32_t height, kernels_ref k) {
    const int64_t w = width;
    walk::rows(k.narrow16_to_8, {{src, src_stride, 2 * w, 0}}, {{dst, dst_stride, w, 0}}, width,
               height, false);
}

}  // namespace qiv::color
