// The macroblock driver: installs the row's kernels and runs the macroblock loop.
#include "quorvex/drivers/mb_driver.hpp"

#include "quorvex/ac_decode.hpp"
#include "quorvex/tables.hpp"

namespace qiv::quorvex {
namespace {

// Block slots in bitstream order: luma, then chroma pairs; a format uses a prefix.
constexpr uint8_t block_order[12] = {0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11};
constexpr uint8_t alpha_order[4] = {12, 14, 13, 15};
// DC component of each block slot.
constexpr uint8_t slot_component[16] = {qvx_y,     qvx_y,     qvx_y,     qvx_y,    qvx_cb, qvx_cb,
                                        qvx_cr,    qvx_cr,    qvx_cb,    qvx_cb,   qvx_cr, qvx_cr,
                                        qvx_alpha, qvx_alpha, qvx_alpha, qvx_alpha};

// A block that waits for the inverse transform until a second one needs it too, so that
// the pair goes through the transform together (two blocks per register in the wide tier).
struct transform_queue {
    int16_t* waiting = nullptr;

    void add(qvx_slice_context& ctx, int16_t* block) {
        if (waiting) {
            ctx.idct_pair(ctx, waiting, block);
            waiting = nullptr;
        } else {
            waiting = block;
        }
    }
    void flush(qvx_slice_context& ctx) {
        if (waiting)
            ctx.idct_block(ctx, waiting);
        waiting = nullptr;
    }
};

// DC code, AC codes, then the DC-only fill or the inverse transform.
bool decode_coded_block(qvx_slice_context& ctx, int slot, transform_queue& transforms) {
    int16_t* block = ctx.blocks[slot];
    const unsigned pending = ctx.dc_decode_block[slot_component[slot]](ctx, ctx.bits, block);
    const int pos = ac_coeff_decode(ctx.bits, block, pending);
    if (pos < 0)
        return false;
    if (pos == 1) {
        ctx.dc_block_fill(ctx, block);
    } else {
        transforms.add(ctx, block);
    }
    return true;
}

// A block of the header syntax: its block code, then its data.
bool decode_header_block(qvx_slice_context& ctx, int slot, transform_queue& transforms) {
    const uint32_t code = ctx.bits.peek(2);
    if ((code & 1) == 0) {  // 0: coded block
        ctx.bits.pos += 1;
        return decode_coded_block(ctx, slot, transforms);
    }
    ctx.bits.pos += 2;
    int16_t* block = ctx.blocks[slot];
    const int component = slot_component[slot];
    if (code == 1) {  // 1 0: DC equals the predictor
        block[0] = ctx.dc_pred[component];
    } else {  // 1 1: DC only
        ctx.dc_decode_value[component](ctx, ctx.bits, block);
    }
    ctx.dc_block_fill(ctx, block);
    return true;
}

bool decode_block(qvx_slice_context& ctx, int slot, bool all_coded, transform_queue& transforms) {
    return all_coded ? decode_coded_block(ctx, slot, transforms)
                     : decode_header_block(ctx, slot, transforms);
}

bool decode_macroblock(qvx_slice_context& ctx, const qvx_mb_layout& layout, bool all_coded) {
    transform_queue transforms;
    for (int i = 0; i < layout.colour_blocks; ++i) {
        if (!decode_block(ctx, block_order[i], all_coded, transforms))
            return false;
    }
    if (layout.coded_alpha) {
        // The header syntax may declare the alpha uniform with one bit.
        if (ctx.header_format && ctx.bits.read(1)) {
            ctx.alpha_fill(ctx);
        } else {
            for (const uint8_t slot : alpha_order) {
                if (!decode_block(ctx, slot, all_coded, transforms))
                    return false;
            }
        }
    }
    transforms.flush(ctx);
    return true;
}

// Stores the macroblock; true when the row goes on. A whole column lowers px_left by 16;
// the partial last column ends the row and leaves px_left at its width.
bool store_macroblock(qvx_slice_context& ctx) {
    if (ctx.px_left >= 16) {
        ctx.mb_store(ctx);
        ctx.alpha_store(ctx);
        ctx.px_left = static_cast<int16_t>(ctx.px_left - 16);
        return true;
    }
    ctx.mb_store_partial(ctx);
    ctx.alpha_store_partial(ctx);
    return false;
}

// Ends the row as damaged when the codes ran past the end of the data.
bool within_data(qvx_slice_context& ctx) {
    if (!ctx.bits.past_end())
        return true;
    ctx.damaged = 1;
    return false;
}

void legacy_loop(qvx_slice_context& ctx, const qvx_mb_layout& layout) {
    while (ctx.px_left > 0) {
        if (!decode_macroblock(ctx, layout, true)) {
            ctx.damaged = 1;
            return;
        }
        const bool goes_on = store_macroblock(ctx);
        if (!within_data(ctx) || !goes_on)
            return;
    }
}

void fill_run(qvx_slice_context& ctx, int run) {
    if (run > 0 && ctx.px_left > 0)
        ctx.mb_fill(ctx, run);
}

void header_loop(qvx_slice_context& ctx, const qvx_mb_layout& layout) {
    while (ctx.px_left > 0) {
        // Skip-run code; an escape (five zero bits) skips 31 and another code follows. The
        // chain's terminating code is read even when an escape has finished the row. A
        // further escape after that is read on (layouts that allow it) or is damage; either
        // way the row's size bounds the reads, since bits past it end the row as damaged.
        for (;;) {
            if (!within_data(ctx))
                return;
            if (ctx.bits.peek(5) == 0) {
                ctx.bits.pos += 5;
                if (ctx.px_left <= 0) {
                    if (layout.escapes_after_full_row)
                        continue;
                    ctx.damaged = 1;
                    return;
                }
                fill_run(ctx, 31);
                continue;
            }
            const uint16_t e = skip_run_table[ctx.bits.peek(9)];
            ctx.bits.pos += e & 0xFF;
            fill_run(ctx, e >> 8);
            break;
        }
        if (ctx.px_left <= 0)
            return;
        const bool all_coded = ctx.bits.read(1) != 0;
        if (!decode_macroblock(ctx, layout, all_coded)) {
            ctx.damaged = 1;
            return;
        }
        const bool goes_on = store_macroblock(ctx);
        if (!within_data(ctx) || !goes_on)
            return;
    }
}

}  // namespace

const qvx_mb_layout layout_420 = {6, chroma_420, false, false};
const qvx_mb_layout layout_422 = {8, chroma_422, false, false};
const qvx_mb_layout layout_444 = {12, chroma_444, false, true};
const qvx_mb_layout layout_422_alpha = {8, chroma_422, true, true};
const qvx_mb_layout layout_444_alpha = {12, chroma_444, true, false};

const qvx_mb_layout* qvx_layout_for_format(int format_code) {
    switch (format_code) {
        case qvx_format_420:
            return &layout_420;
        case qvx_format_422:
            return &layout_422;
        case qvx_format_444:
            return &layout_444;
        case qvx_format_422_alpha:
            return &layout_422_alpha;
        case qvx_format_444_alpha:
            return &layout_444_alpha;
        default:
            return nullptr;
    }
}

bool qvx_select_kernels(qvx_slice_context& ctx, const qvx_mb_layout& layout) {
    if (ctx.output_kind != qvx_output_uyvy && ctx.output_kind != qvx_output_p216)
        return false;
    const qvx_kernel_table& tier = *ctx.kernels;
    // Block kernels, stores and 16-bit alpha stores have no AVX2 members: AVX serves.
    const qvx_kernel_table& narrow =
        (&tier == &tier_avx2::kernel_table) ? tier_avx::kernel_table : tier;
    // The opaque 8-bit alpha stores are the baseline members in every tier.
    const qvx_kernel_table& alpha8 =
        &tier == &scalar::kernel_table ? scalar::kernel_table : tier_sse41::kernel_table;
    const int s16 = ctx.output_kind == qvx_output_p216 ? 1 : 0;
    const int dc8 = ctx.eight_bit_dc() ? 1 : 0;
    const int partial_h = ctx.rows < 16 ? 1 : 0;
    const bool alpha = ctx.alpha_plane != nullptr;
    const int edge_store = partial_h ? edge_h : edge_full;
    const int edge_partial = partial_h ? edge_wh : edge_w;

    ctx.idct_block = narrow.idct[s16];
    // Two blocks at once is where the wide tier's registers pay.
    ctx.idct_pair = tier.idct_pair[s16];
    ctx.dc_block_fill = narrow.dc_fill[s16][dc8];
    for (int c = 0; c < 4; ++c) {
        ctx.dc_decode_block[c] = tier.dc_block[c];
        ctx.dc_decode_value[c] = tier.dc_value[c];
    }
    const int fill_alpha =
        !alpha ? fill_no_alpha : (layout.coded_alpha ? fill_alpha_dc : fill_opaque);
    ctx.mb_fill = tier.fill[s16][fill_alpha][dc8][partial_h];
    ctx.mb_store = narrow.store[layout.chroma][s16][edge_store];
    ctx.mb_store_partial = narrow.store[layout.chroma][s16][edge_partial];
    if (!alpha) {
        ctx.alpha_store = mb_alpha_store_none;
        ctx.alpha_store_partial = mb_alpha_store_none;
    } else if (layout.coded_alpha) {
        ctx.alpha_store = narrow.alpha_store_dct[s16][edge_store];
        ctx.alpha_store_partial = narrow.alpha_store_dct[s16][edge_partial];
    } else {
        const qvx_kernel_table& opaque = s16 ? narrow : alpha8;
        ctx.alpha_store = opaque.alpha_store_opaque[s16][edge_store];
        ctx.alpha_store_partial = opaque.alpha_store_opaque[s16][edge_partial];
    }
    ctx.alpha_fill = layout.coded_alpha ? narrow.alpha_fill_dc[s16][dc8] : nullptr;
    return true;
}

void qvx_decode_mb_row_generic(qvx_slice_context& ctx, const qvx_mb_layout& layout) {
    if (ctx.header_format) {
        header_loop(ctx, layout);
    } else {
        legacy_loop(ctx, layout);
    }
}

}  // namespace qiv::quorvex
