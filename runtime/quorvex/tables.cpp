// Code tables and constants of the Quorvex macroblock layer.
#include "quorvex/tables.hpp"

#include <cstring>

namespace qiv::quorvex {

// Holds the constants of the macroblock layer and expands its variable-length codes into lookup
// tables. Codes are written as bit strings in reading order, and a static builder copies each one
// to every index that begins with it, so one lookup on the next bits yields length and value. Long
// AC codes continue in a second table, and a third, derived from the first, resolves up to two
// codes at once. The tables are filled during static initialisation, so static initialisers in
// other source files must not rely on their contents.
const uint8_t zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Weights in raster order, matching the coefficient blocks index for index. build_dequantiser does
// not use the first entry, as it sets the DC factor itself.
const uint8_t default_intra_matrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// Run/level codes in reading order (first bit first), without the sign bit.
const ac_code_def ac_code_set[] = {
    {"10", 0, 1},
    {"010", 1, 1},
    {"110", 0, 2},
    {"0111", 0, 3},
    {"00101", 2, 1},
    {"00110", 1, 2},
    {"00111", 3, 1},
    {"11100", 0, 4},
    {"11101", 0, 5},
    {"000100", 0, 7},
    {"000101", 0, 6},
    {"000110", 4, 1},
    {"000111", 5, 1},
    {"0000100", 7, 1},
    {"0000101", 8, 1},
    {"0000110", 6, 1},
    {"0000111", 2, 2},
    {"1111000", 9, 1},
    {"1111001", 1, 3},
    {"1111010", 10, 1},
    {"1111011", 0, 8},
    {"1111100", 0, 9},
    {"00100000", 1, 5},
    {"00100001", 11, 1},
    {"00100010", 0, 11},
    {"00100011", 0, 10},
    {"00100100", 13, 1},
    {"00100101", 12, 1},
    {"00100110", 3, 2},
    {"00100111", 1, 4},
    {"11111010", 0, 12},
    {"11111011", 0, 13},
    {"11111100", 2, 3},
    {"11111101", 4, 2},
    {"11111110", 0, 14},
    {"11111111", 0, 15},
    {"000000100", 5, 2},
    {"000000101", 14, 1},
    {"000000111", 15, 1},
    {"0000001100", 2, 4},
    {"0000001101", 16, 1},
    {"000000010001", 8, 2},
    {"000000010010", 4, 3},
    {"000000010101", 7, 2},
    {"000000010110", 21, 1},
    {"000000010111", 20, 1},
    {"000000011001", 19, 1},
    {"000000011010", 18, 1},
    {"000000011100", 3, 3},
    {"000000011110", 6, 2},
    {"000000011111", 17, 1},
    // pairs beyond the classic table, in its unused code words
    {"000000011101", 4, 4},
    {"000000011011", 3, 5},
    {"000000011000", 2, 6},
    {"000000010100", 2, 7},
    {"000000010011", 2, 8},
    {"000000010000", 2, 9},
    {"0000000011010", 2, 10},
    {"0000000011001", 2, 11},
    {"0000000011000", 1, 19},
    {"0000000010111", 1, 20},
    {"0000000010000", 10, 2},
    {"0000000010001", 9, 2},
    {"0000000010010", 5, 3},
    {"0000000010011", 3, 4},
    {"0000000010100", 2, 5},
    {"0000000010101", 1, 7},
    {"0000000010110", 1, 6},
    {"0000000011011", 26, 1},
    {"0000000011100", 25, 1},
    {"0000000011101", 24, 1},
    {"0000000011110", 23, 1},
    {"0000000011111", 22, 1},
    // 0000000001 vvvv: run 0, level 31 - v
    {"00000000010000", 0, 31},
    {"00000000010001", 0, 30},
    {"00000000010010", 0, 29},
    {"00000000010011", 0, 28},
    {"00000000010100", 0, 27},
    {"00000000010101", 0, 26},
    {"00000000010110", 0, 25},
    {"00000000010111", 0, 24},
    {"00000000011000", 0, 23},
    {"00000000011001", 0, 22},
    {"00000000011010", 0, 21},
    {"00000000011011", 0, 20},
    {"00000000011100", 0, 19},
    {"00000000011101", 0, 18},
    {"00000000011110", 0, 17},
    {"00000000011111", 0, 16},
    // 00000000001 vvvv: v 0..8 run 0 level 40 - v; v 9..15 run 1 level 23 - v
    {"000000000010000", 0, 40},
    {"000000000010001", 0, 39},
    {"000000000010010", 0, 38},
    {"000000000010011", 0, 37},
    {"000000000010100", 0, 36},
    {"000000000010101", 0, 35},
    {"000000000010110", 0, 34},
    {"000000000010111", 0, 33},
    {"000000000011000", 0, 32},
    {"000000000011001", 1, 14},
    {"000000000011010", 1, 13},
    {"000000000011011", 1, 12},
    {"000000000011100", 1, 11},
    {"000000000011101", 1, 10},
    {"000000000011110", 1, 9},
    {"000000000011111", 1, 8},
    // 000000000001 vvvv
    {"0000000000010000", 1, 18},
    {"0000000000010001", 1, 17},
    {"0000000000010010", 1, 16},
    {"0000000000010011", 1, 15},
    {"0000000000010100", 6, 3},
    {"0000000000010101", 16, 2},
    {"0000000000010110", 15, 2},
    {"0000000000010111", 14, 2},
    {"0000000000011000", 13, 2},
    {"0000000000011001", 12, 2},
    {"0000000000011010", 11, 2},
    {"0000000000011011", 31, 1},
    {"0000000000011100", 30, 1},
    {"0000000000011101", 29, 1},
    {"0000000000011110", 28, 1},
    {"0000000000011111", 27, 1},
};
const int ac_code_set_size = sizeof(ac_code_set) / sizeof(ac_code_set[0]);

namespace {

// Read with the first bit lowest, this string has the value 6, which multi_entry compares against
// directly.
constexpr const char* eob_bits = "0110";
constexpr const char* escape_bits = "000001";

// Index value of a bit string placed at bit 0 (reading order: first bit lowest).
uint32_t bits_value(const char* s) {
    uint32_t v = 0;
    for (int i = 0; s[i]; ++i) {
        if (s[i] == '1')
            v |= 1u << i;
    }
    return v;
}

// Fills every entry of a table indexed by `index_bits` bits whose low bits hold `code`.
template <typename Entry>
void fill_prefix(Entry* table, int index_bits, const char* code, Entry e) {
    const int len = static_cast<int>(std::strlen(code));
    const uint32_t base = bits_value(code);
    for (uint32_t hi = 0; hi < (1u << (index_bits - len)); ++hi) {
        table[base | (hi << len)] = e;
    }
}

// Sized by the longest code: 9 bits for luma and 10 for chroma.
dc_size_entry luma_dc[512];
dc_size_entry chroma_dc[1024];
ac_entry ac_first[4096];
// The longest code has 16 bits plus a sign; less the seven leading zeros, 10 index bits remain.
ac_entry ac_second[1024];
uint16_t skip_runs[512];
uint32_t ac_multi[4096];

// Packs what 12 bits can resolve: total length in bits 0 to 3, code count in bits 4 and 5, end of
// block in bit 7, then 12 bits for each code from bit 8. Index 49 holds "100" and then "0110": run
// 0, level 1 and an end of block, 7 bits in all, which gives 7 + 16 + 128 + (32 << 8) = 8343.
uint32_t multi_entry(uint32_t index) {
    unsigned offset = 0, count = 0;
    uint32_t codes = 0;
    bool eob = false;
    // After two codes the loop ends without looking for an end of block, which then stays in the
    // bitstream for the next lookup.
    while (count < 2) {
        const unsigned left = 12 - offset;
        const uint32_t rest = index >> offset;  // unknown bits above read as zero
        if (left >= 4 && (rest & 15) == 6) {
            eob = true;
            offset += 4;
            break;
        }
        const ac_entry e = ac_first[rest & 4095];
        // A match may rest on the zeros shifted in from above, so it counts only if its full
        // length fits in the bits left. Escapes and long codes also stop the packing here.
        if (e.kind != ac_code || e.len > left)
            break;
        // Five bits hold runs up to 31, and seven hold levels from -40 to 40 in two's complement,
        // so a reader has to sign-extend the level.
        const uint32_t packed = (e.run & 31u) | ((static_cast<uint32_t>(e.level) & 127u) << 5);
        codes |= packed << (12 * count);
        ++count;
        offset += e.len;
    }
    // A resolved entry has a non-zero length, so zero is free to mean that nothing fitted and the
    // codes must be looked up singly.
    if (count == 0 && !eob)
        return 0;
    return offset | (count << 4) | (eob ? 0x80u : 0u) | (codes << 8);
}

struct table_builder {
    table_builder() {
        static const char* const luma_codes[12] = {"100",     "00",       "01",        "101",
                                                   "110",     "1110",     "11110",     "111110",
                                                   "1111110", "11111110", "111111110", "111111111"};
        static const char* const chroma_codes[12] = {
            "00",     "01",      "10",       "110",       "1110",       "11110",
            "111110", "1111110", "11111110", "111111110", "1111111110", "1111111111"};
        for (uint8_t s = 0; s < 12; ++s) {
            fill_prefix(luma_dc, 9, luma_codes[s],
                        dc_size_entry{static_cast<uint8_t>(std::strlen(luma_codes[s])), s});
            fill_prefix(chroma_dc, 10, chroma_codes[s],
                        dc_size_entry{static_cast<uint8_t>(std::strlen(chroma_codes[s])), s});
        }

        // Indices that no code reaches keep this invalid mark, which lets a decoder detect corrupt
        // data.
        for (auto& e : ac_first)
            e = ac_entry{0, 0, 0, ac_invalid};
        for (auto& e : ac_second)
            e = ac_entry{0, 0, 0, ac_invalid};
        fill_prefix(ac_first, 12, eob_bits, ac_entry{4, 0, 0, ac_eob});
        fill_prefix(ac_first, 12, escape_bits, ac_entry{24, 0, 0, ac_escape});
        fill_prefix(ac_first, 12, "0000000", ac_entry{0, 0, 0, ac_long});
        // The fill above also covers index 0, but no code starts with twelve zeros, so this entry
        // has to be reset afterwards.
        ac_first[0] = ac_entry{0, 0, 0, ac_invalid};
        for (int i = 0; i < ac_code_set_size; ++i) {
            const ac_code_def& d = ac_code_set[i];
            const int len = static_cast<int>(std::strlen(d.bits));
            const auto level = static_cast<int8_t>(d.level);
            char with_sign[24];
            for (int sign = 0; sign < 2; ++sign) {
                std::memcpy(with_sign, d.bits, len);
                // The sign follows the code, and 1 means negative: "10" becomes "100" for level 1
                // and "101" for level -1.
                with_sign[len] = sign ? '1' : '0';
                with_sign[len + 1] = 0;
                const ac_entry e{static_cast<uint8_t>(len + 1), d.run,
                                 static_cast<int8_t>(sign ? -level : level), ac_code};
                // The sign counts towards the limit, so 11 bits is the longest code that fits the
                // first table.
                if (len + 1 <= 12) {
                    fill_prefix(ac_first, 12, with_sign, e);
                } else {
                    // Every longer code starts with seven zero bits; index by bits 7..16.
                    fill_prefix(ac_second, 10, with_sign + 7, e);
                }
            }
        }

        // multi_entry reads ac_first, so this loop has to come after that table is complete.
        for (uint32_t i = 0; i < 4096; ++i)
            ac_multi[i] = multi_entry(i);

        for (uint32_t i = 0; i < 512; ++i) {
            // Five zeros stand for run 31, one above the largest run the general form reaches.
            // Taking this case out first also ensures that the search below finds a set bit.
            if ((i & 31) == 0) {
                skip_runs[i] = static_cast<uint16_t>(5 | (31 << 8));
                continue;
            }
            int k = 0;
            while (((i >> k) & 1) == 0)
                ++k;
            // After k zeros and a one, k more bits select among the runs from 2^k - 1 upwards.
            // Index 6 has k = 1 and v = 1, so the run is 2 and the length 3, stored as 3 | (2 <<
            // 8) = 515. With k at most 4, a code takes at most 9 bits.
            const uint32_t v = (i >> (k + 1)) & ((1u << k) - 1);
            const uint32_t run = (1u << k) - 1 + v;
            skip_runs[i] = static_cast<uint16_t>((2 * k + 1) | (run << 8));
        }
    }
};
const table_builder builder;

}  // namespace

// These pointers are constant-initialised and valid from the start, but the arrays behind them
// read as zero until the builder has run.
const dc_size_entry* const dc_luma_table = luma_dc;
const dc_size_entry* const dc_chroma_table = chroma_dc;
const ac_entry* const ac_first_table = ac_first;
const ac_entry* const ac_second_table = ac_second;
const uint16_t* const skip_run_table = skip_runs;
const uint32_t* const ac_multi_table = ac_multi;

// A higher q gives smaller factors. With q = 50, entry 1 is 50 * 16 = 800, and the transform's
// shift by 4 turns a coefficient of 1 into 50. At q = 100 all AC factors are zero.
void build_dequantiser(int q, int16_t out[64]) {
    // The transform divides by 16, so this factor passes an 11-bit DC through unchanged. For 8-bit
    // DC, qvx_decode_mb_row replaces it with 128 in the context.
    out[0] = 16;
    for (int k = 1; k < 64; ++k) {
        out[k] = static_cast<int16_t>(static_cast<uint16_t>((100 - q) * default_intra_matrix[k]));
    }
}

}  // namespace qiv::quorvex
