// Conversions of planar and semi-planar YUV pictures (8-bit 4:2:0 and 4:2:2, NV12, 10-bit
// 4:2:0) to 32-bit RGB and to UYVY, NV12 and P216.
#include "color/color.hpp"
#include "color/row_scalar.hpp"
#include "color/walk.hpp"

namespace qiv::color {
namespace {

using walk::pair_plane;

// Turns planar and semi-planar YUV pictures into 32-bit RGB, UYVY, NV12 or P216 by describing each
// plane to a walk and naming the row kernels to run. The 4:2:0 sources mostly go through
// walk::row_pairs, where two luma rows share a chroma row; 4:2:2 sources have chroma for each row
// and use walk::rows. P010 to NV12 or P216 needs no pairing, as its planes can be narrowed or
// copied one at a time. Planes of 16-bit samples travel as byte pointers because strides count
// bytes, so a stride must not be scaled by the sample size.
const uint8_t* bytes(const uint16_t* p) {
    return reinterpret_cast<const uint8_t*>(p);
}
// The writable form serves the P216 destinations, the 16-bit planes this code writes.
uint8_t* bytes(uint16_t* p) {
    return reinterpret_cast<uint8_t*>(p);
}

// An odd width's last column, where the conversion completes it: its luma with the last
// chroma pair of the row (pair width / 2 - 1), the only chroma a row of the layout holds
// near that column. A width of 1 has no chroma pair and stays unwritten.
template <auto Pixel>
void from_last_pair(const row_ptrs& rp, int32_t x) {
    // For a width of 5 the column is x = 4, and 4 / 2 - 1 = 1 names the pair of columns 2 and 3.
    // For a width of 1, x is 0 and the index would be -1, in front of the chroma row.
    if (x >= 2)
        Pixel(rp, x, x / 2 - 1);
}

template <rgb_order O>
void nv12_rgb(const uint8_t* y, int32_t ys, const uint8_t* uv, int32_t uvs, uint8_t* dst,
              int32_t ds, int32_t width, int32_t height, kernels_ref k) {
    if (ys == 0)
        return;  // a zero luma stride describes no picture: nothing is written
    // The flag after the slot number tells whether a plane moves on with each row (true) or once
    // per two rows (false). Luma rows 2 and 3 thus both use chroma row 1, while the RGB
    // destination advances with each. No last-column function is passed, so an odd width's last
    // column stays unwritten.
    walk::row_pairs(k.nv12_rgb32[static_cast<int>(O)],
                    {pair_plane<const uint8_t>{y, ys, 0, true}, {uv, uvs, 2, false}},
                    {pair_plane<uint8_t>{dst, ds, 0, true}}, width, height);
}

template <rgb_order O>
void i420_rgb(const uint8_t* y, int32_t ys, const uint8_t* u, int32_t us, const uint8_t* v,
              int32_t vs, uint8_t* dst, int32_t ds, int32_t width, int32_t height, kernels_ref k) {
    if (ys == 0)
        return;  // a zero luma stride describes no picture: nothing is written
    // Cb and Cr have their own pointers and strides here, in slots 2 and 3. The slot tells the
    // kernel which plane it reads, so exchanging the two numbers would exchange the colour
    // differences.
    walk::row_pairs(
        k.i420_rgb32[static_cast<int>(O)],
        {pair_plane<const uint8_t>{y, ys, 0, true}, {u, us, 2, false}, {v, vs, 3, false}},
        {pair_plane<uint8_t>{dst, ds, 0, true}}, width, height);
}

// Serves the conversions with and without an alpha plane. With Alpha false, the a and as arguments
// are ignored, which is why callers may pass nullptr and 0.
template <rgb_order O, bool Alpha>
void i422_rgb(const uint8_t* y, int32_t ys, const uint8_t* u, int32_t us, const uint8_t* v,
              int32_t vs, const uint8_t* a, int32_t as, uint8_t* dst, int32_t ds, int32_t width,
              int32_t height, kernels_ref k) {
    if (ys == 0)
        return;  // a zero luma stride describes no picture: nothing is written
    // Binding by reference keeps the four kernels as an array; a plain pointer would lose the
    // count from the type.
    const row_fn(&family)[4] = k.i422_rgb32[static_cast<int>(O)][Alpha ? 1 : 0];
    const int64_t w = width;
    // The choice is made at compile time, so the form without alpha never lists a fourth source
    // plane.
    if constexpr (Alpha) {
        // Chroma rows hold w / 2 bytes, and alpha, like luma, one byte per pixel. A width of 5
        // gives 5 luma, 2 Cb and 2 Cr bytes, so the fifth column has no chroma sample here. The
        // final true keeps odd widths row by row: run together, the second row's luma would start
        // in the middle of a pair.
        walk::rows(family, {{y, ys, w, 0}, {u, us, w / 2, 2}, {v, vs, w / 2, 3}, {a, as, w, 4}},
                   {{dst, ds, 4 * w, 0}}, width, height, true);
    } else {
        walk::rows(family, {{y, ys, w, 0}, {u, us, w / 2, 2}, {v, vs, w / 2, 3}},
                   {{dst, ds, 4 * w, 0}}, width, height, true);
    }
}

template <rgb_order O>
void p010_rgb(const uint16_t* y, int32_t ys, const uint16_t* uv, int32_t uvs, uint8_t* dst,
              int32_t ds, int32_t width, int32_t height, kernels_ref k) {
    if (ys == 0)
        return;  // a zero luma stride describes no picture: nothing is written
    // The strides pass through unchanged, being in bytes already: a tight row of 1920 samples has
    // a stride of 3840.
    walk::row_pairs(k.p010_rgb32[static_cast<int>(O)],
                    {pair_plane<const uint8_t>{bytes(y), ys, 0, true}, {bytes(uv), uvs, 2, false}},
                    {pair_plane<uint8_t>{dst, ds, 0, true}}, width, height);
}

template <rgb_order O>
void i010_rgb(const uint16_t* y, int32_t ys, const uint16_t* u, int32_t us, const uint16_t* v,
              int32_t vs, uint8_t* dst, int32_t ds, int32_t width, int32_t height, kernels_ref k) {
    if (ys == 0)
        return;  // a zero luma stride describes no picture: nothing is written
    // The walk matches the P010 one but the kernels cannot be shared, since the 10 bits sit
    // elsewhere in the sample: the value 940 is stored as 940 in I010 and as 940 * 64 = 60160 in
    // P010.
    walk::row_pairs(k.i010_rgb32[static_cast<int>(O)],
                    {pair_plane<const uint8_t>{bytes(y), ys, 0, true},
                     {bytes(u), us, 2, false},
                     {bytes(v), vs, 3, false}},
                    {pair_plane<uint8_t>{dst, ds, 0, true}}, width, height);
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
// Expands to the parameter names declared by the macro above, so it works only inside functions
// that use that list, and must keep its order.
#define QIV_PLANAR_PASS y, y_stride, u, u_stride, v, v_stride, dst, dst_stride, width, height

void i420_to_bgra_709(QIV_PLANAR_PARAMS, kernels_ref k) {
    i420_rgb<rgb_order::bgra>(QIV_PLANAR_PASS, k);
}
void i420_to_rgba_709(QIV_PLANAR_PARAMS, kernels_ref k) {
    i420_rgb<rgb_order::rgba>(QIV_PLANAR_PASS, k);
}
void i422_to_bgra_709(QIV_PLANAR_PARAMS, kernels_ref k) {
    // The nullptr and 0 fill the alpha plane's places, which the false template argument leaves
    // unread.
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
    // The true argument selects the kernels that take the fourth byte from the alpha plane, so a
    // must hold width samples in each of height rows.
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
    // Just a stride of exactly 0 is turned away; a negative one is a valid picture stored bottom
    // row first.
    if (y_stride == 0)
        return;
    // UYVY has chroma in each row, so both rows of a pair receive the same Cb and Cr samples. With
    // an odd height the last row stands alone: at height 5, row 4 uses chroma row 2.
    walk::row_pairs(k.i420_to_uyvy,
                    {pair_plane<const uint8_t>{y, y_stride, 0, true},
                     {u, u_stride, 2, false},
                     {v, v_stride, 3, false}},
                    {pair_plane<uint8_t>{dst, dst_stride, 0, true}}, width, height);
}

void i422_to_uyvy(QIV_PLANAR_PARAMS, kernels_ref k) {
    if (y_stride == 0)
        return;
    const int64_t w = width;
    // No vertical sharing is needed, as source and destination both have chroma in each row. A
    // width of 6 reads 6 luma, 3 Cb and 3 Cr bytes and writes 12.
    walk::rows(k.i422_to_uyvy,
               {{y, y_stride, w, 0}, {u, u_stride, w / 2, 2}, {v, v_stride, w / 2, 3}},
               {{dst, dst_stride, 2 * w, 0}}, width, height, true);
}

void nv12_to_uyvy(const uint8_t* src_y, int32_t src_y_stride, const uint8_t* src_uv,
                  int32_t src_uv_stride, uint8_t* dst, int32_t dst_stride, int32_t width,
                  int32_t height, kernels_ref k) {
    if (src_y_stride == 0)
        return;
    // Differs from the I420 form in its single chroma plane, where slot 2 carries Cb and Cr
    // interleaved.
    walk::row_pairs(k.nv12_to_uyvy,
                    {pair_plane<const uint8_t>{src_y, src_y_stride, 0, true},
                     {src_uv, src_uv_stride, 2, false}},
                    {pair_plane<uint8_t>{dst, dst_stride, 0, true}}, width, height);
}

void p010_to_uyvy(const uint16_t* y, int32_t y_stride, const uint16_t* uv, int32_t uv_stride,
                  uint8_t* dst, int32_t dst_stride, int32_t width, int32_t height, kernels_ref k) {
    if (y_stride == 0)
        return;
    // The extra last argument completes an odd width's last column, which the 8-bit repackings
    // above leave alone. Its pixel function must match the source layout, because P010 and I010
    // keep their bits in different places.
    walk::row_pairs(
        k.p010_to_uyvy,
        {pair_plane<const uint8_t>{bytes(y), y_stride, 0, true}, {bytes(uv), uv_stride, 2, false}},
        {pair_plane<uint8_t>{dst, dst_stride, 0, true}}, width, height,
        from_last_pair<&yuv8_to_uyvy_pixel<yuv_source::p010, 2>>);
}

void i010_to_uyvy(const uint16_t* y, int32_t y_stride, const uint16_t* u, int32_t u_stride,
                  const uint16_t* v, int32_t v_stride, uint8_t* dst, int32_t dst_stride,
                  int32_t width, int32_t height, kernels_ref k) {
    if (y_stride == 0)
        return;
    // Each sample drops its lowest two bits on the way to 8: a luma value of 940 becomes 940 / 4 =
    // 235.
    walk::row_pairs(k.i010_to_uyvy,
                    {pair_plane<const uint8_t>{bytes(y), y_stride, 0, true},
                     {bytes(u), u_stride, 2, false},
                     {bytes(v), v_stride, 3, false}},
                    {pair_plane<uint8_t>{dst, dst_stride, 0, true}}, width, height,
                    from_last_pair<&yuv8_to_uyvy_pixel<yuv_source::i010, 2>>);
}

void i010_to_nv12(const uint16_t* y, int32_t y_stride, const uint16_t* u, int32_t u_stride,
                  const uint16_t* v, int32_t v_stride, uint8_t* dst_y, uint8_t* dst_uv,
                  int32_t dst_stride, int32_t width, int32_t height, kernels_ref k) {
    if (y_stride == 0)
        return;
    // Both destination planes share dst_stride, since an NV12 chroma row is as long as a luma row.
    // The chroma destination is marked false, so it advances once per two luma rows: a height of 5
    // fills 3 chroma rows.
    walk::row_pairs(
        k.i010_to_nv12,
        {pair_plane<const uint8_t>{bytes(y), y_stride, 0, true},
         {bytes(u), u_stride, 2, false},
         {bytes(v), v_stride, 3, false}},
        {pair_plane<uint8_t>{dst_y, dst_stride, 0, true}, {dst_uv, dst_stride, 2, false}}, width,
        height, from_last_pair<&i010_to_nv12_pixel>);
}

void i010_to_p216(const uint16_t* y, int32_t y_stride, const uint16_t* u, int32_t u_stride,
                  const uint16_t* v, int32_t v_stride, uint16_t* dst_y, int32_t dst_y_stride,
                  uint16_t* dst_uv, int32_t dst_uv_stride, int32_t width, int32_t height,
                  kernels_ref k) {
    if (y_stride == 0)
        return;
    // The P216 chroma destination is marked true, unlike the NV12 one, because P216 has a chroma
    // row for each luma row. One source chroma row therefore fills two destination rows.
    walk::row_pairs(k.i010_to_p216,
                    {pair_plane<const uint8_t>{bytes(y), y_stride, 0, true},
                     {bytes(u), u_stride, 2, false},
                     {bytes(v), v_stride, 3, false}},
                    {pair_plane<uint8_t>{bytes(dst_y), dst_y_stride, 0, true},
                     {bytes(dst_uv), dst_uv_stride, 2, true}},
                    width, height, from_last_pair<&i010_to_p216_pixel>);
}

void p010_to_nv12(const uint16_t* y, int32_t y_stride, const uint16_t* uv, int32_t uv_stride,
                  uint8_t* dst_y, uint8_t* dst_uv, int32_t dst_stride, int32_t width,
                  int32_t height, kernels_ref k) {
    if (width <= 0 || height <= 0)
        return;
    // P010 and NV12 share the same plane layout, so each plane is narrowed separately and no
    // pairing is needed. The 64-bit type keeps the byte counts below from overflowing.
    const int64_t w = width, pairs = w / 2;
    // Luma: every sample's high byte. Chroma: the row's whole pairs; an odd width's last
    // column takes the Cb of the row's last pair.
    walk::rows(k.narrow16_to_8, {{bytes(y), y_stride, 2 * w, 0}}, {{dst_y, dst_stride, w, 0}},
               width, height, false);
    const int32_t chroma_rows = chroma_rows_420(height);
    // The count given to the kernels is in samples, two per pair: a width of 5 has 2 pairs, so 8
    // source bytes become 4. The final false suits a narrowing that treats samples singly, where
    // no run has to start on a pair.
    walk::rows(k.narrow16_to_8, {{bytes(uv), uv_stride, 4 * pairs, 0}},
               {{dst_uv, dst_stride, 2 * pairs, 0}}, static_cast<int32_t>(2 * pairs), chroma_rows,
               false);
    if (w % 2 == 1 && pairs > 0) {
        // For a width of 5, destination byte 4 receives source byte 4 * 2 - 3 = 5. The last whole
        // pair fills source bytes 4 to 7, and byte 5 is the high byte of its little-endian Cb, the
        // upper 8 of the 10 bits. Cr is left out because it would fall past the row's end.
        for (int32_t r = 0; r < chroma_rows; ++r)
            walk::row_at(dst_uv, dst_stride, r)[w - 1] =
                walk::row_at(bytes(uv), uv_stride, r)[4 * pairs - 3];
    }
}

// Needs no kernel table: P010 already holds its 10 bits in bits 6..15, where P216 wants them, so
// samples are copied unchanged and only the chroma rows are repeated.
void p010_to_p216(const uint16_t* y, int32_t y_stride, const uint16_t* uv, int32_t uv_stride,
                  uint16_t* dst_y, int32_t dst_y_stride, uint16_t* dst_uv, int32_t dst_uv_stride,
                  int32_t width, int32_t height) {
    if (width <= 0 || height <= 0)
        return;
    const int64_t w = width, pairs = w / 2;
    // Luma is copied for the full width, two bytes a sample, so an odd last column needs no extra
    // step here.
    copy_plane(bytes(y), y_stride, bytes(dst_y), dst_y_stride, static_cast<int32_t>(2 * w), height);
    // Each source chroma row (its whole pairs) lands in two destination rows; an odd
    // width's last column takes the Cb of the row's last pair.
    for (int32_t r = 0; r < height; ++r) {
        // Rows 2 and 3 both read chroma row 1. At height 5 the last row, r = 4, reads chroma row
        // 2, the third and last one.
        const uint8_t* from = walk::row_at(bytes(uv), uv_stride, r / 2);
        uint8_t* to = walk::row_at(bytes(dst_uv), dst_uv_stride, r);
        // With a height of 1 copy_plane does one memcpy and ignores the strides. For a width of 1
        // the length is 0 and nothing is copied.
        copy_plane(from, uv_stride, to, dst_uv_stride, static_cast<int32_t>(4 * pairs), 1);
        if (w % 2 == 1 && pairs > 0) {
            // Both bytes of the 16-bit Cb are copied, low byte first. For a width of 5, bytes 4
            // and 5 of the source go to bytes 8 and 9, the last two of the 10-byte row; a Cr would
            // not fit.
            to[2 * w - 2] = from[4 * pairs - 4];
            to[2 * w - 1] = from[4 * pairs - 3];
        }
    }
}

}  // namespace qiv::color
