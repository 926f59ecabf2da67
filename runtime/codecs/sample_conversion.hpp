// Audio sample conversion into planar 32-bit float: channel c's samples start at
// destination + c * stride bytes. Every result equals the plain per-element formula (one
// conversion and one single-precision multiplication per value).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Processing::QIV::Codecs {

// Row r of `rows` rows: count floats from source + r * source_stride, each times scale, to
// destination + r * destination_stride (strides in bytes). A scale of exactly 1.0 copies.
void float_planar_copy_scaled(const float* source, std::int64_t source_stride, float* destination,
                              std::int64_t destination_stride, std::int64_t count,
                              std::int64_t rows, float scale);

// Little-endian int16 interleaved (sample k of channel c at k * channels + c) to planar
// float: float(s) * (scale / 32767), the factor computed once in single precision.
void s16_interleaved_to_float_planar(const void* source, float* destination,
                                     std::int64_t destination_stride, std::int64_t samples,
                                     std::int64_t channels, float scale);

// Interleaved float to planar float, each value times scale.
void float_interleaved_to_planar(const float* source, float* destination,
                                 std::int64_t destination_stride, std::int64_t samples,
                                 std::int64_t channels, float scale);

// The building block of the above: count little-endian int16 values taken every `step`
// elements from source, each converted and multiplied by factor.
void s16_gather_to_float(const void* source, std::int64_t step, float* destination,
                         std::int64_t count, float factor);

namespace reference {
// Plain per-element forms, kept for the tests.
void s16_gather_to_float(const void* source, std::int64_t step, float* destination,
                         std::int64_t count, float factor);
void float_gather_scaled(const float* source, std::int64_t step, float* destination,
                         std::int64_t count, float scale);
}  // namespace reference

void float_gather_scaled(const float* source, std::int64_t step, float* destination,
                         std::int64_t count, float scale);

}  // namespace Processing::QIV::Codecs
