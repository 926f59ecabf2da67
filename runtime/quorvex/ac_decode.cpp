#include "quorvex/ac_decode.hpp"

#include <cstring>

#include "quorvex/tables.hpp"

namespace qiv::quorvex {

namespace {

// The next 56 or more bits at `pos`, zero past the end of the data.
inline uint64_t bits_at(const uint8_t* data, uint64_t size, uint64_t pos) {
    const uint64_t byte = pos >> 3;
    uint64_t word;
    if (byte + 8 <= size) [[likely]] {
        std::memcpy(&word, data + byte, 8);
    } else {
        word = 0;
        for (uint64_t i = 0; i < 8 && byte + i < size; ++i) {
            word |= static_cast<uint64_t>(data[byte + i]) << (8 * i);
        }
    }
    return word >> (pos & 7);
}

}  // namespace

int ac_coeff_decode(qvx_bits& bits, int16_t* block, unsigned pending) {
    const uint8_t* const data = bits.data;
    const uint64_t size = bits.size;
    uint64_t pos = bits.pos + pending;
    int scan = 1;
    for (;;) {
        const uint64_t w = bits_at(data, size, pos);
        const uint32_t m = ac_multi_table[w & 4095];
        if (m != 0) [[likely]] {
            // One or two short codes, possibly closed by the end of block.
            const uint32_t count = (m >> 4) & 3;
            if (count != 0) {
                scan += static_cast<int>((m >> 8) & 31);
                if (scan > 63) return -1;
                block[zigzag[scan]] = static_cast<int16_t>(static_cast<int8_t>((m >> 13) << 1) >> 1);
                ++scan;
                if (count == 2) {
                    scan += static_cast<int>((m >> 20) & 31);
                    if (scan > 63) return -1;
                    block[zigzag[scan]] = static_cast<int16_t>(static_cast<int8_t>((m >> 25) << 1) >> 1);
                    ++scan;
                }
            }
            pos += m & 15;
            if (m & 0x80) {
                bits.pos = pos;
                return scan;
            }
            continue;
        }
        // One longer code: a code past the 12 bits, an escape, or an invalid prefix.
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
        pos += len;
    }
}

}  // namespace qiv::quorvex
