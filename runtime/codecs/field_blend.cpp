// Turns two interleaved fields into one progressive picture by a vertical 1-2-1 blend.
#include "codecs/field_blend.hpp"

#include <emmintrin.h>

#include <memory>
#include <new>

namespace Processing::QIV::Codecs {

void vertical_blend_deinterlace(std::uint8_t* plane, std::int64_t stride, std::int64_t row_bytes,
                                std::int64_t rows) {
    if (plane == nullptr || rows <= 0 || row_bytes <= 0)
        return;
    // The input of the row above, kept because that row is overwritten before the row
    // below it is blended. On the heap: a wide picture's row does not belong on the stack.
    std::unique_ptr<std::uint8_t[]> above(new (std::nothrow) std::uint8_t[row_bytes]);
    if (!above)
        return;
    const std::int64_t vector_bytes = row_bytes & ~std::int64_t{15};
    for (std::int64_t r = 0; r < rows; ++r) {
        std::uint8_t* cur = plane + r * stride;
        const std::uint8_t* next = r + 1 < rows ? cur + stride : cur;
        // Row 0 is its own "above": the buffer does not hold anything yet.
        const std::uint8_t* prev_source = r == 0 ? cur : above.get();
        std::int64_t i = 0;
        for (; i < vector_bytes; i += 16) {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev_source + i));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
            const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(above.get() + i), c);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cur + i),
                             _mm_avg_epu8(c, _mm_avg_epu8(p, n)));
        }
        for (; i < row_bytes; ++i) {
            const unsigned p = prev_source[i];
            const unsigned c = cur[i];
            const unsigned n = next[i];
            above[i] = static_cast<std::uint8_t>(c);
            cur[i] = static_cast<std::uint8_t>((p + n + 2 * c) >> 2);
        }
    }
}

}  // namespace Processing::QIV::Codecs
