// Row kernels of the colour-conversion library, gathered in one table per instruction tier.
//
// A row kernel converts `count` consecutive pixels (or samples, or bytes, as its family
// says) forwards from the row pointers it is given and knows nothing of rows or strides.
// Each family has four members that produce identical bytes and differ only in whether
// their 16-byte vector loads (source side) and stores (destination side) may assume
// 16-byte alignment; they are indexed by `variant`.
#pragma once

#include <cstdint>

namespace qiv::color {

// Row pointers of one kernel call. Which entries a family reads is listed beside it:
// s[0], s[1] the first and second luma (or packed) row, s[2], s[3] the chroma rows
// (interleaved chroma in s[2] alone), s[4] the alpha row; d[0], d[1] the first and second
// destination row, d[2], d[3] the destination chroma rows.
struct row_ptrs {
    const uint8_t* s[5] = {};
    uint8_t* d[4] = {};
};
using row_fn = void (*)(const row_ptrs&, int32_t count);

// First letter source side, second destination side; a = aligned, u = unaligned.
enum variant : int { aa = 0, au = 1, ua = 2, uu = 3 };
constexpr int pick_variant(bool source_aligned, bool destination_aligned) {
    return (source_aligned ? 0 : 2) + (destination_aligned ? 0 : 1);
}

// Matrix index of the 32-bit RGB families: 0 = BT.601, 1 = BT.709.
// Order index: 0 = B, G, R, A; 1 = R, G, B, A.
struct kernel_table {
    // s0 UYVY, s4 alpha (alpha members) -> d0 32-bit; count pixels; an odd count leaves
    // the run's last pixel unwritten.
    row_fn uyvy_rgb32[2][2][2][4];  // [matrix][order][with alpha]
    // s0 UYVY -> d0 B, G, R; count pixels; only whole pairs are written.
    row_fn uyvy_bgr24[2][4];  // [matrix]
    // Two rows sharing one 4:2:0 chroma row: s0, s1 luma, s2 (s3) chroma -> d0, d1;
    // count pixels per row; only whole pairs are written. BT.709 (8-bit), BT.2020 (10-bit).
    row_fn nv12_rgb32[2][4];  // [order]
    row_fn i420_rgb32[2][4];
    row_fn p010_rgb32[2][4];
    row_fn i010_rgb32[2][4];
    // One 4:2:2 row: s0 luma, s2 Cb, s3 Cr, s4 alpha (alpha members) -> d0; BT.709.
    row_fn i422_rgb32[2][2][4];  // [order][with alpha]

    row_fn widen8_to_16[4];         // s0 -> d0; count samples
    row_fn widen8_to_16_x2[4];      // s0 -> d0 and d1 (one source row written twice)
    row_fn interleave_uv8[4];       // s2 Cb, s3 Cr -> d0; count destination bytes
    row_fn p216_to_uyvy[4];         // s0 16-bit Y, s2 16-bit UV -> d0; count pixels
    row_fn uyvy_to_nv12[4];         // s0 UYVY -> d0 Y, d2 UV; count pixels (whole pairs)
    row_fn uyvy_luma_to_alpha8[4];  // s0 UYVY -> d0; count pixels; works in place
    row_fn narrow16_to_8[4];        // s0 16-bit -> d0 high bytes; count samples
    row_fn i420_to_uyvy[4];         // s0, s1 Y, s2 Cb, s3 Cr -> d0, d1; count pixels
    row_fn nv12_to_uyvy[4];         // s0, s1 Y, s2 UV -> d0, d1
    row_fn i422_to_uyvy[4];         // s0 Y, s2 Cb, s3 Cr -> d0
    row_fn p010_to_uyvy[4];         // s0, s1 Y, s2 UV (16-bit, value high) -> d0, d1
    row_fn i010_to_uyvy[4];         // s0, s1 Y, s2 Cb, s3 Cr (16-bit, value low) -> d0, d1
    row_fn i010_to_nv12[4];         // ... -> d0, d1 Y, d2 UV
    row_fn i010_to_p216[4];         // ... -> d0, d1 16-bit Y, d2, d3 16-bit UV
};

enum class tier { scalar = 0, sse41 = 1, avx = 2, avx2 = 3 };
const char* tier_name(tier t);

// The scalar reference.
const kernel_table& scalar_kernels();
namespace tier_sse41 {
const kernel_table& kernels();
}
namespace tier_avx {
const kernel_table& kernels();
}
namespace tier_avx2 {
const kernel_table& kernels();
}

// The table of a tier, or nullptr when the processor-flag word does not allow it.
const kernel_table* kernels_for(tier t);
// The highest tier the processor-flag word allows (core/cpu_features.hpp).
tier active_tier();
const kernel_table& active_kernels();

}  // namespace qiv::color
