// AC run/level decoding of one coded block: up to four short codes per table lookup, and
// the one-code-at-a-time decoder it falls back on (and is tested against).
#include "quorvex/ac_decode.hpp"

#include "quorvex/tables.hpp"

namespace qiv::quorvex {
namespace {

// One code at the low end of `w`: a run/level pair, the end of block, or damage.
struct one_code {
    enum kind_t : uint8_t { pair, end, bad } kind;
    uint8_t len;
    uint8_t run;
    int16_t level;
};

[[gnu::always_inline]] inline one_code decode_one(uint64_t w) {
    ac_entry e = ac_first_table[w & 4095];
    if (e.kind == ac_long)
        e = ac_second_table[(w >> 7) & 1023];
    switch (e.kind) {
        case ac_code:
            return {one_code::pair, e.len, e.run, e.level};
        case ac_eob:
            return {one_code::end, 4, 0, 0};
        case ac_escape:
            return {one_code::pair, 24, static_cast<uint8_t>((w >> 6) & 63),
                    static_cast<int16_t>(static_cast<int>((w >> 12) & 4095) - 2048)};
        default:
            // Twelve zero bits, or seven zero bits with no long code after them.
            return {one_code::bad, 12, 0, 0};
    }
}

// The stream from a bit position on, in a 64-bit window that is shifted as codes are
// consumed and reloaded once fewer than 32 bits are left, so that most codes cost a shift
// instead of a memory load. Every lookup sees at least 32 valid bits.
struct bit_window {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
    uint64_t bits;
    unsigned valid;

    bit_window(const qvx_bits& b, unsigned pending)
        : data(b.data),
          size(b.size),
          pos(b.pos + pending),
          bits(qvx_bits::load(data, size, pos)),
          valid(56) {}
    void consume(unsigned n) {
        pos += n;
        valid -= n;
        bits >>= n;
        if (valid < 32) {
            bits = qvx_bits::load(data, size, pos);
            valid = 56;
        }
    }
};

// Stores one decoded code; false when it is damage.
inline bool take_one(const one_code& c, int& scan, int16_t* block) {
    if (c.kind == one_code::bad)
        return false;
    scan += c.run;
    if (scan > 63)
        return false;
    block[zigzag[scan]] = c.level;
    ++scan;
    return true;
}

// Decodes the one code at the window. True when the block is finished: `result` is then
// the scan position after its last coefficient, or -1 for damage, and `bits` stands after
// the last code read. Inlined into both decoders, so that the fast one's fallback costs no
// call.
[[gnu::always_inline]] inline bool one_step(bit_window& w, int& scan, int16_t* block,
                                            qvx_bits& bits, int& result) {
    const one_code c = decode_one(w.bits);
    if (c.kind == one_code::end) {
        bits.pos = w.pos + 4;
        result = scan;
        return true;
    }
    if (!take_one(c, scan, block)) {
        bits.pos = w.pos;  // the bad code is not consumed
        result = -1;
        return true;
    }
    w.consume(c.len);
    return false;
}

}  // namespace

int ac_coeff_decode(qvx_bits& bits, int16_t* block, unsigned pending) {
    bit_window w(bits, pending);
    int scan = 1;
    for (;;) {
        const uint32_t index = static_cast<uint32_t>(w.bits & 4095);
        const uint32_t e = ac_multi_head[index];
        const int advance = static_cast<int>(e >> 5);
        if (advance != 0 && scan + advance <= 64) [[likely]] {
            // Straight-line stores of all four slots: slots past the entry's codes repeat
            // its last code, so they write the same value to the same place again.
            const ac_multi_code* const c = ac_multi_codes[index];
            const uint8_t* const zz = zigzag + scan;
            block[zz[c[0].offset]] = c[0].level;
            block[zz[c[1].offset]] = c[1].level;
            block[zz[c[2].offset]] = c[2].level;
            block[zz[c[3].offset]] = c[3].level;
            scan += advance;
            if (e & 16) {
                bits.pos = w.pos + (e & 15);
                return scan;
            }
            w.consume(static_cast<unsigned>(e & 15));
            continue;
        }
        if (advance == 0 && (e & 16)) {
            bits.pos = w.pos + 4;  // the end of block alone
            return scan;
        }
        // A code past the 12 bits, an escape, the invalid prefix, or codes that would run
        // past position 63: one code at a time, so that a stop lands right before the bad
        // code.
        int result;
        if (one_step(w, scan, block, bits, result))
            return result;
    }
}

int ac_coeff_decode_one_at_a_time(qvx_bits& bits, int16_t* block, unsigned pending) {
    bit_window w(bits, pending);
    int scan = 1;
    int result;
    while (!one_step(w, scan, block, bits, result)) {
    }
    return result;
}

}  // namespace qiv::quorvex
