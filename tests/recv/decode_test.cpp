// Decoded media end to end: the runtime's own audio format to planar float, Quorvex
// pictures into the caller's layouts, and lone fields paired into frames.
#include <gtest/gtest.h>
#include <qivlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "test_sender.hpp"
#include "tools/quorvex_encoder/encoder.hpp"

namespace fcc = Processing::QIV::Codecs::fourcc;
using qiv::test::test_sender;

namespace {

// Upper limit in milliseconds for each wait that should succeed, so a passing run returns as soon
// as the event arrives. The one capture that must find nothing uses 100 instead, since it has to
// wait its time out.
constexpr int wait_ms = 5000;

// Ties the receive handle to a scope. Each test declares it after the sender, so it is destroyed
// first, while the sender still exists.
struct receiver {
    receiver_handle handle;
    receiver(const std::string& url, int32_t color_format, bool fields_allowed) {
        // The test name and process id keep receivers of parallel test runs apart.
        const std::string name = std::string("RX ") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 " " + std::to_string(::getpid());
        QIVlib_source_t source(nullptr, url.c_str());
        QIVlib_recv_create_v3_t settings(
            source, static_cast<QIVlib_recv_color_format_e>(color_format),
            QIVlib_recv_bandwidth_highest, fields_allowed, name.c_str());
        handle = QIVlib_recv_create_v3(&settings);
    }
    ~receiver() { QIVlib_recv_destroy(handle); }
};

// Returns void because the ASSERT_ macros need it. A failed assertion leaves only this function,
// and the calling test carries on.
void connect(test_sender& sender, receiver& rx) {
    ASSERT_NE(rx.handle, nullptr);
    ASSERT_TRUE(sender.wait_connected(wait_ms));
    // Media is sent only after this text from the receiver has been seen, not merely once a
    // connection exists.
    ASSERT_TRUE(sender.wait_for_text("<qiv_tally ", wait_ms));
}

// A uniform grey 4:2:2 picture coded as a Quorvex stream.
std::vector<uint8_t> grey_picture(int width, int height) {
    // Equal luma and chroma of 128 make every UYVY byte 128, so the caller can check a decoded
    // picture without knowing which byte is which component.
    qvx_enc::picture422 picture(width, height);
    std::fill(picture.y.begin(), picture.y.end(), 128);
    std::fill(picture.cb.begin(), picture.cb.end(), 128);
    std::fill(picture.cr.begin(), picture.cr.end(), 128);
    return qvx_enc::encode(picture, qvx_enc::options{}).bytes;
}

}  // namespace

TEST(ReceiverDecode, OwnAudioFormatToExactPlanarFloat) {
    test_sender sender;
    receiver rx(sender.address(), 1, true);
    connect(sender, rx);
    // Three channels: two coded with the scale that maps int16 onto itself, one silent.
    const int32_t samples = 4;
    // The payload is one float scale per channel, then the interleaved int16 samples of the
    // channels whose scale is not zero: 3 * 4 + 4 * 2 * 2 = 28 bytes.
    std::vector<uint8_t> payload;
    auto put_float = [&](float f) {
        uint8_t b[4];
        std::memcpy(b, &f, 4);
        payload.insert(payload.end(), b, b + 4);
    };
    put_float(32767.0f);
    put_float(0.0f);
    put_float(32767.0f);
    // Each row is one moment in time. The silent channel has no column, so the second column
    // belongs to channel 2, not channel 1.
    const int16_t coded[samples][2] = {{1, -1}, {100, -100}, {32767, -32767}, {0, 5}};
    for (const auto& pair : coded) {
        for (int16_t v : pair) {
            uint8_t b[2];
            std::memcpy(b, &v, 2);
            payload.insert(payload.end(), b, b + 2);
        }
    }
    qiv::test::audio_frame_spec spec(fcc::fowt);
    spec.samples = samples;
    spec.channels = 3;
    spec.timestamp = 10'000;
    sender.send_audio(spec, payload);
    QIVlib_audio_frame_v2_t audio;
    ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, nullptr, &audio, nullptr, wait_ms), capture_audio);
    ASSERT_EQ(audio.channel_count, 3);
    ASSERT_EQ(audio.sample_count, samples);
    for (int s = 0; s < samples; ++s) {
        // The stride between channels is in bytes, so the offset is added to a byte pointer before
        // the cast back to float. Channel 2 starts at 2 * bytes_per_channel.
        auto channel = [&](int c) {
            return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(audio.data) +
                                                  c * audio.bytes_per_channel)[s];
        };
        // Exact comparison is intended: every int16 value fits a float without rounding, so 32767
        // must come back as 32767.0.
        EXPECT_EQ(channel(0), coded[s][0]);
        EXPECT_EQ(channel(1), 0.0f);
        EXPECT_EQ(channel(2), coded[s][1]);
    }
    EXPECT_EQ(audio.timestamp, 10'000);
    QIVlib_recv_free_audio_v2(rx.handle, &audio);

    // The oldest capture call with no video record: audio comes back in the v1 record,
    // and the repeated timestamp advances by the frame's duration (4 samples at 48 kHz).
    sender.send_audio(spec, payload);
    recv_audio_frame_v1 v1{};
    ASSERT_EQ(QIVlib_recv_capture(rx.handle, nullptr, &v1, nullptr, wait_ms), capture_audio);
    EXPECT_EQ(v1.channel_count, 3);
    // First sample of channel 0, the 1 of the pair {1, -1}.
    EXPECT_EQ(v1.data[0], 1.0f);
    QIVlib_recv_free_audio(rx.handle, &v1);
}

TEST(ReceiverDecode, QuorvexPicturesInTheCallersLayout) {
    struct row {
        int32_t color_format;
        uint32_t fourcc;
        int32_t bytes_per_pixel;
    };
    // Format 100 must deliver UYVY and format 0 BGRX. The colour format is fixed when a receiver
    // is created, so each row gets a new sender and receiver, while the coded picture is shared.
    const row rows[] = {{100, fcc::UYVY, 2}, {0, fcc::BGRX, 4}};
    const auto coded = grey_picture(64, 32);
    for (const auto& r : rows) {
        test_sender sender;
        receiver rx(sender.address(), r.color_format, true);
        connect(sender, rx);
        qiv::test::video_frame_spec spec(fcc::QVX2);
        spec.width = 64;
        spec.height = 32;
        sender.send_video(spec, coded);
        QIVlib_video_frame_v2_t frame;
        ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, &frame, nullptr, nullptr, wait_ms),
                  capture_video);
        EXPECT_EQ(static_cast<uint32_t>(frame.fourcc), r.fourcc);
        EXPECT_EQ(frame.width, 64);
        EXPECT_EQ(frame.height, 32);
        EXPECT_EQ(frame.frame_format, QIVlib_frame_format_type_progressive);
        // Fatal on mismatch, because the loop below indexes the rows by this size: 128 bytes for
        // UYVY, 256 for BGRX.
        ASSERT_EQ(frame.bytes_per_row, 64 * r.bytes_per_pixel);
        // Counting the bad bytes gives one failure with a total instead of one for every byte.
        int far = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 64 * r.bytes_per_pixel; ++x) {
                const int v = frame.data[y * frame.bytes_per_row + x];
                // The fourth byte of a BGRX pixel carries no colour, so its value is not checked.
                if (r.fourcc == fcc::BGRX && x % 4 == 3)
                    continue;
                // The tolerance leaves room for RGB conversion: video-range luma 128 becomes (128
                // - 16) * 255 / 219, about 130, which still passes.
                far += std::abs(v - 128) > 2;
            }
        }
        EXPECT_EQ(far, 0);
        QIVlib_recv_free_video_v2(rx.handle, &frame);
    }
}

TEST(ReceiverDecode, LoneFieldsArePairedUnlessTakenAsTheyArrive) {
    const auto coded = grey_picture(64, 16);
    qiv::test::video_frame_spec first(fcc::QVX2);
    first.width = 64;
    // Lines of one field, so a joined frame has 32.
    first.height = 16;
    first.frame_kind = 1;
    first.timestamp = 111;
    // Both fields share one coded picture and differ only in kind and timestamp, so the timestamp
    // shows which field a joined frame took it from.
    auto second = first;
    second.frame_kind = 2;
    second.timestamp = 222;
    {
        test_sender sender;
        receiver rx(sender.address(), 1, true);  // UYVY, fields joined
        connect(sender, rx);
        sender.send_video(first, coded);
        sender.send_video(second, coded);
        QIVlib_video_frame_v2_t frame;
        ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, &frame, nullptr, nullptr, wait_ms),
                  capture_video);
        EXPECT_EQ(frame.height, 32);
        EXPECT_EQ(frame.frame_format, QIVlib_frame_format_type_interleaved);
        // The joined frame carries the first field's time, not 222.
        EXPECT_EQ(frame.timestamp, 111);
        QIVlib_recv_free_video_v2(rx.handle, &frame);
        // One frame used up both fields, so nothing may be left to capture.
        EXPECT_EQ(QIVlib_recv_capture_v2(rx.handle, &frame, nullptr, nullptr, 100), capture_none);
    }
    {
        test_sender sender;
        receiver rx(sender.address(), 1, false);  // fields not allowed: blended
        connect(sender, rx);
        sender.send_video(first, coded);
        sender.send_video(second, coded);
        QIVlib_video_frame_v2_t frame;
        ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, &frame, nullptr, nullptr, wait_ms),
                  capture_video);
        EXPECT_EQ(frame.height, 32);
        // Same 32 lines as the woven frame, but reported as progressive because this receiver
        // refused fields.
        EXPECT_EQ(frame.frame_format, QIVlib_frame_format_type_progressive);
        QIVlib_recv_free_video_v2(rx.handle, &frame);
    }
    {
        test_sender sender;
        receiver rx(sender.address(), 100, true);  // fields as they arrive
        connect(sender, rx);
        sender.send_video(first, coded);
        sender.send_video(second, coded);
        QIVlib_video_frame_v2_t frame;
        // Each field arrives as its own 16-line frame in sending order: kind 1 as field 0, kind 2
        // as field 1.
        for (auto format : {QIVlib_frame_format_type_field_0, QIVlib_frame_format_type_field_1}) {
            ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, &frame, nullptr, nullptr, wait_ms),
                      capture_video);
            EXPECT_EQ(frame.height, 16);
            EXPECT_EQ(frame.frame_format, format);
            QIVlib_recv_free_video_v2(rx.handle, &frame);
        }
    }
}

TEST(ReceiverDecode, UndecodableFormatShowsThePlaceholder) {
    test_sender sender;
    receiver rx(sender.address(), 100, true);
    connect(sender, rx);
    qiv::test::video_frame_spec odd(fcc::YUY2);  // a format no codec takes
    odd.rate_numerator = 25;
    odd.rate_denominator = 1;
    sender.send_video(odd, std::vector<uint8_t>(64 * 32 * 2, 7));
    QIVlib_video_frame_v2_t frame;
    ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, &frame, nullptr, nullptr, wait_ms), capture_video);
    // The size is the placeholder's own, while the frame rate checked below is the one the sender
    // gave.
    EXPECT_EQ(frame.width, 1920);
    EXPECT_EQ(frame.height, 1080);
    EXPECT_EQ(static_cast<uint32_t>(frame.fourcc), fcc::UYVY);
    EXPECT_EQ(frame.frame_rate_numerator, 25);
    // UYVY stores U first, so byte 1 is the first luma sample.
    EXPECT_NEAR(frame.data[1], 64, 2);  // the placeholder's luma
    QIVlib_recv_free_video_v2(rx.handle, &frame);

    // A format that decodes ends the placeholder.
    qiv::test::video_frame_spec good(fcc::QVX2);
    // Sent over the same connection, so this checks that the receiver recovers without being
    // created again.
    sender.send_video(good, grey_picture(64, 32));
    ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, &frame, nullptr, nullptr, wait_ms), capture_video);
    EXPECT_EQ(frame.width, 64);
    EXPECT_EQ(frame.height, 32);
    QIVlib_recv_free_video_v2(rx.handle, &frame);
}
