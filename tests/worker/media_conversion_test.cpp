// Tests of the worker's sound conversion and picture packing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "audio_convert.hpp"
#include "picture_copy.hpp"

namespace {

using tolvrane::convert_qiv_audio_to_interleaved_s16;
using tolvrane::copy_packed_picture;
using tolvrane::PlanarFloatAudio;

// Checks the conversion of planar float sound to interleaved 16-bit samples, the remix between
// mono and stereo, and the packing of picture rows. The conversion tests lay out their planes with
// this helper, one every stride bytes, and pass a pointer to the second byte of the buffer. The
// stride must be at least the size of the longest channel, or the planes would run into each
// other. Input that the functions cannot handle is expected to give an empty result, which is how
// they report it.
std::vector<std::uint8_t> planes(const std::vector<std::vector<float>>& channels,
                                 std::size_t stride) {
    // The filler makes a misplaced read visible: four bytes of 0xEE are a float near -3.7e28,
    // which would clamp to -32767.
    std::vector<std::uint8_t> bytes(stride * channels.size() + 1, 0xEE);
    for (std::size_t k = 0; k < channels.size(); ++k) {
        std::memcpy(bytes.data() + 1 + k * stride, channels[k].data(),
                    channels[k].size() * sizeof(float));
    }
    return bytes;  // data starts at offset 1: deliberately unaligned floats
}

TEST(AudioConversion, ClampScaleAndRoundToNearestEven) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> in = {
        1.0f, -1.0f, 1.5f, -0.5f, 0.25f, 0.0f, -2.0f, nan, std::numeric_limits<float>::infinity(),
        0.5f};
    // The scale is 32767 on both sides, so -32768 does not come out even for -2.0. 0.25 gives
    // 8191.75 and so 8192; 0.5 gives 16383.5, a tie that goes to the even 16384. NaN becomes
    // silence, and infinity clamps like any large value.
    const std::vector<std::int16_t> expected = {32767, -32767, 32767, -16384, 8192,
                                                0,     -32767, 0,     32767,  16384};
    const auto bytes = planes({in}, in.size() * sizeof(float));
    // The distance between planes is 0 here, which is accepted for a single channel because there
    // is no second plane to find.
    const auto out = convert_qiv_audio_to_interleaved_s16(
        {bytes.data() + 1, 1, static_cast<std::int32_t>(in.size()), 0});
    EXPECT_EQ(out, expected);
}

TEST(AudioConversion, InterleavesPlanesThatSitStrideApart) {
    const std::vector<float> left = {0.1f, 0.2f, 0.3f};
    const std::vector<float> right = {-0.1f, -0.2f, -0.3f};
    const std::vector<float> centre = {1.0f, 0.0f, -1.0f};
    const std::size_t stride = 20;  // 12 bytes of samples, 8 of padding
    const auto bytes = planes({left, right, centre}, stride);
    const auto out = convert_qiv_audio_to_interleaved_s16({bytes.data() + 1, 3, 3, 20});
    // One sample of each channel in turn: 0.1 gives 3276.7 and so 3277, 0.2 gives 6553.4 and so
    // 6553.
    const std::vector<std::int16_t> expected = {3277, -3277, 32767, 6553,  -6553,
                                                0,    9830,  -9830, -32767};
    EXPECT_EQ(out, expected);
    const auto le = tolvrane::to_s16le_bytes({0x1234, -2});
    // Low byte first: -2 is 0xFFFE and becomes FE FF.
    EXPECT_EQ(le, (std::vector<std::uint8_t>{0x34, 0x12, 0xFE, 0xFF}));
}

TEST(AudioConversion, FramesThatCannotHoldTheirSamplesGiveNothing) {
    const std::vector<std::uint8_t> bytes(64);
    // Four float samples need 16 bytes a plane, so 15 is one too few. The counts are signed, and a
    // negative one turned into a size would become huge, so it has to be refused before that.
    const struct {
        PlanarFloatAudio audio;
    } cases[] = {
        {{nullptr, 2, 4, 16}},       {{bytes.data(), 0, 4, 16}},
        {{bytes.data(), 2, 0, 16}},  {{bytes.data(), -1, 4, 16}},
        {{bytes.data(), 2, -4, 16}}, {{bytes.data(), 2, 4, 15}},  // planes would overlap
        {{bytes.data(), 2, 4, -16}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(convert_qiv_audio_to_interleaved_s16(c.audio).empty())
            << c.audio.channels << " " << c.audio.samples << " " << c.audio.bytes_per_channel;
    }
}

TEST(PictureCopy, PacksRowsAndCopiesPackedPicturesWhole) {
    // 3x2 picture, rows 16 bytes apart (12 used).
    std::vector<std::uint8_t> source(32);
    for (std::size_t i = 0; i < source.size(); ++i) {
        // Each byte holds its own index, so a wrong one in the result tells where it was read.
        source[i] = static_cast<std::uint8_t>(i);
    }
    auto packed = copy_packed_picture(source.data(), 3, 2, 16);
    std::vector<std::uint8_t> expected;
    expected.insert(expected.end(), source.begin(), source.begin() + 12);
    // The second row starts at 16, not 12; bytes 12 to 15 are padding and must not appear.
    expected.insert(expected.end(), source.begin() + 16, source.begin() + 28);
    EXPECT_EQ(packed, expected);

    // With a width of 4 a row is 16 bytes, the same as the stride, so no padding is left to drop.
    packed = copy_packed_picture(source.data(), 4, 2, 16);
    EXPECT_EQ(packed, source);
}

TEST(PictureCopy, UnsafeLayoutsGiveNothing) {
    std::vector<std::uint8_t> source(64);
    // In the last row 0x40000001 * 4 is 0x100000004; cut to 32 bits that is 4, which would match
    // the stride of 4 and pass as a valid row.
    const struct {
        const std::uint8_t* data;
        std::int32_t width, height, stride;
    } cases[] = {
        {nullptr, 2, 2, 8},
        {source.data(), 0, 2, 8},
        {source.data(), 2, 0, 8},
        {source.data(), -2, 2, 8},
        {source.data(), 2, 2, 7},   // rows shorter than width * 4
        {source.data(), 2, 2, -8},  // bottom-up rows are not a layout the capture gives
        {source.data(), 2, 2, 0},
        // width * 4 overflows 32 bits: must not wrap to a small row size
        {source.data(), 0x40000001, 1, 4},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(copy_packed_picture(c.data, c.width, c.height, c.stride).empty())
            << c.width << "x" << c.height << " stride " << c.stride;
    }
}

// Mono into stereo goes in both channels; stereo into mono is the mean of the two, towards
// zero, which cannot leave the 16-bit range; nothing else is remixed.
TEST(AudioConversion, MonoAndStereoMapOntoEachOther) {
    using tolvrane::remix_mono_stereo;
    using Samples = std::vector<std::int16_t>;
    EXPECT_EQ(remix_mono_stereo({5, -7, 32767}, 1, 2), (Samples{5, 5, -7, -7, 32767, 32767}));
    // The sum needs more than 16 bits: 32767 + 32767 is 65534 before halving. 1 and 2 give 1.5 and
    // so 1, -1 and -2 give -1.
    EXPECT_EQ(remix_mono_stereo({1, 2, -1, -2, 32767, 32767, -32768, -32768, 100, -100}, 2, 1),
              (Samples{1, -1, 32767, -32768, 0}));
    EXPECT_TRUE(remix_mono_stereo({1, 2, 3, 4, 5, 6}, 6, 2).empty());
    EXPECT_FALSE(tolvrane::remixable(6, 2));
    // Equal channel counts are not a remix, so false here does not mean that the sound is
    // unusable.
    EXPECT_FALSE(tolvrane::remixable(2, 2));
}

}  // namespace
