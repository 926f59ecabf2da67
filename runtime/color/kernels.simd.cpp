// Vector row kernels, compiled once per instruction tier from this one source (see
// kernel_table.hpp). Each kernel runs whole vector steps and leaves the rest of its run
// to the scalar body of its family, so both give the same bytes.
#include <immintrin.h>

#include <cstring>

#include "color/kernel_table.hpp"
#include "color/pixel_math.hpp"
#include "color/row_scalar.hpp"

namespace qiv::color::QIV_SIMD_NAMESPACE {
namespace {

// The alignment of this 16-byte load is fixed at compile time by the variant the caller picked.
// With Aligned true, p must be a multiple of 16, because _mm_load_si128 may fault on other
// addresses.
template <bool Aligned>
inline __m128i load16(const uint8_t* p) {
    if constexpr (Aligned) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    } else {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
}
// Store counterpart, driven by the destination flag. Source and destination flags are independent,
// which is why a family has four members.
template <bool Aligned>
inline void store16(uint8_t* p, __m128i v) {
    if constexpr (Aligned) {
        _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
}
// Reads exactly 8 bytes at any alignment and zeroes the upper half, so a half-width step does not
// touch bytes beyond its own samples.
inline __m128i load8(const uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void store8(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}
// The memcpy makes the 4-byte read valid at any address and keeps it within the four chroma
// samples that cover 8 pixels. The upper 12 bytes of the result are zero.
inline __m128i load4(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
// A prefetch is a hint and does not fault, which matters because the loops ask for addresses 512
// bytes ahead that can lie beyond the row.
inline void prefetch_nta(const uint8_t* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_NTA);
}

// ---------------------------------------------------------------------------------------
// YUV -> 32-bit RGB, 8 pixels a step in 16-bit lanes.

struct chroma_terms {
    // Signed chroma contributions in the same 1/64 units as the luma product, one 16-bit lane per
    // pixel. Blue and red are added to luma, while green is an amount to subtract.
    __m128i blue, green, red;
};

// `uv` holds for each of 8 pixels its pair's (Cb, Cr) as two adjacent unsigned bytes.
template <int M>
inline chroma_terms make_terms(__m128i uv) {
    constexpr coef6 c = coef_of(M);
    // Flipping the top bit equals subtracting 128 in two's complement: Cb 200 (0xC8) becomes 0x48
    // = 72, and Cb 100 (0x64) becomes 0xE4 = -28.
    const __m128i s = _mm_xor_si128(uv, _mm_set1_epi8(static_cast<char>(0x80)));  // - 128
    // _mm_maddubs_epi16 reads its first operand as unsigned bytes and its second as signed, so the
    // coefficients must come first and the re-centred chroma second. The low coefficient byte
    // meets Cb and the high one Cr; green fills both and gets the sum of the two products in one
    // lane.
    return chroma_terms{
        _mm_maddubs_epi16(_mm_set1_epi16(c.blue_u), s),
        _mm_maddubs_epi16(_mm_set1_epi16(static_cast<int16_t>(c.green_u | (c.green_v << 8))), s),
        _mm_maddubs_epi16(_mm_set1_epi16(static_cast<int16_t>(c.red_v << 8)), s)};
}

// 74 * Y in 16-bit lanes from lanes that hold Y in their low byte (high byte zero) or in
// their high byte (the low byte is ignored): a byte-pair multiply-add, so no compiler
// turns the multiplication into a chain of shifts.
inline __m128i luma74_low(__m128i v) {
    // Here luma is the unsigned operand and the scale the signed one. The largest product, 74 *
    // 255 = 18870, fits a signed 16-bit lane.
    return _mm_maddubs_epi16(v, _mm_set1_epi16(kLumaScale));
}
inline __m128i luma74_high(__m128i v) {
    // The scale sits in the high byte over a zero low byte, so whatever shares the lane with luma,
    // such as UYVY chroma or the low bits of a P010 sample, is multiplied by 0.
    return _mm_maddubs_epi16(v, _mm_set1_epi16(static_cast<int16_t>(kLumaScale << 8)));
}

// `luma74`: 74 * Y of 8 pixels in 16-bit lanes; `alpha8`: 8 alpha bytes in the low half.
template <rgb_order O, bool AlignedStore>
inline void emit8(uint8_t* d, __m128i luma74, const chroma_terms& t, __m128i alpha8) {
    // The bias comes off once, so the three channels share one luma term. The shifts by 6 below
    // then remove the common scale of 64.
    const __m128i l = _mm_sub_epi16(luma74, _mm_set1_epi16(kLumaBias));
    // The blue sum can pass 32767 for bright pixels with high Cb: saturate, never wrap.
    const __m128i blue = _mm_srai_epi16(_mm_adds_epi16(l, t.blue), 6);
    // Green subtracts because make_terms builds its term from unsigned coefficients, as a positive
    // weight on both Cb and Cr.
    const __m128i green = _mm_srai_epi16(_mm_subs_epi16(l, t.green), 6);
    const __m128i red = _mm_srai_epi16(_mm_adds_epi16(l, t.red), 6);
    const __m128i first = O == rgb_order::bgra ? blue : red;
    const __m128i third = O == rgb_order::bgra ? red : blue;
    // The unsigned saturating pack is the clamp to 0..255: a shifted sum of -5 becomes 0 and 300
    // becomes 255.
    const __m128i first_green = _mm_packus_epi16(first, green);
    // The pack yields the eight third-channel bytes twice; the unpack keeps one copy in the low
    // half and puts the eight alpha bytes in the high half.
    const __m128i third_alpha = _mm_unpacklo_epi64(_mm_packus_epi16(third, third), alpha8);
    const __m128i ft = _mm_unpacklo_epi8(first_green, third_alpha);  // 1st, 3rd bytes
    const __m128i ga = _mm_unpackhi_epi8(first_green, third_alpha);  // green, alpha bytes
    // With f, g, t, a for the four output bytes, ft runs f0 t0 f1 t1 and ga runs g0 a0 g1 a1, so
    // interleaving them gives f0 g0 t0 a0 for pixel 0. The low halves hold pixels 0..3 and the
    // high halves 4..7.
    store16<AlignedStore>(d, _mm_unpacklo_epi8(ft, ga));
    store16<AlignedStore>(d + 16, _mm_unpackhi_epi8(ft, ga));
}

// Alpha 255 for families without an alpha row, whose s[4] is then not read and may stay null.
inline __m128i opaque8() {
    return _mm_set1_epi8(-1);
}

#if defined(__AVX2__)
// 256-bit steps of the AVX2 tier: 16 pixels, pixels 0..7 in the low 128-bit lane and
// 8..15 in the high one, so every in-lane operation is the 8-pixel step above.

inline __m256i load32u(const uint8_t* p) {
    // The 256-bit steps use unaligned access throughout, so one wide body serves the four
    // variants; their promise of 16-byte alignment would not be enough for an aligned 32-byte
    // access.
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store32u(uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
// The low 8 bytes of `v` to the low half of the first lane, the high 8 to the second.
inline __m256i split_halves(__m128i v) {
    // The immediate 0x50 selects quadwords 0, 0, 1, 1, so both halves of a lane carry the same 8
    // bytes. The upper lane left undefined by the cast is not selected.
    return _mm256_permute4x64_epi64(_mm256_castsi128_si256(v), 0x50);
}

struct chroma_terms16 {
    __m256i blue, green, red;
};

template <int M>
inline chroma_terms16 make_terms16(__m256i uv) {
    // Same coefficients and operand order as make_terms. The multiply-add works on neighbouring
    // bytes and does not cross lanes, so results stay in the pixel order of uv.
    constexpr coef6 c = coef_of(M);
    const __m256i s = _mm256_xor_si256(uv, _mm256_set1_epi8(static_cast<char>(0x80)));
    return chroma_terms16{
        _mm256_maddubs_epi16(_mm256_set1_epi16(c.blue_u), s),
        _mm256_maddubs_epi16(_mm256_set1_epi16(static_cast<int16_t>(c.green_u | (c.green_v << 8))),
                             s),
        _mm256_maddubs_epi16(_mm256_set1_epi16(static_cast<int16_t>(c.red_v << 8)), s)};
}

// `alpha`: 8 alpha bytes in the low half of each lane (see split_halves).
inline __m256i luma74_low(__m256i v) {
    return _mm256_maddubs_epi16(v, _mm256_set1_epi16(kLumaScale));
}
inline __m256i luma74_high(__m256i v) {
    return _mm256_maddubs_epi16(v, _mm256_set1_epi16(static_cast<int16_t>(kLumaScale << 8)));
}

// Two emit8 steps side by side. The saturating add, the shift and the unsigned pack must stay the
// same as there, or a pixel's bytes would depend on whether a wide or a narrow step converted it.
template <rgb_order O>
inline void emit16(uint8_t* d, __m256i luma74, const chroma_terms16& t, __m256i alpha) {
    const __m256i l = _mm256_sub_epi16(luma74, _mm256_set1_epi16(kLumaBias));
    const __m256i blue = _mm256_srai_epi16(_mm256_adds_epi16(l, t.blue), 6);
    const __m256i green = _mm256_srai_epi16(_mm256_subs_epi16(l, t.green), 6);
    const __m256i red = _mm256_srai_epi16(_mm256_adds_epi16(l, t.red), 6);
    const __m256i first = O == rgb_order::bgra ? blue : red;
    const __m256i third = O == rgb_order::bgra ? red : blue;
    const __m256i first_green = _mm256_packus_epi16(first, green);
    const __m256i third_alpha = _mm256_unpacklo_epi64(_mm256_packus_epi16(third, third), alpha);
    const __m256i ft = _mm256_unpacklo_epi8(first_green, third_alpha);
    const __m256i ga = _mm256_unpackhi_epi8(first_green, third_alpha);
    const __m256i lo = _mm256_unpacklo_epi8(ft, ga);  // pixels 0..3 | 8..11
    const __m256i hi = _mm256_unpackhi_epi8(ft, ga);  // pixels 4..7 | 12..15
    // The unpacks stay inside their lanes, which leaves pixels 8..11 next to 0..3. Selector 0x20
    // joins the two low lanes into pixels 0..7, and 0x31 joins the two high lanes into 8..15.
    store32u(d, _mm256_permute2x128_si256(lo, hi, 0x20));
    store32u(d + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
}

// Spreads eight (Cb, Cr) pairs over 16 pixels. Pairs 4..7 have to reach the high lane before the
// shuffle, because _mm256_shuffle_epi8 picks bytes from its own lane.
inline __m256i dup_pairs16(__m128i pairs8) {
    const __m256i dup = _mm256_setr_epi8(0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 0, 1, 0, 1,
                                         2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7);
    return _mm256_shuffle_epi8(split_halves(pairs8), dup);
}

// Chroma of pixels x .. x + 15, each pair repeated for its two pixels.
template <yuv_source K>
inline __m256i load_chroma16(const row_ptrs& p, ptrdiff_t x) {
    if constexpr (K == yuv_source::nv12) {
        // Two chroma bytes serve two pixels, so the pair of pixel x starts at byte x; x is even
        // here because the callers step by 16.
        return dup_pairs16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.s[2] + x)));
    } else if constexpr (K == yuv_source::i420) {
        return dup_pairs16(_mm_unpacklo_epi8(load8(p.s[2] + x / 2), load8(p.s[3] + x / 2)));
    } else if constexpr (K == yuv_source::p010) {
        // P010 keeps its value in the top bits of the word, so the odd bytes are the 8-bit values:
        // 10-bit 512 is stored as 0x8000 and gives 128. One shuffle both extracts and repeats the
        // pairs, and four pairs already lie in each lane, so no split is needed.
        const __m256i high = _mm256_setr_epi8(1, 3, 1, 3, 5, 7, 5, 7, 9, 11, 9, 11, 13, 15, 13, 15,
                                              1, 3, 1, 3, 5, 7, 5, 7, 9, 11, 9, 11, 13, 15, 13, 15);
        return _mm256_shuffle_epi8(load32u(p.s[2] + 2 * x), high);
    } else {
        // I010 keeps its value in the low bits, with one 16-bit sample per pixel pair in each
        // plane, so the sample for pixel x starts at byte x. The shift by 2 maps 0..1023 to
        // 0..255; 512 becomes 128.
        const __m128i max10 = _mm_set1_epi16(1023);
        const __m128i u = _mm_srli_epi16(_mm_min_epu16(load16<false>(p.s[2] + x), max10), 2);
        const __m128i v = _mm_srli_epi16(_mm_min_epu16(load16<false>(p.s[3] + x), max10), 2);
        return dup_pairs16(_mm_packus_epi16(_mm_unpacklo_epi16(u, v), _mm_unpackhi_epi16(u, v)));
    }
}

// 74 * Y of pixels x .. x + 15.
template <yuv_source K>
inline __m256i load_luma16(const uint8_t* row, ptrdiff_t x) {
    if constexpr (K == yuv_source::nv12 || K == yuv_source::i420) {
        return luma74_low(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x))));
    } else if constexpr (K == yuv_source::p010) {
        return luma74_high(load32u(row + 2 * x));
    } else {
        // The clamp has to come before the shift. A sample of 2000 would otherwise become 500
        // (0x01F4), and luma74_low, which multiplies the low byte alone, would see 244 instead of
        // 255.
        return luma74_low(
            _mm256_srli_epi16(_mm256_min_epu16(load32u(row + 2 * x), _mm256_set1_epi16(1023)), 2));
    }
}

inline __m256i alpha16(const uint8_t* a) {
    return split_halves(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
}

template <int M, rgb_order O, bool Alpha>
ptrdiff_t uyvy_rgb32_wide(const row_ptrs& p, int32_t count) {
    // In a U Y V Y group, offsets 0 and 2 are Cb and Cr; listing them twice gives both pixels of
    // the pair the same chroma. A lane holds four whole groups, so nothing has to cross lanes.
    const __m256i chroma = _mm256_setr_epi8(0, 2, 0, 2, 4, 6, 4, 6, 8, 10, 8, 10, 12, 14, 12, 14, 0,
                                            2, 0, 2, 4, 6, 4, 6, 8, 10, 8, 10, 12, 14, 12, 14);
    const uint8_t* const src = p.s[0];
    const uint8_t* const a = p.s[4];
    uint8_t* const dst = p.d[0];
    ptrdiff_t x = 0;
    // A step runs only if 16 pixels remain. With count 30 one step runs and 16 is returned,
    // leaving 14 pixels to the caller's narrower stages.
    for (; count - x >= 16; x += 16) {
        const __m256i v = load32u(src + 2 * x);
        const __m256i alpha = Alpha ? alpha16(a + x) : _mm256_set1_epi8(-1);
        emit16<O>(dst + 4 * x, luma74_high(v), make_terms16<M>(_mm256_shuffle_epi8(v, chroma)),
                  alpha);
    }
    return x;
}

template <yuv_source K, int Rows, int M, rgb_order O, bool Alpha>
ptrdiff_t yuv_rgb32_wide(const row_ptrs& rows, int32_t count) {
    const row_ptrs p = rows;  // a local copy: stores cannot alias it
    // One output row after the other: the chroma terms are formed again for the second
    // row, which costs less than writing two rows' streams at once to main memory.
    ptrdiff_t x = 0;
    for (int r = 0; r < Rows; ++r) {
        // x restarts for each row. The bound depends on count alone, so the rows stop at the same
        // pixel and the value returned after the last one holds for both.
        for (x = 0; count - x >= 16; x += 16) {
            const chroma_terms16 t = make_terms16<M>(load_chroma16<K>(p, x));
            const __m256i alpha = Alpha ? alpha16(p.s[4] + x) : _mm256_set1_epi8(-1);
            emit16<O>(p.d[r] + 4 * x, load_luma16<K>(p.s[r], x), t, alpha);
        }
    }
    return x;
}

// 64 pixels a step: chroma pairs and luma brought into the same order across the lanes.
template <yuv_source K, int Rows>
ptrdiff_t yuv8_to_uyvy_wide(const row_ptrs& rows, int32_t count) {
    const row_ptrs p = rows;
    ptrdiff_t x = 0;
    for (int r = 0; r < Rows; ++r) {  // one output row after the other, as above
        for (x = 0; count - x >= 64; x += 64) {
            __m256i uv0, uv1;  // pairs 0..15 and 16..31 of the step, in order
            if constexpr (K == yuv_source::nv12) {
                uv0 = load32u(p.s[2] + x);
                uv1 = load32u(p.s[2] + x + 32);
            } else {
                // 0xD8 reorders the quadwords to 0, 2, 1, 3. The byte unpacks work within lanes,
                // so bytes 8..15 must first move to the low half of the second lane for unpacklo
                // to yield pairs 0..15 in order.
                const __m256i u = _mm256_permute4x64_epi64(load32u(p.s[2] + x / 2), 0xD8);
                const __m256i v = _mm256_permute4x64_epi64(load32u(p.s[3] + x / 2), 0xD8);
                uv0 = _mm256_unpacklo_epi8(u, v);
                uv1 = _mm256_unpackhi_epi8(u, v);
            }
            // Chroma gets the same reordering as luma below, so that byte n of uv0 still stands
            // opposite byte n of y0. The low unpack then covers pixels 0..15 and the high one
            // 16..31.
            uv0 = _mm256_permute4x64_epi64(uv0, 0xD8);
            uv1 = _mm256_permute4x64_epi64(uv1, 0xD8);
            const __m256i y0 = _mm256_permute4x64_epi64(load32u(p.s[r] + x), 0xD8);
            const __m256i y1 = _mm256_permute4x64_epi64(load32u(p.s[r] + x + 32), 0xD8);
            uint8_t* d = p.d[r] + 2 * x;
            // Chroma as the first operand puts it in the even bytes, giving U Y V Y. The four
            // stores write the 128 bytes of 64 pixels.
            store32u(d, _mm256_unpacklo_epi8(uv0, y0));
            store32u(d + 32, _mm256_unpackhi_epi8(uv0, y0));
            store32u(d + 64, _mm256_unpacklo_epi8(uv1, y1));
            store32u(d + 96, _mm256_unpackhi_epi8(uv1, y1));
        }
    }
    return x;
}
#endif  // __AVX2__

// The widest steps this tier has; returns the pixels they converted.
template <int M, rgb_order O, bool Alpha>
inline ptrdiff_t uyvy_rgb32_wide_steps(const row_ptrs& p, int32_t count) {
#if defined(__AVX2__)
    return uyvy_rgb32_wide<M, O, Alpha>(p, count);
#else
    (void)p, (void)count;
    // Zero converted pixels makes the caller's narrower loop start at the head of the run, so
    // tiers without AVX2 share the same kernel body.
    return 0;
#endif
}
template <yuv_source K, int Rows, int M, rgb_order O, bool Alpha>
inline ptrdiff_t yuv_rgb32_wide_steps(const row_ptrs& p, int32_t count) {
#if defined(__AVX2__)
    return yuv_rgb32_wide<K, Rows, M, O, Alpha>(p, count);
#else
    (void)p, (void)count;
    return 0;
#endif
}
template <yuv_source K, int Rows>
inline ptrdiff_t yuv8_to_uyvy_wide_steps(const row_ptrs& p, int32_t count) {
#if defined(__AVX2__)
    return yuv8_to_uyvy_wide<K, Rows>(p, count);
#else
    (void)p, (void)count;
    return 0;
#endif
}

template <int M, rgb_order O, bool Alpha, bool AS, bool AD>
void uyvy_rgb32(const row_ptrs& p, int32_t count) {
    const uint8_t* s = p.s[0];
    const uint8_t* a = p.s[4];
    uint8_t* d = p.d[0];
    const __m128i chroma = _mm_setr_epi8(0, 2, 0, 2, 4, 6, 4, 6, 8, 10, 8, 10, 12, 14, 12, 14);
    // The stages hand one pixel index on to each other. For count 30 on AVX2, the wide step
    // converts 0..15, one 8-pixel step reaches 24, and the scalar body gets 24..29.
    ptrdiff_t x = uyvy_rgb32_wide_steps<M, O, Alpha>(p, count);
    for (; count - x >= 8; x += 8) {
        // A step moves the source by 16 bytes and the destination by 32, and x is a multiple of 8
        // after the wide steps too, so pointers that start aligned stay aligned as AS and AD
        // require.
        const __m128i v = load16<AS>(s + 2 * x);
        const __m128i alpha = Alpha ? load8(a + x) : opaque8();
        emit8<O, AD>(d + 4 * x, luma74_high(v), make_terms<M>(_mm_shuffle_epi8(v, chroma)), alpha);
    }
    uyvy_rgb32_scalar<M, O, Alpha>(p, x, count);
}

// Chroma of pixels 8g .. 8g + 7 (pairs 4g .. 4g + 3), each pair repeated for its two pixels.
template <yuv_source K, bool AS>
inline __m128i load_chroma8(const row_ptrs& p, ptrdiff_t g) {
    const __m128i dup = _mm_setr_epi8(0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7);
    if constexpr (K == yuv_source::nv12) {
        return _mm_shuffle_epi8(load8(p.s[2] + 8 * g), dup);
    } else if constexpr (K == yuv_source::i420) {
        // Four bytes from each plane cover 8 pixels. Interleaving them first gives the (Cb, Cr)
        // pair order of NV12, so the same dup mask applies.
        return _mm_shuffle_epi8(_mm_unpacklo_epi8(load4(p.s[2] + 4 * g), load4(p.s[3] + 4 * g)),
                                dup);
    } else if constexpr (K == yuv_source::p010) {
        const __m128i high = _mm_setr_epi8(1, 3, 1, 3, 5, 7, 5, 7, 9, 11, 9, 11, 13, 15, 13, 15);
        // This is the one chroma load here that takes a full 16 bytes and so depends on AS; the
        // other formats read 4 or 8 bytes, which need no alignment.
        return _mm_shuffle_epi8(load16<AS>(p.s[2] + 16 * g), high);
    } else {
        const __m128i max10 = _mm_set1_epi16(1023);
        const __m128i u = _mm_srli_epi16(_mm_min_epu16(load8(p.s[2] + 8 * g), max10), 2);
        const __m128i v = _mm_srli_epi16(_mm_min_epu16(load8(p.s[3] + 8 * g), max10), 2);
        const __m128i uv16 = _mm_unpacklo_epi16(u, v);
        return _mm_shuffle_epi8(_mm_packus_epi16(uv16, uv16), dup);
    }
}

// 74 * Y of pixels 8g .. 8g + 7, from their 8-bit working values.
template <yuv_source K, bool AS>
inline __m128i load_luma8(const uint8_t* row, ptrdiff_t g) {
    if constexpr (K == yuv_source::nv12 || K == yuv_source::i420) {
        // Widening to words leaves each luma byte in the low half of its lane, where luma74_low
        // reads it.
        return luma74_low(_mm_cvtepu8_epi16(load8(row + 8 * g)));
    } else if constexpr (K == yuv_source::p010) {
        return luma74_high(load16<AS>(row + 16 * g));
    } else {
        // Clamp before shift, for the same reason as in load_luma16.
        return luma74_low(
            _mm_srli_epi16(_mm_min_epu16(load16<AS>(row + 16 * g), _mm_set1_epi16(1023)), 2));
    }
}

template <yuv_source K, int Rows, int M, rgb_order O, bool Alpha, bool AS, bool AD>
void yuv_rgb32(const row_ptrs& p, int32_t count) {
    const int32_t groups = count / 8;
    // The wide steps return a multiple of 16, so the division by 8 is exact. With count 30 on
    // AVX2, groups is 3 and g starts at 2, leaving one 8-pixel step.
    for (ptrdiff_t g = yuv_rgb32_wide_steps<K, Rows, M, O, Alpha>(p, count) / 8; g < groups; ++g) {
        // The chroma terms are formed once and used for both rows of a 4:2:0 pair, unlike the wide
        // steps, which form them again per row.
        const chroma_terms t = make_terms<M>(load_chroma8<K, AS>(p, g));
        const __m128i alpha = Alpha ? load8(p.s[4] + 8 * g) : opaque8();
        emit8<O, AD>(p.d[0] + 32 * g, load_luma8<K, AS>(p.s[0], g), t, alpha);
        // A single-row family sets no s[1] or d[1], so the second row must be compiled out and not
        // merely skipped at the caller's discretion.
        if constexpr (Rows == 2)
            emit8<O, AD>(p.d[1] + 32 * g, load_luma8<K, AS>(p.s[1], g), t, alpha);
    }
    // Pixels below 8 * groups are done by now, whichever step converted them; the scalar body
    // takes the remaining 0 to 7.
    yuv_rgb32_scalar<K, Rows, M, O, Alpha>(p, 8 * groups, count);
}

// ---------------------------------------------------------------------------------------
// UYVY -> 24-bit B, G, R in 8-bit fixed point with 32-bit sums.

template <coef8_channel C>
inline __m128i bgr_channel(__m128i yu_lo, __m128i yu_hi, __m128i vk_lo, __m128i vk_hi) {
    // _mm_madd_epi16 multiplies neighbouring words and adds the two products, so the coefficient
    // order has to match the (Y, U) and (V, 255) word pairs prepared by uyvy_bgr24. A 32-bit lane
    // then receives cy * Y + cu * U.
    const __m128i cyu = _mm_setr_epi16(C.cy, C.cu, C.cy, C.cu, C.cy, C.cu, C.cy, C.cu);
    // The channel's constant offset enters as k_over_255 times the word 255, which lets it ride
    // along in the multiply-add without a separate addition.
    const __m128i cvk = _mm_setr_epi16(C.cv, C.k_over_255, C.cv, C.k_over_255, C.cv, C.k_over_255,
                                       C.cv, C.k_over_255);
    // The shift by 8 drops the fixed-point fraction. The sums need 32 bits: a coefficient of 256,
    // meaning 1.0, times 255 is already 65280, beyond a signed 16-bit lane.
    const __m128i lo =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(yu_lo, cyu), _mm_madd_epi16(vk_lo, cvk)), 8);
    const __m128i hi =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(yu_hi, cyu), _mm_madd_epi16(vk_hi, cvk)), 8);
    const __m128i s16 = _mm_packs_epi32(lo, hi);
    return _mm_packus_epi16(s16, s16);  // 8 bytes, exactly the clamp to 0..255
}

template <int M, bool AS>
void uyvy_bgr24(const row_ptrs& p, int32_t count) {
    // There is no destination flag because d advances by 24 bytes a step: a 16-byte aligned start
    // would be 8 bytes off after the first one, so the 16-byte store is unaligned in all variants.
    const uint8_t* s = p.s[0];
    uint8_t* d = p.d[0];
    // An index of -1 writes a zero byte, so this both widens U to 16 bits and repeats it for the
    // two pixels of its pair. take_v does the same from offset 2 of each group.
    const __m128i take_u = _mm_setr_epi8(0, -1, 0, -1, 4, -1, 4, -1, 8, -1, 8, -1, 12, -1, 12, -1);
    const __m128i take_v =
        _mm_setr_epi8(2, -1, 2, -1, 6, -1, 6, -1, 10, -1, 10, -1, 14, -1, 14, -1);
    const __m128i k255 = _mm_set1_epi16(255);
    // B0 G0 R0 B1 G1 R1 ... from (B, G) byte pairs and R bytes.
    const __m128i bg_lo = _mm_setr_epi8(0, 1, -1, 2, 3, -1, 4, 5, -1, 6, 7, -1, 8, 9, -1, 10);
    const __m128i r_lo = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    const __m128i bg_hi =
        _mm_setr_epi8(11, -1, 12, 13, -1, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i r_hi = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    ptrdiff_t x = 0;
    for (; count - x >= 8; x += 8) {
        const __m128i v = load16<AS>(s + 2 * x);
        prefetch_nta(s + 2 * x + 512);
        // Luma is the high byte of each little-endian word, so the shift isolates Y and discards
        // the chroma byte.
        const __m128i y16 = _mm_srli_epi16(v, 8);
        const __m128i u16 = _mm_shuffle_epi8(v, take_u);
        const __m128i v16 = _mm_shuffle_epi8(v, take_v);
        const __m128i yu_lo = _mm_unpacklo_epi16(y16, u16), yu_hi = _mm_unpackhi_epi16(y16, u16);
        const __m128i vk_lo = _mm_unpacklo_epi16(v16, k255), vk_hi = _mm_unpackhi_epi16(v16, k255);
        constexpr coef8 c = coef8_of(M);
        const __m128i b = bgr_channel<c.b>(yu_lo, yu_hi, vk_lo, vk_hi);
        const __m128i g = bgr_channel<c.g>(yu_lo, yu_hi, vk_lo, vk_hi);
        const __m128i r = bgr_channel<c.r>(yu_lo, yu_hi, vk_lo, vk_hi);
        const __m128i bg = _mm_unpacklo_epi8(b, g);
        // Exactly 24 bytes: a 16-byte and an 8-byte store, nothing past the 8th pixel.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * x),
                         _mm_or_si128(_mm_shuffle_epi8(bg, bg_lo), _mm_shuffle_epi8(r, r_lo)));
        store8(d + 3 * x + 16,
               _mm_or_si128(_mm_shuffle_epi8(bg, bg_hi), _mm_shuffle_epi8(r, r_hi)));
    }
    uyvy_bgr24_scalar<M>(p, x, count);
}

// ---------------------------------------------------------------------------------------
// Byte moves.

template <int Copies, bool AS, bool AD>
void widen8_to_16(const row_ptrs& p, int32_t count) {
    // Zero goes in as the first unpack operand, so the sample lands in the high byte of its
    // little-endian word: 0x12 becomes 00 12 in memory, the value 0x1200.
    const __m128i zero = _mm_setzero_si128();
    ptrdiff_t i = 0;
    for (; count - i >= 32; i += 32) {
        const __m128i a = load16<AS>(p.s[0] + i);
        const __m128i b = load16<AS>(p.s[0] + i + 16);
        // The source is loaded once and written to d[0], and also to d[1] when Copies is 2; that
        // is how one chroma row fills two output rows.
        for (int k = 0; k < Copies; ++k) {
            uint8_t* d = p.d[k] + 2 * i;
            store16<AD>(d, _mm_unpacklo_epi8(zero, a));
            store16<AD>(d + 16, _mm_unpackhi_epi8(zero, a));
            store16<AD>(d + 32, _mm_unpacklo_epi8(zero, b));
            store16<AD>(d + 48, _mm_unpackhi_epi8(zero, b));
        }
    }
    widen8_to_16_scalar<Copies>(p, i, count);
}

template <bool AS, bool AD>
void interleave_uv8(const row_ptrs& p, int32_t count) {
    // count is in destination bytes, two per pair, and i below counts pairs. An odd count of 101
    // gives 50 pairs: one step of 32, one of 16, then the scalar body from byte 96.
    const int32_t pairs = count / 2;
    ptrdiff_t i = 0;
    for (; pairs - i >= 32; i += 32) {
        prefetch_nta(p.s[2] + i + 512);
        prefetch_nta(p.s[3] + i + 512);
        const __m128i u0 = load16<AS>(p.s[2] + i), u1 = load16<AS>(p.s[2] + i + 16);
        const __m128i v0 = load16<AS>(p.s[3] + i), v1 = load16<AS>(p.s[3] + i + 16);
        uint8_t* d = p.d[0] + 2 * i;
        store16<AD>(d, _mm_unpacklo_epi8(u0, v0));
        store16<AD>(d + 16, _mm_unpackhi_epi8(u0, v0));
        store16<AD>(d + 32, _mm_unpacklo_epi8(u1, v1));
        store16<AD>(d + 48, _mm_unpackhi_epi8(u1, v1));
    }
    // Runs at most once, since fewer than 32 pairs are left after the loop above.
    for (; pairs - i >= 16; i += 16) {
        const __m128i u = load16<AS>(p.s[2] + i), v = load16<AS>(p.s[3] + i);
        store16<AD>(p.d[0] + 2 * i, _mm_unpacklo_epi8(u, v));
        store16<AD>(p.d[0] + 2 * i + 16, _mm_unpackhi_epi8(u, v));
    }
    // The scalar body counts destination bytes, so the pair index is doubled.
    interleave_uv8_scalar(p, 2 * i, count);
}

// Moves the top 8 bits of a sample to the even byte, where UYVY holds chroma. The low 8 bits are
// dropped without rounding.
inline __m128i high_bytes_low_lane(__m128i v) {
    return _mm_srli_epi16(v, 8);
}
// Luma belongs in the odd byte, so its top 8 bits stay in place and clearing the low byte makes
// room for chroma in the OR that follows.
inline __m128i high_bytes_high_lane(__m128i v) {
    return _mm_and_si128(v, _mm_set1_epi16(static_cast<int16_t>(0xFF00)));
}

template <bool AS, bool AD>
void p216_to_uyvy(const row_ptrs& p, int32_t count) {
    ptrdiff_t i = 0;
    for (; count - i >= 16; i += 16) {
        for (ptrdiff_t h = 0; h < 16; h += 8) {
            const __m128i y = load16<AS>(p.s[0] + 2 * (i + h));
            // P216 has one chroma word per pixel on average, Cb and Cr alternating, so luma and
            // chroma share the same byte offset.
            const __m128i uv = load16<AS>(p.s[2] + 2 * (i + h));
            // With U = 0x5678 and Y = 0x8123 the combined word is 0x8156, stored as the bytes 56
            // 81, which is U then Y.
            store16<AD>(p.d[0] + 2 * (i + h),
                        _mm_or_si128(high_bytes_low_lane(uv), high_bytes_high_lane(y)));
        }
    }
    p216_to_uyvy_scalar(p, i, count);
}

// Luma bytes of 16 UYVY pixels (32 bytes) packed to 16 bytes.
template <bool AS>
inline __m128i uyvy_luma16(const uint8_t* s) {
    // After the shift the words lie in 0..255, so the saturating pack changes no value and simply
    // joins 16 luma bytes in order.
    return _mm_packus_epi16(_mm_srli_epi16(load16<AS>(s), 8),
                            _mm_srli_epi16(load16<AS>(s + 16), 8));
}
template <bool AS>
inline __m128i uyvy_chroma16(const uint8_t* s) {
    // The even bytes of UYVY alternate Cb and Cr, so masking and packing them yields the
    // interleaved chroma of NV12 without any reordering.
    const __m128i low = _mm_set1_epi16(0x00FF);
    return _mm_packus_epi16(_mm_and_si128(load16<AS>(s), low),
                            _mm_and_si128(load16<AS>(s + 16), low));
}

template <bool AS, bool AD>
void uyvy_to_nv12(const row_ptrs& p, int32_t count) {
    ptrdiff_t x = 0;
    for (; count - x >= 32; x += 32) {
        const uint8_t* s = p.s[0] + 2 * x;
        prefetch_nta(s + 512);
        store16<AD>(p.d[0] + x, uyvy_luma16<AS>(s));
        store16<AD>(p.d[0] + x + 16, uyvy_luma16<AS>(s + 32));
        // 32 pixels carry 16 chroma pairs, again 32 bytes, so chroma uses the same offset x as
        // luma. It goes to d[2]; d[1] is not used by this family.
        store16<AD>(p.d[2] + x, uyvy_chroma16<AS>(s));
        store16<AD>(p.d[2] + x + 16, uyvy_chroma16<AS>(s + 32));
    }
    uyvy_to_nv12_scalar(p, x, count);
}

// Each step loads its 64 source bytes before it stores its 32 destination bytes, and
// destination byte i never lies above source byte 2i + 1, so the kernel runs in place.
template <bool AS, bool AD>
void uyvy_luma_to_alpha8(const row_ptrs& p, int32_t count) {
    ptrdiff_t x = 0;
    // For the in-place case, a step ends its writes at byte x + 32 while the next one starts
    // reading at 2x + 64, so no unread source byte is overwritten. Running the loop backwards
    // would break this.
    for (; count - x >= 32; x += 32) {
        const uint8_t* s = p.s[0] + 2 * x;
        prefetch_nta(s + 512);
        const __m128i a = uyvy_luma16<AS>(s);
        const __m128i b = uyvy_luma16<AS>(s + 32);
        store16<AD>(p.d[0] + x, a);
        store16<AD>(p.d[0] + x + 16, b);
    }
    uyvy_luma_to_alpha8_scalar(p, x, count);
}

template <bool AS, bool AD>
void narrow16_to_8(const row_ptrs& p, int32_t count) {
    ptrdiff_t i = 0;
    for (; count - i >= 16; i += 16) {
        // The shift keeps the high byte, truncating 0x12FF to 0x12. It must precede the pack,
        // which would otherwise saturate 0x1234 to 255 and turn 0x8000, negative as a signed word,
        // into 0.
        const __m128i a = _mm_srli_epi16(load16<AS>(p.s[0] + 2 * i), 8);
        const __m128i b = _mm_srli_epi16(load16<AS>(p.s[0] + 2 * i + 16), 8);
        store16<AD>(p.d[0] + i, _mm_packus_epi16(a, b));
    }
    narrow16_to_8_scalar(p, i, count);
}

// 8-bit planar or NV12 to UYVY, 32 pixels a step, `Rows` rows sharing the chroma.
template <yuv_source K, int Rows, bool AS, bool AD>
void yuv8_to_uyvy(const row_ptrs& p, int32_t count) {
    ptrdiff_t x = yuv8_to_uyvy_wide_steps<K, Rows>(p, count);
    // A 32-pixel step advances planar chroma by 16 bytes. A 16-pixel step would leave x / 2 at an
    // odd multiple of 8 and break the aligned loads from s[2] and s[3].
    for (; count - x >= 32; x += 32) {
        __m128i uv0, uv1;
        if constexpr (K == yuv_source::nv12) {
            uv0 = load16<AS>(p.s[2] + x);
            uv1 = load16<AS>(p.s[2] + x + 16);
        } else {
            const __m128i u = load16<AS>(p.s[2] + x / 2), v = load16<AS>(p.s[3] + x / 2);
            uv0 = _mm_unpacklo_epi8(u, v);
            uv1 = _mm_unpackhi_epi8(u, v);
        }
        // The interleaved chroma is reused for each row, and chroma comes first in the unpacks to
        // give U Y V Y.
        for (int r = 0; r < Rows; ++r) {
            const __m128i y0 = load16<AS>(p.s[r] + x), y1 = load16<AS>(p.s[r] + x + 16);
            uint8_t* d = p.d[r] + 2 * x;
            store16<AD>(d, _mm_unpacklo_epi8(uv0, y0));
            store16<AD>(d + 16, _mm_unpackhi_epi8(uv0, y0));
            store16<AD>(d + 32, _mm_unpacklo_epi8(uv1, y1));
            store16<AD>(d + 48, _mm_unpackhi_epi8(uv1, y1));
        }
    }
    yuv8_to_uyvy_scalar<K, Rows>(p, x, count);
}

// P010 to UYVY, 8 pixels of two rows a step.
template <bool AS, bool AD>
void p010_to_uyvy(const row_ptrs& p, int32_t count) {
    ptrdiff_t x = 0;
    for (; count - x >= 8; x += 8) {
        // Chroma is reduced to 8 bits once and merged into both rows. Taking the high byte keeps
        // the top 8 of the 10 value bits: 0x8040, which is 513, gives 128.
        const __m128i chroma = high_bytes_low_lane(load16<AS>(p.s[2] + 2 * x));
        for (int r = 0; r < 2; ++r) {
            const __m128i y = high_bytes_high_lane(load16<AS>(p.s[r] + 2 * x));
            store16<AD>(p.d[r] + 2 * x, _mm_or_si128(chroma, y));
        }
    }
    yuv8_to_uyvy_scalar<yuv_source::p010, 2>(p, x, count);
}

// The comparison is unsigned, so a word such as 0xFFFF becomes 1023 and is not mistaken for -1.
// Left shifts depend on this limit: 1024 << 6 would wrap to 0.
inline __m128i clamp10(__m128i v) {
    return _mm_min_epu16(v, _mm_set1_epi16(1023));
}

// I010: 16 pixels of two rows a step; chroma brought to (Cb, Cr) word pairs once.
template <int Shift>
inline __m128i shift10(__m128i v) {
    // A negative Shift means right. With -2 the maximum 1023 becomes 255, the 8-bit form; with 6
    // it becomes 65472 (0xFFC0), the value moved to the top of the word. The constexpr branch
    // gives each intrinsic a positive count.
    if constexpr (Shift < 0) {
        return _mm_srli_epi16(clamp10(v), -Shift);
    } else {
        return _mm_slli_epi16(clamp10(v), Shift);
    }
}

template <bool AS, bool AD>
void i010_to_uyvy(const row_ptrs& p, int32_t count) {
    ptrdiff_t x = 0;
    for (; count - x >= 16; x += 16) {
        // Sixteen pixels need 8 samples of 2 bytes from each chroma plane, so the chroma offset in
        // bytes equals x while luma uses 2 * x.
        const __m128i u = shift10<-2>(load16<AS>(p.s[2] + x));
        const __m128i v = shift10<-2>(load16<AS>(p.s[3] + x));
        const __m128i uv0 = _mm_unpacklo_epi16(u, v), uv1 = _mm_unpackhi_epi16(u, v);
        for (int r = 0; r < 2; ++r) {
            const __m128i y0 = shift10<-2>(load16<AS>(p.s[r] + 2 * x));
            const __m128i y1 = shift10<-2>(load16<AS>(p.s[r] + 2 * x + 16));
            uint8_t* d = p.d[r] + 2 * x;
            // Interleaving by word gives U0 Y0 V0 Y1 and so on, with values already in 0..255, and
            // the pack then narrows the 16 words of pixels 0..7 to bytes in that order.
            store16<AD>(d,
                        _mm_packus_epi16(_mm_unpacklo_epi16(uv0, y0), _mm_unpackhi_epi16(uv0, y0)));
            store16<AD>(d + 16,
                        _mm_packus_epi16(_mm_unpacklo_epi16(uv1, y1), _mm_unpackhi_epi16(uv1, y1)));
        }
    }
    yuv8_to_uyvy_scalar<yuv_source::i010, 2>(p, x, count);
}

template <bool AS, bool AD>
void i010_to_nv12(const row_ptrs& p, int32_t count) {
    ptrdiff_t x = 0;
    for (; count - x >= 16; x += 16) {
        const __m128i u = shift10<-2>(load16<AS>(p.s[2] + x));
        const __m128i v = shift10<-2>(load16<AS>(p.s[3] + x));
        // One chroma row serves both luma rows, so it is written once, outside the row loop. Eight
        // pairs of two bytes make 16 bytes, hence the offset x.
        store16<AD>(p.d[2] + x,
                    _mm_packus_epi16(_mm_unpacklo_epi16(u, v), _mm_unpackhi_epi16(u, v)));
        for (int r = 0; r < 2; ++r) {
            const __m128i y0 = shift10<-2>(load16<AS>(p.s[r] + 2 * x));
            const __m128i y1 = shift10<-2>(load16<AS>(p.s[r] + 2 * x + 16));
            store16<AD>(p.d[r] + x, _mm_packus_epi16(y0, y1));
        }
    }
    i010_to_nv12_scalar(p, x, count);
}

template <bool AS, bool AD>
void i010_to_p216(const row_ptrs& p, int32_t count) {
    ptrdiff_t x = 0;
    for (; count - x >= 16; x += 16) {
        const __m128i u = shift10<6>(load16<AS>(p.s[2] + x));
        const __m128i v = shift10<6>(load16<AS>(p.s[3] + x));
        // The word pairs are kept because the 4:2:2 destination needs the shared 4:2:0 chroma row
        // twice, in d[2] and d[3], beside luma rows d[0] and d[1].
        const __m128i uv[2] = {_mm_unpacklo_epi16(u, v), _mm_unpackhi_epi16(u, v)};
        for (int r = 0; r < 2; ++r) {
            store16<AD>(p.d[r] + 2 * x, shift10<6>(load16<AS>(p.s[r] + 2 * x)));
            store16<AD>(p.d[r] + 2 * x + 16, shift10<6>(load16<AS>(p.s[r] + 2 * x + 16)));
            store16<AD>(p.d[2 + r] + 2 * x, uv[0]);
            store16<AD>(p.d[2 + r] + 2 * x + 16, uv[1]);
        }
    }
    i010_to_p216_scalar(p, x, count);
}

// ---------------------------------------------------------------------------------------
// The table: every family's four alignment members from one template.

template <bool B>
struct flag {
    // The alignment choice travels as a type because the kernels take it as a template argument,
    // and the value of an ordinary function argument is no constant expression.
    static constexpr bool value = B;
};

// Calls make once per alignment pair, source flag first. The slot order must agree with
// pick_variant: an aligned source with an unaligned destination gives 0 + 1 = 1, which is au.
template <typename Make>
void fill4(row_fn (&slot)[4], Make make) {
    slot[aa] = make(flag<true>{}, flag<true>{});
    slot[au] = make(flag<true>{}, flag<false>{});
    slot[ua] = make(flag<false>{}, flag<true>{});
    slot[uu] = make(flag<false>{}, flag<false>{});
}

// The kernel is a variadic parameter because commas in its template argument list would otherwise
// split it into several macro arguments. AS and AD exist inside the lambda and are meant to be
// named in that list; the void casts cover kernels that leave one out.
#define QIV_FILL4(slot, ...)                                             \
    fill4(slot, [](auto s, auto d) -> row_fn {                           \
        constexpr bool AS = decltype(s)::value, AD = decltype(d)::value; \
        (void)AS;                                                        \
        (void)AD;                                                        \
        return &__VA_ARGS__;                                             \
    })

template <int M, rgb_order O>
void fill_rgb_order(kernel_table& t) {
    constexpr int o = static_cast<int>(O);
    QIV_FILL4(t.uyvy_rgb32[M][o][0], uyvy_rgb32<M, O, false, AS, AD>);
    QIV_FILL4(t.uyvy_rgb32[M][o][1], uyvy_rgb32<M, O, true, AS, AD>);
    // These slots have no matrix index, so they are filled during the BT.709 pass alone, once per
    // byte order. The 10-bit families take the BT.2020 coefficients in the same pass.
    if constexpr (M == kBt709) {
        QIV_FILL4(t.nv12_rgb32[o], yuv_rgb32<yuv_source::nv12, 2, kBt709, O, false, AS, AD>);
        QIV_FILL4(t.i420_rgb32[o], yuv_rgb32<yuv_source::i420, 2, kBt709, O, false, AS, AD>);
        // A 4:2:2 planar row reads its planes as I420 does, so it reuses that source kind with
        // Rows set to 1.
        QIV_FILL4(t.i422_rgb32[o][0], yuv_rgb32<yuv_source::i420, 1, kBt709, O, false, AS, AD>);
        QIV_FILL4(t.i422_rgb32[o][1], yuv_rgb32<yuv_source::i420, 1, kBt709, O, true, AS, AD>);
        QIV_FILL4(t.p010_rgb32[o], yuv_rgb32<yuv_source::p010, 2, kBt2020, O, false, AS, AD>);
        QIV_FILL4(t.i010_rgb32[o], yuv_rgb32<yuv_source::i010, 2, kBt2020, O, false, AS, AD>);
    }
}

kernel_table build_table() {
    // The table starts uninitialised, so the calls below have to cover each slot. A family added
    // to kernel_table without a fill here would hold an indeterminate pointer.
    kernel_table t;
    fill_rgb_order<kBt601, rgb_order::bgra>(t);
    fill_rgb_order<kBt601, rgb_order::rgba>(t);
    fill_rgb_order<kBt709, rgb_order::bgra>(t);
    fill_rgb_order<kBt709, rgb_order::rgba>(t);
    // The aligned and unaligned destination slots receive the same function here, since this
    // kernel takes no AD.
    QIV_FILL4(t.uyvy_bgr24[kBt601], uyvy_bgr24<kBt601, AS>);
    QIV_FILL4(t.uyvy_bgr24[kBt709], uyvy_bgr24<kBt709, AS>);
    QIV_FILL4(t.widen8_to_16, widen8_to_16<1, AS, AD>);
    QIV_FILL4(t.widen8_to_16_x2, widen8_to_16<2, AS, AD>);
    QIV_FILL4(t.interleave_uv8, interleave_uv8<AS, AD>);
    QIV_FILL4(t.p216_to_uyvy, p216_to_uyvy<AS, AD>);
    QIV_FILL4(t.uyvy_to_nv12, uyvy_to_nv12<AS, AD>);
    QIV_FILL4(t.uyvy_luma_to_alpha8, uyvy_luma_to_alpha8<AS, AD>);
    QIV_FILL4(t.narrow16_to_8, narrow16_to_8<AS, AD>);
    QIV_FILL4(t.i420_to_uyvy, yuv8_to_uyvy<yuv_source::i420, 2, AS, AD>);
    QIV_FILL4(t.nv12_to_uyvy, yuv8_to_uyvy<yuv_source::nv12, 2, AS, AD>);
    QIV_FILL4(t.i422_to_uyvy, yuv8_to_uyvy<yuv_source::i420, 1, AS, AD>);
    QIV_FILL4(t.p010_to_uyvy, p010_to_uyvy<AS, AD>);
    QIV_FILL4(t.i010_to_uyvy, i010_to_uyvy<AS, AD>);
    QIV_FILL4(t.i010_to_nv12, i010_to_nv12<AS, AD>);
    QIV_FILL4(t.i010_to_p216, i010_to_p216<AS, AD>);
    return t;
}

}  // namespace

// The table is built on the first call, and C++ makes that initialisation safe against concurrent
// callers; the reference stays valid afterwards. Building it already runs code compiled for this
// tier, so kernels_for checks the processor flags before calling here.
const kernel_table& kernels() {
    static const kernel_table table = build_table();
    return table;
}

}  // namespace qiv::color::QIV_SIMD_NAMESPACE
