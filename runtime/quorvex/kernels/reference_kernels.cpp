// Scalar reference of every macroblock kernel family: one sample at a time, written for
// clarity. The tier kernels must produce the same bytes.
#include <algorithm>
#include <cstring>

#include "quorvex/kernels/idct_constants.hpp"
#include "quorvex/kernels/kernel_table.hpp"
#include "quorvex/tables.hpp"

namespace qiv::quorvex {

// Turns coefficient blocks into picture samples: a block is dequantised and inverse-transformed in
// place, or filled flat from its DC, and the stores then copy the samples to the output planes.
// The shared state is the slice context. Block kernels leave 8-bit or 16-bit samples in
// ctx.blocks, and a store has to read them back at the same width. Run fills bypass the blocks and
// paint from the DC predictors that the DC decoders last wrote. Stores and fills move the plane
// pointers on by whole macroblocks, so they have to run in picture order.
void mb_alpha_store_none(qvx_slice_context&) {}

namespace scalar {
namespace {
#include "quorvex/kernels/dc_decode.hpp"

// Saturates instead of wrapping: 40000 becomes 32767, where a plain cast would give -25536.
int16_t sat16(int32_t v) {
    return static_cast<int16_t>(std::clamp(v, -32768, 32767));
}
// Saturating sums are not associative: 30000 + 10000 - 10000 gives 22767 from left to right, but
// 30000 if the last two are joined first. The grouping in the column pass is therefore part of the
// result.
int16_t adds(int16_t a, int16_t b) {
    return sat16(int32_t{a} + b);
}
int16_t subs(int16_t a, int16_t b) {
    return sat16(int32_t{a} - b);
}
// Keeps the high half of the 32-bit product, so k acts as a fraction of 65536. The shift rounds
// towards minus infinity: -1 times 1 gives -1, not 0.
int16_t mulhi(int16_t a, int16_t k) {
    return static_cast<int16_t>((int32_t{a} * k) >> 16);
}
// Multiplies modulo 2^32. Sums of these products wrap in unsigned arithmetic, where signed
// overflow would be undefined.
uint32_t wrap_mul(int32_t a, int32_t b) {
    return static_cast<uint32_t>(a) * static_cast<uint32_t>(b);
}

// Byte offset of line r of an 8-bit sample block.
int u8_line(int r) {
    return 32 * (r / 2) + 8 * (r % 2);
}

// Dequantise and inverse-transform; returns the 64 column-pass results before the final
// shift (raster order).
void idct_core(const qvx_slice_context& ctx, const int16_t* block, int16_t out[64]) {
    using namespace idct_constants;
    int16_t d[64];
    for (int i = 0; i < 64; ++i) {
        // The product is cut to 16 bits before the shift, so a large one wraps and does not
        // saturate. A DC of 1024 with factor 16 gives 16384 and returns to 1024; an 8-bit DC of
        // 128 with factor 128 gives the same 16384, so both precisions enter the transform on one
        // scale.
        d[i] = static_cast<int16_t>(static_cast<int16_t>(block[i] * ctx.dequant[i]) >> 4);
    }
    int16_t x[64];
    for (int r = 0; r < 8; ++r) {
        const int16_t* w = row_w[row_group[r]];
        const int32_t W4 = w[0], W2 = w[1], W6 = w[2], W1 = w[3], W3 = w[4], W5 = w[5], W7 = w[6];
        const int32_t* c = nullptr;
        int32_t cv[8];
        for (int j = 0; j < 8; ++j)
            cv[j] = d[8 * r + j];
        c = cv;
        // The rounder goes into the even sums alone. Each output is an even sum plus or minus an
        // odd one, so it enters every output exactly once.
        const uint32_t R = static_cast<uint32_t>(row_rounder[r]);
        uint32_t a[4], b[4];
        a[0] =
            wrap_mul(W4, c[0]) + wrap_mul(W2, c[2]) + wrap_mul(W4, c[4]) + wrap_mul(W6, c[6]) + R;
        a[1] =
            wrap_mul(W4, c[0]) + wrap_mul(W6, c[2]) - wrap_mul(W4, c[4]) - wrap_mul(W2, c[6]) + R;
        a[2] =
            wrap_mul(W4, c[0]) - wrap_mul(W6, c[2]) - wrap_mul(W4, c[4]) + wrap_mul(W2, c[6]) + R;
        a[3] =
            wrap_mul(W4, c[0]) - wrap_mul(W2, c[2]) + wrap_mul(W4, c[4]) - wrap_mul(W6, c[6]) + R;
        b[0] = wrap_mul(W1, c[1]) + wrap_mul(W3, c[3]) + wrap_mul(W5, c[5]) + wrap_mul(W7, c[7]);
        b[1] = wrap_mul(W3, c[1]) - wrap_mul(W7, c[3]) - wrap_mul(W1, c[5]) - wrap_mul(W5, c[7]);
        b[2] = wrap_mul(W5, c[1]) - wrap_mul(W1, c[3]) + wrap_mul(W7, c[5]) + wrap_mul(W3, c[7]);
        b[3] = wrap_mul(W7, c[1]) - wrap_mul(W5, c[3]) + wrap_mul(W3, c[5]) - wrap_mul(W1, c[7]);
        // Mirrored outputs share their sums: a[k] + b[k] is column k and a[k] - b[k] is column 7 -
        // k. The cast back to signed makes the shift keep the sign.
        for (int k = 0; k < 4; ++k) {
            x[8 * r + k] = sat16(static_cast<int32_t>(a[k] + b[k]) >> 11);
            x[8 * r + 7 - k] = sat16(static_cast<int32_t>(a[k] - b[k]) >> 11);
        }
    }
    // The column pass saturates to 16 bits at each addition, unlike the row pass, which sums in 32
    // bits and saturates once at the end.
    for (int col = 0; col < 8; ++col) {
        int16_t v[8];
        for (int r = 0; r < 8; ++r)
            v[r] = x[8 * r + col];
        const int16_t tp04 = adds(v[0], v[4]), tm04 = subs(v[0], v[4]);
        const int16_t tp26 = adds(mulhi(v[6], t2), v[2]), tm26 = subs(mulhi(v[2], t2), v[6]);
        const int16_t a0 = adds(tp04, tp26), a3 = subs(tp04, tp26);
        const int16_t a1 = adds(tm04, tm26), a2 = subs(tm04, tm26);
        const int16_t tp17 = adds(mulhi(v[7], t1), v[1]), tm17 = subs(mulhi(v[1], t1), v[7]);
        // Adding v[5] to its own product gives a factor of 1 + t3 / 65536. This reaches factors of
        // 0.5 and above, which a signed 16-bit constant cannot express through mulhi alone.
        const int16_t tp35 = adds(adds(mulhi(v[5], t3), v[5]), v[3]);
        const int16_t tm35 = subs(adds(mulhi(v[3], t3), v[3]), v[5]);
        const int16_t b0 = adds(tp17, tp35), b3 = subs(tm17, tm35);
        const int16_t u = subs(tp17, tp35), w = adds(tm17, tm35);
        const int16_t h1 = mulhi(adds(u, w), c4), h2 = mulhi(subs(u, w), c4);
        const int16_t b1 = adds(h1, h1), b2 = adds(h2, h2);
        const int16_t res[8] = {adds(a0, b0), adds(a1, b1), adds(a2, b2), adds(a3, b3),
                                subs(a3, b3), subs(a2, b2), subs(a1, b1), subs(a0, b0)};
        for (int r = 0; r < 8; ++r)
            out[8 * r + col] = res[r];
    }
}

// The samples can overwrite the coefficients because idct_core works on its own copies. A
// transform result of 8192 gives 8192 >> 6 = 128.
void idct_block_u8(qvx_slice_context& ctx, int16_t* block) {
    int16_t out[64];
    idct_core(ctx, block, out);
    auto* bytes = reinterpret_cast<uint8_t*>(block);
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            bytes[u8_line(r) + c] = static_cast<uint8_t>(std::clamp(out[8 * r + c] >> 6, 0, 255));
        }
    }
}

// Keeps three more bits than the 8-bit version: the same 8192 gives 1024, on a scale that ends at
// 2047.
void idct_block_s16(qvx_slice_context& ctx, int16_t* block) {
    int16_t out[64];
    idct_core(ctx, block, out);
    for (int i = 0; i < 64; ++i)
        block[i] = static_cast<int16_t>(std::clamp(out[i] >> 3, 0, 2047));
}

void idct_pair_u8(qvx_slice_context& ctx, int16_t* first, int16_t* second) {
    idct_block_u8(ctx, first);
    idct_block_u8(ctx, second);
}
void idct_pair_s16(qvx_slice_context& ctx, int16_t* first, int16_t* second) {
    idct_block_s16(ctx, first);
    idct_block_s16(ctx, second);
}

void fill_u8(int16_t* block, uint8_t v) {
    auto* bytes = reinterpret_cast<uint8_t*>(block);
    for (int r = 0; r < 8; ++r)
        std::memset(bytes + u8_line(r), v, 8);
}
// Drops the three extra bits of an 11-bit DC: 1024 gives 128.
void dc_fill_u8_dc11(qvx_slice_context&, int16_t* block) {
    fill_u8(block, static_cast<uint8_t>(std::min(static_cast<uint16_t>(block[0]) >> 3, 255)));
}
void dc_fill_u8_dc8(qvx_slice_context&, int16_t* block) {
    fill_u8(block, static_cast<uint8_t>(std::clamp<int>(block[0], 0, 255)));
}
void dc_fill_s16_dc11(qvx_slice_context&, int16_t* block) {
    const int16_t v = block[0];
    for (int i = 0; i < 64; ++i)
        block[i] = v;
}
void dc_fill_s16_dc8(qvx_slice_context&, int16_t* block) {
    // Raises an 8-bit DC to the 11-bit scale, so 128 becomes 1024. The value is fixed before the
    // loop overwrites block[0].
    const auto v =
        static_cast<int16_t>(std::clamp<int>(static_cast<int16_t>(block[0] * 8), 0, 2047));
    for (int i = 0; i < 64; ++i)
        block[i] = v;
}

// The new DC also becomes the predictor for the component's next block, so blocks of one component
// have to be decoded in bitstream order. Alpha is decoded the same way as luma; only Cb and Cr set
// the chroma flag.
template <int C>
unsigned dc_block(qvx_slice_context& ctx, const qvx_bits& bits, int16_t* block) {
    unsigned len;
    const int16_t dc = decode_dc(bits, C == qvx_cb || C == qvx_cr, ctx.dc_pred[C], len);
    ctx.dc_pred[C] = dc;
    std::memset(block, 0, 128);
    block[0] = dc;
    return len;
}
// Leaves coefficients 1 to 63 as they were, so it suits only kernels that read block[0] alone,
// such as the dc_fill family. An inverse transform would pick up stale values.
template <int C>
void dc_value(qvx_slice_context& ctx, qvx_bits& bits, int16_t* block) {
    unsigned len;
    const int16_t dc = decode_dc(bits, C == qvx_cb || C == qvx_cr, ctx.dc_pred[C], len);
    ctx.dc_pred[C] = dc;
    block[0] = dc;
    bits.pos += len;
}

// ---- samples of the decoded blocks ----
uint16_t block_sample(const qvx_slice_context& ctx, int sample16, int blk, int r, int c) {
    if (sample16)
        return static_cast<uint16_t>(ctx.blocks[blk][8 * r + c]);
    return reinterpret_cast<const uint8_t*>(ctx.blocks[blk])[u8_line(r) + c];
}
// Luma blocks are numbered down the columns: 0 and 1 on the left, 2 and 3 on the right. Pixel x =
// 9, y = 3 is column 1, row 3 of block 2.
uint16_t luma(const qvx_slice_context& ctx, int s16, int y, int x) {
    return block_sample(ctx, s16, 2 * (x / 8) + y / 8, y % 8, x % 8);
}
// Chroma of pixel pair p on line y; base 4 for Cb, 6 for Cr.
uint16_t chroma(const qvx_slice_context& ctx, int s16, int format, int base, int y, int p) {
    switch (format) {
        case chroma_420:
            return block_sample(ctx, s16, base, y / 2, p);
        case chroma_422:
            return block_sample(ctx, s16, base + y / 8, y % 8, p);
        default: {
            // Full-width chroma is thinned to one sample per pixel pair by taking the even
            // columns. Pair 5 means x = 10, which is column 2 of a right-hand block: 8 or 9 for
            // Cb, 10 or 11 for Cr.
            const int x = 2 * p;
            const int blk = base + (x >= 8 ? 4 : 0) + y / 8;
            return block_sample(ctx, s16, blk, y % 8, x % 8);
        }
    }
}

// Writes the low byte first whatever the byte order of the host.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Number of pixel pairs a line of the current macroblock takes.
int units(const qvx_slice_context& ctx, bool partial_w) {
    if (!partial_w)
        return 8;
    if (ctx.px_left <= 0)
        return 0;
    // An odd width rounds up because a pair shares its chroma: 5 pixels left take 3 pairs, so the
    // output line needs room for an even number of pixels.
    return std::min(8, (ctx.px_left + 1) / 2);
}
int lines(const qvx_slice_context& ctx, bool partial_h) {
    return partial_h ? std::clamp<int>(ctx.rows, 0, 16) : 16;
}

// Edge is a set of flags that limit the width by px_left, the height by rows, or both. The
// function reads px_left but does not lower it.
template <int Format, int S16, int Edge>
void store(qvx_slice_context& ctx) {
    const int n = units(ctx, Edge & edge_w), h = lines(ctx, Edge & edge_h);
    for (int y = 0; y < h; ++y) {
        uint8_t* l0 = ctx.plane0 + static_cast<intptr_t>(y) * ctx.stride0;
        for (int p = 0; p < n; ++p) {
            const uint16_t cb = chroma(ctx, S16, Format, 4, y, p);
            const uint16_t cr = chroma(ctx, S16, Format, 6, y, p);
            const uint16_t y0 = luma(ctx, S16, y, 2 * p), y1 = luma(ctx, S16, y, 2 * p + 1);
            if (S16) {
                uint8_t* l1 = ctx.plane1 + static_cast<intptr_t>(y) * ctx.stride0;
                // Moves an 11-bit sample to the top of 16 bits: 1024 becomes 32768 and 2047
                // becomes 65504.
                put16(l0 + 4 * p, static_cast<uint16_t>(y0 << 5));
                put16(l0 + 4 * p + 2, static_cast<uint16_t>(y1 << 5));
                put16(l1 + 4 * p, static_cast<uint16_t>(cb << 5));
                put16(l1 + 4 * p + 2, static_cast<uint16_t>(cr << 5));
            } else {
                l0[4 * p] = static_cast<uint8_t>(cb);
                l0[4 * p + 1] = static_cast<uint8_t>(y0);
                l0[4 * p + 2] = static_cast<uint8_t>(cr);
                l0[4 * p + 3] = static_cast<uint8_t>(y1);
            }
        }
    }
    // The step is a whole macroblock, 16 pixels of two bytes, even when fewer pairs were written.
    ctx.plane0 += 32;
    if (S16)
        ctx.plane1 += 32;
}

template <int S16, int Edge>
void alpha_opaque(qvx_slice_context& ctx) {
    const int n = units(ctx, Edge & edge_w), h = lines(ctx, Edge & edge_h);
    // Bytes of alpha per pixel pair. A full line of 8 pairs is then 32 or 16 bytes, equal to the
    // pointer step at the end.
    const int unit_bytes = S16 ? 4 : 2;
    for (int y = 0; y < h; ++y) {
        std::memset(ctx.alpha_plane + static_cast<intptr_t>(y) * ctx.alpha_stride, 0xFF,
                    static_cast<size_t>(n * unit_bytes));
    }
    ctx.alpha_plane += S16 ? 32 : 16;
}

template <int S16, int Edge>
void alpha_dct(qvx_slice_context& ctx) {
    const int n = units(ctx, Edge & edge_w), h = lines(ctx, Edge & edge_h);
    for (int y = 0; y < h; ++y) {
        uint8_t* line = ctx.alpha_plane + static_cast<intptr_t>(y) * ctx.alpha_stride;
        for (int x = 0; x < 2 * n; ++x) {
            // Alpha uses blocks 12 to 15, numbered down the columns like luma: x = 8, y = 8 is the
            // first sample of block 15.
            const int blk = 12 + (x >= 8 ? 2 : 0) + y / 8;
            const uint16_t v = block_sample(ctx, S16, blk, y % 8, x % 8);
            if (S16) {
                put16(line + 2 * x, static_cast<uint16_t>(v << 5));
            } else {
                line[x] = static_cast<uint8_t>(v);
            }
        }
    }
    ctx.alpha_plane += S16 ? 32 : 16;
}

// Sample value of a DC predictor for uniform output.
uint8_t dc_to_u8(int16_t p, bool dc8) {
    return static_cast<uint8_t>(std::clamp(dc8 ? p : p >> 3, 0, 255));
}
uint16_t dc_to_11(int16_t p, bool dc8) {
    // Shifting through uint16_t wraps at 16 bits just as the cast in dc_fill_s16_dc8 does, so a
    // run fill and a DC-only block of equal value give equal samples.
    const int16_t v = dc8 ? static_cast<int16_t>(static_cast<uint16_t>(p) << 3) : p;
    return static_cast<uint16_t>(std::clamp<int>(v, 0, 2047));
}

// Paints a run of macroblocks flat and leaves the predictors unchanged. With px_left at 20 and a
// run of 3, the first macroblock is full width, the second covers the remaining 4 pixels as 2
// pairs, and the third is dropped.
template <int S16, int Alpha, int Dc8, int PartialH>
void fill(qvx_slice_context& ctx, int run) {
    while (run > 0 && ctx.px_left > 0) {
        // Width is tested for each macroblock, as only the last one on the row can be narrow. The
        // height holds for the whole run and is chosen by template argument.
        const bool partial = ctx.px_left < 16;
        const int n = partial ? units(ctx, true) : 8;
        const int h = lines(ctx, PartialH);
        for (int y = 0; y < h; ++y) {
            uint8_t* l0 = ctx.plane0 + static_cast<intptr_t>(y) * ctx.stride0;
            uint8_t* la =
                Alpha ? ctx.alpha_plane + static_cast<intptr_t>(y) * ctx.alpha_stride : nullptr;
            for (int p = 0; p < n; ++p) {
                if (S16) {
                    uint8_t* l1 = ctx.plane1 + static_cast<intptr_t>(y) * ctx.stride0;
                    const uint16_t yv = static_cast<uint16_t>(dc_to_11(ctx.dc_pred[0], Dc8) << 5);
                    put16(l0 + 4 * p, yv);
                    put16(l0 + 4 * p + 2, yv);
                    put16(l1 + 4 * p, static_cast<uint16_t>(dc_to_11(ctx.dc_pred[1], Dc8) << 5));
                    put16(l1 + 4 * p + 2,
                          static_cast<uint16_t>(dc_to_11(ctx.dc_pred[2], Dc8) << 5));
                    if (Alpha) {
                        const uint16_t av =
                            Alpha == fill_opaque
                                ? 0xFFFF
                                : static_cast<uint16_t>(dc_to_11(ctx.dc_pred[3], Dc8) << 5);
                        put16(la + 4 * p, av);
                        put16(la + 4 * p + 2, av);
                    }
                } else {
                    l0[4 * p] = dc_to_u8(ctx.dc_pred[1], Dc8);
                    l0[4 * p + 1] = dc_to_u8(ctx.dc_pred[0], Dc8);
                    l0[4 * p + 2] = dc_to_u8(ctx.dc_pred[2], Dc8);
                    l0[4 * p + 3] = dc_to_u8(ctx.dc_pred[0], Dc8);
                    if (Alpha) {
                        const uint8_t av =
                            Alpha == fill_opaque ? 0xFF : dc_to_u8(ctx.dc_pred[3], Dc8);
                        la[2 * p] = av;
                        la[2 * p + 1] = av;
                    }
                }
            }
        }
        ctx.plane0 += 32;
        if (S16)
            ctx.plane1 += 32;
        if (Alpha)
            ctx.alpha_plane += S16 ? 32 : 16;
        // A fill keeps its own count of the remaining width, unlike store. A narrow macroblock
        // takes it below zero: 4 becomes -12.
        ctx.px_left = static_cast<int16_t>(ctx.px_left - 16);
        --run;
        if (partial)
            return;
    }
}

// Writes the alpha predictor into the four alpha blocks in the layout alpha_dct reads, so flat
// alpha can go through the ordinary alpha store.
template <int S16, int Dc8>
void alpha_fill(qvx_slice_context& ctx) {
    for (int b = 12; b < 16; ++b) {
        if (S16) {
            const auto v = static_cast<int16_t>(dc_to_11(ctx.dc_pred[3], Dc8));
            for (int i = 0; i < 64; ++i)
                ctx.blocks[b][i] = v;
        } else {
            fill_u8(ctx.blocks[b], dc_to_u8(ctx.dc_pred[3], Dc8));
        }
    }
}

}  // namespace

// The list is included inside this namespace, so an unqualified kernel name in it finds the scalar
// version above.
const qvx_kernel_table kernel_table = {
#include "quorvex/kernels/kernel_table_entries.inc"
};

}  // namespace scalar
}  // namespace qiv::quorvex
