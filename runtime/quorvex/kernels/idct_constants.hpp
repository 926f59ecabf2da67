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

// Row r's output k as a linear combination of its eight inputs: m[k][j].
struct row_matrix {
    int16_t m[8][8];
};
constexpr row_matrix make_row_matrix(int r) {
    const int16_t* w = row_w[row_group[r]];
    const int W4 = w[0], W2 = w[1], W6 = w[2], W1 = w[3], W3 = w[4], W5 = w[5], W7 = w[6];
    const int a[4][4] = {{W4, W2, W4, W6},
                         {W4, W6, -W4, -W2},
                         {W4, -W6, -W4, W2},
                         {W4, -W2, W4, -W6}};  // c0 c2 c4 c6
    const int b[4][4] = {{W1, W3, W5, W7},
                         {W3, -W7, -W1, -W5},
                         {W5, -W1, W7, W3},
                         {W7, -W5, W3, -W1}};  // c1 c3 c5 c7
    row_matrix out{};
    for (int k = 0; k < 4; ++k) {
        for (int e = 0; e < 4; ++e) {
            out.m[k][2 * e] = static_cast<int16_t>(a[k][e]);
            out.m[7 - k][2 * e] = static_cast<int16_t>(a[k][e]);
            out.m[k][2 * e + 1] = static_cast<int16_t>(b[k][e]);
            out.m[7 - k][2 * e + 1] = static_cast<int16_t>(-b[k][e]);
        }
    }
    return out;
}

}  // namespace qiv::quorvex::idct_constants
