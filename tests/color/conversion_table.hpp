// Every conversion of the library behind one signature, with the shapes of its source
// and destination planes, for the tests that run them all.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "color/color.hpp"
#include "color/picture_fixture.hpp"

namespace qiv::color::test {

using planes = std::vector<plane*>;
using runner =
    std::function<void(kernels_ref, const planes& in, const planes& out, int32_t w, int32_t h)>;

// What a conversion does with the last column of an odd width: leaves it as it was,
// writes it like every other column (conversions that are not pair-based), or completes
// it from the row's last chroma pair.
enum class last_column { untouched, written, from_last_pair };

// One row of the table. The runner reads its planes by position, so the number and order of the
// shapes in each list must fit the indices it uses. For a width of 5, the last-column rule says
// what happens to column 4, which has no partner to share a chroma pair with.
struct conversion {
    std::string name;
    std::vector<plane_shape> in, out;
    runner run;
    last_column last = last_column::untouched;
    // The first destination plane is a luma plane copied over the whole width.
    bool luma_copied = false;
};

// The const covers the plane object, not its pixels: top() gives a writable pointer even here, and
// the return type is what makes the source read-only.
inline const uint8_t* c8(const plane* p) {
    return p->top();
}
// Views the rows as 16-bit samples. Strides are not converted along with the pointer; the runners
// pass stride() on unchanged for 8-bit and 16-bit planes alike.
inline const uint16_t* c16(const plane* p) {
    return reinterpret_cast<const uint16_t*>(p->top());
}
// The writable counterpart of c16, for conversions whose destination parameters are 16-bit
// pointers.
inline uint16_t* d16(const plane* p) {
    return reinterpret_cast<uint16_t*>(p->top());
}

#define UYVY_TO(fn)                                                             \
    [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) { \
        fn(c8(i[0]), i[0]->stride(), o[0]->top(), o[0]->stride(), w, h, k);     \
    }
// Like the other macros here, this expands to a lambda without captures that fits the runner type,
// unpacking the plane lists into the pointer and stride arguments of fn. The matrix number m, 601
// or 709, is fixed in the table and goes in just before the kernel set.
#define UYVY_TO_M(fn, m)                                                        \
    [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) { \
        fn(c8(i[0]), i[0]->stride(), o[0]->top(), o[0]->stride(), w, h, m, k);  \
    }
// Source plane 1 is the separate alpha plane, passed with its own stride after the UYVY plane.
#define UYVA_TO_M(fn, m)                                                                          \
    [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) {                   \
        fn(c8(i[0]), i[0]->stride(), c8(i[1]), i[1]->stride(), o[0]->top(), o[0]->stride(), w, h, \
           m, k);                                                                                 \
    }
// For 8-bit sources of two planes, luma and then interleaved chroma, with a single destination
// plane. No matrix number is passed; where one matters it is part of the function's name.
#define SEMI_TO(fn)                                                                               \
    [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) {                   \
        fn(c8(i[0]), i[0]->stride(), c8(i[1]), i[1]->stride(), o[0]->top(), o[0]->stride(), w, h, \
           k);                                                                                    \
    }
// For 8-bit sources of three planes. The same macro serves 4:2:0 and 4:2:2, because the difference
// lies only in the chroma shapes of the table row.
#define PLANAR_TO(fn)                                                                    \
    [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) {          \
        fn(c8(i[0]), i[0]->stride(), c8(i[1]), i[1]->stride(), c8(i[2]), i[2]->stride(), \
           o[0]->top(), o[0]->stride(), w, h, k);                                        \
    }
// As PLANAR_TO with a fourth source plane, the alpha, at full luma size in the table.
#define I422A_TO(fn)                                                                               \
    [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) {                    \
        fn(c8(i[0]), i[0]->stride(), c8(i[1]), i[1]->stride(), c8(i[2]), i[2]->stride(), c8(i[3]), \
           i[3]->stride(), o[0]->top(), o[0]->stride(), w, h, k);                                  \
    }
// The plane order of SEMI_TO, but with the sources passed as 16-bit samples; the destination stays
// a byte pointer.
#define P010_TO(fn)                                                                              \
    [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) {                  \
        fn(c16(i[0]), i[0]->stride(), c16(i[1]), i[1]->stride(), o[0]->top(), o[0]->stride(), w, \
           h, k);                                                                                \
    }
// The three-plane order of PLANAR_TO with 16-bit sources and a byte destination.
#define I010_TO(fn)                                                                         \
    [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) {             \
        fn(c16(i[0]), i[0]->stride(), c16(i[1]), i[1]->stride(), c16(i[2]), i[2]->stride(), \
           o[0]->top(), o[0]->stride(), w, h, k);                                           \
    }
// For one source and one destination plane. Both go in as byte pointers, even where the shape
// holds 16-bit samples, as in the output of widen8_to_16 and the input of alpha16_to_alpha8.
#define ONE_TO_ONE(fn)                                                          \
    [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) { \
        fn(c8(i[0]), i[0]->stride(), o[0]->top(), o[0]->stride(), w, h, k);     \
    }

// GoogleTest finds this function through the namespace of its argument and uses it to print a
// parameter, so a failing case shows its name instead of the raw bytes of the struct.
inline void PrintTo(const conversion& c, std::ostream* os) {
    *os << c.name;
}

// Builds the table afresh on each call. A row gives name, source shapes, destination shapes,
// runner and, where it is not "untouched", the last-column rule. To add a conversion, choose the
// macro whose plane order matches the function, or write a lambda when there are two destination
// planes.
inline std::vector<conversion> conversions() {
    // The shape for four bytes per pixel, shared by the BGRA, RGBA and RGBX rows, since it does
    // not depend on the channel order; the 24-bit rows use rgb(3) instead.
    const plane_shape argb = rgb(4);
    std::vector<conversion> all = {
        {"uyvy_to_bgra_601", {uyvy()}, {argb}, UYVY_TO_M(uyvy_to_bgra, 601)},
        {"uyvy_to_bgra_709", {uyvy()}, {argb}, UYVY_TO_M(uyvy_to_bgra, 709)},
        {"uyvy_to_rgba_601", {uyvy()}, {argb}, UYVY_TO_M(uyvy_to_rgba, 601)},
        {"uyvy_to_rgbx_709", {uyvy()}, {argb}, UYVY_TO_M(uyvy_to_rgbx, 709)},
        {"uyvy_to_bgr24_601", {uyvy()}, {rgb(3)}, UYVY_TO_M(uyvy_to_bgr24, 601)},
        {"uyvy_to_bgr24_709", {uyvy()}, {rgb(3)}, UYVY_TO_M(uyvy_to_bgr24, 709)},
        {"uyva_to_bgra_601", {uyvy(), luma8()}, {argb}, UYVA_TO_M(uyva_to_bgra, 601)},
        {"uyva_to_bgra_709", {uyvy(), luma8()}, {argb}, UYVA_TO_M(uyva_to_bgra, 709)},
        {"uyva_to_rgba_601", {uyvy(), luma8()}, {argb}, UYVA_TO_M(uyva_to_rgba, 601)},
        {"uyva_to_rgba_709", {uyvy(), luma8()}, {argb}, UYVA_TO_M(uyva_to_rgba, 709)},
        {"nv12_to_bgra_709", {luma8(), uv420_8()}, {argb}, SEMI_TO(nv12_to_bgra_709)},
        {"nv12_to_rgba_709", {luma8(), uv420_8()}, {argb}, SEMI_TO(nv12_to_rgba_709)},
        {"nv12_to_uyvy", {luma8(), uv420_8()}, {uyvy()}, SEMI_TO(nv12_to_uyvy)},
        {"i420_to_bgra_709",
         {luma8(), chroma420_8(), chroma420_8()},
         {argb},
         PLANAR_TO(i420_to_bgra_709)},
        {"i420_to_rgba_709",
         {luma8(), chroma420_8(), chroma420_8()},
         {argb},
         PLANAR_TO(i420_to_rgba_709)},
        {"i420_to_uyvy",
         {luma8(), chroma420_8(), chroma420_8()},
         {uyvy()},
         PLANAR_TO(i420_to_uyvy)},
        {"i422_to_bgra_709",
         {luma8(), chroma422_8(), chroma422_8()},
         {argb},
         PLANAR_TO(i422_to_bgra_709)},
        {"i422_to_rgba_709",
         {luma8(), chroma422_8(), chroma422_8()},
         {argb},
         PLANAR_TO(i422_to_rgba_709)},
        {"i422_to_uyvy",
         {luma8(), chroma422_8(), chroma422_8()},
         {uyvy()},
         PLANAR_TO(i422_to_uyvy)},
        {"i422a_to_bgra_709",
         {luma8(), chroma422_8(), chroma422_8(), luma8()},
         {argb},
         I422A_TO(i422a_to_bgra_709)},
        {"i422a_to_rgba_709",
         {luma8(), chroma422_8(), chroma422_8(), luma8()},
         {argb},
         I422A_TO(i422a_to_rgba_709)},
        {"p010_to_bgra_2020", {luma16(), uv420_16()}, {argb}, P010_TO(p010_to_bgra_2020)},
        {"p010_to_rgba_2020", {luma16(), uv420_16()}, {argb}, P010_TO(p010_to_rgba_2020)},
        {"p010_to_uyvy",
         {luma16(), uv420_16()},
         {uyvy()},
         P010_TO(p010_to_uyvy),
         last_column::from_last_pair},
        {"i010_to_bgra_2020",
         {luma16(), chroma420_16(), chroma420_16()},
         {argb},
         I010_TO(i010_to_bgra_2020)},
        {"i010_to_rgba_2020",
         {luma16(), chroma420_16(), chroma420_16()},
         {argb},
         I010_TO(i010_to_rgba_2020)},
        {"i010_to_uyvy",
         {luma16(), chroma420_16(), chroma420_16()},
         {uyvy()},
         I010_TO(i010_to_uyvy),
         last_column::from_last_pair},
        {"p010_to_nv12",
         {luma16(), uv420_16()},
         {luma8(), nv12_uv_out()},
         [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) {
             // Both destination planes share one stride: give the chroma plane the luma's.
             p010_to_nv12(c16(i[0]), i[0]->stride(), c16(i[1]), i[1]->stride(), o[0]->top(),
                          o[1]->top(), o[0]->stride(), w, h, k);
         },
         last_column::from_last_pair},
        {"p010_to_p216",
         {luma16(), uv420_16()},
         {luma16(), p216_uv()},
         [](kernels_ref, const planes& i, const planes& o, int32_t w, int32_t h) {
             // This function takes no kernel set, so the runner leaves that parameter unnamed and
             // makes the same call whichever set a test passes. Each destination plane brings its
             // own stride.
             p010_to_p216(c16(i[0]), i[0]->stride(), c16(i[1]), i[1]->stride(), d16(o[0]),
                          o[0]->stride(), d16(o[1]), o[1]->stride(), w, h);
         },
         last_column::from_last_pair},
        {"i010_to_nv12",
         {luma16(), chroma420_16(), chroma420_16()},
         {luma8(), nv12_uv_out()},
         [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) {
             // As with p010_to_nv12, the function has a single destination stride, taken from the
             // luma plane. The stride of o[1] is not passed, so the chroma rows land where the
             // luma's stride puts them.
             i010_to_nv12(c16(i[0]), i[0]->stride(), c16(i[1]), i[1]->stride(), c16(i[2]),
                          i[2]->stride(), o[0]->top(), o[1]->top(), o[0]->stride(), w, h, k);
         },
         last_column::from_last_pair},
        {"i010_to_p216",
         {luma16(), chroma420_16(), chroma420_16()},
         {luma16(), p216_uv()},
         [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) {
             // Unlike i010_to_nv12, this takes a stride for each destination plane, and both
             // planes are written as 16-bit samples. Unlike p010_to_p216, it does take the kernel
             // set.
             i010_to_p216(c16(i[0]), i[0]->stride(), c16(i[1]), i[1]->stride(), c16(i[2]),
                          i[2]->stride(), d16(o[0]), o[0]->stride(), d16(o[1]), o[1]->stride(), w,
                          h, k);
         },
         last_column::from_last_pair},
        {"widen8_to_16", {luma8()}, {luma16()}, ONE_TO_ONE(widen8_to_16), last_column::written},
        {"uyvy_luma_to_alpha8",
         {uyvy()},
         {luma8()},
         ONE_TO_ONE(uyvy_luma_to_alpha8),
         last_column::written},
        {"alpha16_to_alpha8",
         {luma16()},
         {luma8()},
         ONE_TO_ONE(alpha16_to_alpha8),
         last_column::written},
        {"nv12_to_p216",
         {luma8(), uv420_8_width_bytes()},
         {luma16(), p216_uv()},
         [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) {
             // The destinations hold 16-bit samples, but this function takes them as byte
             // pointers, so top() is passed directly where the other P216 writers need d16. The
             // last column of an odd width counts as written, not as completed from a pair.
             nv12_to_p216(c8(i[0]), i[0]->stride(), c8(i[1]), i[1]->stride(), o[0]->top(),
                          o[0]->stride(), o[1]->top(), o[1]->stride(), w, h, k);
         },
         last_column::written},
        {"i420_to_nv12",
         {luma8(), chroma420_8(), chroma420_8()},
         {luma8(), nv12_uv_out()},
         [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) {
             // Takes a stride for each destination plane, so luma and chroma may be padded
             // differently. The row keeps the default last-column rule; the full-width luma copy
             // is recorded through luma_copied at the end.
             i420_to_nv12(c8(i[0]), i[0]->stride(), c8(i[1]), i[1]->stride(), c8(i[2]),
                          i[2]->stride(), o[0]->top(), o[0]->stride(), o[1]->top(), o[1]->stride(),
                          w, h, k);
         }},
        {"p216_to_uyvy",
         {luma16(), p216_uv()},
         {uyvy()},
         [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) {
             // Both source planes hold 16-bit samples but go in as byte pointers through c8, as
             // the function's parameters ask for; c16 would not compile here.
             p216_to_uyvy(c8(i[0]), i[0]->stride(), c8(i[1]), i[1]->stride(), o[0]->top(),
                          o[0]->stride(), w, h, k);
         },
         last_column::written},
        {"uyvy_to_nv12",
         {uyvy()},
         {luma8(), nv12_uv_out()},
         [](kernels_ref k, const planes& i, const planes& o, int32_t w, int32_t h) {
             // Splits one packed plane into two, each with its own stride. No last-column rule is
             // given, so the default applies and the last column of an odd width is expected to
             // keep its old contents.
             uyvy_to_nv12(c8(i[0]), i[0]->stride(), o[0]->top(), o[0]->stride(), o[1]->top(),
                          o[1]->stride(), w, h, k);
         }},
    };
    // Set by name after the list is built, because in a row the field could only be given after
    // spelling out the last-column rule too. The name must stay in step with the i420_to_nv12 row,
    // or the flag is silently lost.
    for (conversion& c : all)
        c.luma_copied = c.name == "i420_to_nv12";
    return all;
}

}  // namespace qiv::color::test
