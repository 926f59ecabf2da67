// One table of macroblock kernels per instruction tier, plus the scalar reference table.
// The driver picks its slot contents from these tables row by row.
#pragma once

#include "quorvex/slice_context.hpp"

namespace qiv::quorvex {

// Edge variant of a store: bit 0 partial width, bit 1 partial height.
enum qvx_edge : int { edge_full = 0, edge_w = 1, edge_h = 2, edge_wh = 3 };
// Alpha variant of a uniform writer.
enum qvx_fill_alpha : int { fill_no_alpha = 0, fill_opaque = 1, fill_alpha_dc = 2 };
// Chroma layout of the decoded blocks.
enum qvx_chroma : int { chroma_420 = 0, chroma_422 = 1, chroma_444 = 2 };

struct qvx_kernel_table {
    qvx_block_kernel idct[2];                   // [sample: 0 u8, 1 s16]
    qvx_pair_kernel idct_pair[2];               // [sample]: two blocks at once
    qvx_block_kernel dc_fill[2][2];             // [sample][dc8]
    qvx_dc_block_decoder dc_block[4];           // [component]
    qvx_dc_value_decoder dc_value[4];           // [component]
    qvx_fill_kernel fill[2][3][2][2];           // [sample][alpha variant][dc8][partial height]
    qvx_plane_kernel store[3][2][4];            // [chroma][sample][edge]
    qvx_plane_kernel alpha_store_opaque[2][4];  // [sample][edge]
    qvx_plane_kernel alpha_store_dct[2][4];     // [sample][edge]
    qvx_plane_kernel alpha_fill_dc[2][2];       // [sample][dc8]
};

// Writes nothing: the alpha slots when the caller wants no alpha plane.
void mb_alpha_store_none(qvx_slice_context& ctx);

namespace tier_sse41 {
extern const qvx_kernel_table kernel_table;
}
namespace tier_avx {
extern const qvx_kernel_table kernel_table;
}
namespace tier_avx2 {
extern const qvx_kernel_table kernel_table;
}
namespace scalar {
// Plain per-sample code: the reference every tier is compared with.
extern const qvx_kernel_table kernel_table;
}  // namespace scalar

}  // namespace qiv::quorvex
