// Constants of the fixed-point inverse DCT (row pass with pre-scaled constants per row
// group, column pass with tangent multipliers). Bit-exact output depends on every value.
#pragma once

#include <cstdint>

namespace qiv::quorvex::idct_constants {

// W4 W2 W6 W1 W3 W5 W7 for rows 0/4, 1/7, 2/6, 3/5.
inline constexpr int16_t row_w[4][7] = {
    {16384, 21407, 8867, 22725, 19266, 12873, 4520},
    {22725, 29692, 12299, 31521, 26722, 17855, 6270},
    {21407, 27969, 11585, 29692, 25172, 16819, 5906},
    {19266, 25172, 10426, 26722, 22654, 15137, 5315},
};
inline constexpr int row_group[8] = {0, 1, 2, 3, 0, 3, 2, 1};
inline constexpr int32_t row_rounder[8] = {65536, 3597, 2260, 1203, 0, 120, 512, 512};

inline constexpr int16_t t1 = 13036;
inline constexpr int16_t t2 = 27146;
inline constexpr int16_t t3 = -21746;
inline constexpr int16_t c4 = 23170;

}  // namespace qiv::quorvex::idct_constants
