// The scalar reference table: the same row bodies the vector kernels finish their runs
// with, run over the whole count. All four alignment members are the same function.
#include "color/kernel_table.hpp"
#include "color/row_scalar.hpp"

namespace qiv::color {
namespace {

// Turns scalar row bodies, which take a start position, into kernels that take only pointers and a
// count, and stores them in a kernel table. whole_run fixes the start at 0, fill4 writes one such
// wrapper into four slots, and build_table picks the template arguments for each family.
// scalar_kernels builds the table on its first call and returns that same object afterwards.
template <auto Body>
void whole_run(const row_ptrs& p, int32_t count) {
    Body(p, 0, count);
}

template <auto Body>
void fill4(row_fn (&slot)[4]) {
    for (row_fn& f : slot)
        f = &whole_run<Body>;
}

template <int M, rgb_order O>
void fill_rgb_order(kernel_table& t) {
    constexpr int o = static_cast<int>(O);
    fill4<&uyvy_rgb32_scalar<M, O, false>>(t.uyvy_rgb32[M][o][0]);
    fill4<&uyvy_rgb32_scalar<M, O, true>>(t.uyvy_rgb32[M][o][1]);
    // These tables have no matrix index, so only the kBt709 pass fills them. The p010 and i010
    // entries still convert with kBt2020.
    if constexpr (M == kBt709) {
        fill4<&yuv_rgb32_scalar<yuv_source::nv12, 2, kBt709, O, false>>(t.nv12_rgb32[o]);
        fill4<&yuv_rgb32_scalar<yuv_source::i420, 2, kBt709, O, false>>(t.i420_rgb32[o]);
        // Planar 4:2:2 rows have the i420 sample layout, but Rows is 1 because each luma row has
        // its own chroma row.
        fill4<&yuv_rgb32_scalar<yuv_source::i420, 1, kBt709, O, false>>(t.i422_rgb32[o][0]);
        fill4<&yuv_rgb32_scalar<yuv_source::i420, 1, kBt709, O, true>>(t.i422_rgb32[o][1]);
        fill4<&yuv_rgb32_scalar<yuv_source::p010, 2, kBt2020, O, false>>(t.p010_rgb32[o]);
        fill4<&yuv_rgb32_scalar<yuv_source::i010, 2, kBt2020, O, false>>(t.i010_rgb32[o]);
    }
}

kernel_table build_table() {
    kernel_table t;
    fill_rgb_order<kBt601, rgb_order::bgra>(t);
    fill_rgb_order<kBt601, rgb_order::rgba>(t);
    fill_rgb_order<kBt709, rgb_order::bgra>(t);
    fill_rgb_order<kBt709, rgb_order::rgba>(t);
    fill4<&uyvy_bgr24_scalar<kBt601>>(t.uyvy_bgr24[kBt601]);
    fill4<&uyvy_bgr24_scalar<kBt709>>(t.uyvy_bgr24[kBt709]);
    fill4<&widen8_to_16_scalar<1>>(t.widen8_to_16);
    fill4<&widen8_to_16_scalar<2>>(t.widen8_to_16_x2);
    fill4<&interleave_uv8_scalar>(t.interleave_uv8);
    fill4<&p216_to_uyvy_scalar>(t.p216_to_uyvy);
    fill4<&uyvy_to_nv12_scalar>(t.uyvy_to_nv12);
    fill4<&uyvy_luma_to_alpha8_scalar>(t.uyvy_luma_to_alpha8);
    fill4<&narrow16_to_8_scalar>(t.narrow16_to_8);
    fill4<&yuv8_to_uyvy_scalar<yuv_source::i420, 2>>(t.i420_to_uyvy);
    fill4<&yuv8_to_uyvy_scalar<yuv_source::nv12, 2>>(t.nv12_to_uyvy);
    fill4<&yuv8_to_uyvy_scalar<yuv_source::i420, 1>>(t.i422_to_uyvy);
    fill4<&yuv8_to_uyvy_scalar<yuv_source::p010, 2>>(t.p010_to_uyvy);
    fill4<&yuv8_to_uyvy_scalar<yuv_source::i010, 2>>(t.i010_to_uyvy);
    fill4<&i010_to_nv12_scalar>(t.i010_to_nv12);
    fill4<&i010_to_p216_scalar>(t.i010_to_p216);
    return t;
}

}  // namespace

const kernel_table& scalar_kernels() {
    // A local static is initialised once even if several threads make the first call together.
    static const kernel_table table = build_table();
    return table;
}

}  // namespace qiv::color
