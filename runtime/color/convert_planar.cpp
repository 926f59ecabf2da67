// Conversions of planar and semi-planar YUV pictures (8-bit 4:2:0 and 4:2:2, NV12, 10-bit
// 4:2:0) to 32-bit RGB and to UYVY, NV12 and P216.
#include "color/color.hpp"
#include "color/row_scalar.hpp"
#include "color/walk.hpp"

namespace qiv::color {
namespace {

using walk::pair_plane;

const uint8_t* bytes(const uint16_t* p) {
    return reinterpret_cast<const uint8_t*>(p);
}
uint8_t* bytes(uint16_t* p) {
    return reinterpret_cast<uint8_t*>(p);
}

// Bytes a chroma row must reach for the last column of an odd width: chroma sample
// width / 2 of a plane of `sample_bytes`-byte samples (2 per pair when interleaved).
int64_t chroma_reach(int32_t width, int64_t sample_bytes) {
    return (int64_t{width} / 2 + 1) * sample_bytes;
}

template <yuv_source K, int Rows, int M, rgb_order O, bool Alpha>
auto rgb_last_column(bool holds) {
    return [holds](const row_ptrs& rp, int32_t x) {
        if (holds)
            yuv_rgb32_column<K, Rows, M, O, Alpha>(rp, x);
    };
}

template <rgb_order O>
void nv12_rgb(const uint8_t* y, int32_t ys, const uint8_t* uv, int32_t uvs, uint8_t* dst,
              int32_t ds, int32_t width, int32_t height, kernels_ref k) {
    walk::row_pairs(k.nv12_rgb32[static_cast<int>(O)],
                    {pair_plane<const uint8_t>{y, ys, 0, true}, {uv, uvs, 2, false}},
                    {pair_plane<uint8_t>{dst, ds, 0, true}}, width, height,
                    rgb_last_column<yuv_source::nv12, 2, kBt709, O, false>(
                        walk::row_holds(uvs, chroma_reach(width, 2))));
}

template <rgb_order O>
void i420_rgb(const uint8_t* y, int32_t ys, const uint8_t* u, int32_t us, const uint8_t* v,
              int32_t vs, uint8_t* dst, int32_t ds, int32_t width, int32_t height, kernels_ref k) {
    if (ys == 0)
        return;  // a zero luma stride describes no picture: nothing is written
    const bool holds =
        walk::row_holds(us, chroma_reach(width, 1)) && walk::row_holds(vs, chroma_reach(width, 1));
    walk::row_pairs(
        k.i420_rgb32[static_cast<int>(O)],
        {pair_plane<const uint8_t>{y, ys, 0, true}, {u, us, 2, false}, {v, vs, 3, false}},
        {pair_plane<uint8_t>{dst, ds, 0, true}}, width, height,
        rgb_last_column<yuv_source::i420, 2, kBt709, O, false>(holds));
}

template <rgb_order O, bool Alpha>
void i422_rgb(const uint8_t* y, int32_t ys, const uint8_t* u, int32_t us, const uint8_t* v,
              int32_t vs, const uint8_t* a, int32_t as, uint8_t* dst, int32_t ds, int32_t width,
              int32_t height, kernels_ref k) {
    if (ys == 0)
        return;  // a zero luma stride describes no picture: nothing is written
    const bool holds =
        walk::row_holds(us, chroma_reach(width, 1)) && walk::row_holds(vs, chroma_reach(width, 1));
    const row_fn(&family)[4] = k.i422_rgb32[static_cast<int>(O)][Alpha ? 1 : 0];
    const auto last = rgb_last_column<yuv_source::i420, 1, kBt709, O, Alpha>(holds);
    const int64_t w = width;
    if constexpr (Alpha) {
        walk::rows(family, {{y, ys, w, 0}, {u, us, w / 2, 2}, {v, vs, w / 2, 3}, {a, as, w, 4}},
                   {{dst, ds, 4 * w, 0}}, width, height, true, last);
    } else {
        walk::rows(family, {{y, ys, w, 0}, {u, us, w / 2, 2}, {v, vs, w / 2, 3}},
                   {{dst, ds, 4 * w, 0}}, width, height, true, last);
    }
}

template <rgb_order O>
void p010_rgb(const uint16_t* y, int32_t ys, const uint16_t* uv, int32_t uvs, uint8_t* dst,
              int32_t ds, int32_t width, int32_t height, kernels_ref k) {
    if (ys == 0)
        return;  // a zero luma stride describes no picture: nothing is written
    walk::row_pairs(k.p010_rgb32[static_cast<int>(O)],
                    {pair_plane<const uint8_t>{bytes(y), ys, 0, true}, {bytes(uv), uvs, 2, false}},
                    {pair_plane<uint8_t>{dst, ds, 0, true}}, width, height,
                    rgb_last_column<yuv_source::p010, 2, kBt2020, O, false>(
                        walk::row_holds(uvs, chroma_reach(width, 4))));
}

template <rgb_order O>
void i010_rgb(const uint16_t* y, int32_t ys, const uint16_t* u, int32_t us, const uint16_t* v,
              int32_t vs, uint8_t* dst, int32_t ds, int32_t width, int32_t height, kernels_ref k) {
    if (ys == 0)
        return;  // a zero luma stride describes no picture: nothing is written
    const bool holds =
        walk::row_holds(us, chroma_reach(width, 2)) && walk::row_holds(vs, chroma_reach(width, 2));
    walk::row_pairs(k.i010_rgb32[static_cast<int>(O)],
                    {pair_plane<const uint8_t>{bytes(y), ys, 0, true},
                     {bytes(u), us, 2, false},
                     {bytes(v), vs, 3, false}},
                    {pair_plane<uint8_t>{dst, ds, 0, true}}, width, height,
                    rgb_last_column<yuv_source::i010, 2, kBt2020, O, false>(holds));
}

template <yuv_source K, int Rows>
auto uyvy_last_column(bool holds) {
    return [holds](const row_ptrs& rp, int32_t x) {
        if (holds)
            yuv8_to_uyvy_column<K, Rows>(rp, x);
    };
}

}  // namespace

void nv12_to_bgra_709(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                      int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                      int32_t height, kernels_ref k) {
    nv12_rgb<rgb_order::bgra>(src_y, src_y_stride, src_uv, src_uv_stride, dst, dst_stride, width,
                              height, k);
}
void nv12_to_rgba_709(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                      int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                      int32_t height, kernels_ref k) {
    nv12_rgb<rgb_order::rgba>(src_y, src_y_stride, src_uv, src_uv_stride, dst, dst_stride, width,
                              height, k);
}

#define QIV_PLANAR_PARAMS                                                                     \
    const uint8_t *y, int32_t y_stride, const uint8_t *u, int32_t u_stride, const uint8_t *v, \
        int32_t v_stride, uint8_t *dst, int32_t dst_stride, int32_t width, int32_t height
#define QIV_PLANAR_PASS y, y_stride, u, u_stride, v, v_stride, dst, dst_stride, width, height

void i420_to_bgra_709(QIV_PLANAR_PARAMS, kernels_ref k) {
    i420_rgb<rgb_order::bgra>(QIV_PLANAR_PASS, k);
}
void i420_to_rgba_709(QIV_PLANAR_PARAMS, kernels_ref k) {
    i420_rgb<rgb_order::rgba>(QIV_PLANAR_PASS, k);
}
void i422_to_bgra_709(QIV_PLANAR_PARAMS, kernels_ref k) {
    i422_rgb<rgb_order::bgra, false>(y, y_stride, u, u_stride, v, v_stride, nullptr, 0, dst,
                                     dst_stride, width, height, k);
}
void i422_to_rgba_709(QIV_PLANAR_PARAMS, kernels_ref k) {
    i422_rgb<rgb_order::rgba, false>(y, y_stride, u, u_stride, v, v_stride, nullptr, 0, dst,
                                     dst_stride, width, height, k);
}

void i422a_to_bgra_709(const uint8_t* y, int32_t y_stride, const uint8_t* u, int32_t u_stride,
                       const uint8_t* v, int32_t v_stride, const uint8_t* a, int32_t a_stride,
                       uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height,
                       kernels_ref k) {
    i422_rgb<rgb_order::bgra, true>(y, y_stride, u, u_stride, v, v_stride, a, a_stride, dst,
                                    dst_stride, width, height, k);
}
void i422a_to_rgba_709(const uint8_t* y, int32_t y_stride, const uint8_t* u, int32_t u_stride,
                       const uint8_t* v, int32_t v_stride, const uint8_t* a, int32_t a_stride,
                       uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height,
                       kernels_ref k) {
    i422_rgb<rgb_order::rgba, true>(y, y_stride, u, u_stride, v, v_stride, a, a_stride, dst,
                                    dst_stride, width, height, k);
}

void p010_to_bgra_2020(const uint16_t* y, int32_t y_stride, const uint16_t* uv, int32_t uv_stride,
                       uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height,
                       kernels_ref k) {
    p010_rgb<rgb_order::bgra>(y, y_stride, uv, uv_stride, dst, dst_stride, width, height, k);
}
void p010_to_rgba_2020(const uint16_t* y, int32_t y_stride, const uint16_t* uv, int32_t uv_stride,
                       uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height,
                       kernels_ref k) {
    p010_rgb<rgb_order::rgba>(y, y_stride, uv, uv_stride, dst, dst_stride, width, height, k);
}
void i010_to_bgra_2020(const uint16_t* y, int32_t y_stride, const uint16_t* u, int32_t u_stride,
                       const uint16_t* v, int32_t v_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t width, int32_t height, kernels_ref k) {
    i010_rgb<rgb_order::bgra>(y, y_stride, u, u_stride, v, v_stride, dst, dst_stride, width, height,
                              k);
}
void i010_to_rgba_2020(const uint16_t* y, int32_t y_stride, const uint16_t* u, int32_t u_stride,
                       const uint16_t* v, int32_t v_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t width, int32_t height, kernels_ref k) {
    i010_rgb<rgb_order::rgba>(y, y_stride, u, u_stride, v, v_stride, dst, dst_stride, width, height,
                              k);
}

// ---- Repacking to UYVY, NV12 and P216.

void i420_to_uyvy(QIV_PLANAR_PARAMS, kernels_ref k) {
    if (y_stride == 0)
        return;
    const bool holds = walk::row_holds(u_stride, chroma_reach(width, 1)) &&
                       walk::row_holds(v_stride, chroma_reach(width, 1));
    walk::row_pairs(k.i420_to_uyvy,
                    {pair_plane<const uint8_t>{y, y_stride, 0, true},
                     {u, u_stride, 2, false},
                     {v, v_stride, 3, false}},
                    {pair_plane<uint8_t>{dst, dst_stride, 0, true}}, width, height,
                    uyvy_last_column<yuv_source::i420, 2>(holds));
}

void i422_to_uyvy(QIV_PLANAR_PARAMS, kernels_ref k) {
    if (y_stride == 0)
        return;
    const bool holds = walk::row_holds(u_stride, chroma_reach(width, 1)) &&
                       walk::row_holds(v_stride, chroma_reach(width, 1));
    const int64_t w = width;
    walk::rows(k.i422_to_uyvy,
               {{y, y_stride, w, 0}, {u, u_stride, w / 2, 2}, {v, v_stride, w / 2, 3}},
               {{dst, dst_stride, 2 * w, 0}}, width, height, true,
               uyvy_last_column<yuv_source::i420, 1>(holds));
}

void nv12_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                  int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                  int32_t height, kernels_ref k) {
    if (src_y_stride == 0)
        return;
    walk::row_pairs(k.nv12_to_uyvy,
                    {pair_plane<const uint8_t>{src_y, src_y_stride, 0, true},
                     {src_uv, src_uv_stride, 2, false}},
                    {pair_plane<uint8_t>{dst, dst_stride, 0, true}}, width, height,
                    uyvy_last_column<yuv_source::nv12, 2>(
                        walk::row_holds(src_uv_stride, chroma_reach(width, 2))));
}

void p010_to_uyvy(const uint16_t* y, int32_t y_stride, const uint16_t* uv, int32_t uv_stride,
                  uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height, kernels_ref k) {
    if (y_stride == 0)
        return;
    walk::row_pairs(
        k.p010_to_uyvy,
        {pair_plane<const uint8_t>{bytes(y), y_stride, 0, true}, {bytes(uv), uv_stride, 2, false}},
        {pair_plane<uint8_t>{dst, dst_stride, 0, true}}, width, height,
        uyvy_last_column<yuv_source::p010, 2>(walk::row_holds(uv_stride, chroma_reach(width, 4))));
}

void i010_to_uyvy(const uint16_t* y, int32_t y_stride, const uint16_t* u, int32_t u_stride,
                  const uint16_t* v, int32_t v_stride, uint8_t* dst, int32_t dst_stride,
                  int32_t width, int32_t height, kernels_ref k) {
    if (y_stride == 0)
        return;
    const bool holds = walk::row_holds(u_stride, chroma_reach(width, 2)) &&
                       walk::row_holds(v_stride, chroma_reach(width, 2));
    walk::row_pairs(k.i010_to_uyvy,
                    {pair_plane<const uint8_t>{bytes(y), y_stride, 0, true},
                     {bytes(u), u_stride, 2, false},
                     {bytes(v), v_stride, 3, false}},
                    {pair_plane<uint8_t>{dst, dst_stride, 0, true}}, width, height,
                    uyvy_last_column<yuv_source::i010, 2>(holds));
}

void i010_to_nv12(const uint16_t* y, int32_t y_stride, const uint16_t* u, int32_t u_stride,
                  const uint16_t* v, int32_t v_stride, uint8_t* dst_y, uint8_t* dst_uv,
                  int32_t dst_stride, int32_t width, int32_t height, kernels_ref k) {
    if (y_stride == 0)
        return;
    const bool holds = walk::row_holds(u_stride, chroma_reach(width, 2)) &&
                       walk::row_holds(v_stride, chroma_reach(width, 2));
    walk::row_pairs(
        k.i010_to_nv12,
        {pair_plane<const uint8_t>{bytes(y), y_stride, 0, true},
         {bytes(u), u_stride, 2, false},
         {bytes(v), v_stride, 3, false}},
        {pair_plane<uint8_t>{dst_y, dst_stride, 0, true}, {dst_uv, dst_stride, 2, false}}, width,
        height, [holds](const row_ptrs& rp, int32_t x) {
            if (holds)
                i010_to_nv12_column(rp, x);
        });
}

void i010_to_p216(const uint16_t* y, int32_t y_stride, const uint16_t* u, int32_t u_stride,
                  const uint16_t* v, int32_t v_stride, uint16_t* dst_y, int32_t dst_y_stride,
                  uint16_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height,
                  kernels_ref k) {
    if (y_stride == 0)
        return;
    const bool holds = walk::row_holds(u_stride, chroma_reach(width, 2)) &&
                       walk::row_holds(v_stride, chroma_reach(width, 2));
    walk::row_pairs(k.i010_to_p216,
                    {pair_plane<const uint8_t>{bytes(y), y_stride, 0, true},
                     {bytes(u), u_stride, 2, false},
                     {bytes(v), v_stride, 3, false}},
                    {pair_plane<uint8_t>{bytes(dst_y), dst_y_stride, 0, true},
                     {bytes(dst_uv), dst_uv_stride, 2, true}},
                    width, height, [holds](const row_ptrs& rp, int32_t x) {
                        if (holds)
                            i010_to_p216_column(rp, x);
                    });
}

void p010_to_nv12(const uint16_t* y, int32_t y_stride, const uint16_t* uv, int32_t uv_stride,
                  uint8_t* dst_y, uint8_t* dst_uv, int32_t dst_stride, int32_t width,
                  int32_t height, kernels_ref k) {
    if (width <= 0 || height <= 0)
        return;
    const int64_t w = width;
    // Luma: every sample's high byte. Chroma: `width` samples of each chroma row, which
    // for an odd width gives the last column its Cb.
    walk::rows(k.narrow16_to_8, {{bytes(y), y_stride, 2 * w, 0}}, {{dst_y, dst_stride, w, 0}},
               width, height, false);
    walk::rows(k.narrow16_to_8, {{bytes(uv), uv_stride, 2 * w, 0}}, {{dst_uv, dst_stride, w, 0}},
               width, height / 2 + height % 2, false);
}

void p010_to_p216(const uint16_t* y, int32_t y_stride, const uint16_t* uv, int32_t uv_stride,
                  uint16_t* dst_y, int32_t dst_y_stride, uint16_t* dst_uv, int32_t dst_uv_stride,
                  int32_t width, int32_t height) {
    if (width <= 0 || height <= 0)
        return;
    const int32_t row_bytes = static_cast<int32_t>(2 * int64_t{width});
    copy_plane(bytes(y), y_stride, bytes(dst_y), dst_y_stride, row_bytes, height);
    for (int32_t r = 0; r < height; ++r) {
        copy_plane(walk::row_at(bytes(uv), uv_stride, r / 2), uv_stride,
                   walk::row_at(bytes(dst_uv), dst_uv_stride, r), dst_uv_stride, row_bytes, 1);
    }
}

}  // namespace qiv::color
