// Corrupt, truncated and hostile frames: every read stays inside the payload (the tests
// run under ASan with exact-size copies), decoding ends in bounded time and reports damage.
#include <gtest/gtest.h>

#include <random>

#include "quorvex/decompressor.hpp"
#include "quorvex/model.hpp"

using namespace qiv::quorvex;

namespace {

struct fixture_case {
    const char* name;
    int width, height;
    qvx_enc::stream_form form;
    bool fields;
};
const fixture_case fixtures[] = {
    {"header 40x24", 40, 24, qvx_enc::stream_form::header, false},
    {"legacy 45x40", 45, 40, qvx_enc::stream_form::legacy, false},
    {"legacy fields 24x70", 24, 70, qvx_enc::stream_form::legacy, true},
};

qvx_enc::stream encode_fixture(const fixture_case& f) {
    qvx_enc::options opt;
    opt.form = f.form;
    opt.fields = f.fields;
    opt.quality = 85;
    return qvx_enc::encode(qvx_test::synthetic_picture(f.width, f.height, 3), opt);
}

// Decodes `bytes` from an allocation of exactly that size.
bool decode_exact(const fixture_case& f, const std::vector<uint8_t>& bytes,
                  int kind = qvx_output_uyvy) {
    qvx_decompressor d;
    EXPECT_TRUE(d.setup(qvx_format_422, f.width, f.height, !f.fields));
    qvx_test::output_buffer out(f.width, f.height, kind, true);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    return d.decode_frame(exact.get(), bytes.size(), out.planes(), kind);
}

}  // namespace

TEST(QuorvexRobustness, EveryTruncationIsReportedAsDamage) {
    for (const auto& f : fixtures) {
        const auto s = encode_fixture(f);
        EXPECT_TRUE(decode_exact(f, s.bytes)) << f.name;
        for (size_t n = 0; n < s.bytes.size(); ++n) {
            std::vector<uint8_t> cut(s.bytes.begin(), s.bytes.begin() + static_cast<long>(n));
            EXPECT_FALSE(decode_exact(f, cut)) << f.name << " cut at " << n;
        }
    }
}

TEST(QuorvexRobustness, BitFlipsAndNoiseStayInBounds) {
    std::mt19937 rng(99);
    for (const auto& f : fixtures) {
        const auto s = encode_fixture(f);
        for (size_t bit = 0; bit < s.bytes.size() * 8; bit += 3) {
            auto flipped = s.bytes;
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            decode_exact(f, flipped, bit % 2 ? qvx_output_p216 : qvx_output_uyvy);
        }
        for (int round = 0; round < 200; ++round) {
            auto noisy = s.bytes;
            for (size_t i = 1 + rng() % 8; i < noisy.size(); i += 1 + rng() % 16)
                noisy[i] = static_cast<uint8_t>(rng());
            decode_exact(f, noisy);
        }
    }
}

TEST(QuorvexRobustness, UniformPayloadsEndInBoundedTime) {
    const fixture_case f{"64x64", 64, 64, qvx_enc::stream_form::header, false};
    for (uint8_t first : {uint8_t{190}, uint8_t{80}, uint8_t{255}, uint8_t{0}}) {
        for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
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
    frame.push_back(0xE8);  // row size 1000
    frame.push_back(0x03);
    frame.push_back(0x00);
    frame.resize(frame.size() + 997, 0);
    EXPECT_FALSE(decode_exact(f, frame));
}

TEST(QuorvexRobustness, SetupRefusesSizesThePipelineCannotCarry) {
    qvx_decompressor d;
    EXPECT_FALSE(d.setup(qvx_format_422, 0, 16, true));
    EXPECT_FALSE(d.setup(qvx_format_422, 16, -1, true));
    EXPECT_FALSE(d.setup(qvx_format_422, 32768, 16, true));
    for (const int format : {0, 4, 6, 7, 9})
        EXPECT_FALSE(d.setup(format, 16, 16, true)) << format;
    EXPECT_TRUE(d.setup(qvx_format_422, 32767, 16, true));
    std::vector<uint8_t> frame = {190, 0, 0, 0, 0, 0, 0, 0};
    qvx_planes p;
    std::vector<uint8_t> out(64);
    p.plane0 = out.data();
    EXPECT_FALSE(d.decode_frame(frame.data(), frame.size(), p, 8));  // no such output kind
}
