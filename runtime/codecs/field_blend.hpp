// Turns a picture of two interleaved fields into a progressive one, in place, by a vertical
// 1-2-1 blend of every row with its unblended neighbours. Bytes are independent unsigned
// values, so any byte layout works (4 x width for RGB, 2 x width for packed 4:2:2, width
// for an 8-bit alpha plane).
#pragma once

#include <cstdint>

namespace Processing::QIV::Codecs {

// The first 16 * floor(row_bytes / 16) bytes of each row get avg(cur, avg(prev, next)) with
// avg(a, b) = (a + b + 1) >> 1; the rest get (prev + next + 2 * cur) >> 2. Row 0 uses itself
// as prev, the last row itself as next. Nothing happens for rows <= 0 or row_bytes <= 0.
void vertical_blend_deinterlace(std::uint8_t* plane, std::int64_t stride, std::int64_t row_bytes,
                                std::int64_t rows);

}  // namespace Processing::QIV::Codecs
