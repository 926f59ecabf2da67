// Corrupt, truncated and hostile frames: every read stays inside the payload (the tests
// run under ASan with exact-size copies), decoding ends in bounded time and reports damage.
#include <gtest/gtest.h>

#include <random>

#include "quorvex/decompressor.hpp"
#include "quorvex/model.hpp"

using namespace qiv::quorvex;

namespace {

// Encodes small synthetic pictures, damages the bytes and feeds them to a qvx_decompressor,
// expecting a false result and no access outside the buffers. Most frames go through decode_exact,
// which builds a new decompressor and a tight copy of the input per call, so no state passes from
// one damaged frame to the next. The fixtures vary stream form, field coding, chroma sampling,
// alpha and sizes that are not multiples of 16. The last two tests drive the decompressor
// directly, one to look at the output's guard bytes afterwards, the other to probe the limits of
// setup.
struct fixture_case {
    const char* name;
    int width, height;
    qvx_enc::stream_form form;
    bool fields;
    int format = qvx_format_422;
};
const fixture_case fixtures[] = {
    {"header 40x24", 40, 24, qvx_enc::stream_form::header, false},
    {"legacy 45x40", 45, 40, qvx_enc::stream_form::legacy, false},
    {"legacy fields 24x70", 24, 70, qvx_enc::stream_form::legacy, true},
    {"4:2:0 header 37x20", 37, 20, qvx_enc::stream_form::header, false, qvx_format_420},
    {"4:4:4 legacy 45x24", 45, 24, qvx_enc::stream_form::legacy, false, qvx_format_444},
    {"4:2:2 alpha header 40x24", 40, 24, qvx_enc::stream_form::header, false, qvx_format_422_alpha},
    {"4:4:4 alpha legacy fields 24x40", 24, 40, qvx_enc::stream_form::legacy, true,
     qvx_format_444_alpha},
};

qvx_enc::stream encode_fixture(const fixture_case& f) {
    qvx_enc::options opt;
    opt.form = f.form;
    opt.fields = f.fields;
    opt.quality = 85;
    // Both 4:4:4 formats share one sampling, and 4:2:2 with alpha falls through to s422 with plain
    // 4:2:2. The alpha plane is asked for separately below.
    const qvx_enc::sampling chroma =
        f.format == qvx_format_420                                       ? qvx_enc::sampling::s420
        : f.format == qvx_format_444 || f.format == qvx_format_444_alpha ? qvx_enc::sampling::s444
                                                                         : qvx_enc::sampling::s422;
    const bool alpha = f.format == qvx_format_422_alpha || f.format == qvx_format_444_alpha;
    return qvx_enc::encode(qvx_test::synthetic_picture(f.width, f.height, 3, chroma, alpha), opt);
}

// Decodes `bytes` from an allocation of exactly that size.
bool decode_exact(const fixture_case& f, const std::vector<uint8_t>& bytes,
                  int kind = qvx_output_uyvy) {
    qvx_decompressor d;
    // The last argument is the inverse of fields: true stands for a frame coded whole.
    EXPECT_TRUE(d.setup(f.format, f.width, f.height, !f.fields));
    qvx_test::output_buffer out(f.width, f.height, kind, true);
    // A vector may own spare capacity past its size, where an overread would go unnoticed, so the
    // bytes move to an array of their own. An empty frame still gets one byte of storage, while
    // decode_frame is told size 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    return d.decode_frame(exact.get(), bytes.size(), out.planes(), kind);
}

}  // namespace

TEST(QuorvexRobustness, EveryTruncationIsReportedAsDamage) {
    for (const auto& f : fixtures) {
        const auto s = encode_fixture(f);
        // The whole stream has to decode first, or the failures below would prove nothing about
        // the cuts.
        EXPECT_TRUE(decode_exact(f, s.bytes)) << f.name;
        // n runs from 0 to size - 1, so both the empty frame and the frame short of just its last
        // byte are tried.
        for (size_t n = 0; n < s.bytes.size(); ++n) {
            std::vector<uint8_t> cut(s.bytes.begin(), s.bytes.begin() + static_cast<long>(n));
            EXPECT_FALSE(decode_exact(f, cut)) << f.name << " cut at " << n;
        }
    }
}

TEST(QuorvexRobustness, BitFlipsAndNoiseStayInBounds) {
    // The fixed seed repeats the same noise on each run, so a failure can be reproduced.
    std::mt19937 rng(99);
    for (const auto& f : fixtures) {
        const auto s = encode_fixture(f);
        // Steps of 3 reach all eight bit positions within three bytes: bits 0, 3, 6 of the first,
        // 1, 4, 7 of the second, 2 and 5 of the third.
        for (size_t bit = 0; bit < s.bytes.size() * 8; bit += 3) {
            auto flipped = s.bytes;
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            // The step is odd, so bit alternates between even and odd and the two output kinds
            // take turns. The result is ignored because a changed bit can still leave a frame that
            // decodes.
            decode_exact(f, flipped, bit % 2 ? qvx_output_p216 : qvx_output_uyvy);
        }
        for (int round = 0; round < 200; ++round) {
            auto noisy = s.bytes;
            // The start is 1 to 8, so byte 0 keeps its value; after that, gaps of 1 to 16 bytes
            // are left between the overwritten ones.
            for (size_t i = 1 + rng() % 8; i < noisy.size(); i += 1 + rng() % 16)
                noisy[i] = static_cast<uint8_t>(rng());
            decode_exact(f, noisy);
        }
    }
}

TEST(QuorvexRobustness, UniformPayloadsEndInBoundedTime) {
    for (const int format : {0, 2, 4, 7, 9}) {
        SCOPED_TRACE(format);
        const fixture_case f{"64x64", 64, 64, qvx_enc::stream_form::header, false, format};
        for (uint8_t first : {uint8_t{190}, uint8_t{80}, uint8_t{255}, uint8_t{0}}) {
            for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
                // At size 1 the frame is the first byte alone, so fill only matters from size 4
                // on.
                for (size_t size : {size_t{1}, size_t{4}, size_t{9}, size_t{4096}}) {
                    std::vector<uint8_t> frame(size, fill);
                    frame[0] = first;
                    EXPECT_FALSE(decode_exact(f, frame))
                        << int(first) << " " << int(fill) << " " << size;
                }
            }
        }
        // A row of zero bits after its last macroblock: endless skip escapes stop at the data end.
        std::vector<uint8_t> frame = {190, 64, 0, 64, 0, 0, 0, 0};
        // The row size is stored low byte first: E8 03 00 is 0x0003E8, or 1000.
        frame.push_back(0xE8);  // row size 1000
        frame.push_back(0x03);
        frame.push_back(0x00);
        // The size counts its own three bytes, so 997 more complete the row and the frame ends
        // exactly with it.
        frame.resize(frame.size() + 997, 0);
        EXPECT_FALSE(decode_exact(f, frame));
    }
}

TEST(QuorvexRobustness, EscapesAfterACompleteRowNeverWriteAndStopAtTheDataEnd) {
    // Zero bits read as escapes once the row is complete; with a 16-bit pixel count that
    // would wrap after ~2048 of them. Nothing past the row may be written, the reads stop at
    // the data end, and the damage is reported.
    for (const int format : {0, 2, 4, 7, 9}) {
        SCOPED_TRACE(format);
        const fixture_case f{"flat", 40, 16, qvx_enc::stream_form::header, false, format};
        qvx_enc::picture pic(f.width, f.height,
                             format == 0                  ? qvx_enc::sampling::s420
                             : format == 4 || format == 9 ? qvx_enc::sampling::s444
                                                          : qvx_enc::sampling::s422,
                             format == 7 || format == 9);
        auto s = qvx_enc::encode(pic, qvx_enc::options{});
        EXPECT_TRUE(decode_exact(f, s.bytes));
        // A row of zero bits: an escape fills the row, and every later escape finds it full.
        std::vector<uint8_t> zeros(s.bytes.begin(), s.bytes.begin() + 8);
        // 20000 bytes are 160000 zero bits, enough for 2048 escapes even if each took 78 bits.
        const uint32_t row_size = 3 + 20000;
        zeros.push_back(static_cast<uint8_t>(row_size));
        zeros.push_back(static_cast<uint8_t>(row_size >> 8));
        zeros.push_back(static_cast<uint8_t>(row_size >> 16));
        // The header and the three size bytes are already there, so this adds exactly 20000 zeros
        // and the data end is also the row end.
        zeros.resize(8 + row_size, 0);
        qvx_decompressor d;
        ASSERT_TRUE(d.setup(format, f.width, f.height, true));
        qvx_test::output_buffer out(f.width, f.height, qvx_output_uyvy, true);
        const auto before = out.bytes;
        EXPECT_FALSE(d.decode_frame(zeros.data(), zeros.size(), out.planes(), qvx_output_uyvy));
        // The guard bytes after every line and after the planes are untouched.
        for (int y = 0; y < f.height; ++y) {
            // The byte checked is the last of line y, at (y + 1) * stride - 1. This needs a stride
            // above the 80 bytes that 40 UYVY pixels fill.
            const size_t end = static_cast<size_t>(y + 1) * out.stride;
            EXPECT_EQ(out.bytes[end - 1], 0xCD) << y;
        }
        EXPECT_EQ(out.bytes.back(), 0xCD);
    }
}

TEST(QuorvexRobustness, SetupRefusesSizesThePipelineCannotCarry) {
    qvx_decompressor d;
    EXPECT_FALSE(d.setup(qvx_format_422, 0, 16, true));
    EXPECT_FALSE(d.setup(qvx_format_422, 16, -1, true));
    // The width limit lies between this 32768 and the 32767 accepted below. One decompressor
    // serves the whole test, so a refused setup must not spoil a later valid one.
    EXPECT_FALSE(d.setup(qvx_format_422, 32768, 16, true));
    for (const int format : {1, 3, 5, 6, 8, 10, 15, 255})
        EXPECT_FALSE(d.setup(format, 16, 16, true)) << format;
    for (const int format : {0, 2, 4, 7, 9})
        EXPECT_TRUE(d.setup(format, 16, 16, true)) << format;
    EXPECT_TRUE(d.setup(qvx_format_422, 32767, 16, true));
    std::vector<uint8_t> frame = {190, 0, 0, 0, 0, 0, 0, 0};
    qvx_planes p;
    std::vector<uint8_t> out(64);
    p.plane0 = out.data();
    EXPECT_FALSE(d.decode_frame(frame.data(), frame.size(), p, 8));  // no such output kind
}
