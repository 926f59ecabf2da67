// The picture conversion front over the colour library: decoder layouts to output layouts.
#include <climits>

#include "codecs/color_conversion.hpp"
#include "codecs/odd_column.hpp"
#include "color/color.hpp"

namespace Processing::QIV::Codecs::details::color_conversion_impl {
namespace {

namespace cc = qiv::color;

// The destination layouts told apart here. run maps the descriptor's fourcc to one of these once,
// the per-source lambdas pick the library call by it, and complete_last_column picks the repair by
// it. A new layout needs a case in each of those places; a lambda without one returns false
// through its default.
enum class target { nv12, p216, rgba, bgra, uyvy, uyva, other };

// Codes that differ only in A or X share a target, so both get the same bytes, the fourth one
// included. An unlisted code becomes other, which no lambda handles, so the conversion returns
// false before a pixel is written.
target target_of(std::uint32_t code) {
    switch (code) {
        case fourcc::NV12:
            return target::nv12;
        case fourcc::P216:
            return target::p216;
        case fourcc::RGBA:
        case fourcc::RGBX:
            return target::rgba;
        case fourcc::BGRA:
        case fourcc::BGRX:
            return target::bgra;
        case fourcc::UYVY:
            return target::uyvy;
        case fourcc::UYVA:
            return target::uyva;
        default:
            return target::other;
    }
}

// One conversion call with its geometry checked once: the strides fit the library's 32-bit
// strides and the picture is not empty.
struct job {
    // Held by reference, so a job must not outlive the picture; run builds it on the stack and
    // uses it only within the call.
    const decoded_picture& p;
    std::uint8_t* d;
    std::int32_t s = 0;
    // Width and height come from the output descriptor, not the picture. A 1920x1088 picture with
    // a 1920x1080 descriptor passes valid() and gives its top 1080 rows; a picture smaller than
    // the descriptor in either direction is refused, because the conversion would read past it.
    std::int32_t w = 0;
    std::int32_t h = 0;

    bool valid() const { return d != nullptr && w > 0 && h > 0 && p.width >= w && p.height >= h; }
    const std::uint8_t* plane(int i) const { return p.planes[i]; }
    const std::uint16_t* plane16(int i) const {
        return reinterpret_cast<const std::uint16_t*>(p.planes[i]);
    }
    // The narrowing loses nothing only for strides that run has checked, so a lambda must not ask
    // for an index at or above the plane count its method passed. The number is handed on
    // unscaled, also beside a plane16 pointer.
    std::int32_t stride(int i) const { return static_cast<std::int32_t>(p.strides[i]); }
    // The second plane of NV12, P216 and UYVA destinations starts below the first.
    std::uint8_t* below() const { return d + static_cast<std::int64_t>(h) * s; }
    std::uint16_t* d16() const { return reinterpret_cast<std::uint16_t*>(d); }
    // below() counts the offset of h * s in bytes, and the cast comes after it. Adding the same
    // number to a uint16_t pointer would land twice as far: with h = 1080 and s = 3840, 8294400
    // bytes down instead of 4147200.
    std::uint16_t* below16() const { return reinterpret_cast<std::uint16_t*>(below()); }
};

// Must come before a stride is narrowed: 2147483648 is one too large for int32_t and would not
// survive the cast. Negative values within the range pass.
bool fits32(std::int64_t v) {
    return v >= INT_MIN && v <= INT_MAX;
}

// Which layouts a source's conversions leave the last column of an odd width in: the
// 8-bit ones leave it in UYVY, RGB and NV12 chroma (their luma and P216 planes are whole),
// the 10-bit repacking completes it in the YUV layouts unless the picture is one pixel
// wide, where it has no chroma pair to take it from and writes nothing.
enum class odd_column { left_everywhere, left_in_rgb };

// The last column of an odd width, which the conversions leave (codecs/odd_column.hpp).
void complete_last_column(const job& j, target t, odd_column rule) {
    // Only the two 16-bit sources pass left_in_rgb, so the rule doubles as the bit-depth test.
    const bool ten_bit = rule == odd_column::left_in_rgb;
    // For 10-bit sources only RGB targets and one-pixel-wide pictures go on. A 1921-wide P216
    // returns here because its last column is already written; width 1 falls through, and the
    // switch then has to supply luma as well as chroma.
    if (ten_bit && t != target::rgba && t != target::bgra && j.w > 1)
        return;
    // The parity of the width is not tested here, so the helpers are called for even widths too.
    switch (t) {
        case target::rgba:
        case target::bgra:
            // The 4 is the bytes per pixel, equal for RGBA and BGRA, so one call serves both
            // orders.
            repeat_last_column_rgb(j.d, j.s, j.w, j.h, 4);
            break;
        case target::uyvy:
            repeat_last_column_uyvy(j.d, j.s, j.w, j.h);
            break;
        // A 10-bit source gets here only at width 1, where the conversion wrote nothing, so its
        // luma is supplied too. An 8-bit source has whole luma and needs only the chroma, whose
        // row count is the 4:2:0 one and not h.
        case target::nv12:
            if (ten_bit)
                repeat_last_column_luma8(j.d, j.s, j.w, j.h);
            repeat_last_column_nv12_chroma(j.below(), j.s, j.w, cc::chroma_rows_420(j.h));
            break;
        case target::p216:
            if (ten_bit)
                repeat_last_column_p216(j.d, j.below(), j.s, j.w, j.h);
            break;
        default:
            break;
    }
}

// "UYVA" is the "UYVY" conversion followed by the alpha plane: the picture's own alpha plane
// (plane 3) when it has one, else opaque.
template <class Body>
bool run(const decoded_picture& picture, const video_frame_header& dest, std::uint8_t* destination,
         std::int64_t stride, int planes, odd_column rule, Body&& body) {
    if (!fits32(stride))
        return false;
    // The count is what the source layout must supply: 2 for semi-planar, 3 for planar, 4 with
    // alpha. Planes beyond it may be null, as they are neither checked nor read.
    for (int i = 0; i < planes; ++i)
        if (picture.planes[i] == nullptr || !fits32(picture.strides[i]))
            return false;
    const job j{picture, destination, static_cast<std::int32_t>(stride), dest.width, dest.height};
    // The last check on the arguments. Up to here nothing has been written, which keeps the
    // promise that a refused call leaves the destination untouched.
    if (!j.valid())
        return false;
    const target t = target_of(dest.fourcc);
    if (t != target::uyva) {
        // The lambda decides whether this source can produce the target. Completion has to wait
        // for its success, since it works on the pixels the conversion has just written.
        if (!body(j, t))
            return false;
        complete_last_column(j, t, rule);
        return true;
    }
    // The lambdas are asked for UYVY and never see uyva, so a source that offers UYVY offers UYVA
    // as well without a case of its own.
    if (!body(j, target::uyvy))
        return false;
    complete_last_column(j, target::uyvy, rule);
    // With 4 planes a null alpha plane was already refused above, so the count alone decides.
    // Alpha takes one byte per pixel against two for UYVY, hence half the stride: for a 1920x1080
    // picture with s = 3840 its rows lie 1920 bytes apart, starting 4147200 bytes into the
    // destination.
    if (planes == 4)
        cc::copy_plane(picture.planes[3], j.stride(3), j.below(), j.s / 2, j.w, j.h);
    else
        cc::fill_plane8(j.below(), j.s / 2, j.w, j.h, 255);
    return true;
}

}  // namespace

std::shared_ptr<color_conversion> color_conversion_tessel::make() {
    return std::make_shared<color_conversion_tessel>();
}

bool color_conversion_tessel::from_planar420(const decoded_picture& picture,
                                             const video_frame_header& dest,
                                             std::uint8_t* destination, std::int64_t stride) const {
    return run(picture, dest, destination, stride, 3, odd_column::left_everywhere,
               [](const job& j, target t) {
                   const auto *y = j.plane(0), *u = j.plane(1), *v = j.plane(2);
                   const auto ys = j.stride(0), us = j.stride(1), vs = j.stride(2);
                   switch (t) {
                       case target::nv12:
                           cc::i420_to_nv12(y, ys, u, us, v, vs, j.d, j.s, j.below(), j.s, j.w,
                                            j.h);
                           return true;
                       case target::rgba:
                           cc::i420_to_rgba_709(y, ys, u, us, v, vs, j.d, j.s, j.w, j.h);
                           return true;
                       case target::bgra:
                           cc::i420_to_bgra_709(y, ys, u, us, v, vs, j.d, j.s, j.w, j.h);
                           return true;
                       case target::uyvy:
                           cc::i420_to_uyvy(y, ys, u, us, v, vs, j.d, j.s, j.w, j.h);
                           return true;
                       // P216 and unknown codes end here; this source has no path to P216.
                       default:
                           return false;
                   }
               });
}

bool color_conversion_tessel::from_planar422(const decoded_picture& picture,
                                             const video_frame_header& dest,
                                             std::uint8_t* destination, std::int64_t stride) const {
    return run(picture, dest, destination, stride, 3, odd_column::left_everywhere,
               [](const job& j, target t) {
                   const auto *y = j.plane(0), *u = j.plane(1), *v = j.plane(2);
                   const auto ys = j.stride(0), us = j.stride(1), vs = j.stride(2);
                   switch (t) {
                       case target::rgba:
                           cc::i422_to_rgba_709(y, ys, u, us, v, vs, j.d, j.s, j.w, j.h);
                           return true;
                       case target::bgra:
                           cc::i422_to_bgra_709(y, ys, u, us, v, vs, j.d, j.s, j.w, j.h);
                           return true;
                       case target::uyvy:
                           cc::i422_to_uyvy(y, ys, u, us, v, vs, j.d, j.s, j.w, j.h);
                           return true;
                       // NV12 and P216 are both refused for this source, along with unknown codes.
                       default:
                           return false;
                   }
               });
}

bool color_conversion_tessel::from_planar422_alpha(const decoded_picture& picture,
                                                   const video_frame_header& dest,
                                                   std::uint8_t* destination,
                                                   std::int64_t stride) const {
    // Passing 4 makes the alpha plane mandatory, even for a UYVY destination that does not use it.
    return run(picture, dest, destination, stride, 4, odd_column::left_everywhere,
               // The X layouts get the bytes of the A layouts: the alpha sample, not 255.
               [](const job& j, target t) {
                   const auto *y = j.plane(0), *u = j.plane(1), *v = j.plane(2), *a = j.plane(3);
                   const auto ys = j.stride(0), us = j.stride(1), vs = j.stride(2),
                              as = j.stride(3);
                   switch (t) {
                       case target::rgba:
                           cc::i422a_to_rgba_709(y, ys, u, us, v, vs, a, as, j.d, j.s, j.w, j.h);
                           return true;
                       case target::bgra:
                           cc::i422a_to_bgra_709(y, ys, u, us, v, vs, a, as, j.d, j.s, j.w, j.h);
                           return true;
                       // Plain UYVY drops the alpha; for a UYVA destination run copies plane 3
                       // once this has returned.
                       case target::uyvy:
                           cc::i422_to_uyvy(y, ys, u, us, v, vs, j.d, j.s, j.w, j.h);
                           return true;
                       default:
                           return false;
                   }
               });
}

bool color_conversion_tessel::from_nv12(const decoded_picture& picture,
                                        const video_frame_header& dest, std::uint8_t* destination,
                                        std::int64_t stride) const {
    return run(picture, dest, destination, stride, 2, odd_column::left_everywhere,
               [](const job& j, target t) {
                   const auto *y = j.plane(0), *uv = j.plane(1);
                   const auto ys = j.stride(0), uvs = j.stride(1);
                   switch (t) {
                       // The layout is the same on both sides, but source and destination strides
                       // may differ, so both planes still go through the library.
                       case target::nv12:
                           cc::copy_nv12(y, ys, uv, uvs, j.d, j.s, j.below(), j.s, j.w, j.h);
                           return true;
                       // Among the 8-bit sources only this one can produce P216.
                       case target::p216:
                           cc::nv12_to_p216(y, ys, uv, uvs, j.d, j.s, j.below(), j.s, j.w, j.h);
                           return true;
                       case target::rgba:
                           cc::nv12_to_rgba_709(y, ys, uv, uvs, j.d, j.s, j.w, j.h);
                           return true;
                       case target::bgra:
                           cc::nv12_to_bgra_709(y, ys, uv, uvs, j.d, j.s, j.w, j.h);
                           return true;
                       case target::uyvy:
                           cc::nv12_to_uyvy(y, ys, uv, uvs, j.d, j.s, j.w, j.h);
                           return true;
                       default:
                           return false;
                   }
               });
}

bool color_conversion_tessel::from_planar16(const decoded_picture& picture,
                                            const video_frame_header& dest,
                                            std::uint8_t* destination, std::int64_t stride) const {
    // The samples are read as I010, with the 10 bits at the low end of each 16-bit word: mid-grey
    // 512 is stored as 0x0200.
    return run(
        picture, dest, destination, stride, 3, odd_column::left_in_rgb, [](const job& j, target t) {
            const auto *y = j.plane16(0), *u = j.plane16(1), *v = j.plane16(2);
            const auto ys = j.stride(0), us = j.stride(1), vs = j.stride(2);
            switch (t) {
                case target::nv12:
                    // This call takes both destination pointers first and then one stride for the
                    // two planes, unlike the 8-bit NV12 calls, which take a stride after each
                    // pointer.
                    cc::i010_to_nv12(y, ys, u, us, v, vs, j.d, j.below(), j.s, j.w, j.h);
                    return true;
                case target::p216:
                    cc::i010_to_p216(y, ys, u, us, v, vs, j.d16(), j.s, j.below16(), j.s, j.w, j.h);
                    return true;
                case target::rgba:
                    cc::i010_to_rgba_2020(y, ys, u, us, v, vs, j.d, j.s, j.w, j.h);
                    return true;
                case target::bgra:
                    cc::i010_to_bgra_2020(y, ys, u, us, v, vs, j.d, j.s, j.w, j.h);
                    return true;
                case target::uyvy:
                    cc::i010_to_uyvy(y, ys, u, us, v, vs, j.d, j.s, j.w, j.h);
                    return true;
                default:
                    return false;
            }
        });
}

bool color_conversion_tessel::from_semiplanar16(const decoded_picture& picture,
                                                const video_frame_header& dest,
                                                std::uint8_t* destination,
                                                std::int64_t stride) const {
    // P010 keeps its 10 bits at the high end of the word, so 512 is stored as 0x8000. The i010
    // calls of from_planar16 are therefore no substitute here, even for luma.
    return run(
        picture, dest, destination, stride, 2, odd_column::left_in_rgb, [](const job& j, target t) {
            const auto *y = j.plane16(0), *uv = j.plane16(1);
            const auto ys = j.stride(0), uvs = j.stride(1);
            switch (t) {
                case target::nv12:
                    cc::p010_to_nv12(y, ys, uv, uvs, j.d, j.below(), j.s, j.w, j.h);
                    return true;
                case target::p216:
                    cc::p010_to_p216(y, ys, uv, uvs, j.d16(), j.s, j.below16(), j.s, j.w, j.h);
                    return true;
                case target::rgba:
                    cc::p010_to_rgba_2020(y, ys, uv, uvs, j.d, j.s, j.w, j.h);
                    return true;
                case target::bgra:
                    cc::p010_to_bgra_2020(y, ys, uv, uvs, j.d, j.s, j.w, j.h);
                    return true;
                // Also serves UYVA, for which run adds an opaque alpha plane because only 2 planes
                // were passed.
                case target::uyvy:
                    cc::p010_to_uyvy(y, ys, uv, uvs, j.d, j.s, j.w, j.h);
                    return true;
                default:
                    return false;
            }
        });
}

}  // namespace Processing::QIV::Codecs::details::color_conversion_impl
