// A long-GOP source of odd width (319 x 179) received through the API in BGRX and UYVY:
// every picture's last column, which the pair-based conversions leave, repeats its left
// neighbour, so the caller never sees stale bytes of a recycled frame buffer there.
// VP9 carries the odd size: H.264 and HEVC crop 4:2:0 pictures in steps of two pixels, so
// their 4:2:0 pictures always have an even width.
#include <gtest/gtest.h>
#include <qivlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "stream_maker.hpp"
#include "test_sender.hpp"

namespace fcc = Processing::QIV::Codecs::fourcc;

namespace {

constexpr int wait_ms = 5000;
constexpr int width = 319, height = 179;

// Six VP9 frames of a moving gradient, each behind its compressed frame header. The raw
// 4:2:0 input keeps the odd size (chroma planes of 160 x 90 samples).
std::vector<std::vector<uint8_t>> vp9_frames() {
    constexpr int frames_made = 6, cw = (width + 1) / 2, ch = (height + 1) / 2;
    std::vector<uint8_t> raw;
    for (int f = 0; f < frames_made; ++f) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                raw.push_back(static_cast<uint8_t>(16 + (x * 3 + y * 2 + f * 5) % 200));
        }
        for (int plane = 0; plane < 2; ++plane) {
            for (int i = 0; i < cw * ch; ++i)
                raw.push_back(static_cast<uint8_t>(plane == 0 ? 60 + i % 120 : 200 - i % 120));
        }
    }
    codecs_test::temp_dir dir;
    const std::string input = dir.file("odd.yuv"), coded = dir.file("odd.ivf");
    codecs_test::write_file(input, raw);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (!codecs_test::run_program({"ffmpeg",     "-nostdin",
                                   "-y",         "-f",
                                   "rawvideo",   "-pix_fmt",
                                   "yuv420p",    "-s",
                                   size,         "-r",
                                   "25",         "-i",
                                   input,        "-c:v",
                                   "libvpx-vp9", "-g",
                                   "6",          "-deadline",
                                   "realtime",   "-lag-in-frames",
                                   "0",          "-auto-alt-ref",
                                   "0",          "-pix_fmt",
                                   "yuv420p",    "-f",
                                   "ivf",        coded})) {
        return {};
    }
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& packet : codecs_test::split_ivf_vp9(codecs_test::read_file(coded))) {
        frames.push_back(codecs_test::wrap(packet, static_cast<uint16_t>(frames.size()),
                                           static_cast<int64_t>(frames.size()), fcc::VP90));
    }
    return frames;
}

// A receiver of `color_format` connected to `sender`, which has sent it every frame; null
// (with a test failure) when it does not connect.
receiver_handle receive_frames(qiv::test::test_sender& sender, int32_t color_format,
                               const std::vector<std::vector<uint8_t>>& frames) {
    const std::string name = "RX odd width " + std::to_string(::getpid());
    const std::string url = sender.address();
    QIVlib_source_t source(nullptr, url.c_str());
    QIVlib_recv_create_v3_t settings(source, static_cast<QIVlib_recv_color_format_e>(color_format),
                                     QIVlib_recv_bandwidth_highest, true, name.c_str());
    receiver_handle rx = QIVlib_recv_create_v3(&settings);
    EXPECT_NE(rx, nullptr);
    if (!rx)
        return nullptr;
    const bool connected = sender.wait_connected(wait_ms);
    if (!connected || !sender.wait_for_text("<qiv_tally ", wait_ms)) {
        ADD_FAILURE() << "the receiver did not connect";
        QIVlib_recv_destroy(rx);
        return nullptr;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        qiv::test::video_frame_spec spec(fcc::VP90);
        spec.width = width;
        spec.height = height;
        spec.rate_numerator = 25;
        spec.rate_denominator = 1;
        spec.timecode = static_cast<int64_t>(i) * 400'000;
        sender.send_video(spec, frames[i]);
    }
    return rx;
}

TEST(OddWidthThroughTheApi, LastColumnRepeatsItsNeighbour) {
    const std::vector<std::vector<uint8_t>> frames = vp9_frames();
    ASSERT_EQ(frames.size(), 6u) << "ffmpeg could not make the VP9 test stream";
    struct layout {
        int32_t color_format;
        uint32_t fourcc;
    };
    for (const layout l : {layout{0, fcc::BGRX}, layout{100, fcc::UYVY}}) {
        SCOPED_TRACE(l.fourcc);
        qiv::test::test_sender sender;
        receiver_handle rx = receive_frames(sender, l.color_format, frames);
        ASSERT_NE(rx, nullptr);
        int pictures = 0;
        QIVlib_video_frame_v2_t frame;
        while (pictures < 3 &&
               QIVlib_recv_capture_v2(rx, &frame, nullptr, nullptr, wait_ms) == capture_video) {
            ++pictures;
            EXPECT_EQ(static_cast<uint32_t>(frame.fourcc), l.fourcc);
            ASSERT_EQ(frame.width, width);
            ASSERT_EQ(frame.height, height);
            int wrong = 0;
            for (int y = 0; y < height; ++y) {
                const uint8_t* row = frame.data + static_cast<int64_t>(y) * frame.bytes_per_row;
                constexpr int x = width - 1;
                if (l.fourcc == fcc::BGRX) {
                    for (int b = 0; b < 4; ++b)
                        wrong += row[4 * x + b] != row[4 * (x - 1) + b];
                } else {
                    // The last pair's Cb and the neighbour's luma.
                    wrong += row[2 * x] != row[2 * x - 4];
                    wrong += row[2 * x + 1] != row[2 * x - 1];
                }
            }
            EXPECT_EQ(wrong, 0) << "picture " << pictures;
            QIVlib_recv_free_video_v2(rx, &frame);
        }
        EXPECT_GE(pictures, 3);
        QIVlib_recv_destroy(rx);
    }
}

// Colour format 101 asks for 16-bit 4:2:2 ("P216"), and there is no conversion from the 8-bit
// 4:2:0 pictures of this VP9 stream to it: every picture fails to be written. None is
// delivered with a buffer nobody wrote; each is counted as dropped.
TEST(FailedPicturesThroughTheApi, AreDroppedNotDelivered) {
    const std::vector<std::vector<uint8_t>> frames = vp9_frames();
    ASSERT_EQ(frames.size(), 6u) << "ffmpeg could not make the VP9 test stream";
    qiv::test::test_sender sender;
    receiver_handle rx = receive_frames(sender, 101, frames);
    ASSERT_NE(rx, nullptr);
    // Every packet is taken and every picture dropped, however slowly the machine decodes.
    recv_frame_counters total{}, dropped{};
    int delivered = 0;
    for (int waited = 0; waited < 30'000 && dropped.video_frames < 6; waited += 100) {
        QIVlib_video_frame_v2_t frame;
        if (QIVlib_recv_capture_v2(rx, &frame, nullptr, nullptr, 100) == capture_video) {
            ++delivered;
            QIVlib_recv_free_video_v2(rx, &frame);
        }
        QIVlib_recv_get_performance(rx, &total, &dropped);
    }
    EXPECT_EQ(total.video_frames, 6);
    EXPECT_EQ(dropped.video_frames, 6);
    EXPECT_EQ(delivered, 0);
    QIVlib_recv_destroy(rx);
}

}  // namespace
