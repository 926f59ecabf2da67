// Macroblock kernels compiled once per instruction tier from this one source: inverse
// DCT and DC-only fills, DC decoders, macroblock stores, uniform writers, alpha stores and
// alpha fills. Every tier writes the same bytes as the scalar reference.
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "quorvex/kernels/idct_constants.hpp"
#include "quorvex/kernels/kernel_table.hpp"
#include "quorvex/tables.hpp"

namespace qiv::quorvex {
namespace QIV_SIMD_NAMESPACE {
namespace {

#include "quorvex/kernels/dc_decode.hpp"

// ---------------------------------------------------------------- inverse DCT

// Every constant of the vector transform, laid out for a plain aligned load of an XMM or
// a YMM register (the 128-bit pattern twice), so that none is built with shuffles: the
// transform is bound by the one shuffle port, not by arithmetic.
//  - row_k: for pairwise multiply-add on the coefficient pairs (c0,c2), (c4,c6), (c1,c3),
//    (c5,c7) of a row, per row group: the even part a0..a3 takes its four sums from the
//    first two vectors and the odd part b0..b3 from the last two;
//  - pick: byte shuffles that put one of those pairs into every dword;
//  - rounder: the row pass rounding term of each row;
//  - column: the column pass multipliers t1, t2, t3 and c4.
struct idct_vector_constants {
    alignas(32) int16_t row_k[4][4][16];  // [row group][pair][lane]
    alignas(32) int8_t pick[4][32];       // [pair][byte]
    alignas(32) int32_t rounder[8][8];    // [row][lane]
    alignas(32) int16_t column[4][16];    // [t1, t2, t3, c4][lane]
};
enum idct_column_constant : int { col_t1 = 0, col_t2 = 1, col_t3 = 2, col_c4 = 3 };
constexpr idct_vector_constants make_idct_vector_constants() {
    idct_vector_constants out{};
    for (int g = 0; g < 4; ++g) {
        const int16_t* w = idct_constants::row_w[g];
        const int16_t W4 = w[0], W2 = w[1], W6 = w[2], W1 = w[3], W3 = w[4], W5 = w[5], W7 = w[6];
        const int16_t pairs[4][4][2] = {
            {{W4, W2}, {W4, W6}, {W4, static_cast<int16_t>(-W6)}, {W4, static_cast<int16_t>(-W2)}},
            {{W4, W6},
             {static_cast<int16_t>(-W4), static_cast<int16_t>(-W2)},
             {static_cast<int16_t>(-W4), W2},
             {W4, static_cast<int16_t>(-W6)}},
            {{W1, W3},
             {W3, static_cast<int16_t>(-W7)},
             {W5, static_cast<int16_t>(-W1)},
             {W7, static_cast<int16_t>(-W5)}},
            {{W5, W7},
             {static_cast<int16_t>(-W1), static_cast<int16_t>(-W5)},
             {W7, W3},
             {W3, static_cast<int16_t>(-W1)}},
        };
        for (int p = 0; p < 4; ++p) {
            for (int lane = 0; lane < 16; ++lane)
                out.row_k[g][p][lane] = pairs[p][(lane % 8) / 2][lane % 2];
        }
    }
    // Coefficient words of the pairs, in the order of row_k.
    constexpr int pair_words[4][2] = {{0, 2}, {4, 6}, {1, 3}, {5, 7}};
    for (int p = 0; p < 4; ++p) {
        for (int byte = 0; byte < 32; ++byte) {
            const int word = pair_words[p][(byte % 4) / 2];
            out.pick[p][byte] = static_cast<int8_t>(2 * word + byte % 2);
        }
    }
    for (int r = 0; r < 8; ++r) {
        for (int lane = 0; lane < 8; ++lane)
            out.rounder[r][lane] = idct_constants::row_rounder[r];
    }
    const int16_t column[4] = {idct_constants::t1, idct_constants::t2, idct_constants::t3,
                               idct_constants::c4};
    for (int k = 0; k < 4; ++k) {
        for (int lane = 0; lane < 16; ++lane)
            out.column[k][lane] = column[k];
    }
    return out;
}
constexpr idct_vector_constants idct_vectors = make_idct_vector_constants();

// Vector operations of the transform on 16-bit lanes, for one block in an XMM register
// row by row, and in the AVX2 tier for two blocks side by side in the halves of a YMM
// register (every operation below works within 128-bit halves): one set per register
// width P (_mm or _mm256) on vector type V.
#define QVX_BINARY(V, name, op) \
    inline V name(V a, V b) {   \
        return op(a, b);        \
    }
#define QVX_VECTOR_OPS(V, P, B)                          \
    QVX_BINARY(V, v_adds, P##_adds_epi16)                \
    QVX_BINARY(V, v_subs, P##_subs_epi16)                \
    QVX_BINARY(V, v_mulhi, P##_mulhi_epi16)              \
    QVX_BINARY(V, v_add32, P##_add_epi32)                \
    QVX_BINARY(V, v_sub32, P##_sub_epi32)                \
    QVX_BINARY(V, v_madd, P##_madd_epi16)                \
    QVX_BINARY(V, v_packs32, P##_packs_epi32)            \
    QVX_BINARY(V, v_mullo, P##_mullo_epi16)              \
    template <int N>                                     \
    inline V v_srai16(V a) {                             \
        return P##_srai_epi16(a, N);                     \
    }                                                    \
    template <int N>                                     \
    inline V v_srai32(V a) {                             \
        return P##_srai_epi32(a, N);                     \
    }                                                    \
    template <int M>                                     \
    inline V v_shuffle32(V a) {                          \
        return P##_shuffle_epi32(a, M);                  \
    }                                                    \
    QVX_BINARY(V, v_shuffle8, P##_shuffle_epi8)          \
    template <>                                          \
    inline V v_load<V>(const void* p) {                  \
        return P##_load_si##B(static_cast<const V*>(p)); \
    }

// An aligned load of a whole register.
template <class V>
V v_load(const void* p);
QVX_VECTOR_OPS(__m128i, _mm, 128)
#if defined(__AVX2__)
QVX_VECTOR_OPS(__m256i, _mm256, 256)
#endif
#undef QVX_VECTOR_OPS
#undef QVX_BINARY

// Dequantiser rows, in each half of the register.
template <class V>
V v_dequant(const int16_t* dequant, int r);
template <>
inline __m128i v_dequant<__m128i>(const int16_t* dequant, int r) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(dequant) + r);
}
#if defined(__AVX2__)
template <>
inline __m256i v_dequant<__m256i>(const int16_t* dequant, int r) {
    return _mm256_broadcastsi128_si256(v_dequant<__m128i>(dequant, r));
}
#endif

template <class V, int r>
inline V idct_row(V c) {
    constexpr int g = idct_constants::row_group[r];
    const auto pair = [c](int p) { return v_shuffle8(c, v_load<V>(idct_vectors.pick[p])); };
    const auto k = [](int p) { return v_load<V>(idct_vectors.row_k[g][p]); };
    const V a = v_add32(v_add32(v_madd(pair(0), k(0)), v_madd(pair(1), k(1))),
                        v_load<V>(idct_vectors.rounder[r]));
    const V b = v_add32(v_madd(pair(2), k(2)), v_madd(pair(3), k(3)));
    const V lo = v_add32(a, b);                     // outputs 0..3
    const V hi = v_shuffle32<0x1B>(v_sub32(a, b));  // outputs 4..7
    return v_packs32(v_srai32<11>(lo), v_srai32<11>(hi));
}

// Dequantise (coefficient row r from rows(r)), row pass, column pass; out[r] holds output
// row r before the final shift.
template <class V, class Rows>
inline void idct_core(Rows rows, const int16_t* dequant, V out[8]) {
    // The rows unrolled at compile time: each row's constants are then fixed, and the row
    // results stay in registers for the column pass.
    V x[8];
    [&]<int... r>(std::integer_sequence<int, r...>) {
        ((x[r] = idct_row<V, r>(v_srai16<4>(v_mullo(rows(r), v_dequant<V>(dequant, r))))), ...);
    }
    (std::make_integer_sequence<int, 8>{});
    const V t1 = v_load<V>(idct_vectors.column[col_t1]);
    const V t2 = v_load<V>(idct_vectors.column[col_t2]);
    const V t3 = v_load<V>(idct_vectors.column[col_t3]);
    const V c4 = v_load<V>(idct_vectors.column[col_c4]);
    const V tp04 = v_adds(x[0], x[4]), tm04 = v_subs(x[0], x[4]);
    const V tp26 = v_adds(v_mulhi(x[6], t2), x[2]);
    const V tm26 = v_subs(v_mulhi(x[2], t2), x[6]);
    const V a0 = v_adds(tp04, tp26), a3 = v_subs(tp04, tp26);
    const V a1 = v_adds(tm04, tm26), a2 = v_subs(tm04, tm26);
    const V tp17 = v_adds(v_mulhi(x[7], t1), x[1]);
    const V tm17 = v_subs(v_mulhi(x[1], t1), x[7]);
    const V tp35 = v_adds(v_adds(v_mulhi(x[5], t3), x[5]), x[3]);
    const V tm35 = v_subs(v_adds(v_mulhi(x[3], t3), x[3]), x[5]);
    const V b0 = v_adds(tp17, tp35), b3 = v_subs(tm17, tm35);
    const V u = v_subs(tp17, tp35), v = v_adds(tm17, tm35);
    const V h1 = v_mulhi(v_adds(u, v), c4);
    const V h2 = v_mulhi(v_subs(u, v), c4);
    const V b1 = v_adds(h1, h1), b2 = v_adds(h2, h2);
    out[0] = v_adds(a0, b0);
    out[1] = v_adds(a1, b1);
    out[2] = v_adds(a2, b2);
    out[3] = v_adds(a3, b3);
    out[4] = v_subs(a3, b3);
    out[5] = v_subs(a2, b2);
    out[6] = v_subs(a1, b1);
    out[7] = v_subs(a0, b0);
}

// Final shift and store of one block's output rows: 8-bit samples (two rows per 16 bytes)
// or 11-bit samples clamped to 0..2047.
inline void store_u8(int16_t* block, const __m128i o[8]) {
    auto* dst = reinterpret_cast<__m128i*>(block);
    for (int k = 0; k < 4; ++k) {
        const __m128i packed =
            _mm_packus_epi16(_mm_srai_epi16(o[2 * k], 6), _mm_srai_epi16(o[2 * k + 1], 6));
        _mm_store_si128(dst + 2 * k, packed);
    }
}
inline void store_s16(int16_t* block, const __m128i o[8]) {
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(2047);
    auto* dst = reinterpret_cast<__m128i*>(block);
    for (int r = 0; r < 8; ++r)
        _mm_store_si128(dst + r, _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(o[r], 3), zero), top));
}

template <int S16>
void idct_one(qvx_slice_context& ctx, int16_t* block) {
    __m128i o[8];
    const auto* b = reinterpret_cast<const __m128i*>(block);
    idct_core([b](int r) { return _mm_load_si128(b + r); }, ctx.dequant, o);
    if (S16) {
        store_s16(block, o);
    } else {
        store_u8(block, o);
    }
}

// Two blocks: side by side in YMM halves in the AVX2 tier, one after the other elsewhere.
template <int S16>
void idct_two(qvx_slice_context& ctx, int16_t* first, int16_t* second) {
#if defined(__AVX2__)
    __m256i o[8];
    const auto* a = reinterpret_cast<const __m128i*>(first);
    const auto* b = reinterpret_cast<const __m128i*>(second);
    idct_core(
        [a, b](int r) {
            return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128(a + r)),
                                           _mm_load_si128(b + r), 1);
        },
        ctx.dequant, o);
    auto* da = reinterpret_cast<__m128i*>(first);
    auto* db = reinterpret_cast<__m128i*>(second);
    if (S16) {
        const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi16(2047);
        for (int r = 0; r < 8; ++r) {
            const __m256i v =
                _mm256_min_epi16(_mm256_max_epi16(_mm256_srai_epi16(o[r], 3), zero), top);
            _mm_store_si128(da + r, _mm256_castsi256_si128(v));
            _mm_store_si128(db + r, _mm256_extracti128_si256(v, 1));
        }
    } else {
        for (int k = 0; k < 4; ++k) {
            const __m256i packed = _mm256_packus_epi16(_mm256_srai_epi16(o[2 * k], 6),
                                                       _mm256_srai_epi16(o[2 * k + 1], 6));
            _mm_store_si128(da + 2 * k, _mm256_castsi256_si128(packed));
            _mm_store_si128(db + 2 * k, _mm256_extracti128_si256(packed, 1));
        }
    }
#else
    idct_one<S16>(ctx, first);
    idct_one<S16>(ctx, second);
#endif
}

void idct_block_u8(qvx_slice_context& ctx, int16_t* block) {
    idct_one<0>(ctx, block);
}
void idct_block_s16(qvx_slice_context& ctx, int16_t* block) {
    idct_one<1>(ctx, block);
}
void idct_pair_u8(qvx_slice_context& ctx, int16_t* first, int16_t* second) {
    idct_two<0>(ctx, first, second);
}
void idct_pair_s16(qvx_slice_context& ctx, int16_t* first, int16_t* second) {
    idct_two<1>(ctx, first, second);
}

// ---------------------------------------------------------------- DC-only fills

inline void fill_block_u8(int16_t* block, uint8_t v) {
    const __m128i p = _mm_set1_epi8(static_cast<char>(v));
    auto* dst = reinterpret_cast<__m128i*>(block);
    for (int k = 0; k < 4; ++k)
        _mm_store_si128(dst + 2 * k, p);
}
inline void fill_block_s16(int16_t* block, int16_t v) {
    const __m128i p = _mm_set1_epi16(v);
    auto* dst = reinterpret_cast<__m128i*>(block);
    for (int r = 0; r < 8; ++r)
        _mm_store_si128(dst + r, p);
}
inline int clamp_int(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

void dc_fill_u8_dc11(qvx_slice_context&, int16_t* block) {
    const unsigned v = static_cast<uint16_t>(block[0]) >> 3;
    fill_block_u8(block, static_cast<uint8_t>(v > 255 ? 255 : v));
}
void dc_fill_u8_dc8(qvx_slice_context&, int16_t* block) {
    fill_block_u8(block, static_cast<uint8_t>(clamp_int(block[0], 0, 255)));
}
void dc_fill_s16_dc11(qvx_slice_context&, int16_t* block) {
    fill_block_s16(block, block[0]);
}
void dc_fill_s16_dc8(qvx_slice_context&, int16_t* block) {
    fill_block_s16(block,
                   static_cast<int16_t>(clamp_int(static_cast<int16_t>(block[0] * 8), 0, 2047)));
}

// ---------------------------------------------------------------- DC decoders

// Zeroes a coefficient block in straight-line stores of the tier's widest register. Written
// as a loop, the clear is turned into a string store whose start-up costs more than the
// 128 bytes; one definition per tier, so that no tier holds an unused one. The block need
// only be 16-byte aligned.
#if defined(__AVX__)
inline void clear_block(int16_t* block) {
    const __m256i zero = _mm256_setzero_si256();
    auto* dst = reinterpret_cast<__m256i*>(block);
    _mm256_storeu_si256(dst + 0, zero);
    _mm256_storeu_si256(dst + 1, zero);
    _mm256_storeu_si256(dst + 2, zero);
    _mm256_storeu_si256(dst + 3, zero);
}
#else
inline void clear_block(int16_t* block) {
    const __m128i zero = _mm_setzero_si128();
    auto* dst = reinterpret_cast<__m128i*>(block);
    _mm_store_si128(dst + 0, zero);
    _mm_store_si128(dst + 1, zero);
    _mm_store_si128(dst + 2, zero);
    _mm_store_si128(dst + 3, zero);
    _mm_store_si128(dst + 4, zero);
    _mm_store_si128(dst + 5, zero);
    _mm_store_si128(dst + 6, zero);
    _mm_store_si128(dst + 7, zero);
}
#endif

template <int C>
unsigned dc_block(qvx_slice_context& ctx, const qvx_bits& bits, int16_t* block) {
    clear_block(block);
    unsigned len;
    const int16_t dc = decode_dc(bits, C == qvx_cb || C == qvx_cr, ctx.dc_pred[C], len);
    ctx.dc_pred[C] = dc;
    block[0] = dc;
    return len;
}
template <int C>
void dc_value(qvx_slice_context& ctx, qvx_bits& bits, int16_t* block) {
    unsigned len;
    const int16_t dc = decode_dc(bits, C == qvx_cb || C == qvx_cr, ctx.dc_pred[C], len);
    ctx.dc_pred[C] = dc;
    block[0] = dc;
    bits.pos += len;
}

// ---------------------------------------------------------------- line helpers

inline int unit_count(int px_left) {
    if (px_left <= 0)
        return 0;
    return px_left >= 16 ? 8 : (px_left + 1) / 2;
}
inline int unit_count(const qvx_slice_context& ctx) {
    return unit_count(ctx.px_left);
}
inline int line_count(const qvx_slice_context& ctx, bool partial_h) {
    return partial_h ? clamp_int(ctx.rows, 0, 16) : 16;
}
inline uint8_t* line_at(uint8_t* plane, int y, int32_t stride) {
    return plane + static_cast<intptr_t>(y) * stride;
}
// Calls line(y) for each line of a macroblock row: for a full-height row the 16 calls are
// unrolled at compile time, so that each line's block offsets are constants; `h` calls
// otherwise.
template <bool PartialH, class Line>
inline void for_each_line(int h, Line&& line) {
    if constexpr (PartialH) {
        for (int y = 0; y < h; ++y)
            line(y);
    } else {
        [&]<int... y>(std::integer_sequence<int, y...>) {
            (line(y), ...);
        }
        (std::make_integer_sequence<int, 16>{});
    }
}
inline void store32(uint8_t* dst, __m128i a, __m128i b) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), b);
}
// Writes the first `bytes` bytes of a 32-byte line.
inline void store32_clipped(uint8_t* dst, __m128i a, __m128i b, int bytes) {
    alignas(16) uint8_t tmp[32];
    _mm_store_si128(reinterpret_cast<__m128i*>(tmp), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(tmp + 16), b);
    std::memcpy(dst, tmp, static_cast<size_t>(bytes));
}
inline __m128i load8(const int16_t* block, int byte_offset) {
    return _mm_loadl_epi64(
        reinterpret_cast<const __m128i*>(reinterpret_cast<const uint8_t*>(block) + byte_offset));
}
inline __m128i load_row16(const int16_t* block, int r) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(block + 8 * r));
}
inline int u8_line(int r) {
    return 32 * (r / 2) + 8 * (r % 2);
}

// ---------------------------------------------------------------- macroblock stores

// Chroma bytes (8 samples, one per pixel pair) of line y from the 8-bit layout.
template <int Format>
inline __m128i chroma_u8(const qvx_slice_context& ctx, int base, int y) {
    if (Format == chroma_420)
        return load8(ctx.blocks[base], u8_line(y / 2));
    if (Format == chroma_422)
        return load8(ctx.blocks[base + y / 8], u8_line(y % 8));
    const __m128i both = _mm_unpacklo_epi64(load8(ctx.blocks[base + y / 8], u8_line(y % 8)),
                                            load8(ctx.blocks[base + 4 + y / 8], u8_line(y % 8)));
    return _mm_packus_epi16(_mm_and_si128(both, _mm_set1_epi16(0x00FF)), _mm_setzero_si128());
}
// Chroma samples (8, one per pixel pair) of line y from the 16-bit layout.
template <int Format>
inline __m128i chroma_s16(const qvx_slice_context& ctx, int base, int y) {
    if (Format == chroma_420)
        return load_row16(ctx.blocks[base], y / 2);
    if (Format == chroma_422)
        return load_row16(ctx.blocks[base + y / 8], y % 8);
    const __m128i mask = _mm_set1_epi32(0xFFFF);
    const __m128i left = _mm_and_si128(load_row16(ctx.blocks[base + y / 8], y % 8), mask);
    const __m128i right = _mm_and_si128(load_row16(ctx.blocks[base + 4 + y / 8], y % 8), mask);
    return _mm_packus_epi32(left, right);
}

template <int Format, int S16, int Edge>
void store(qvx_slice_context& ctx) {
    const int h = line_count(ctx, Edge & edge_h);
    const int bytes = (Edge & edge_w) ? 4 * unit_count(ctx) : 32;
    // The planes in locals: the stores may alias the context, which would otherwise be
    // read again after every line.
    uint8_t* const plane0 = ctx.plane0;
    uint8_t* const plane1 = ctx.plane1;
    const int32_t stride = ctx.stride0;
    for_each_line<(Edge & edge_h) != 0>(h, [&](int y) {
        const int half = y / 8;
        if (!S16) {
            const int off = u8_line(y % 8);
            const __m128i luma =
                _mm_unpacklo_epi64(load8(ctx.blocks[half], off), load8(ctx.blocks[2 + half], off));
            const __m128i pairs =
                _mm_unpacklo_epi8(chroma_u8<Format>(ctx, 4, y), chroma_u8<Format>(ctx, 6, y));
            const __m128i lo = _mm_unpacklo_epi8(pairs, luma), hi = _mm_unpackhi_epi8(pairs, luma);
            uint8_t* dst = line_at(plane0, y, stride);
            if (Edge & edge_w) {
                store32_clipped(dst, lo, hi, bytes);
            } else {
                store32(dst, lo, hi);
            }
        } else {
            const __m128i l = _mm_slli_epi16(load_row16(ctx.blocks[half], y % 8), 5);
            const __m128i r = _mm_slli_epi16(load_row16(ctx.blocks[2 + half], y % 8), 5);
            const __m128i cb = _mm_slli_epi16(chroma_s16<Format>(ctx, 4, y), 5);
            const __m128i cr = _mm_slli_epi16(chroma_s16<Format>(ctx, 6, y), 5);
            const __m128i c_lo = _mm_unpacklo_epi16(cb, cr), c_hi = _mm_unpackhi_epi16(cb, cr);
            uint8_t* d0 = line_at(plane0, y, stride);
            uint8_t* d1 = line_at(plane1, y, stride);
            if (Edge & edge_w) {
                store32_clipped(d0, l, r, bytes);
                store32_clipped(d1, c_lo, c_hi, bytes);
            } else {
                store32(d0, l, r);
                store32(d1, c_lo, c_hi);
            }
        }
    });
    ctx.plane0 += 32;
    if (S16)
        ctx.plane1 += 32;
}

// ---------------------------------------------------------------- uniform writers

inline uint8_t dc_to_u8(int16_t p, bool dc8) {
    return static_cast<uint8_t>(clamp_int(dc8 ? p : p >> 3, 0, 255));
}
inline uint16_t dc_to_11(int16_t p, bool dc8) {
    const int16_t v = dc8 ? static_cast<int16_t>(static_cast<uint16_t>(p) << 3) : p;
    return static_cast<uint16_t>(clamp_int(v, 0, 2047));
}

// One 32-byte line of a 4-byte unit, in the widest store of the tier.
inline void row_fill_full(uint8_t* dst, uint32_t unit) {
#if defined(__AVX2__)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_set1_epi32(static_cast<int>(unit)));
#else
    const __m128i p = _mm_set1_epi32(static_cast<int>(unit));
    store32(dst, p, p);
#endif
}
inline void row_fill_partial(uint8_t* dst, uint32_t unit, int units) {
    for (int k = 0; k < units; ++k)
        std::memcpy(dst + 4 * k, &unit, 4);
}
inline void alpha8_fill(uint8_t* dst, uint8_t v, int units, bool full) {
    if (full) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_set1_epi8(static_cast<char>(v)));
    } else {
        std::memset(dst, v, static_cast<size_t>(2 * units));
    }
}

template <int S16, int Alpha, int Dc8, int PartialH>
void fill(qvx_slice_context& ctx, int run) {
    uint32_t unit0, unit1 = 0, unit_a = 0;
    uint8_t alpha8 = 0;
    if (S16) {
        const uint32_t yv = static_cast<uint32_t>(dc_to_11(ctx.dc_pred[0], Dc8)) << 5;
        unit0 = yv | (yv << 16);
        unit1 = (static_cast<uint32_t>(dc_to_11(ctx.dc_pred[1], Dc8)) << 5) |
                (static_cast<uint32_t>(dc_to_11(ctx.dc_pred[2], Dc8)) << 21);
        const uint32_t av = Alpha == fill_opaque
                                ? 0xFFFFu
                                : static_cast<uint32_t>(dc_to_11(ctx.dc_pred[3], Dc8)) << 5;
        unit_a = av | (av << 16);
    } else {
        const uint32_t yv = dc_to_u8(ctx.dc_pred[0], Dc8);
        unit0 = dc_to_u8(ctx.dc_pred[1], Dc8) | (yv << 8) |
                (static_cast<uint32_t>(dc_to_u8(ctx.dc_pred[2], Dc8)) << 16) | (yv << 24);
        alpha8 = Alpha == fill_opaque ? 0xFF : dc_to_u8(ctx.dc_pred[3], Dc8);
    }
    const int h = line_count(ctx, PartialH);
    // The planes and the width left in locals: the stores may alias the context, which
    // would otherwise be read again after every line.
    uint8_t* plane0 = ctx.plane0;
    uint8_t* plane1 = ctx.plane1;
    uint8_t* alpha = ctx.alpha_plane;
    const int32_t stride = ctx.stride0, alpha_stride = ctx.alpha_stride;
    int px_left = ctx.px_left;
    while (run > 0 && px_left > 0) {
        const bool full = px_left >= 16;
        const int units = unit_count(px_left);
        for (int y = 0; y < h; ++y) {
            uint8_t* d0 = line_at(plane0, y, stride);
            if (full) {
                row_fill_full(d0, unit0);
            } else {
                row_fill_partial(d0, unit0, units);
            }
            if (S16) {
                uint8_t* d1 = line_at(plane1, y, stride);
                if (full) {
                    row_fill_full(d1, unit1);
                } else {
                    row_fill_partial(d1, unit1, units);
                }
            }
            if (Alpha) {
                uint8_t* da = line_at(alpha, y, alpha_stride);
                if (S16) {
                    if (full) {
                        row_fill_full(da, unit_a);
                    } else {
                        row_fill_partial(da, unit_a, units);
                    }
                } else {
                    alpha8_fill(da, alpha8, units, full);
                }
            }
        }
        plane0 += 32;
        if (S16)
            plane1 += 32;
        if (Alpha)
            alpha += S16 ? 32 : 16;
        px_left -= 16;
        --run;
        if (!full)
            break;
    }
    ctx.plane0 = plane0;
    ctx.plane1 = plane1;
    ctx.alpha_plane = alpha;
    ctx.px_left = static_cast<int16_t>(px_left);
}

// ---------------------------------------------------------------- alpha stores and fills

template <int S16, int Edge>
void alpha_opaque(qvx_slice_context& ctx) {
    const int h = line_count(ctx, Edge & edge_h);
    const int units = (Edge & edge_w) ? unit_count(ctx) : 8;
    for (int y = 0; y < h; ++y) {
        uint8_t* d = line_at(ctx.alpha_plane, y, ctx.alpha_stride);
        if (S16) {
            if (Edge & edge_w) {
                row_fill_partial(d, 0xFFFFFFFFu, units);
            } else {
                const __m128i ones = _mm_set1_epi32(-1);
                store32(d, ones, ones);
            }
        } else {
            alpha8_fill(d, 0xFF, units, !(Edge & edge_w));
        }
    }
    ctx.alpha_plane += S16 ? 32 : 16;
}

template <int S16, int Edge>
void alpha_dct(qvx_slice_context& ctx) {
    const int h = line_count(ctx, Edge & edge_h);
    const int bytes = (Edge & edge_w) ? unit_count(ctx) * (S16 ? 4 : 2) : (S16 ? 32 : 16);
    for (int y = 0; y < h; ++y) {
        const int half = y / 8;
        uint8_t* d = line_at(ctx.alpha_plane, y, ctx.alpha_stride);
        if (S16) {
            const __m128i l = _mm_slli_epi16(load_row16(ctx.blocks[12 + half], y % 8), 5);
            const __m128i r = _mm_slli_epi16(load_row16(ctx.blocks[14 + half], y % 8), 5);
            if (Edge & edge_w) {
                store32_clipped(d, l, r, bytes);
            } else {
                store32(d, l, r);
            }
        } else {
            const int off = u8_line(y % 8);
            const __m128i line = _mm_unpacklo_epi64(load8(ctx.blocks[12 + half], off),
                                                    load8(ctx.blocks[14 + half], off));
            if (Edge & edge_w) {
                alignas(16) uint8_t tmp[16];
                _mm_store_si128(reinterpret_cast<__m128i*>(tmp), line);
                std::memcpy(d, tmp, static_cast<size_t>(bytes));
            } else {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d), line);
            }
        }
    }
    ctx.alpha_plane += S16 ? 32 : 16;
}

template <int S16, int Dc8>
void alpha_fill(qvx_slice_context& ctx) {
    for (int b = 12; b < 16; ++b) {
        if (S16) {
            fill_block_s16(ctx.blocks[b], static_cast<int16_t>(dc_to_11(ctx.dc_pred[3], Dc8)));
        } else {
            fill_block_u8(ctx.blocks[b], dc_to_u8(ctx.dc_pred[3], Dc8));
        }
    }
}

}  // namespace

const qvx_kernel_table kernel_table = {
#include "quorvex/kernels/kernel_table_entries.inc"
};

}  // namespace QIV_SIMD_NAMESPACE
}  // namespace qiv::quorvex
