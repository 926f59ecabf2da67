// The capture side every receiver shares: which queue a capture takes from, what goes before
// frames, sound a version 2 capture may not take, and the ways a waiting capture ends.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "recv/capture_queues.hpp"

namespace qr = qiv::reference::recv;

namespace {

// Loads three queues with marked frames and checks which kind each capture hands out and what is
// left behind. The push helpers insert through queues.change, and capture_all asks for all three
// kinds while recording the sound it was made to discard. Queues, status and discarded list keep
// their contents between captures, so the order of calls within a test matters. Captures run on
// the test's own thread without waiting, except in the last test, which waits on a second thread
// and also lets a short time-out run out.
constexpr uint32_t immediately = 0;
// Even read as a plain count of milliseconds this is about 49 days, so no test ends by reaching
// it.
constexpr uint32_t forever = 0xFFFFFFFFu;

struct fixture {
    qr::capture_queues queues{{10, SIZE_MAX}, {10, SIZE_MAX}, {10, SIZE_MAX}};
    qr::source_status status{0};
    std::vector<int32_t> discarded;  // sample rates of the sound frames freed on the way

    void push_video(int n) {
        for (int i = 0; i < n; ++i) {
            QIVlib_video_frame_v2_t frame;
            frame.width = i;
            queues.change(
                [&](qr::capture_queues::queues& q) { q.video.try_push(std::move(frame)); });
        }
    }
    // The rate 48000 + i marks the push order and restarts with each call. The default code is
    // planar float, the kind a version 2 capture accepts.
    void push_audio(int n, QIVlib_FourCC_audio_type_e code = QIVlib_FourCC_audio_type_FLTp) {
        for (int i = 0; i < n; ++i) {
            recv_audio_queue_item item(48000 + i, 2, 0, 0, code);
            queues.change(
                [&](qr::capture_queues::queues& q) { q.audio.try_push(std::move(item)); });
        }
    }
    void push_texts(int n) {
        for (int i = 0; i < n; ++i) {
            recv_metadata_frame frame(i);
            queues.change(
                [&](qr::capture_queues::queues& q) { q.metadata.try_push(std::move(frame)); });
        }
    }
    // Only the kind is returned; the frames themselves go away with the locals. The callback uses
    // this, so the fixture has to outlive a capture running on another thread.
    capture_result_kind capture_all(uint32_t timeout_ms = immediately, bool planar_only = false) {
        QIVlib_video_frame_v2_t video;
        recv_audio_queue_item audio;
        recv_metadata_frame text;
        return queues.capture(
            &video, &audio, &text, timeout_ms, planar_only, status,
            [this](const recv_audio_queue_item& item) { discarded.push_back(item.sample_rate); });
    }
};

TEST(CaptureQueues, TheFullestQueueGoesFirstAndTiesGoToPicturesThenSound) {
    struct row {
        int video, audio, texts;
        std::vector<capture_result_kind> order;
    };
    // Second row: sound leads 3 to 1, then 2 to 1; at 1 to 1 the picture wins the tie, and the
    // last sound follows. Fourth row: pictures win at 2 to 2, texts lead 2 to 1, and the same
    // repeats at 1 to 1.
    const row rows[] = {
        {1, 1, 1, {capture_video, capture_audio, capture_metadata, capture_none}},
        {1, 3, 0, {capture_audio, capture_audio, capture_video, capture_audio, capture_none}},
        {0, 1, 2, {capture_metadata, capture_audio, capture_metadata, capture_none}},
        {2, 0, 2, {capture_video, capture_metadata, capture_video, capture_metadata}},
    };
    for (const auto& r : rows) {
        // A new fixture per row, so nothing left queued by one row counts in the next.
        fixture f;
        f.push_video(r.video);
        f.push_audio(r.audio);
        f.push_texts(r.texts);
        std::vector<capture_result_kind> order;
        for (std::size_t i = 0; i < r.order.size(); ++i)
            order.push_back(f.capture_all());
        EXPECT_EQ(order, r.order) << r.video << " pictures, " << r.audio << " sound, " << r.texts
                                  << " texts";
    }
}

TEST(CaptureQueues, OnlyTheKindsAskedForAreTakenOrCounted) {
    fixture f;
    f.push_video(3);
    f.push_texts(1);
    recv_metadata_frame text;
    // Three pictures outnumber the one text, yet a null pointer takes their queue out of the
    // comparison. With no sound asked for, the discard callback can stay empty.
    EXPECT_EQ(f.queues.capture(nullptr, nullptr, &text, immediately, false, f.status, {}),
              capture_metadata);
    EXPECT_EQ(f.queues.capture(nullptr, nullptr, &text, immediately, false, f.status, {}),
              capture_none);
    recv_queue_depths depths{};
    f.queues.depths(&depths);
    // Neither capture above consumed a picture, not even the one that returned capture_none.
    EXPECT_EQ(depths.video_frames, 3);
    EXPECT_EQ(depths.metadata_frames, 0);
}

TEST(CaptureQueues, AStatusChangeIsReportedOnceBeforeAnyFrame) {
    fixture f;
    f.push_video(1);
    f.status.handle_text("<qiv_capabilities wyq_ptz=\"true\"/>", false);
    EXPECT_EQ(f.capture_all(), capture_status_change);
    EXPECT_EQ(f.capture_all(), capture_video);
}

TEST(CaptureQueues, AVersion2CaptureFreesSoundThatIsNotPlanarFloat) {
    fixture f;
    f.push_audio(2, QIVlib_FourCC_audio_type_AAC);
    f.push_audio(1);
    QIVlib_audio_frame_v2_t audio;
    const auto free_it = [&](const recv_audio_queue_item& item) {
        f.discarded.push_back(item.sample_rate);
    };
    // A single call passes over both AAC items, hands each to free_it in queue order and then
    // returns the third item.
    EXPECT_EQ(f.queues.capture_planar(nullptr, &audio, nullptr, immediately, f.status, free_it),
              capture_audio);
    // The first AAC item has this rate too, so it is the discarded list below that proves which
    // one was returned.
    EXPECT_EQ(audio.sample_rate, 48000);  // the planar one, pushed after the two others
    EXPECT_EQ(f.discarded, (std::vector<int32_t>{48000, 48001}));
    EXPECT_EQ(f.queues.capture_planar(nullptr, &audio, nullptr, immediately, f.status, free_it),
              capture_none);
}

TEST(CaptureQueues, AWaitingCaptureEndsWithAFrameAnInterruptOrItsTimeOut) {
    fixture f;
    auto waiting = std::async(std::launch::async, [&] { return f.capture_all(forever); });
    // Gives the other thread time to start waiting. A slower start changes no result: the text
    // would already be queued, and an early interrupt stays pending for the next capture.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.push_texts(1);
    EXPECT_EQ(waiting.get(), capture_metadata);

    waiting = std::async(std::launch::async, [&] { return f.capture_all(forever); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.queues.interrupt();
    EXPECT_EQ(waiting.get(), capture_none);

    // An interrupt with nobody waiting ends the next capture only.
    f.queues.interrupt();
    f.push_video(1);
    // The pending interrupt goes ahead of the queued picture and is used up by this call, while
    // the picture stays for the next one.
    EXPECT_EQ(f.capture_all(), capture_none);
    EXPECT_EQ(f.capture_all(), capture_video);

    EXPECT_EQ(f.capture_all(30), capture_none);
}

}  // namespace
