// Decodes the AC coefficients of one coded Quorvex block.
#include "quorvex/ac_decode.hpp"

#include "quorvex/tables.hpp"

namespace qiv::quorvex {

int ac_coeff_decode(qvx_bits& bits, int16_t* block, unsigned pending) {
    const uint8_t* const data = bits.data;
    const uint64_t size = bits.size;
    uint64_t pos = bits.pos + pending;
    // The window holds the stream from `pos` on, `valid` bits of it; it is shifted as codes
    // are consumed and reloaded once fewer than 32 bits are left, so most codes cost a
    // shift instead of a memory load.
    uint64_t window = qvx_bits::load(data, size, pos);
    unsigned valid = 56;
    const auto consume = [&](unsigned n) {
        pos += n;
        valid -= n;
        window >>= n;
        if (valid < 32) {
            window = qvx_bits::load(data, size, pos);
            valid = 56;
        }
    };
    int scan = 1;
    for (;;) {
        const uint32_t m = ac_multi_table[window & 4095];
        if (m != 0) [[likely]] {
            // One or two short codes, possibly closed by the end of block.
            const uint32_t count = (m >> 4) & 3;
            if (count != 0) {
                scan += static_cast<int>((m >> 8) & 31);
                if (scan > 63)
                    return -1;
                block[zigzag[scan]] =
                    static_cast<int16_t>(static_cast<int8_t>((m >> 13) << 1) >> 1);
                ++scan;
                if (count == 2) {
                    scan += static_cast<int>((m >> 20) & 31);
                    if (scan > 63)
                        return -1;
                    block[zigzag[scan]] =
                        static_cast<int16_t>(static_cast<int8_t>((m >> 25) << 1) >> 1);
                    ++scan;
                }
            }
            if (m & 0x80) {
                bits.pos = pos + (m & 15);
                return scan;
            }
            consume(m & 15);
            continue;
        }
        // One longer code: a code past the 12 bits, an escape, or an invalid prefix.
        const uint64_t w = window;
        ac_entry e = ac_first_table[w & 4095];
        int run, level;
        unsigned len;
        if (e.kind == ac_code || e.kind == ac_long) {
            if (e.kind == ac_long)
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
        scan += run;
        if (scan > 63)
            return -1;
        block[zigzag[scan]] = static_cast<int16_t>(level);
        ++scan;
        consume(len);
    }
}

}  // namespace qiv::quorvex
