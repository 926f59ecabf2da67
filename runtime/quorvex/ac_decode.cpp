#include "quorvex/ac_decode.hpp"

#include "quorvex/tables.hpp"

namespace qiv::quorvex {

int ac_coeff_decode(qvx_bits& bits, int16_t* block, unsigned pending) {
    bits.pos += pending;
    int pos = 1;
    for (;;) {
        const uint64_t w = bits.peek64();
        if ((w & 15) == 6) {  // end of block, 0110 in reading order
            bits.pos += 4;
            return pos;
        }
        ac_entry e = ac_first_table[w & 4095];
        int run, level;
        unsigned len;
        if (e.kind == ac_code) [[likely]] {
            run = e.run;
            level = e.level;
            len = e.len;
        } else if (e.kind == ac_long) {
            e = ac_second_table[(w >> 7) & 1023];
            if (e.kind != ac_code)
                return -1;
            run = e.run;
            level = e.level;
            len = e.len;
        } else if (e.kind == ac_escape) {
            run = static_cast<int>((w >> 6) & 63);
            level = static_cast<int>((w >> 12) & 4095) - 2048;
            len = 24;
        } else {
            return -1;  // twelve zero bits: no code starts so
        }
        pos += run;
        if (pos > 63)
            return -1;
        block[zigzag[pos]] = static_cast<int16_t>(level);
        ++pos;
        bits.pos += len;
    }
}

}  // namespace qiv::quorvex
