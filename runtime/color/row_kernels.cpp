// The named row kernels, for callers that walk rows themselves: each runs the member of
// its family from the tier chosen for this processor.
#include <initializer_list>

#include "color/color.hpp"

namespace qiv::color {
namespace {

// Exports row functions with plain pointer parameters and forwards each call to one slot of the
// active kernel table. ptrs packs the arguments into a row_ptrs by position, and QIV_ROW_MEMBERS
// generates four functions per family that differ only in the last slot index. The position of a
// pointer is its meaning: the scalar bodies read luma from s[0], chroma from s[2] and s[3], and
// alpha from s[4].
inline row_ptrs ptrs(std::initializer_list<const void*> s, std::initializer_list<void*> d) {
    row_ptrs p;
    int i = 0;
    // A nullptr entry still advances i, so it holds a place: {y, nullptr, u, v} puts u in s[2] and
    // v in s[3]. A list must be no longer than the array it fills.
    for (const void* x : s)
        p.s[i++] = static_cast<const uint8_t*>(x);
    i = 0;
    for (void* x : d)
        p.d[i++] = static_cast<uint8_t*>(x);
    return p;
}

}  // namespace

// The variadic part is the row_ptrs expression. It is expanded inside each function, so it can use
// the names declared in params, and params must declare count.
#define QIV_ROW_MEMBERS(name, params, slot, ...)       \
    void name##_row_aa params {                        \
        active_kernels().slot[aa](__VA_ARGS__, count); \
    }                                                  \
    void name##_row_au params {                        \
        active_kernels().slot[au](__VA_ARGS__, count); \
    }                                                  \
    void name##_row_ua params {                        \
        active_kernels().slot[ua](__VA_ARGS__, count); \
    }                                                  \
    void name##_row_uu params {                        \
        active_kernels().slot[uu](__VA_ARGS__, count); \
    }

#define QIV_PACKED_ROW (const uint8_t* src, uint8_t* dst, int32_t count)
#define QIV_ALPHA_ROW (const uint8_t* src, const uint8_t* alpha, uint8_t* dst, int32_t count)
#define QIV_PACKED_PTRS ptrs({src}, {dst})
// Three null entries move alpha to s[4], where the bodies with Alpha set read it.
#define QIV_ALPHA_PTRS ptrs({src, nullptr, nullptr, nullptr, alpha}, {dst})

// The uyvy_rgb32 indexes are matrix (0 for kBt601, 1 for kBt709), byte order (0 bgra, 1 rgba) and
// alpha (1 reads s[4]), so uyva_to_rgba_709 uses [1][1][1]. These literals must stay in step with
// the constants that fill the table.
QIV_ROW_MEMBERS(uyvy_to_bgra_601, QIV_PACKED_ROW, uyvy_rgb32[0][0][0], QIV_PACKED_PTRS)
QIV_ROW_MEMBERS(uyvy_to_bgra_709, QIV_PACKED_ROW, uyvy_rgb32[1][0][0], QIV_PACKED_PTRS)
QIV_ROW_MEMBERS(uyvy_to_rgba_601, QIV_PACKED_ROW, uyvy_rgb32[0][1][0], QIV_PACKED_PTRS)
QIV_ROW_MEMBERS(uyvy_to_rgba_709, QIV_PACKED_ROW, uyvy_rgb32[1][1][0], QIV_PACKED_PTRS)
QIV_ROW_MEMBERS(uyva_to_bgra_601, QIV_ALPHA_ROW, uyvy_rgb32[0][0][1], QIV_ALPHA_PTRS)
QIV_ROW_MEMBERS(uyva_to_bgra_709, QIV_ALPHA_ROW, uyvy_rgb32[1][0][1], QIV_ALPHA_PTRS)
QIV_ROW_MEMBERS(uyva_to_rgba_601, QIV_ALPHA_ROW, uyvy_rgb32[0][1][1], QIV_ALPHA_PTRS)
QIV_ROW_MEMBERS(uyva_to_rgba_709, QIV_ALPHA_ROW, uyvy_rgb32[1][1][1], QIV_ALPHA_PTRS)
QIV_ROW_MEMBERS(uyvy_to_bgr24_601, QIV_PACKED_ROW, uyvy_bgr24[0], QIV_PACKED_PTRS)
QIV_ROW_MEMBERS(uyvy_to_bgr24_709, QIV_PACKED_ROW, uyvy_bgr24[1], QIV_PACKED_PTRS)
QIV_ROW_MEMBERS(widen8_to_16, QIV_PACKED_ROW, widen8_to_16, QIV_PACKED_PTRS)
QIV_ROW_MEMBERS(uyvy_luma_to_alpha8, QIV_PACKED_ROW, uyvy_luma_to_alpha8, QIV_PACKED_PTRS)
QIV_ROW_MEMBERS(alpha16_to_alpha8, QIV_PACKED_ROW, narrow16_to_8, QIV_PACKED_PTRS)
QIV_ROW_MEMBERS(narrow16_to_8, (const uint16_t* src, uint8_t* dst, int32_t count), narrow16_to_8,
                QIV_PACKED_PTRS)
QIV_ROW_MEMBERS(interleave_uv8, (const uint8_t* u, const uint8_t* v, uint8_t* dst, int32_t count),
                interleave_uv8, ptrs({nullptr, nullptr, u, v}, {dst}))
QIV_ROW_MEMBERS(p216_to_uyvy, (const uint8_t* y, const uint8_t* uv, uint8_t* dst, int32_t count),
                p216_to_uyvy, ptrs({y, nullptr, uv}, {dst}))
QIV_ROW_MEMBERS(uyvy_to_nv12, (const uint8_t* src, uint8_t* dst_y, uint8_t* dst_uv, int32_t count),
                uyvy_to_nv12, ptrs({src}, {dst_y, nullptr, dst_uv}))
QIV_ROW_MEMBERS(i422_to_bgra_709,
                (const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int32_t count),
                i422_rgb32[0][0], ptrs({y, nullptr, u, v}, {dst}))
QIV_ROW_MEMBERS(i422a_to_bgra_709,
                (const uint8_t* y, const uint8_t* u, const uint8_t* v, const uint8_t* a,
                 uint8_t* dst, int32_t count),
                i422_rgb32[0][1], ptrs({y, nullptr, u, v, a}, {dst}))

void i422_to_uyvy_row_a(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                        int32_t count) {
    // s[1] stays null because this family handles one luma row per call.
    active_kernels().i422_to_uyvy[aa](ptrs({y, nullptr, u, v}, {dst}), count);
}
void i422_to_uyvy_row_u(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                        int32_t count) {
    active_kernels().i422_to_uyvy[au](ptrs({y, nullptr, u, v}, {dst}), count);
}

}  // namespace qiv::color
