// AC coefficient decoding of one coded block.
#pragma once

#include "quorvex/slice_context.hpp"

namespace qiv::quorvex {

// Consumes the block's DC code (`pending` bits) and its run/level codes up to the end of
// block, storing the levels at their raster positions. Returns the scan position after
// the last coefficient (1 when no AC code came before the end of block), or -1 for an
// invalid code or a run past position 63: nothing is then written outside the block, and
// the bad code is not consumed: the reader stands at its first bit (the first of the
// twelve zero bits of the invalid prefix), where a legacy slice goes on with its next row.
int ac_coeff_decode(qvx_bits& bits, int16_t* block, unsigned pending);

// The same result, decoding one code per lookup: the reference the table-driven decoder is
// tested against.
int ac_coeff_decode_one_at_a_time(qvx_bits& bits, int16_t* block, unsigned pending);

}  // namespace qiv::quorvex
