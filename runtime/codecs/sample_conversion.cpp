// Sample conversions of received sound into planar 32-bit float.
#include "codecs/sample_conversion.hpp"

#include <emmintrin.h>

#include <cstring>

namespace Processing::QIV::Codecs {
namespace {

// Converts 16-bit or float samples into one block of 32-bit floats per channel. The interleaved
// entry points walk the channels and hand each to a gather routine that takes every step-th value;
// the planar copy works row by row. The gather routines use SSE2 for whole groups and leave the
// rest to the plain loops in reference, so both paths must keep the same arithmetic. 16-bit
// samples are put together from single bytes, which needs no alignment.
std::int16_t load_s16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
}

// The stride is in bytes, not floats, hence the detour over a byte pointer: with stride 4096,
// channel 2 starts at byte 8192, which is float 2048.
float* channel_block(float* destination, std::int64_t stride, std::int64_t c) {
    return reinterpret_cast<float*>(reinterpret_cast<std::uint8_t*>(destination) + c * stride);
}

}  // namespace

namespace reference {

// Also finishes the tail of the vector version, so a change here alters real output. step counts
// samples, not bytes: with step 2, value 3 is read from byte 12.
void s16_gather_to_float(const void* source, std::int64_t step, float* destination,
                         std::int64_t count, float factor) {
    const auto* src = static_cast<const std::uint8_t*>(source);
    for (std::int64_t k = 0; k < count; ++k)
        destination[k] = static_cast<float>(load_s16(src + 2 * k * step)) * factor;
}

void float_gather_scaled(const float* source, std::int64_t step, float* destination,
                         std::int64_t count, float scale) {
    for (std::int64_t k = 0; k < count; ++k)
        destination[k] = source[k * step] * scale;
}

}  // namespace reference

// Handles eight values a round when they are adjacent and four when they are spaced, then passes
// on the remainder. For count 21, step 1 leaves 5 values to the plain loop and step 2 leaves 1. A
// count of zero or less writes nothing.
void s16_gather_to_float(const void* source, std::int64_t step, float* destination,
                         std::int64_t count, float factor) {
    const auto* src = static_cast<const std::uint8_t*>(source);
    const __m128 f = _mm_set1_ps(factor);
    std::int64_t k = 0;
    if (step == 1) {
        for (; k + 8 <= count; k += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * k));
            // Sign-extend the eight samples: put each in the high half, shift back down.
            const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
            // Doubling the sample and shifting arithmetically keeps the sign: -2 is FFFE, becomes
            // FFFEFFFE, and ends as FFFFFFFE, again -2.
            const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
            _mm_storeu_ps(destination + k, _mm_mul_ps(_mm_cvtepi32_ps(lo), f));
            _mm_storeu_ps(destination + k + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), f));
        }
    } else {
        for (; k + 4 <= count; k += 4) {
            const std::uint8_t* p = src + 2 * k * step;
            const __m128i v = _mm_setr_epi32(load_s16(p), load_s16(p + 2 * step),
                                             load_s16(p + 4 * step), load_s16(p + 6 * step));
            // Every 16-bit integer is exact in a float, so the multiplication is the only step
            // that rounds, just as in the plain loop.
            _mm_storeu_ps(destination + k, _mm_mul_ps(_mm_cvtepi32_ps(v), f));
        }
    }
    reference::s16_gather_to_float(src + 2 * k * step, step, destination + k, count - k, factor);
}

// Unaligned loads and stores are used because neither pointer is required to sit on a 16-byte
// boundary.
void float_gather_scaled(const float* source, std::int64_t step, float* destination,
                         std::int64_t count, float scale) {
    const __m128 s = _mm_set1_ps(scale);
    std::int64_t k = 0;
    if (step == 1) {
        for (; k + 4 <= count; k += 4)
            _mm_storeu_ps(destination + k, _mm_mul_ps(_mm_loadu_ps(source + k), s));
    } else {
        for (; k + 4 <= count; k += 4) {
            const float* p = source + k * step;
            const __m128 v = _mm_setr_ps(p[0], p[step], p[2 * step], p[3 * step]);
            _mm_storeu_ps(destination + k, _mm_mul_ps(v, s));
        }
    }
    // Source moves on by k * step but destination by k, since the output is packed. k is always a
    // multiple of four here, so at most three values remain.
    reference::float_gather_scaled(source + k * step, step, destination + k, count - k, scale);
}

void float_planar_copy_scaled(const float* source, std::int64_t source_stride, float* destination,
                              std::int64_t destination_stride, std::int64_t count,
                              std::int64_t rows, float scale) {
    if (rows < 1 || count < 1)
        return;
    const std::int64_t row_bytes = count * static_cast<std::int64_t>(sizeof(float));
    // Rows without gaps on both sides are treated as one long row: 2 rows of 480 floats with
    // strides of 1920 bytes become 960 floats. Both strides must match, or padding would be read
    // or overwritten.
    if (rows >= 2 && source_stride == row_bytes && destination_stride == row_bytes) {
        count *= rows;
        rows = 1;
    }
    const auto* src = reinterpret_cast<const std::uint8_t*>(source);
    auto* dst = reinterpret_cast<std::uint8_t*>(destination);
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto* s = reinterpret_cast<const float*>(src + r * source_stride);
        auto* d = reinterpret_cast<float*>(dst + r * destination_stride);
        // A plain copy keeps the values bit for bit. Copying a row onto itself is skipped, and
        // memmove allows the two to overlap.
        if (scale == 1.0f) {
            if (s != d)
                std::memmove(d, s, static_cast<std::size_t>(count) * sizeof(float));
        } else {
            float_gather_scaled(s, 1, d, count, scale);
        }
    }
}

void s16_interleaved_to_float_planar(const void* source, float* destination,
                                     std::int64_t destination_stride, std::int64_t samples,
                                     std::int64_t channels, float scale) {
    if (samples < 1 || channels < 1)
        return;
    // Full positive scale maps to about scale itself, while -32768 lands slightly beyond -scale;
    // nothing is clamped.
    const float factor = scale / 32767.0f;
    const auto* src = static_cast<const std::uint8_t*>(source);
    // Each channel starts 2 * c bytes in and advances by the channel count, so channel 1 of a
    // stereo source reads bytes 2, 6, 10. With one channel the step is 1 and the faster adjacent
    // path is used.
    for (std::int64_t c = 0; c < channels; ++c)
        s16_gather_to_float(src + 2 * c, channels,
                            channel_block(destination, destination_stride, c), samples, factor);
}

void float_interleaved_to_planar(const float* source, float* destination,
                                 std::int64_t destination_stride, std::int64_t samples,
                                 std::int64_t channels, float scale) {
    if (samples < 1 || channels < 1)
        return;
    // Here the offset c counts floats, as source is typed, while the destination stride remains in
    // bytes.
    for (std::int64_t c = 0; c < channels; ++c)
        float_gather_scaled(source + c, channels, channel_block(destination, destination_stride, c),
                            samples, scale);
}

}  // namespace Processing::QIV::Codecs
