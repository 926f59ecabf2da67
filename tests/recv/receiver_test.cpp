// The receiver end to end on loopback, driven through the exported calls against the
// test sender.
#include <gtest/gtest.h>
#include <qivlib.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "recv/receiver.hpp"
#include "support/without_new_threads.hpp"
#include "test_sender.hpp"

namespace fcc = Processing::QIV::Codecs::fourcc;
using Processing::QIV::Codecs::make_fourcc;
using qiv::test::audio_frame_spec;
using qiv::test::test_sender;
using qiv::test::video_frame_spec;

namespace {

constexpr int wait_ms = 5000;

// A receiver handle that is destroyed at the end of the test.
struct receiver {
    receiver_handle handle;
    // Receiver names are reserved machine-wide: each test uses its own.
    static std::string unique_name() {
        return std::string("RX ") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + " " +
               std::to_string(::getpid());
    }
    explicit receiver(const std::string& url, int32_t color_format = 300, int32_t bandwidth = 100) {
        QIVlib_source_t source("SOURCE (A)", url.c_str());
        const std::string name = unique_name();
        QIVlib_recv_create_v3_t settings(
            source, static_cast<QIVlib_recv_color_format_e>(color_format),
            static_cast<QIVlib_recv_bandwidth_e>(bandwidth), true, name.c_str());
        handle = QIVlib_recv_create_v3(&settings);
    }
    ~receiver() { QIVlib_recv_destroy(handle); }
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;
};

std::vector<uint8_t> bytes(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms = wait_ms) {
    return qiv::test::wait_until(condition, timeout_ms);
}

// Connects a receiver and waits until it has announced itself (its tally went out).
void connect(test_sender& sender, receiver& rx) {
    ASSERT_NE(rx.handle, nullptr);
    ASSERT_TRUE(sender.wait_connected(wait_ms));
    ASSERT_TRUE(sender.wait_for_text("<qiv_tally ", wait_ms));
}

recv_queue_depths depths(receiver& rx) {
    recv_queue_depths d;
    QIVlib_recv_get_queue(rx.handle, &d);
    return d;
}

}  // namespace

TEST(Receiver, ControlConversation) {
    test_sender sender;
    receiver rx(sender.address());
    recv_metadata_frame added(0, 0, const_cast<char*>("<app_hello/>"));
    QIVlib_recv_add_connection_metadata(rx.handle, &added);
    connect(sender, rx);
    ASSERT_TRUE(sender.wait_for_text("<app_hello", wait_ms));
    EXPECT_EQ(sender.peer_port() % 3, 0) << sender.peer_port();
    EXPECT_EQ(QIVlib_recv_get_no_connections(rx.handle), 1);

    const auto texts = sender.texts();
    ASSERT_GE(texts.size(), 6u);
    EXPECT_EQ(texts[0].text,
              "<qiv_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.1.1\" platform=\"LINUX\"/>");
    EXPECT_EQ(texts[1].text.rfind("<qiv_identify name=\"", 0), 0u) << texts[1].text;
    EXPECT_NE(texts[1].text.find("(" + receiver::unique_name() + ")"), std::string::npos);
    EXPECT_EQ(texts[2].text, "<qiv_video quality=\"high\" quality_timestamp=\"0\"/>");
    // A loopback source gets no transport endpoints with the default configuration, and a
    // pass-through receiver asks for no decoder options.
    EXPECT_EQ(texts[3].text, "<qiv_enabled_streams video=\"true\" audio=\"true\" text=\"true\"/>");
    EXPECT_EQ(texts[4].text, "<qiv_tally on_program=\"false\" on_preview=\"false\"/>");
    EXPECT_EQ(texts[5].text, "<app_hello/>");
    for (const auto& t : texts)
        EXPECT_EQ(t.version, 1) << t.text;

    // Once the source announces its text version, the receiver's texts carry it.
    sender.send_text("<qiv_version text=\"2\" video=\"6\" audio=\"4\"/>");
    tally_state tally{true, false};
    ASSERT_TRUE(wait_until([&] {
        sender.clear_texts();
        tally.on_program = !tally.on_program;
        QIVlib_recv_set_tally(rx.handle, &tally);
        return sender.wait_for_text("<qiv_tally ", 500) && sender.texts().back().version == 2;
    }));

    // Capabilities: the capture reports a status change once, then the text itself.
    sender.send_text("<qiv_capabilities wyq_ptz=\"true\" web_control=\"http://x/\"/>");
    recv_metadata_frame meta;
    EXPECT_EQ(QIVlib_recv_capture_v2(rx.handle, nullptr, nullptr, &meta, wait_ms),
              capture_status_change);
    ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, nullptr, nullptr, &meta, wait_ms),
              capture_metadata);
    EXPECT_STREQ(meta.data, "<qiv_capabilities wyq_ptz=\"true\" web_control=\"http://x/\"/>");
    EXPECT_EQ(meta.length, static_cast<int32_t>(std::strlen(meta.data) + 1));
    QIVlib_recv_free_metadata(rx.handle, &meta);

    // Internal texts never reach the application; application texts do, with their timecode.
    sender.send_text("<qiv_close/>");
    sender.send_text("<my_data n=\"1\"/>", 3, 1234);
    ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, nullptr, nullptr, &meta, wait_ms),
              capture_metadata);
    EXPECT_STREQ(meta.data, "<my_data n=\"1\"/>");
    EXPECT_EQ(meta.timecode, 1234);
    QIVlib_recv_free_metadata(rx.handle, &meta);

    // Application metadata reaches the source only when it is well-formed XML.
    recv_metadata_frame bad(0, 0, const_cast<char*>("<open>"));
    EXPECT_FALSE(QIVlib_recv_send_metadata(rx.handle, &bad));
    recv_metadata_frame good(0, 77, const_cast<char*>("<hello to=\"source\"/>"));
    EXPECT_TRUE(QIVlib_recv_send_metadata(rx.handle, &good));
    ASSERT_TRUE(sender.wait_for_text("<hello to=", wait_ms));
    EXPECT_EQ(sender.texts().back().timecode, 77);
}

using test_point = qiv::reference::recv::receiver::test_point;

// Holds the receiver's thread the first time it passes a test point (after `arm`, or from
// the start), until the test releases it. The hold is bounded so a failing test cannot hang.
class hook_gate {
public:
    explicit hook_gate(test_point point, bool armed = true) : point_(point), armed_(armed) {
        qiv::reference::recv::receiver::set_hook_for_testing(point_, [this] {
            std::unique_lock lock(mutex_);
            if (!armed_ || reached_)
                return;
            reached_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
        });
    }
    ~hook_gate() {
        release();
        qiv::reference::recv::receiver::set_hook_for_testing(point_, nullptr);
    }
    hook_gate(const hook_gate&) = delete;
    hook_gate& operator=(const hook_gate&) = delete;
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    bool wait_reached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                 [this] { return reached_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    const test_point point_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_, reached_ = false, released_ = false;
};

// What the caller does while the connection is being opened waits for the announce texts:
// connection metadata and the tally follow the stream request once each, and a plain text
// is refused rather than sent ahead of the receiver's version.
TEST(Receiver, CallerTextsNeverOvertakeTheAnnounce) {
    test_sender sender;
    hook_gate gate(test_point::connected);
    receiver rx(sender.address());
    ASSERT_NE(rx.handle, nullptr);
    ASSERT_TRUE(gate.wait_reached());

    recv_metadata_frame added(0, 0, const_cast<char*>("<app_hello/>"));
    QIVlib_recv_add_connection_metadata(rx.handle, &added);
    tally_state tally{true, false};
    EXPECT_TRUE(QIVlib_recv_set_tally(rx.handle, &tally));
    recv_metadata_frame early(0, 0, const_cast<char*>("<early/>"));
    EXPECT_FALSE(QIVlib_recv_send_metadata(rx.handle, &early));
    gate.release();

    ASSERT_TRUE(sender.wait_for_text("<app_hello", wait_ms));
    recv_metadata_frame after(0, 0, const_cast<char*>("<after/>"));
    EXPECT_TRUE(QIVlib_recv_send_metadata(rx.handle, &after));
    ASSERT_TRUE(sender.wait_for_text("<after", wait_ms));

    std::vector<std::string> texts;
    for (const auto& t : sender.texts())
        texts.push_back(t.text);
    ASSERT_EQ(texts.size(), 7u);
    EXPECT_EQ(texts[0].rfind("<qiv_version ", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1].rfind("<qiv_identify ", 0), 0u) << texts[1];
    EXPECT_EQ(texts[2].rfind("<qiv_video ", 0), 0u) << texts[2];
    EXPECT_EQ(texts[3].rfind("<qiv_enabled_streams ", 0), 0u) << texts[3];
    EXPECT_EQ(texts[4], "<qiv_tally on_program=\"true\" on_preview=\"false\"/>");
    EXPECT_EQ(texts[5], "<app_hello/>");
    EXPECT_EQ(texts[6], "<after/>");
}

namespace {

std::string numbered_text(int n) {
    return "<queued n=\"" + std::to_string(n) + "\"/>";
}

bool send_text(receiver& rx, const std::string& text) {
    recv_metadata_frame frame(0, 0, const_cast<char*>(text.c_str()));
    return QIVlib_recv_send_metadata(rx.handle, &frame);
}

}  // namespace

// "qivr:reconn" writes the queued texts one by one. Held on one it took off the queue, 64
// more wait; the 65th is refused, and the waiting ones reach the source all and in order.
TEST(Receiver, AtMostSixtyFourTextsWaitToBeSent) {
    test_sender sender;
    hook_gate writer(test_point::writing_text, false);
    receiver rx(sender.address());
    connect(sender, rx);
    sender.clear_texts();

    writer.arm();
    ASSERT_TRUE(send_text(rx, numbered_text(0)));
    ASSERT_TRUE(writer.wait_reached());
    for (int n = 1; n <= 64; ++n)
        ASSERT_TRUE(send_text(rx, numbered_text(n))) << n;
    EXPECT_FALSE(send_text(rx, numbered_text(65)));
    writer.release();

    ASSERT_TRUE(sender.wait_for_text("<queued ", wait_ms, 65));
    // Once they are written the queue takes texts again.
    ASSERT_TRUE(send_text(rx, "<after/>"));
    ASSERT_TRUE(sender.wait_for_text("<after/>", wait_ms));
    std::vector<std::string> expected;
    for (int n = 0; n <= 64; ++n)
        expected.push_back(numbered_text(n));
    expected.emplace_back("<after/>");
    std::vector<std::string> sent;
    for (const auto& t : sender.texts())
        sent.push_back(t.text);
    EXPECT_EQ(sent, expected);
}

namespace {

// Sets a receiver test hook for the scope.
struct scoped_hook {
    scoped_hook(test_point point, std::function<void()> hook) : point(point) {
        qiv::reference::recv::receiver::set_hook_for_testing(point, std::move(hook));
    }
    ~scoped_hook() { qiv::reference::recv::receiver::set_hook_for_testing(point, nullptr); }
    scoped_hook(const scoped_hook&) = delete;
    scoped_hook& operator=(const scoped_hook&) = delete;
    const test_point point;
};

}  // namespace

// The control connection's reader ends by an exception (no memory while the receiver takes
// a message): the receiver reports the loss, connects again and pictures flow again.
TEST(Receiver, ReconnectsAfterItsReaderEndedByAnException) {
    test_sender sender;
    std::atomic<bool> fail_next{false};
    scoped_hook failing(test_point::control_message, [&] {
        if (fail_next.exchange(false))
            throw std::bad_alloc();
    });
    receiver rx(sender.address(), 308);
    connect(sender, rx);
    auto expect_picture = [&](uint8_t seed) {
        const auto payload = bytes(100, seed);
        ASSERT_TRUE(sender.send_video(video_frame_spec{fcc::QVX2}, payload));
        QIVlib_video_frame_v2_t frame;
        ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, &frame, nullptr, nullptr, wait_ms),
                  capture_video);
        EXPECT_EQ(frame.data[0], payload[0]);
        QIVlib_recv_free_video_v2(rx.handle, &frame);
    };
    expect_picture(1);
    EXPECT_EQ(QIVlib_recv_get_no_connections(rx.handle), 1);

    // While the sender takes no new connection the loss stays in view.
    sender.stop_listening();
    sender.clear_texts();
    fail_next = true;
    ASSERT_TRUE(sender.send_text("<lost/>"));
    ASSERT_TRUE(wait_until([&] { return QIVlib_recv_get_no_connections(rx.handle) == 0; }));
    EXPECT_FALSE(fail_next);

    ASSERT_TRUE(sender.resume_listening());
    ASSERT_TRUE(sender.wait_for_text("<qiv_tally ", wait_ms));
    EXPECT_EQ(sender.connections_accepted(), 2);
    EXPECT_EQ(QIVlib_recv_get_no_connections(rx.handle), 1);
    expect_picture(2);
}

TEST(Receiver, UnscrambledTextsAreDropped) {
    test_sender sender;
    receiver rx(sender.address());
    connect(sender, rx);
    std::vector<uint8_t> ext(8, 0);
    const std::string plain = "<plain/>";
    sender.send_message(2, 3, ext, std::vector<uint8_t>(plain.begin(), plain.end() + 1), false);
    sender.send_text("<scrambled/>");
    recv_metadata_frame meta;
    ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, nullptr, nullptr, &meta, wait_ms),
              capture_metadata);
    EXPECT_STREQ(meta.data, "<scrambled/>");
    QIVlib_recv_free_metadata(rx.handle, &meta);
}

TEST(Receiver, PassThroughFramesKeepTheirBytes) {
    test_sender sender;
    receiver rx(sender.address(), 308);
    connect(sender, rx);

    struct row {
        uint32_t fourcc;
        int32_t wire_flag;
        uint32_t delivered;
        std::vector<uint8_t> payload;
    };
    const row rows[] = {
        {fcc::QVX2, 1, fcc::QVX2, bytes(5000, 1)},
        {fcc::QVX2, 0, make_fourcc('q', 'v', 'x', '2'), bytes(100, 2)},
        {fcc::H264, 1, fcc::H264, qiv::test::compressed_frame(bytes(3000, 3), true)},
        {fcc::AEVC, 0, make_fourcc('a', 'e', 'v', 'c'),
         qiv::test::compressed_frame(bytes(10, 4), true)},
    };
    for (const auto& r : rows) {
        video_frame_spec spec{r.fourcc};
        spec.wire_flag = r.wire_flag;
        spec.timestamp = 1000;
        spec.timecode = 55;
        spec.metadata = "<frame/>";
        ASSERT_TRUE(sender.send_video(spec, r.payload));
        QIVlib_video_frame_v2_t frame;
        ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, &frame, nullptr, nullptr, wait_ms),
                  capture_video);
        EXPECT_EQ(static_cast<uint32_t>(frame.fourcc), r.delivered);
        ASSERT_EQ(frame.bytes_per_row, static_cast<int32_t>(r.payload.size()));
        EXPECT_EQ(std::memcmp(frame.data, r.payload.data(), r.payload.size()), 0);
        EXPECT_EQ(frame.width, 64);
        EXPECT_EQ(frame.timecode, 55);
        ASSERT_NE(frame.metadata, nullptr);
        EXPECT_STREQ(frame.metadata, "<frame/>");
        QIVlib_recv_free_video_v2(rx.handle, &frame);
    }

    // A sender that repeats its timestamp gets one advanced by the frame duration.
    video_frame_spec spec{fcc::QVX2};
    spec.timestamp = 5'000'000;
    int64_t stamps[3];
    for (auto& stamp : stamps) {
        sender.send_video(spec, bytes(64, 9));
        QIVlib_video_frame_v2_t frame;
        ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, &frame, nullptr, nullptr, wait_ms),
                  capture_video);
        stamp = frame.timestamp;
        QIVlib_recv_free_video_v2(rx.handle, &frame);
    }
    EXPECT_EQ(stamps[1] - stamps[0], 333667);
    EXPECT_EQ(stamps[2] - stamps[1], 333667);

    // Compressed audio: a version 2 capture never returns it, a version 3 capture does.
    audio_frame_spec opus{fcc::Opus};
    opus.timestamp = 42;
    const auto packet = bytes(333, 5);
    sender.send_audio(opus, packet);
    ASSERT_TRUE(wait_until([&] { return depths(rx).audio_frames == 1; }));
    QIVlib_audio_frame_v2_t audio2;
    EXPECT_EQ(QIVlib_recv_capture_v2(rx.handle, nullptr, &audio2, nullptr, 100), capture_none);
    EXPECT_EQ(depths(rx).audio_frames, 0);  // skipped and freed
    sender.send_audio(opus, packet);
    recv_audio_queue_item audio3;
    ASSERT_EQ(QIVlib_recv_capture_v3(rx.handle, nullptr, &audio3, nullptr, wait_ms), capture_audio);
    EXPECT_EQ(static_cast<uint32_t>(audio3.fourcc), fcc::Opus);
    ASSERT_EQ(audio3.bytes_per_channel, 333);
    EXPECT_EQ(std::memcmp(audio3.data, packet.data(), packet.size()), 0);
    EXPECT_EQ(audio3.sample_count, 960);
    QIVlib_recv_free_audio_v3(rx.handle, &audio3);
}

TEST(Receiver, QueueLimitsWithAStalledCapture) {
    test_sender sender;
    receiver rx(sender.address(), 308);
    connect(sender, rx);

    // Pictures: ten wait, the oldest go. Each is sent once the one before was decoded, so
    // that every drop happens in the decoded queue.
    for (int i = 0; i < 15; ++i) {
        sender.send_video(video_frame_spec{fcc::QVX2}, bytes(100, static_cast<uint8_t>(i)));
        ASSERT_TRUE(wait_until([&] { return depths(rx).video_frames == std::min(i + 1, 10); }));
        if (i >= 10) {
            ASSERT_TRUE(wait_until([&] {
                recv_frame_counters t, d;
                QIVlib_recv_get_performance(rx.handle, &t, &d);
                return d.video_frames == i - 9;
            }));
        }
    }
    audio_frame_spec opus{fcc::Opus};
    for (int i = 0; i < 70; ++i)
        sender.send_audio(opus, bytes(20, i));
    // The sound is handled before the texts come, so the texts never meet it in the queue of
    // received messages (a drop there would not be the one this test looks at).
    ASSERT_TRUE(wait_until([&] {
        recv_frame_counters t, d;
        QIVlib_recv_get_performance(rx.handle, &t, &d);
        return t.audio_frames >= 70 && depths(rx).audio_frames == 65;
    }));
    // Texts go in two bursts, each shorter than the queue of received messages, so that
    // however slowly they are handled every drop happens in the queue of texts to capture.
    for (int i = 0; i < 60; ++i)
        sender.send_text("<app n=\"" + std::to_string(i) + "\"/>");
    ASSERT_TRUE(wait_until([&] { return depths(rx).metadata_frames == 60; }));
    for (int i = 60; i < 70; ++i)
        sender.send_text("<app n=\"" + std::to_string(i) + "\"/>");
    recv_frame_counters total, dropped;
    ASSERT_TRUE(wait_until([&] {
        QIVlib_recv_get_performance(rx.handle, &total, &dropped);
        const auto d = depths(rx);
        // A text counts as received before it is queued, so wait for the drops as well.
        return d.video_frames == 10 && d.audio_frames == 65 && d.metadata_frames == 65 &&
               total.metadata_frames >= 70 && dropped.metadata_frames >= 5;
    })) << depths(rx).video_frames
        << " " << depths(rx).audio_frames << " " << depths(rx).metadata_frames;
    QIVlib_recv_get_performance(rx.handle, &total, &dropped);
    EXPECT_EQ(dropped.video_frames, 5);
    EXPECT_EQ(dropped.audio_frames, 5);

    // The fullest queue is served first; the oldest picture left is the sixth one sent.
    recv_metadata_frame meta;
    QIVlib_video_frame_v2_t frame;
    recv_audio_queue_item item;
    ASSERT_EQ(QIVlib_recv_capture_v3(rx.handle, &frame, &item, &meta, 0), capture_audio);
    QIVlib_recv_free_audio_v3(rx.handle, &item);
    ASSERT_EQ(QIVlib_recv_capture_v3(rx.handle, &frame, nullptr, &meta, 0), capture_metadata);
    EXPECT_STREQ(meta.data, "<app n=\"5\"/>");
    QIVlib_recv_free_metadata(rx.handle, &meta);
    ASSERT_EQ(QIVlib_recv_capture_v3(rx.handle, &frame, nullptr, nullptr, 0), capture_video);
    EXPECT_EQ(frame.data[0], 5);
    QIVlib_recv_free_video_v2(rx.handle, &frame);
    // Only metadata waiting while it is not asked for: nothing.
    while (QIVlib_recv_capture_v3(rx.handle, &frame, nullptr, nullptr, 0) == capture_video) {
        QIVlib_recv_free_video_v2(rx.handle, &frame);
    }
    EXPECT_EQ(QIVlib_recv_capture_v3(rx.handle, &frame, nullptr, nullptr, 50), capture_none);
}

TEST(Receiver, LongGopDropsAskForAKeyFrame) {
    test_sender sender;
    receiver rx(sender.address(), 302);
    connect(sender, rx);
    video_frame_spec spec{fcc::H264};
    // Ten frames fill the queue; the eleventh is dropped and a key frame is requested.
    for (int i = 0; i < 12; ++i) {
        sender.send_video(spec, qiv::test::compressed_frame(bytes(50, static_cast<uint8_t>(i)),
                                                            i == 0, static_cast<uint16_t>(i)));
    }
    ASSERT_TRUE(sender.wait_for_text("<qiv_video request_keyframe=\"true\"/>", wait_ms));
    ASSERT_TRUE(wait_until([&] { return depths(rx).video_frames == 10; }));
    // Make room: a non-key frame is still refused until a key frame arrives.
    QIVlib_video_frame_v2_t frame;
    ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, &frame, nullptr, nullptr, 0), capture_video);
    QIVlib_recv_free_video_v2(rx.handle, &frame);
    sender.send_video(spec, qiv::test::compressed_frame(bytes(50, 100), false, 12));
    sender.send_video(spec, qiv::test::compressed_frame(bytes(50, 101), true, 13));
    ASSERT_TRUE(wait_until([&] { return depths(rx).video_frames == 10; }));
    recv_frame_counters total, dropped;
    QIVlib_recv_get_performance(rx.handle, &total, &dropped);
    EXPECT_EQ(dropped.video_frames, 3);
}

TEST(Receiver, ReconnectsAndReplaysItsState) {
    test_sender sender;
    receiver rx(sender.address(), 300);
    connect(sender, rx);
    tally_state tally{true, true};
    EXPECT_TRUE(QIVlib_recv_set_tally(rx.handle, &tally));
    recv_metadata_frame added(0, 0, const_cast<char*>("<kept/>"));
    QIVlib_recv_add_connection_metadata(rx.handle, &added);
    ASSERT_TRUE(sender.wait_for_text("<kept/>", wait_ms));
    sender.send_video(video_frame_spec{fcc::QVX2}, bytes(10, 1));
    ASSERT_TRUE(wait_until([&] { return depths(rx).video_frames == 1; }));

    sender.clear_texts();
    sender.drop_connection();
    // The loss flushes the queues; the receiver comes back on its own.
    ASSERT_TRUE(
        wait_until([&] { return sender.connections_accepted() == 2 && sender.connected(); }));
    ASSERT_TRUE(sender.wait_for_text("<kept/>", wait_ms));
    EXPECT_EQ(depths(rx).video_frames, 0);
    const auto texts = sender.texts();
    ASSERT_GE(texts.size(), 6u);
    EXPECT_EQ(texts[0].text.rfind("<qiv_version ", 0), 0u);
    EXPECT_EQ(texts[4].text, "<qiv_tally on_program=\"true\" on_preview=\"true\"/>");
    EXPECT_EQ(texts[5].text, "<kept/>");
    EXPECT_EQ(QIVlib_recv_get_no_connections(rx.handle), 1);
}

TEST(Receiver, SurvivesHostileSenders) {
    test_sender sender;
    receiver rx(sender.address(), 308);
    connect(sender, rx);
    // An oversized header, a forged extension size and random bytes each end the
    // connection; the receiver reconnects every time without allocating them.
    const std::vector<std::vector<uint8_t>> attacks = {
        qiv::test::serialize_message(2, 3, std::vector<uint8_t>(8), {}, true),
        [] {
            std::vector<uint8_t> h(12, 0);
            h[0] = 3;
            h[1] = 0x80;
            h[2] = 2;
            const uint32_t huge = 20u << 20;
            std::memcpy(h.data() + 4, "\x08\0\0\0", 4);
            std::memcpy(h.data() + 8, &huge, 4);
            return h;
        }(),
        [] {
            std::vector<uint8_t> h(12, 0);
            h[0] = 3;
            h[1] = 0x80;
            const uint32_t ext = 5000;
            std::memcpy(h.data() + 4, &ext, 4);
            return h;
        }(),
        bytes(4096, 77),
    };
    // Each attack ends the connection; the receiver comes back and announces itself.
    auto expect_reconnect = [&](const std::vector<uint8_t>& attack, bool drop) {
        sender.clear_texts();
        ASSERT_TRUE(sender.send_raw(attack));
        if (drop)
            sender.drop_connection();
        ASSERT_TRUE(sender.wait_for_text("<qiv_tally ", wait_ms));
    };
    for (std::size_t i = 1; i < attacks.size(); ++i)
        expect_reconnect(attacks[i], false);
    // A truncated message followed by a drop.
    auto truncated = qiv::test::serialize_message(0, 6, qiv::test::video_extension({fcc::QVX2}),
                                                  bytes(1000, 1), true);
    truncated.resize(500);
    expect_reconnect(truncated, true);
    EXPECT_GE(sender.connections_accepted(), 5);
    // Media with impossible sizes and rates are dropped without harm.
    video_frame_spec odd{fcc::QVX2};
    odd.width = -5;
    odd.rate_numerator = 0;
    sender.send_video(odd, bytes(10, 1));
    audio_frame_spec silent{fcc::Opus};
    silent.channels = 0;
    silent.sample_rate = 0;
    sender.send_audio(silent, bytes(10, 1));
    sender.send_message(0, 6, std::vector<uint8_t>(8), bytes(10, 1));  // extension too short
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    sender.send_text("<qiv_capabilities>" + deep);
    sender.send_text("<still_alive/>");
    recv_metadata_frame meta;
    ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, nullptr, nullptr, &meta, wait_ms),
              capture_metadata);
    EXPECT_STREQ(meta.data, "<still_alive/>");
    QIVlib_recv_free_metadata(rx.handle, &meta);
    EXPECT_EQ(depths(rx).video_frames, 0);
}

TEST(Receiver, NullHandlesAndRefusedSettings) {
    QIVlib_video_frame_v2_t video;
    QIVlib_audio_frame_v2_t audio;
    recv_metadata_frame meta(0, 0, const_cast<char*>("<a/>"));
    EXPECT_EQ(QIVlib_recv_capture_v2(nullptr, &video, &audio, &meta, 0), capture_error);
    EXPECT_EQ(QIVlib_recv_capture_v3(nullptr, nullptr, nullptr, nullptr, 0), capture_error);
    EXPECT_EQ(QIVlib_recv_capture(nullptr, nullptr, nullptr, nullptr, 0), capture_error);
    EXPECT_FALSE(QIVlib_recv_send_metadata(nullptr, &meta));
    tally_state tally{true, false};
    EXPECT_FALSE(QIVlib_recv_set_tally(nullptr, &tally));
    EXPECT_EQ(QIVlib_recv_get_no_connections(nullptr), 0);
    recv_frame_counters total{1, 2, 3};
    QIVlib_recv_get_performance(nullptr, &total, nullptr);
    EXPECT_EQ(total.video_frames + total.audio_frames + total.metadata_frames, 0);
    recv_queue_depths d{4, 5, 6};
    QIVlib_recv_get_queue(nullptr, &d);
    EXPECT_EQ(d.video_frames + d.audio_frames + d.metadata_frames, 0);
    QIVlib_recv_free_video_v2(nullptr, &video);
    QIVlib_recv_free_audio_v2(nullptr, &audio);
    QIVlib_recv_free_metadata(nullptr, &meta);
    QIVlib_recv_free_string(nullptr, "x");
    QIVlib_recv_add_connection_metadata(nullptr, &meta);
    QIVlib_recv_clear_connection_metadata(nullptr);
    QIVlib_recv_connect(nullptr, nullptr);
    QIVlib_recv_destroy(nullptr);

    for (int32_t refused : {306, 4, 99, 313}) {
        QIVlib_recv_create_v3_t settings;
        settings.color_format = static_cast<QIVlib_recv_color_format_e>(refused);
        EXPECT_EQ(QIVlib_recv_create_v3(&settings), nullptr) << refused;
    }
    // No source: no connection, a capture times out, tally is kept for later.
    receiver_handle idle = QIVlib_recv_create_v3(nullptr);
    ASSERT_NE(idle, nullptr);
    EXPECT_FALSE(QIVlib_recv_set_tally(idle, &tally));
    EXPECT_FALSE(QIVlib_recv_send_metadata(idle, &meta));
    EXPECT_EQ(QIVlib_recv_capture_v2(idle, &video, nullptr, nullptr, 0), capture_none);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QIVlib_recv_capture_v2(idle, &video, nullptr, nullptr, 300), capture_none);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));

    // The kept tally reaches the receiver opened later.
    test_sender sender;
    const std::string address = sender.address();
    QIVlib_source_t source(nullptr, address.c_str());
    QIVlib_recv_connect(idle, &source);
    ASSERT_TRUE(sender.wait_for_text("<qiv_tally on_program=\"true\"", wait_ms));
    QIVlib_recv_destroy(idle);
}

// The forms of a source address: a URL whose host is an IPv4 literal, "host:port", and a
// local address, which the receiver reaches at 127.0.0.1 (the sender listens there only).
TEST(Receiver, SourceAddressForms) {
    struct form {
        const char* prefix;
        const char* host;
        const char* suffix;
    };
    for (const form& f : {form{"qiv://", "127.0.0.1", "/path?x=1"}, form{"", "127.0.0.2", ""},
                          form{"qiv://", "127.0.0.3", ""}, form{"", "localhost", ""}}) {
        test_sender sender;
        const std::string address = sender.address();
        const std::string url =
            f.prefix + std::string(f.host) + address.substr(address.rfind(':')) + f.suffix;
        SCOPED_TRACE(url);
        receiver rx(url);
        connect(sender, rx);
        EXPECT_TRUE(wait_until([&] { return QIVlib_recv_get_no_connections(rx.handle) == 1; }));
    }
}

// An IPv6 host does not qualify in a URL, and the whole text is then no host and port.
TEST(Receiver, AnIPv6UrlIsNoSourceAddress) {
    test_sender sender;
    const std::string address = sender.address();
    receiver rx("qiv://[::1]" + address.substr(address.rfind(':')));
    ASSERT_NE(rx.handle, nullptr);
    EXPECT_FALSE(wait_until([&] { return sender.connections_accepted() > 0; }, 1000));
    EXPECT_EQ(QIVlib_recv_get_no_connections(rx.handle), 0);
}

// Creating a receiver starts threads; where none can start, the call returns null and the
// process goes on.
TEST(Receiver, CreateWithoutThreadsReturnsNull) {
    if (!qiv::test::can_limit_threads())
        GTEST_SKIP() << "needs to act as another user";
    ASSERT_TRUE(QIVlib_initialize());
    const int status = qiv::test::run_without_new_threads([] {
        QIVlib_recv_create_v3_t settings(QIVlib_source_t("HOST (A)", "127.0.0.1:1"),
                                         QIVlib_recv_color_format_BGRX_BGRA,
                                         QIVlib_recv_bandwidth_highest, true, "no-threads");
        if (receiver_handle made = QIVlib_recv_create_v3(&settings)) {
            QIVlib_recv_destroy(made);
            return 2;
        }
        return 0;
    });
    QIVlib_destroy();
    EXPECT_EQ(status, 0) << "-1: the child died; 2: a receiver started";
}

// "qivr:reconn" cannot start the reader of a new connection (no threads): it says so, waits
// and tries again, and connects once threads can start again; the process goes on. The
// sender runs in this process, which keeps its threads, and starts only after the fork (a
// sanitizer's child cannot start threads after a fork of a process that had some).
TEST(Receiver, ReconnectsOnceThreadsCanStartAgain) {
    if (!qiv::test::can_limit_threads())
        GTEST_SKIP() << "needs to act as another user";
    qiv::test::step_pipe to_sender, to_receiver;
    bool attempts_seen = false, reconnected = false;
    const int status = qiv::test::run_with_threads_taken_away(
        [&](const auto& take_away, const auto& give_back) {
            const std::string address = to_receiver.wait_text(4 * wait_ms);
            if (address.empty() || !QIVlib_initialize())
                return 2;
            int result = 0;
            {
                receiver rx(address);
                auto connected = [&] { return QIVlib_recv_get_no_connections(rx.handle) == 1; };
                if (!rx.handle || !wait_until(connected)) {
                    result = 2;
                } else {
                    take_away();
                    to_sender.signal('t');  // threads are gone: drop the connection
                    const char next = to_receiver.wait(4 * wait_ms);
                    give_back();
                    if (next != 'g') {
                        result = 3;
                    } else if (!wait_until(connected)) {
                        result = 4;
                    } else {
                        to_sender.signal('c');
                        to_receiver.wait(wait_ms);  // the sender saw the connection too
                    }
                }
            }
            QIVlib_destroy();
            return result;
        },
        [&] {
            test_sender sender;
            to_receiver.send_text(sender.address());
            if (to_sender.wait(4 * wait_ms) != 't' || !sender.wait_for_text("<qiv_tally ", wait_ms))
                return to_receiver.signal('x');
            const int before = sender.connections_accepted();
            sender.drop_connection();
            // Two attempts that reached the sender and found no thread for their reader.
            attempts_seen = wait_until([&] { return sender.connections_accepted() >= before + 2; });
            to_receiver.signal(attempts_seen ? 'g' : 'x');
            if (to_sender.wait(4 * wait_ms) == 'c')
                reconnected = wait_until([&] { return sender.connected(); });
            to_receiver.signal('d');
        });
    EXPECT_EQ(status, 0) << "-1: the receiver's process died; 2: no first connection; 3: no "
                            "attempt while threads were gone; 4: no connection after they came "
                            "back";
    EXPECT_TRUE(attempts_seen);
    EXPECT_TRUE(reconnected);
}

TEST(Receiver, FramesFreedAfterTheReceiverChanged) {
    test_sender first, second;
    receiver rx(first.address(), 300);
    connect(first, rx);
    first.send_video(video_frame_spec{fcc::QVX2}, bytes(100, 1));
    first.send_text("<note/>");
    QIVlib_video_frame_v2_t frame;
    recv_metadata_frame meta;
    ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, &frame, nullptr, nullptr, wait_ms), capture_video);
    ASSERT_EQ(QIVlib_recv_capture_v2(rx.handle, nullptr, nullptr, &meta, wait_ms),
              capture_metadata);
    const std::string address = second.address();
    QIVlib_source_t source(nullptr, address.c_str());
    QIVlib_recv_connect(rx.handle, &source);
    ASSERT_TRUE(second.wait_connected(wait_ms));
    // Freed through the front after the first receiver is gone (ASan checks the release).
    QIVlib_recv_free_video_v2(rx.handle, &frame);
    QIVlib_recv_free_metadata(rx.handle, &meta);
}

TEST(Receiver, BandwidthShapesTheAnnouncement) {
    struct row {
        int32_t bandwidth;
        const char* quality;  // null: no quality text
        const char* request;
    };
    const row rows[] = {
        {100, "<qiv_video quality=\"high\" quality_timestamp=\"0\"/>",
         "<qiv_enabled_streams video=\"true\" audio=\"true\" text=\"true\"/>"},
        {0, "<qiv_video quality=\"low\" quality_timestamp=\"0\"/>",
         "<qiv_enabled_streams video=\"true\" audio=\"true\" text=\"true\"/>"},
        {10, nullptr, "<qiv_enabled_streams video=\"false\" audio=\"true\" text=\"true\"/>"},
        {-10, nullptr, "<qiv_enabled_streams video=\"false\" audio=\"false\" text=\"true\"/>"},
    };
    for (const auto& r : rows) {
        test_sender sender;
        receiver rx(sender.address(), 300, r.bandwidth);
        connect(sender, rx);
        bool quality_seen = false;
        std::string request;
        for (const auto& t : sender.texts()) {
            if (t.text.rfind("<qiv_video ", 0) == 0) {
                quality_seen = true;
                if (r.quality) {
                    EXPECT_EQ(t.text, r.quality);
                }
            }
            if (t.text.rfind("<qiv_enabled_streams ", 0) == 0)
                request = t.text;
        }
        EXPECT_EQ(quality_seen, r.quality != nullptr) << r.bandwidth;
        EXPECT_EQ(request, r.request) << r.bandwidth;

        // The same tally twice sends one text.
        sender.clear_texts();
        tally_state tally{true, false};
        QIVlib_recv_set_tally(rx.handle, &tally);
        QIVlib_recv_set_tally(rx.handle, &tally);
        recv_metadata_frame marker(0, 0, const_cast<char*>("<marker/>"));
        QIVlib_recv_send_metadata(rx.handle, &marker);
        ASSERT_TRUE(sender.wait_for_text("<marker/>", wait_ms));
        int tallies = 0;
        for (const auto& t : sender.texts())
            tallies += t.text.rfind("<qiv_tally ", 0) == 0;
        EXPECT_EQ(tallies, 1);
    }
}
