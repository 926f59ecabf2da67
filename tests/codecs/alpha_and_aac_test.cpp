// "A264"/"AEVC" streams (colour stacked over alpha carried as luma) and AAC made by the
// ffmpeg program decode through the codec holders.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "codecs/audio_codec_holder.hpp"
#include "codecs/video_codec_holder.hpp"
#include "stream_maker.hpp"

namespace {

using namespace Processing::QIV::Codecs;
using namespace codecs_test;

// Builds synthetic pictures and tones, codes them with the ffmpeg program, and compares what the
// codec holders return with the program's own decode of the same coded file. Packets are split
// from that file, wrapped in a frame header and given to decode, which describes a waiting picture
// or sound block; get_output then writes it and describes the next, until a zero descriptor ends
// the loop. The picture test depends on lossless coding, since it compares samples for equality,
// while the sound test allows a tiny difference. Malformed alpha frames are checked for refusal.
std::uint8_t alpha_at(int x, int y, int f) {
    return static_cast<std::uint8_t>((x * 7 + y * 13 + f * 11) & 0xFF);
}

// Double-height 4:2:0 pictures: colour in the upper half, alpha as luma in the lower half
// (its chroma neutral).
std::vector<std::uint8_t> stacked_i420(int w, int h, int frames) {
    // For 64x32 a frame is 64 * 64 luma bytes plus two chroma planes of 32 * 32, 6144 bytes in
    // all. The reference size check in the test relies on the same sum.
    std::vector<std::uint8_t> out;
    for (int f = 0; f < frames; ++f) {
        // Colour luma stays within 40 to 199, while alpha wraps through the full byte range, so
        // extreme alpha values are covered too. The alpha pattern counts rows from the start of
        // the lower half, hence y - h.
        for (int y = 0; y < 2 * h; ++y)
            for (int x = 0; x < w; ++x)
                out.push_back(y < h
                                  ? static_cast<std::uint8_t>(40 + ((x * 2 + y * 3 + f * 4) % 160))
                                  : alpha_at(x, y - h, f));
        // The stacked picture is 2 * h rows tall, so its subsampled chroma planes have h rows; the
        // first h / 2 belong to the colour half.
        for (int plane = 0; plane < 2; ++plane)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w / 2; ++x)
                    out.push_back(y < h / 2 ? static_cast<std::uint8_t>(plane ? 90 + x : 150 - y)
                                            : 128);
    }
    return out;
}

struct alpha_kind {
    const char* name;
    std::uint32_t fourcc;         // outer kind
    std::uint32_t stream_fourcc;  // coded stream inside
    // These arguments go between the raw input and the output format, so they apply to the coded
    // file.
    std::vector<std::string> encoder;
    const char* format;
    // Selects the reference pixel format, the bytes per sample and the layouts the test asks for.
    bool ten_bit;
};

class AlphaStream : public ::testing::TestWithParam<alpha_kind> {};

TEST_P(AlphaStream, SplitsColourAndAlpha) {
    const alpha_kind& kind = GetParam();
    temp_dir dir;
    const int w = 64, h = 32, frames = 4;
    const std::string raw = dir.file("stacked.yuv"), coded = dir.file("stacked.es"),
                      ref = dir.file("stacked.ref");
    write_file(raw, stacked_i420(w, h, frames));
    // Raw video has no header, so the size must be given, and it is the stacked size: 64x64 for a
    // 64x32 picture.
    std::vector<std::string> encode = {
        "ffmpeg",  "-nostdin", "-y",
        "-f",      "rawvideo", "-pix_fmt",
        "yuv420p", "-s",       std::to_string(w) + "x" + std::to_string(2 * h),
        "-r",      "25",       "-i",
        raw};
    encode.insert(encode.end(), kind.encoder.begin(), kind.encoder.end());
    encode.insert(encode.end(), {"-f", kind.format, coded});
    ASSERT_TRUE(run_program(encode));
    // The reference comes from the coded file, not from the raw input, so for ten bits it already
    // includes the widening from 8 bits done while encoding.
    ASSERT_TRUE(run_program({"ffmpeg", "-nostdin", "-y", "-i", coded, "-f", "rawvideo", "-pix_fmt",
                             kind.ten_bit ? "yuv420p10le" : "yuv420p", ref}));
    const auto packets = split_annex_b(read_file(coded), kind.stream_fourcc == fourcc::HEVC);
    const auto reference = read_file(ref);
    // Exactly one packet per picture is needed, because the loop below indexes packets by frame
    // number.
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(frames));
    const int unit = kind.ten_bit ? 2 : 1;
    const std::size_t frame_bytes = static_cast<std::size_t>(w) * 2 * h * 3 / 2 * unit;
    ASSERT_EQ(reference.size(), frame_bytes * frames);
    // Ten-bit samples take two bytes, low byte first. Rows from h onwards give alpha: with h = 32,
    // the alpha of pixel (1, 0) is luma sample 32 * 64 + 1 = 2049.
    auto luma = [&](int f, int x, int y) -> unsigned {  // y over the double-height picture
        const std::uint8_t* p =
            reference.data() + f * frame_bytes + (static_cast<std::size_t>(y) * w + x) * unit;
        return kind.ten_bit ? (p[0] | p[1] << 8) : p[0];
    };

    video_codec_holder holder(decoder_option_ffmpeg, {});
    // The widest rows are the 32-bit ones at 256 bytes; a stride of 272 leaves a gap, so a writer
    // that ignored the stride would put later rows in the wrong place.
    const std::int64_t stride = 4 * w + 16;
    int decoded = 0;
    for (int i = 0; i < frames; ++i) {
        // The wrapped header names the inner stream, while the descriptor below names the outer
        // alpha kind and the height of the visible picture, not the stacked one.
        auto frame = wrap(packets[i], static_cast<std::uint16_t>(i), i, kind.stream_fourcc);
        video_frame_header in;
        in.fourcc = kind.fourcc;
        in.width = w;
        in.height = h;
        // A different aspect for each frame, 1 to 4, shows which input descriptor an output
        // belongs to, even if pictures came out later than their packets.
        in.aspect = 1.0f + static_cast<float>(i);
        video_frame_header out;
        ASSERT_TRUE(holder.decode(out, in, frame.data(), frame.size())) << i;
        while (!out.is_zero()) {
            EXPECT_EQ(out.width, w);
            EXPECT_EQ(out.height, h);
            EXPECT_EQ(out.has_alpha, 1);
            EXPECT_EQ(out.fourcc, kind.ten_bit ? fourcc::PA16 : fourcc::UYVA);
            EXPECT_EQ(out.aspect, 1.0f + static_cast<float>(decoded)) << "aspect of its own frame";
            // Layouts the picture's depth cannot take are refused first, then one is written.
            video_frame_header request = out;
            // Room for three planes of h rows at full stride, which PA16 needs: luma, chroma and
            // alpha.
            std::vector<std::uint8_t> picture(static_cast<std::size_t>(stride) * h * 3, 0);
            video_frame_header next;
            request.fourcc = kind.ten_bit ? fourcc::NV12 : fourcc::P216;
            // A refused request must leave the picture waiting, as the accepted request below asks
            // for the same one.
            EXPECT_FALSE(holder.get_output(next, request, picture.data(), stride));
            // "BGRX" and "RGBX" carry the alpha sample in their fourth byte, like "BGRA".
            const std::uint32_t layouts[] = {kind.ten_bit ? fourcc::PA16 : fourcc::UYVA,
                                             fourcc::BGRA, fourcc::BGRX, fourcc::RGBX};
            // Four frames and four layouts, so each layout is requested once per stream kind.
            const std::uint32_t layout = layouts[decoded % 4];
            const bool rgb32 =
                layout == fourcc::BGRA || layout == fourcc::BGRX || layout == fourcc::RGBX;
            request.fourcc = layout;
            ASSERT_TRUE(holder.get_output(next, request, picture.data(), stride));
            // Both loops stop after five mismatches, so a wholly wrong picture does not flood the
            // log.
            int bad = 0;
            for (int y = 0; y < h && bad < 5; ++y)
                for (int x = 0; x < w && bad < 5; ++x) {
                    const unsigned a = luma(decoded, x, y + h);
                    const unsigned c = luma(decoded, x, y);
                    unsigned got_alpha = 0, want_alpha = 0, got_y = 0, want_y = 0;
                    if (rgb32) {
                        got_alpha = picture[y * stride + 4 * x + 3];
                        // Ten-bit alpha loses its two low bits in an 8-bit layout: 1023 becomes
                        // 255. Luma is not compared for these layouts, so got_y and want_y both
                        // stay 0.
                        want_alpha = kind.ten_bit ? a >> 2 : a;
                    } else if (layout == fourcc::UYVA) {
                        // Luma sits in the odd bytes of the packed 4:2:2 row, at 1, 3, 5 and so
                        // on.
                        got_y = picture[y * stride + 2 * x + 1];
                        want_y = c;
                        // The alpha plane follows the h colour rows and has half their stride,
                        // here 136 bytes.
                        got_alpha = picture[h * stride + y * (stride / 2) + x];
                        want_alpha = a;
                    } else {  // PA16: full 16-bit samples in the colour and alpha planes
                        const std::uint8_t* py = &picture[y * stride + 2 * x];
                        // Alpha starts after the luma and chroma planes, each h rows at full
                        // stride.
                        const std::uint8_t* pa = &picture[2 * h * stride + y * stride + 2 * x];
                        got_y = py[0] | py[1] << 8;
                        // Ten-bit samples fill the high bits of the 16-bit word, so 1023 is
                        // expected as 65472.
                        want_y = c << 6;
                        got_alpha = pa[0] | pa[1] << 8;
                        want_alpha = a << 6;
                    }
                    if (got_alpha != want_alpha || got_y != want_y) {
                        ADD_FAILURE() << kind.name << " picture " << decoded << " pixel " << x
                                      << "," << y << ": alpha " << got_alpha << "/" << want_alpha
                                      << " luma " << got_y << "/" << want_y;
                        ++bad;
                    }
                }
            ++decoded;
            out = next;
        }
    }
    // Nothing flushes the decoder, so the last picture has to come out with its own packet; the
    // encoders run without B-frames, which would delay it.
    EXPECT_EQ(decoded, frames);
}

// Both encoders are set to lossless, and a key frame interval of two makes the streams contain
// predicted pictures as well as key frames.
INSTANTIATE_TEST_SUITE_P(
    Kinds, AlphaStream,
    ::testing::Values(alpha_kind{"a264",
                                 fourcc::A264,
                                 fourcc::H264,
                                 {"-c:v", "libx264", "-qp", "0", "-g", "2", "-bf", "0",
                                  "-x264-params", "aud=1", "-pix_fmt", "yuv420p"},
                                 "h264",
                                 false},
                      alpha_kind{"aevc10",
                                 fourcc::AEVC,
                                 fourcc::HEVC,
                                 {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-x265-params",
                                  "aud=1:keyint=2:bframes=0:lossless=1:log-level=none"},
                                 "hevc",
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AlphaStream, NestedOrUnknownInnerStreamIsRefused) {
    // An alpha frame whose inner stream claims to be an alpha kind again would nest the codec
    // in itself; it is refused, as is a frame too short for its header.
    video_codec_holder holder(decoder_option_ffmpeg, {});
    coded_packet p;
    p.payload = {0, 0, 1, 9, 0x10};
    p.key = true;
    video_frame_header in;
    in.fourcc = fourcc::A264;
    in.width = 64;
    in.height = 32;
    for (std::uint32_t inner : {fourcc::A264, fourcc::AEVC, fourcc::VP90, 0u}) {
        auto frame = wrap(p, 0, 0, inner);
        video_frame_header out;
        EXPECT_FALSE(holder.decode(out, in, frame.data(), frame.size()));
        EXPECT_TRUE(out.is_zero());
        // The outer descriptor is the same in each pass, so the holder would see no format change;
        // the reset clears what the last refusal left behind.
        holder.reset();
    }
    std::uint8_t tiny[10] = {};
    video_frame_header out;
    EXPECT_FALSE(holder.decode(out, in, tiny, sizeof tiny));
}

TEST(AacAudio, DecodesLikeTheProgramsOwnFloatDecode) {
    temp_dir dir;
    const std::string coded = dir.file("tone.aac"), ref = dir.file("tone.f32");
    // The two channels carry different tones, 440 and 1500 Hz, so swapped channels would show up
    // as a large difference.
    ASSERT_TRUE(run_program({"ffmpeg",
                             "-nostdin",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=440:sample_rate=48000:duration=0.5",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=frequency=1500:sample_rate=48000:duration=0.5",
                             "-filter_complex",
                             "amerge=inputs=2",
                             "-c:a",
                             "aac",
                             "-b:a",
                             "128k",
                             "-f",
                             "adts",
                             coded}));
    ASSERT_TRUE(run_program(
        {"ffmpeg", "-nostdin", "-y", "-i", coded, "-f", "f32le", "-c:a", "pcm_f32le", ref}));
    const auto packets = split_adts(read_file(coded));
    const auto ref_bytes = read_file(ref);
    // Half a second is 24000 samples, or a little over 23 frames of 1024, so a count of ten or
    // fewer means a truncated stream.
    ASSERT_GT(packets.size(), 10u);
    const auto* reference = reinterpret_cast<const float*>(ref_bytes.data());
    // A reference sample is two interleaved 4-byte floats, one per channel.
    const std::size_t reference_samples = ref_bytes.size() / 8;

    audio_codec_holder holder(decoder_option_ffmpeg);
    std::size_t at = 0;
    double worst = 0.0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        auto p = packets[i];
        p.key = i == 0;  // the configuration goes with the first packet only
        auto frame = wrap(p, static_cast<std::uint16_t>(i), static_cast<std::int64_t>(i) * 1024, 0);
        audio_frame_header in;
        in.fourcc = fourcc::compressed_audio;
        in.channels = 2;
        in.sample_rate = 48000;
        in.samples = 1024;
        in.timecode = 5000 + static_cast<std::int64_t>(i);
        audio_frame_header out;
        ASSERT_TRUE(holder.decode(out, in, frame.data(), frame.size())) << i;
        while (!out.is_zero()) {
            EXPECT_EQ(out.fourcc, fourcc::FLTp);
            ASSERT_EQ(out.channels, 2);
            // The timecode rises by one per 1024-sample frame, so the samples taken so far
            // identify the packet: at 3072 the output must carry 5003.
            EXPECT_EQ(out.timecode, 5000 + static_cast<std::int64_t>(at / 1024));
            std::vector<float> planar(static_cast<std::size_t>(out.samples) * 2);
            audio_frame_header next;
            ASSERT_TRUE(holder.get_output(next, out, reinterpret_cast<std::uint8_t*>(planar.data()),
                                          out.samples * 4));
            // Output is planar and the reference interleaved. The bound keeps reads inside the
            // reference; surplus output is caught by the length check after the loop.
            for (int k = 0; k < out.samples && at + k < reference_samples; ++k)
                for (int c = 0; c < 2; ++c)
                    worst = std::max(worst, std::fabs(double(planar[c * out.samples + k]) -
                                                      double(reference[(at + k) * 2 + c])));
            at += static_cast<std::size_t>(out.samples);
            out = next;
        }
    }
    EXPECT_EQ(at, reference_samples);
    // One 16-bit step is about 3e-5, so this limit also rules out a decode that passes through
    // 16-bit samples.
    EXPECT_LT(worst, 1e-6);
}

}  // namespace
