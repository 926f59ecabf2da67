// The macroblock driver shared by every chroma format: the kernel selection (run when a
// slice starts, and again for a row of another height) and the macroblock loop of the
// legacy or the header syntax. Formats differ only in their block layout.
#pragma once

#include "quorvex/kernels/kernel_table.hpp"
#include "quorvex/slice_context.hpp"

namespace qiv::quorvex {

struct qvx_mb_layout {
    int colour_blocks;  // 6 (4:2:0), 8 (4:2:2) or 12 (4:4:4), in bitstream order
    qvx_chroma chroma;  // which store family reads the blocks
    bool coded_alpha;   // four alpha blocks follow the colour blocks
    // What an escape read once the row is complete means. The 4:4:4 and the 4:2:2 with
    // coded alpha syntax read every escape and end the row at the first code that is not
    // one; the others take such an escape as damage.
    bool escapes_after_full_row;
};

// The five formats: 4:2:0, 4:2:2, 4:4:4, and the two with coded alpha.
extern const qvx_mb_layout layout_420;
extern const qvx_mb_layout layout_422;
extern const qvx_mb_layout layout_444;
extern const qvx_mb_layout layout_422_alpha;
extern const qvx_mb_layout layout_444_alpha;

// The block layout of a format code, or null for a code no driver decodes.
const qvx_mb_layout* qvx_layout_for_format(int format_code);

// Writes every kernel slot from ctx.kernels for the context's output kind, DC precision,
// alpha plane and row height. Returns false for an output kind that no kernel family
// serves.
bool qvx_select_kernels(qvx_slice_context& ctx, const qvx_mb_layout& layout);

// Decodes the macroblock row that starts at ctx.bits.pos with the installed kernels.
void qvx_decode_mb_row_generic(qvx_slice_context& ctx, const qvx_mb_layout& layout);

}  // namespace qiv::quorvex
