// Tests of the audio decoders and of the holder that swaps them on format changes.
#include <gtest/gtest.h>
#include <opus/opus_multistream.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/audio/opus_audio.hpp"
#include "codecs/audio/qiv_audio.hpp"
#include "codecs/audio_codec_holder.hpp"
#include "codecs/video_codec_holder.hpp"

namespace {

using namespace Processing::QIV::Codecs;

// Feeds hand-built "fowt" frames and libopus-made packets to the audio decoders, some through the
// holder and some directly, and checks the planar floats that come back. Decoding is a two-step
// exchange: decode or submit takes a frame and describes the waiting output, then get_output
// writes it when the request matches. The tests cover exact sample values, refusal of bad sizes
// and requests, a holder moving from formats without a decoder to one that has one, and Opus
// channel order and recovery after a bad packet.
audio_frame_header fowt_header(int channels, int samples) {
    audio_frame_header h;
    h.fourcc = fourcc::fowt;
    h.channels = channels;
    h.samples = samples;
    h.timecode = 77;
    return h;
}

// A "fowt" payload: scales, then for each sample the values of the coded channels.
std::vector<std::uint8_t> fowt_payload(const std::vector<float>& scales,
                                       const std::vector<std::vector<std::int16_t>>& coded) {
    std::vector<std::uint8_t> out(scales.size() * 4);
    std::memcpy(out.data(), scales.data(), out.size());
    // The first coded channel sets the sample count, so the others must be at least as long or the
    // loop reads past their end.
    const std::size_t n = coded.empty() ? 0 : coded[0].size();
    for (std::size_t k = 0; k < n; ++k)
        for (const auto& channel : coded) {
            // Going through the unsigned type keeps the two's complement bits, written low byte
            // first: -32768 becomes 00 80.
            const auto v = static_cast<std::uint16_t>(channel[k]);
            out.push_back(static_cast<std::uint8_t>(v));
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    return out;
}

TEST(QivAudio, DecodesExactValuesAndSilentChannels) {
    audio_codec_holder holder(decoder_option_ffmpeg);
    // Channel 0 silent (scale 0, no samples), channel 1 scale 1.0, channel 2 scale 0.5.
    auto payload = fowt_payload({0.0f, 1.0f, 0.5f}, {{32767, -32768, 0}, {32767, 100, -1}});
    const auto in = fowt_header(3, 3);
    audio_frame_header out;
    ASSERT_TRUE(holder.decode(out, in, payload.data(), payload.size()));
    EXPECT_EQ(out.fourcc, fourcc::FLTp);
    EXPECT_EQ(out.samples, 3);
    EXPECT_EQ(out.channels, 3);
    EXPECT_EQ(out.timecode, 77);

    // A channel holds 3 floats but the blocks are 5 floats apart, so channel 1 starts at
    // planar[5].
    const std::int64_t stride = 5 * sizeof(float);  // wider than a channel block
    // The filler -9.0 cannot come from these samples, so any write into the gap is visible.
    std::vector<float> planar(15, -9.0f);
    audio_frame_header request = out;
    audio_frame_header next;
    ASSERT_TRUE(
        holder.get_output(next, request, reinterpret_cast<std::uint8_t*>(planar.data()), stride));
    EXPECT_TRUE(next.is_zero());
    // Scale / 32767 is worked out first and then multiplied by the sample. The comparison is for
    // exact equality, so regrouping these products could change the last bit and fail the test.
    const float expected[3][3] = {
        {0.0f, 0.0f, 0.0f},
        {1.0f, -32768.0f * (1.0f / 32767.0f), 0.0f},
        {32767.0f * (0.5f / 32767.0f), 100.0f * (0.5f / 32767.0f), -1.0f * (0.5f / 32767.0f)}};
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(planar[c * 5 + k], expected[c][k]) << c << "," << k;
        EXPECT_EQ(planar[c * 5 + 3], -9.0f);  // bytes between the blocks are untouched
        EXPECT_EQ(planar[c * 5 + 4], -9.0f);
    }
    EXPECT_EQ(planar[5], 1.0f);   // 32767 at scale 1.0 is exactly 1.0
    EXPECT_LT(planar[6], -1.0f);  // -32768 is slightly below -1.0
    // The frame is consumed: asking again writes nothing and succeeds.
    EXPECT_TRUE(
        holder.get_output(next, request, reinterpret_cast<std::uint8_t*>(planar.data()), stride));
}

TEST(QivAudio, ShortOrMismatchedFramesAreRefused) {
    struct fixture {
        const char* what;
        int channels;
        int samples;
        // A whole payload is 8 bytes of scales plus 2 * 4 * 2 bytes of samples, 24 in all. Cutting
        // 16 leaves just the scales, and cutting 20 leaves half of them.
        std::size_t cut;  // bytes removed from the end of a valid payload
        int request_samples;
        bool ok;
    };
    // In the last case the sample bytes come to 2 * 0x7FFFFFFF * 2 = 0x1FFFFFFFC. Kept in 32 bits
    // and added to the 8 scale bytes, that would wrap to 4 and seem to fit the payload.
    const fixture cases[] = {
        {"whole payload", 2, 4, 0, 4, true},
        {"one byte short", 2, 4, 1, 4, false},
        {"scales only", 2, 4, 16, 4, false},
        {"not even the scales", 2, 4, 20, 4, false},
        {"request of another size", 2, 4, 0, 3, false},
        {"descriptor claims a huge sample count", 2, 0x7FFFFFFF, 0, 0x7FFFFFFF, false},
    };
    for (const auto& f : cases) {
        std::vector<std::vector<std::int16_t>> coded(2, std::vector<std::int16_t>(4, 1000));
        auto payload = fowt_payload({1.0f, 1.0f}, coded);
        payload.resize(payload.size() - f.cut);
        details::audio_codec_impl::qiv_audio codec(fowt_header(f.channels, f.samples), nullptr, 0,
                                                   0);
        ASSERT_TRUE(codec.accepted());
        audio_frame_header out;
        // Submit accepts even the truncated payloads; the size is judged in get_output, where the
        // refusal is expected.
        ASSERT_TRUE(
            codec.submit(out, fowt_header(f.channels, f.samples), payload.data(), payload.size()));
        // The buffer holds 2 * 4 floats, so the huge request has to be refused before anything is
        // written.
        std::vector<float> planar(8, 0.0f);
        audio_frame_header request = out;
        request.samples = f.request_samples;
        EXPECT_EQ(codec.get_output(out, request, reinterpret_cast<std::uint8_t*>(planar.data()),
                                   4 * sizeof(float)),
                  f.ok)
            << f.what;
    }
}

TEST(AudioHolder, FormatChangesAndUnknownFormats) {
    audio_codec_holder holder(decoder_option_ffmpeg);
    audio_frame_header out;
    // No decoder takes "sowt"; the format stays recorded and keeps failing.
    audio_frame_header sowt;
    sowt.fourcc = fourcc::sowt;
    std::uint8_t bytes[8] = {};
    EXPECT_FALSE(holder.decode(out, sowt, bytes, sizeof bytes));
    EXPECT_TRUE(out.is_zero());
    EXPECT_FALSE(holder.has_codec());
    // The same descriptor again is no format change, so this covers the path where the format is
    // already recorded.
    EXPECT_FALSE(holder.decode(out, sowt, bytes, sizeof bytes));

    // 256 Opus channels find no decoder either.
    audio_frame_header wide;
    wide.fourcc = fourcc::Opus;
    wide.channels = 256;
    EXPECT_FALSE(holder.decode(out, wide, bytes, sizeof bytes));

    auto payload = fowt_payload({1.0f}, {{5, 6}});
    // A format with a decoder must work on the same holder straight after two that found none.
    EXPECT_TRUE(holder.decode(out, fowt_header(1, 2), payload.data(), payload.size()));
    EXPECT_TRUE(holder.has_codec());
    std::vector<float> planar(2);
    // The waiting output has one channel. Two channels of two samples would need four floats and
    // the buffer has two, so the refusal must come before any write.
    EXPECT_FALSE(holder.get_output(out, fowt_header(2, 2),
                                   reinterpret_cast<std::uint8_t*>(planar.data()), 8))
        << "a request of another channel count is refused";
}

// Opus packets made with libopus's own multistream encoder, same stream layout as ours.
class OpusChannels : public ::testing::TestWithParam<int> {};

TEST_P(OpusChannels, KeepsChannelOrder) {
    const int m = GetParam();
    const int rate = 48000;
    const int frame = 960;  // 20 ms
    unsigned char mapping[8];
    // An identity mapping: input channel c is coded channel c, so any reordering heard below comes
    // from the decoder side.
    for (int c = 0; c < m; ++c)
        mapping[c] = static_cast<unsigned char>(c);
    audio_frame_header in;
    in.fourcc = fourcc::Opus;
    in.channels = m;
    in.sample_rate = rate;

    // A fresh encoder and holder for each loud channel, so no sound from the previous round
    // remains in their state.
    for (int loud = 0; loud < m; ++loud) {
        int error = 0;
        // Channels are coded in pairs, with a single one left over when m is odd: 3 channels make
        // 2 streams, 1 of them coupled, and 6 make 3 coupled streams.
        OpusMSEncoder* encoder = opus_multistream_encoder_create(
            rate, m, (m + 1) / 2, m / 2, mapping, OPUS_APPLICATION_AUDIO, &error);
        ASSERT_EQ(error, OPUS_OK);
        audio_codec_holder holder(decoder_option_ffmpeg);
        std::vector<float> pcm(static_cast<std::size_t>(frame) * m);
        std::vector<float> planar(static_cast<std::size_t>(frame) * m);
        std::vector<double> energy(m, 0.0);
        for (int packet = 0; packet < 6; ++packet) {
            // The phase runs on across packets, from packet * 960 + k, so there is no click at a
            // packet boundary to spread energy.
            for (int k = 0; k < frame; ++k)
                for (int c = 0; c < m; ++c)
                    pcm[k * m + c] =
                        c == loud ? 0.5f * std::sin(0.05f * (packet * frame + k)) : 0.f;
            unsigned char coded[4000];
            const int bytes =
                opus_multistream_encode_float(encoder, pcm.data(), frame, coded, sizeof coded);
            ASSERT_GT(bytes, 0);
            audio_frame_header out;
            ASSERT_TRUE(holder.decode(out, in, coded, static_cast<std::uint64_t>(bytes)));
            ASSERT_EQ(out.samples, frame);
            ASSERT_EQ(out.channels, m);
            ASSERT_EQ(out.data_size, static_cast<std::uint32_t>(m * 4 * frame));
            // A second packet before the output is taken is refused; the output stays.
            audio_frame_header refused;
            EXPECT_FALSE(holder.decode(refused, in, coded, static_cast<std::uint64_t>(bytes)));
            ASSERT_TRUE(holder.get_output(out, out, reinterpret_cast<std::uint8_t*>(planar.data()),
                                          frame * sizeof(float)));
            if (packet < 3)
                continue;  // let the encoder settle
            // The tone has a mean square of 0.5 * 0.5 / 2 = 0.125; over three packets of 960
            // samples that is about 360, well above the limit of 100. A quiet channel may hold at
            // most a thousandth of the loud one.
            for (int c = 0; c < m; ++c)
                for (int k = 0; k < frame; ++k)
                    energy[c] += planar[c * frame + k] * planar[c * frame + k];
        }
        for (int c = 0; c < m; ++c) {
            if (c == loud)
                EXPECT_GT(energy[c], 100.0) << "channel " << c;
            else
                EXPECT_LT(energy[c], energy[loud] * 1e-3) << "channel " << c << " loud " << loud;
        }
        opus_multistream_encoder_destroy(encoder);
    }
}

// These counts cover a lone single stream, a lone coupled one, a mix of both, and several coupled
// streams.
INSTANTIATE_TEST_SUITE_P(Layouts, OpusChannels, ::testing::Values(1, 2, 3, 6));

TEST(OpusAudio, CorruptPacketFailsOnlyItself) {
    audio_frame_header in;
    in.fourcc = fourcc::Opus;
    in.channels = 2;
    // One decoder object takes the junk, the empty packet and the valid one, so damage to its
    // state would show in the last.
    details::audio_codec_impl::opus codec(in, nullptr, 0, 0);
    ASSERT_TRUE(codec.accepted());
    audio_frame_header out;
    std::uint8_t junk[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(codec.submit(out, in, junk, sizeof junk));
    EXPECT_TRUE(out.is_zero());
    // libopus itself treats a null packet as a lost one and conceals it with sound; here it has to
    // be refused instead.
    EXPECT_FALSE(codec.submit(out, in, nullptr, 0));
    // A valid packet after it decodes: a 20 ms silence frame from the encoder.
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    std::vector<float> silence(960 * 2, 0.0f);
    unsigned char coded[1000];
    const int bytes = opus_encode_float(enc, silence.data(), 960, coded, sizeof coded);
    opus_encoder_destroy(enc);
    ASSERT_GT(bytes, 0);
    EXPECT_TRUE(codec.submit(out, in, coded, static_cast<std::uint64_t>(bytes)));
    EXPECT_EQ(out.samples, 960);
    // Nothing waiting after the output is taken: a request for 0 samples writes nothing.
    std::vector<float> planar(960 * 2);
    ASSERT_TRUE(
        codec.get_output(out, out, reinterpret_cast<std::uint8_t*>(planar.data()), 960 * 4));
    // With nothing waiting, a null buffer and zero stride are acceptable because no sample is
    // written.
    audio_frame_header empty = in;
    empty.fourcc = fourcc::FLTp;
    empty.samples = 0;
    EXPECT_TRUE(codec.get_output(out, empty, nullptr, 0));
}

}  // namespace
