// Code tables and constants of the Quorvex macroblock layer.
#pragma once

#include <cstdint>

namespace qiv::quorvex {

// Scan position -> raster index of the 8x8 block.
extern const uint8_t zigzag[64];
// Default intra quantiser matrix, raster order.
extern const uint8_t default_intra_matrix[64];

// DC size codes: entry for the next 9 (luma, alpha) or 10 (chroma) bits of the stream.
struct dc_size_entry {
    uint8_t code_len;
    uint8_t size;
};
extern const dc_size_entry* const dc_luma_table;    // 512 entries
extern const dc_size_entry* const dc_chroma_table;  // 1024 entries

// AC run/level codes. One lookup on the next 12 bits; codes that start with seven zero
// bits are completed from a second table indexed by bits 7 to 16.
enum ac_kind : uint8_t { ac_code = 0, ac_eob = 1, ac_escape = 2, ac_long = 3, ac_invalid = 4 };
struct ac_entry {
    uint8_t len;  // total bits with the sign
    uint8_t run;
    int8_t level;  // signed
    uint8_t kind;
};
extern const ac_entry* const ac_first_table;   // 4096 entries
extern const ac_entry* const ac_second_table;  // 1024 entries

// Up to four short codes per lookup: for the next 12 bits, the run/level codes (sign
// included) that lie wholly inside them, and whether the end-of-block code follows them
// inside the 12 bits. The head of an entry: bits 0-3 bits consumed, bit 4 end of block,
// bits 5-11 the scan positions its codes cover (runs plus one each); a head of 0 (no
// code, no end of block) sends the decoder to the one-code tables. The codes: per code its
// scan offset from the first code's position and its level, byte by byte so that each is
// one load; slots past the entry's last code repeat it.
struct ac_multi_code {
    uint8_t offset;
    int8_t level;
};
extern const uint16_t* const ac_multi_head;             // 4096 entries
extern const ac_multi_code (*const ac_multi_codes)[4];  // 4096 entries of four slots

// One run/level pair of the code set, bits in reading order, without the sign bit.
struct ac_code_def {
    const char* bits;
    uint8_t run;
    uint8_t level;
};
extern const ac_code_def ac_code_set[];
extern const int ac_code_set_size;

// Skip-run codes: entry for the next 9 bits; low byte length, high byte run.
extern const uint16_t* const skip_run_table;  // 512 entries

// The dequantiser for quality q: entry 0 is 16, entry k is (100 - q) x matrix[k] kept to
// 16 bits.
void build_dequantiser(int q, int16_t out[64]);

}  // namespace qiv::quorvex
