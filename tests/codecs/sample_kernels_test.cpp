// Tests of the sound sample conversion kernels against the plain formulas.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codecs/field_blend.hpp"
#include "codecs/sample_conversion.hpp"

namespace {

using namespace Processing::QIV::Codecs;

// The full-scale divisor is 32767, so 32767 and -32767 land exactly on 1.0 and -1.0, while -32768
// goes slightly past the range: -32768 / 32767 = -1.0000305. No clamp is expected there. After
// these fixed values the test compares both interleaved-to-planar kernels with their references.
TEST(SampleKernels, S16ToFloatMatchesThePlainFormula) {
    const std::int16_t extremes[] = {32767, -32767, -32768, 0, 1, -1};
    std::vector<float> out(6);
    s16_interleaved_to_float_planar(extremes, out.data(), 6 * sizeof(float), 6, 1, 1.0f);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -1.0f);
    EXPECT_NEAR(out[2], -1.0000305f, 1e-7f);

    // Every channel count and length around the vector widths, odd scales, compared with
    // the per-element reference bit for bit; the bytes after each block stay untouched.
    std::mt19937 rng(7);
    // A length of 0 is part of the set: the input is then empty and each output row is just its
    // three guard floats, which must keep their 42.0f.
    for (int channels : {1, 2, 3, 6, 8}) {
        for (int samples : {0, 1, 3, 4, 7, 8, 9, 17, 100}) {
            std::vector<std::int16_t> in(static_cast<std::size_t>(channels) * samples);
            for (auto& v : in)
                v = static_cast<std::int16_t>(rng());
            // The same integers as floats, not divided by 32767, feed the float kernel further
            // down.
            std::vector<float> fin(in.begin(), in.end());
            // Three spare floats end each output row. Both buffers start as 42.0f and are compared
            // over their full size, so a kernel that writes past a row's last sample shows up as a
            // difference.
            const int stride_floats = samples + 3;
            std::vector<float> a(static_cast<std::size_t>(channels) * stride_floats, 42.0f);
            std::vector<float> b = a;
            const float scale = 0.37f;
            // The kernel takes its stride in bytes, hence the factor 4, while the reference rows
            // below are addressed in floats.
            s16_interleaved_to_float_planar(in.data(), a.data(), stride_floats * 4, samples,
                                            channels, scale);
            // The reference handles one channel per call: it starts at sample c and steps over the
            // channel count. Its factor already contains the division by 32767.
            for (int c = 0; c < channels; ++c)
                reference::s16_gather_to_float(in.data() + c, channels,
                                               b.data() + c * stride_floats, samples,
                                               scale / 32767.0f);
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * 4))
                << channels << "x" << samples;

            std::vector<float> c1(a.size(), 42.0f), c2(a.size(), 42.0f);
            // Float input is only multiplied by the scale, so the reference gets the scale as it
            // is, without the 32767.
            float_interleaved_to_planar(fin.data(), c1.data(), stride_floats * 4, samples, channels,
                                        scale);
            for (int c = 0; c < channels; ++c)
                reference::float_gather_scaled(fin.data() + c, channels,
                                               c2.data() + c * stride_floats, samples, scale);
            EXPECT_EQ(0, std::memcmp(c1.data(), c2.data(), c1.size() * 4))
                << channels << "x" << samples;
        }
    }
}

TEST(SampleKernels, PlanarCopyScaled) {
    std::vector<float> src(3 * 10);
    // Multiples of 0.25 up to 7.25 are exact in a float, and so are their products with 3, which
    // lets the checks below use plain equality.
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<float>(i) * 0.25f;
    // Scale 1.0 onto itself leaves the data untouched.
    auto same = src;
    // Strides are in bytes: 40 is exactly one row of ten floats, so the rows lie back to back.
    float_planar_copy_scaled(same.data(), 40, same.data(), 40, 10, 3, 1.0f);
    EXPECT_EQ(same, src);
    // Tight strides (one block) and padded destination rows give the same values.
    std::vector<float> tight(30), padded(3 * 12, -1.0f);
    float_planar_copy_scaled(src.data(), 40, tight.data(), 40, 10, 3, 3.0f);
    // A 48-byte destination stride leaves two floats after each row of ten, which must keep their
    // -1.0f.
    float_planar_copy_scaled(src.data(), 40, padded.data(), 48, 10, 3, 3.0f);
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 10; ++k) {
            EXPECT_EQ(tight[r * 10 + k], src[r * 10 + k] * 3.0f);
            EXPECT_EQ(padded[r * 12 + k], src[r * 10 + k] * 3.0f);
        }
        EXPECT_EQ(padded[r * 12 + 10], -1.0f);
        EXPECT_EQ(padded[r * 12 + 11], -1.0f);
    }
    float_planar_copy_scaled(src.data(), 40, tight.data(), 40, 10, 0, 2.0f);  // no rows: no-op
}

// The blend as its formulas state it, one byte at a time from an untouched copy.
std::vector<std::uint8_t> blend_reference(const std::vector<std::uint8_t>& in, int stride,
                                          int row_bytes, int rows) {
    // Starting from a copy keeps the bytes between row_bytes and the stride as they were.
    // Neighbours are read from the input, so an already blended row never feeds the next one.
    auto out = in;
    // Whole groups of 16 bytes use the averaging formula and the rest the truncating one: a row of
    // 20 splits into 16 and 4, a row of 7 is all tail.
    const int vector_bytes = row_bytes / 16 * 16;
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < row_bytes; ++i) {
            const unsigned c = in[r * stride + i];
            // A missing neighbour at the top or bottom is replaced by the current byte. With a
            // single row both are replaced, and both formulas then return c itself.
            const unsigned p = r > 0 ? in[(r - 1) * stride + i] : c;
            const unsigned n = r + 1 < rows ? in[(r + 1) * stride + i] : c;
            // The first formula rounds up twice, the second truncates once. For p = 0, n = 1, c =
            // 0 the first gives (0 + 1 + 1) >> 1 = 1, the second (0 + 1 + 0 + 2) >> 2 = 0.
            out[r * stride + i] = static_cast<std::uint8_t>(
                i < vector_bytes ? (c + ((p + n + 1) >> 1) + 1) >> 1 : (p + n + 2 * c) >> 2);
        }
    return out;
}

TEST(FieldBlend, MatchesFormulasAndStaysInsideRows) {
    std::mt19937 rng(3);
    struct shape {
        int row_bytes, stride, rows;
    };
    // The shapes cover rows with and without padding, a row without a tail (16), one that is all
    // tail (7), a tail of a single byte (33), and pictures of one and two rows.
    const shape shapes[] = {{20, 20, 5}, {20, 24, 5},     {16, 16, 1}, {7, 9, 4},
                            {64, 80, 9}, {3840, 3840, 3}, {33, 40, 2}};
    for (const auto& s : shapes) {
        std::vector<std::uint8_t> plane(static_cast<std::size_t>(s.stride) * s.rows);
        for (auto& b : plane)
            b = static_cast<std::uint8_t>(rng());
        const auto expected = blend_reference(plane, s.stride, s.row_bytes, s.rows);
        vertical_blend_deinterlace(plane.data(), s.stride, s.row_bytes, s.rows);
        // The whole plane is compared, padding included, so a write beyond row_bytes fails as
        // well.
        EXPECT_EQ(plane, expected) << s.row_bytes << "/" << s.stride << "/" << s.rows;
    }
    // A one-row picture is unchanged; prev 0, next 1, cur 0 differs between the parts.
    std::vector<std::uint8_t> one(20, 9);
    vertical_blend_deinterlace(one.data(), 20, 20, 1);
    EXPECT_EQ(one, std::vector<std::uint8_t>(20, 9));
    std::vector<std::uint8_t> three(60, 0);
    // Rows 0 and 1 are zero and row 2 is one. Byte 20 is column 0 of the middle row, byte 36 its
    // column 16, the first one of the tail.
    std::fill(three.begin() + 40, three.end(), 1);
    vertical_blend_deinterlace(three.data(), 20, 20, 3);
    EXPECT_EQ(three[20], 1);                              // averaging part
    EXPECT_EQ(three[36], 0);                              // truncating tail
    vertical_blend_deinterlace(three.data(), 20, 20, 0);  // no rows: nothing happens
}

TEST(FieldBlend, NegativeStrideWalksBottomUp) {
    std::vector<std::uint8_t> plane(4 * 32);
    for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<std::uint8_t>(i * 7);
    auto flipped = plane;
    // The pointer names the last row in memory, at byte 96, and the stride of -32 steps back
    // towards byte 0. Rows of 32 bytes have no tail, so this covers the averaging part.
    vertical_blend_deinterlace(flipped.data() + 3 * 32, -32, 32, 4);
    // Blending bottom-up equals blending the upside-down picture.
    std::vector<std::uint8_t> upside(plane.size());
    for (int r = 0; r < 4; ++r)
        std::memcpy(&upside[r * 32], &plane[(3 - r) * 32], 32);
    const auto expected = blend_reference(upside, 32, 32, 4);
    // Row r of the upside-down picture is row 3 - r in memory, so the rows are matched in reverse.
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(0, std::memcmp(&flipped[(3 - r) * 32], &expected[r * 32], 32)) << r;
}

}  // namespace
