// Code tables, bit order and coefficient decoding against the encoder's own tables and
// the worked examples of the bitstream description.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quorvex/ac_decode.hpp"
#include "quorvex/kernels/kernel_table.hpp"
#include "quorvex/tables.hpp"
#include "tools/quorvex_encoder/code_tables.hpp"
#include "tools/quorvex_encoder/encoder.hpp"

using namespace qiv::quorvex;

namespace {

// Every (run, level) pair of the code set: 121 pairs.
std::vector<std::pair<int, int>> all_pairs() {
    // Largest level with a code of its own for each run 0..31; anything above it has to be written
    // as an escape. The entries add up to 121.
    const int max_level[32] = {40, 20, 11, 5, 4, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                               2,  1,  1,  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<std::pair<int, int>> pairs;
    for (int run = 0; run < 32; ++run) {
        for (int level = 1; level <= max_level[run]; ++level)
            pairs.emplace_back(run, level);
    }
    return pairs;
}

// The reader gets a pointer into the vector, so the vector has to outlive it: callers keep the
// result of take() in a variable first.
qvx_bits reader(const std::vector<uint8_t>& bytes) {
    return qvx_bits{bytes.data(), bytes.size(), 0};
}

}  // namespace

TEST(QuorvexCodes, AcCodeSetIsCompleteAndMatchesTheEncoderTable) {
    ASSERT_EQ(ac_code_set_size, 121);
    EXPECT_EQ(all_pairs().size(), 121u);
    // Kraft sum over all codes with their sign bit, end of block and the escape prefix.
    double kraft = std::ldexp(1.0, -4) + std::ldexp(1.0, -6);
    for (int i = 0; i < ac_code_set_size; ++i) {
        const ac_code_def& d = ac_code_set[i];
        // d.bits leaves out the sign bit, so a code is one bit longer than its string and counts
        // once per sign: "10" adds 2 * 2^-3 = 1/4.
        kraft += 2 * std::ldexp(1.0, -static_cast<int>(std::strlen(d.bits)) - 1);
        EXPECT_EQ(qvx_enc::ac_code(d.run, d.level), d.bits)
            << "run " << int(d.run) << " level " << int(d.level);
    }
    // Only the twelve-zero prefix is left without a code.
    EXPECT_DOUBLE_EQ(kraft + std::ldexp(1.0, -12), 1.0);
    // The only undecodable index is twelve zero bits.
    int invalid = 0;
    // The table is indexed by the next 12 bits. The 2^-12 left over in the Kraft sum is one of
    // these 4096 entries.
    for (int i = 0; i < 4096; ++i)
        invalid += ac_first_table[i].kind == ac_invalid;
    EXPECT_EQ(invalid, 1);
    EXPECT_EQ(ac_first_table[0].kind, ac_invalid);
}

TEST(QuorvexCodes, EveryAcCodeDecodesAtEveryBitOffset) {
    for (const auto& [run, level] : all_pairs()) {
        for (int sign = 0; sign < 2; ++sign) {
            const int value = sign ? -level : level;
            for (int offset = 0; offset < 8; ++offset) {
                qvx_enc::bit_writer w;
                w.put(0x5A, offset);  // filler bits handed over as the "DC code"
                qvx_enc::put_ac(w, run, value);
                w.put_code(qvx_enc::eob_code);
                const uint64_t written = w.bit_count();
                const std::vector<uint8_t> bytes = w.take();
                qvx_bits bits = reader(bytes);
                alignas(16) int16_t block[64] = {};
                // The reader still stands at bit 0; the last argument is the number of bits to
                // skip first. The final position therefore counts filler, coefficient and end of
                // block.
                const int pos = ac_coeff_decode(bits, block, static_cast<unsigned>(offset));
                // Position 0 is the DC, so the scan starts at 1 and the result is the position
                // after the last coefficient: run 5 stores at zigzag[6] and returns 7.
                ASSERT_EQ(pos, run + 2) << run << "," << value << " @" << offset;
                EXPECT_EQ(block[zigzag[run + 1]], value);
                EXPECT_EQ(bits.pos, written);
                qvx_bits one_bits = reader(bytes);
                alignas(16) int16_t one_block[64] = {};
                EXPECT_EQ(ac_coeff_decode_one_at_a_time(one_bits, one_block,
                                                        static_cast<unsigned>(offset)),
                          pos);
                EXPECT_EQ(one_bits.pos, bits.pos);
                EXPECT_EQ(std::memcmp(block, one_block, sizeof block), 0);
                // Comparing the two decoders would not show a stray write that both make, so the
                // nonzero coefficients are counted as well.
                int nonzero = 0;
                for (int16_t c : block)
                    nonzero += c != 0;
                EXPECT_EQ(nonzero, 1);
            }
        }
    }
}

TEST(QuorvexCodes, ManyCodesPerLookupEqualOneCodeAtATime) {
    // Random blocks, mostly of the short codes that share a lookup, with escapes, long
    // codes, and now and then a bad code or a run past position 63, at every bit offset.
    const unsigned seed = std::random_device{}();
    // The seed differs on every run; a failure prints it, and setting it by hand repeats the same
    // blocks.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pairs = all_pairs();
    for (int round = 0; round < 20000; ++round) {
        qvx_enc::bit_writer w;
        const int offset = round % 8;
        w.put(0x5A, offset);
        int scan = 1;
        // 0 puts twelve zero bits before the end of block, 1 lets a run pass position 63, and the
        // other 14 values leave the block valid.
        const int damage = static_cast<int>(rng() % 16);
        while (scan < 64 && rng() % 12 != 0) {
            int run = 0, level = 1;
            const unsigned pick = rng() % 10;
            // Six picks in ten are short codes, three are any pair of the code set and one is an
            // escape.
            if (pick < 6) {
                level = 1 + static_cast<int>(rng() % 2);  // the 3- and 4-bit codes
                run = level == 1 ? static_cast<int>(rng() % 2) : 0;
            } else if (pick < 9) {
                const auto& p = pairs[rng() % pairs.size()];
                run = p.first;
                level = p.second;
            } else {
                run = static_cast<int>(rng() % 8);
                // Levels 41..440 lie above 40, the largest level in the code set, so no run has a
                // code for them.
                level = static_cast<int>(rng() % 400) + 41;  // an escape
            }
            // The coefficient would land at scan + run: from scan 60 a run of 3 still fits at 63,
            // a run of 4 does not.
            if (damage != 1 && scan + run > 63)
                break;
            qvx_enc::put_ac(w, run, rng() % 2 ? -level : level);
            scan += run + 1;
        }
        if (damage == 0)
            w.put(0, 12);
        w.put_code(qvx_enc::eob_code);
        // Random bits behind the end of block look like further codes, so a lookup that takes
        // several codes at once must stop at the right one.
        w.put(static_cast<uint32_t>(rng()), 24);
        const std::vector<uint8_t> bytes = w.take();
        qvx_bits many = reader(bytes), one = reader(bytes);
        // The block is decoded into the middle array; the outer two catch writes before or after
        // it.
        alignas(16) int16_t guard_many[3][64] = {}, guard_one[3][64] = {};
        const int pos_many = ac_coeff_decode(many, guard_many[1], static_cast<unsigned>(offset));
        const int pos_one =
            ac_coeff_decode_one_at_a_time(one, guard_one[1], static_cast<unsigned>(offset));
        // Damaged rounds are compared too: both decoders must return the same result, stop at the
        // same bit and leave the same coefficients behind.
        ASSERT_EQ(pos_many, pos_one) << "round " << round;
        ASSERT_EQ(many.pos, one.pos) << "round " << round;
        ASSERT_EQ(std::memcmp(guard_many, guard_one, sizeof guard_many), 0) << "round " << round;
        for (int i = 0; i < 64; ++i)
            ASSERT_TRUE(guard_many[0][i] == 0 && guard_many[2][i] == 0);
    }
}

TEST(QuorvexCodes, WorkedAcExamples) {
    // Bits are taken from the least significant end of each byte: 0x31 reads 1000 1100, that is
    // 100 (+1) and 0110 (end of block), 7 bits in all.
    struct {
        std::vector<uint8_t> bytes;
        int pos;
        uint64_t bits;
        // In the escape case the level is the field minus 2048, so 2045 gives -3; run 5 from
        // position 1 puts it at position 6, raster index 3.
        std::vector<std::pair<int, int>> stored;  // raster index, level
    } cases[] = {
        {{0x31, 0, 0, 0}, 2, 7, {{1, 1}}},
        // 100 100 100 100 0110: +1 at positions 1..4
        {{0x49, 0x62, 0, 0}, 5, 16, {{1, 1}, {8, 1}, {16, 1}, {9, 1}}},
        // escape, run 5, level field 2045, then end of block
        {{0x60, 0xD1, 0x7F, 0x06}, 7, 28, {{3, -3}}},
    };
    for (const auto& c : cases) {
        qvx_bits bits = reader(c.bytes);
        alignas(16) int16_t block[64] = {};
        EXPECT_EQ(ac_coeff_decode(bits, block, 0), c.pos);
        EXPECT_EQ(bits.pos, c.bits);
        for (const auto& [index, level] : c.stored)
            EXPECT_EQ(block[index], level);
    }
}

TEST(QuorvexCodes, EscapeWithLevelZeroStillMovesThePosition) {
    qvx_enc::bit_writer w;
    // A field of 2048 is level 0. It still takes up position 1, so the result is 2 although the
    // block stays zero.
    qvx_enc::put_escape(w, 0, 2048);
    w.put_code(qvx_enc::eob_code);
    const auto bytes = w.take();
    qvx_bits bits = reader(bytes);
    alignas(16) int16_t block[64] = {};
    EXPECT_EQ(ac_coeff_decode(bits, block, 0), 2);
    EXPECT_EQ(block[1], 0);
}

TEST(QuorvexCodes, CorruptBlocksStopInsideTheBlock) {
    // Twelve zero bits; a run past position 63; 63 coefficients and one more.
    std::vector<std::vector<uint8_t>> streams;
    streams.push_back(std::vector<uint8_t>(8, 0));
    {
        qvx_enc::bit_writer w;
        // From position 1 a run of 63 leads to position 64, one past the block.
        qvx_enc::put_escape(w, 63, 2049);
        w.put_code(qvx_enc::eob_code);
        streams.push_back(w.take());
    }
    {
        qvx_enc::bit_writer w;
        // Positions 1..63 take 63 of these codes; the 64th has no place left.
        for (int i = 0; i < 64; ++i)
            qvx_enc::put_ac(w, 0, 1);
        streams.push_back(w.take());
    }
    // The bad code is not consumed: the reader stands at its first bit, where a legacy
    // slice's next row begins.
    const uint64_t stops[] = {0, 0, 63 * 3};
    for (size_t i = 0; i < streams.size(); ++i) {
        const auto& s = streams[i];
        alignas(16) int16_t guard[3][64] = {};
        qvx_bits bits = reader(s);
        EXPECT_EQ(ac_coeff_decode(bits, guard[1], 0), -1);
        EXPECT_EQ(bits.pos, stops[i]);
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(guard[0][i], 0);
            EXPECT_EQ(guard[2][i], 0);
        }
    }
}

TEST(QuorvexCodes, ReaderBitOrderAndEnd) {
    const std::vector<uint8_t> bytes = {0xB4, 0x01};
    qvx_bits bits = reader(bytes);
    // 0xB4 is 10110100 and its low three bits are 100, or 4. The next six bits are the remaining
    // 10110 (22) plus bit 0 of the second byte with weight 32, which makes 54.
    EXPECT_EQ(bits.read(3), 4u);
    EXPECT_EQ(bits.read(6), 54u);
    EXPECT_EQ(bits.read(0), 0u);
    const std::vector<uint8_t> span = {0x80, 0xFF, 0xFF, 0x7F};
    qvx_bits b2 = reader(span);
    // From bit 7, 24 bits reach bit 30 and so touch all four bytes.
    b2.pos = 7;
    EXPECT_EQ(b2.peek(24), 0xFFFFFFu);
    // Bits past the payload read as zero and are flagged.
    b2.pos = 30;
    // Bit 30 is set, bit 31 is clear and the rest lies past the end. past_end() goes by the
    // position, not by how far a peek looked.
    EXPECT_EQ(b2.peek(20), 1u);
    EXPECT_FALSE(b2.past_end());
    b2.pos = 33;
    EXPECT_TRUE(b2.past_end());
}

TEST(QuorvexCodes, DcDecodersFollowTheWorkedExamples) {
    // The difference is subtracted from the predictor. In "101110" the prefix 101 announces three
    // bits; 110, lowest bit first, is 3, which stands for 3 - 7 = -4, so dc is 1024 + 4 = 1028.
    struct {
        const char* bits;
        int comp;
        int16_t pred, dc;
        unsigned len;
    } cases[] = {
        {"101110", qvx_y, 1024, 1028, 6},
        {"101101", qvx_y, 1024, 1019, 6},
        {"100", qvx_y, 900, 900, 3},
        {"00", qvx_cb, 700, 700, 2},
        {"11111111111111111111", qvx_y, 0, -2047, 20},   // v = 2047: difference 2047
        {"111111111100000000000", qvx_cr, 0, 2047, 21},  // v = 0: difference -2047
    };
    const qvx_kernel_table* tables[] = {&scalar::kernel_table, &tier_sse41::kernel_table,
                                        &tier_avx::kernel_table, &tier_avx2::kernel_table};
    for (const auto& c : cases) {
        qvx_enc::bit_writer w;
        w.put_code(c.bits);
        const auto bytes = w.take();
        for (const qvx_kernel_table* t : tables) {
            alignas(32) static qvx_slice_context ctx;
            // The context is static and shared by all passes, so it is cleared before the
            // predictor is set.
            clear_slice_context(ctx);
            ctx.dc_pred[c.comp] = c.pred;
            alignas(16) int16_t block[64];
            // The fill makes block[63] 0x1111, which tells a decoder that clears the block from
            // one that writes the DC alone.
            std::memset(block, 0x11, sizeof block);
            qvx_bits bits = reader(bytes);
            // dc_block returns the code length without moving the reader; dc_value below starts
            // from the same bit 0 and does move it.
            EXPECT_EQ(t->dc_block[c.comp](ctx, bits, block), c.len);
            EXPECT_EQ(block[0], c.dc);
            EXPECT_EQ(block[63], 0);
            EXPECT_EQ(ctx.dc_pred[c.comp], c.dc);
            // The value decoder consumes the code and leaves the other coefficients alone.
            ctx.dc_pred[c.comp] = c.pred;
            std::memset(block, 0x11, sizeof block);
            t->dc_value[c.comp](ctx, bits, block);
            EXPECT_EQ(bits.pos, c.len);
            EXPECT_EQ(block[0], c.dc);
            EXPECT_EQ(block[63], 0x1111);
        }
    }
}

TEST(QuorvexCodes, EncoderDcAndSkipCodesRoundTrip) {
    // Steps of 7 from -2047 miss 0 and end at 2041; the worked examples above cover 0 and 2047.
    for (int diff = -2047; diff <= 2047; diff += 7) {
        for (int chroma = 0; chroma < 2; ++chroma) {
            qvx_enc::bit_writer w;
            qvx_enc::put_dc_difference(w, chroma, diff);
            const auto bytes = w.take();
            qvx_bits bits = reader(bytes);
            alignas(32) static qvx_slice_context ctx;
            // Decoding replaces the predictor with the new value, so it is set again on every
            // pass.
            ctx.dc_pred[chroma ? 1 : 0] = 1000;
            alignas(16) int16_t block[64];
            scalar::kernel_table.dc_value[chroma ? 1 : 0](ctx, bits, block);
            EXPECT_EQ(block[0], 1000 - diff);
        }
    }
    // Five zero bits stand for 31 skipped macroblocks and a final code gives the rest: 100 is
    // three escapes and 7, while 31 is one escape and the code for 0.
    for (int run = 0; run <= 100; ++run) {
        qvx_enc::bit_writer w;
        qvx_enc::put_skip_run(w, run);
        const auto bytes = w.take();
        qvx_bits bits = reader(bytes);
        int total = 0;
        while (bits.peek(5) == 0) {
            bits.pos += 5;
            total += 31;
        }
        // The low byte of an entry is the code length, the high byte the run.
        const uint16_t e = skip_run_table[bits.peek(9)];
        bits.pos += e & 0xFF;
        EXPECT_EQ(total + (e >> 8), run);
        EXPECT_EQ(bits.pos, w.bit_count());
    }
    EXPECT_EQ(skip_run_table[0x1F0] >> 8, 30);  // 0 0 0 0 1 1 1 1 1
}

TEST(QuorvexCodes, Dequantiser) {
    int16_t q[64];
    // The expected values fit a factor of 100 minus the first argument: 0 here, -55 for 155 (-55 *
    // 16 = -880) and 4 for 96. Entry 0 stays 16 even when the factor is 0.
    build_dequantiser(100, q);
    EXPECT_EQ(q[0], 16);
    for (int k = 1; k < 64; ++k)
        EXPECT_EQ(q[k], 0);
    build_dequantiser(155, q);
    EXPECT_EQ(q[1], -880);
    build_dequantiser(96, q);
    EXPECT_EQ(q[63], 4 * 83);
}
