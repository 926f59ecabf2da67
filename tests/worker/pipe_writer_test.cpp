// Tests of the encoder pipe writer threads.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "event_capture.hpp"
#include "events.hpp"
#include "pipe_writer.hpp"
#include "recording_backend.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using tolvrane::AsyncPipeWriter;
using tolvrane::ByteBuffer;
using worker_test::RecordingBackend;

class PipeWriter : public ::testing::Test {
protected:
    void SetUp() override { tolvrane::g_shutdown_requested.store(false); }
    void TearDown() override { tolvrane::g_shutdown_requested.store(false); }
    RecordingBackend backend_;
};

TEST_F(PipeWriter, StopWritesEverythingQueuedInOrderAndSkipsEmptyBuffers) {
    AsyncPipeWriter writer;
    backend_.hold();
    writer.start(&backend_, true);
    writer.push(ByteBuffer{1});
    ASSERT_TRUE(backend_.wait_for_attempts(1, 5s));  // the first is being written
    writer.push(ByteBuffer{});
    writer.push(ByteBuffer{2, 2});
    writer.push(ByteBuffer{3, 3, 3});
    std::thread stopper([&] { writer.stop(); });
    std::this_thread::sleep_for(50ms);
    backend_.release();
    stopper.join();
    const auto writes = backend_.writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].bytes, ByteBuffer{1});
    EXPECT_EQ(writes[1].bytes, (ByteBuffer{2, 2}));
    EXPECT_EQ(writes[2].bytes, (ByteBuffer{3, 3, 3}));
    for (const auto& write : writes) {
        EXPECT_TRUE(write.audio);
    }
    writer.stop();  // again: harmless
}

TEST_F(PipeWriter, FailedWriteReportsOnceRequestsShutdownAndDropsTheRest) {
    worker_test::StdoutToFile events(flush_worker_events);
    AsyncPipeWriter writer;
    backend_.fail_write(1);
    backend_.hold();
    writer.start(&backend_, false);
    for (std::uint8_t i = 0; i < 5; ++i) {
        writer.push(ByteBuffer(10, i));
    }
    backend_.release();
    ASSERT_TRUE(worker_test::wait_until([] { return tolvrane::g_shutdown_requested.load(); }, 5s));
    writer.stop();
    EXPECT_EQ(backend_.count(), 1u);
    EXPECT_TRUE(writer.pipe_broke());  // it failed before anyone asked for a stop
    const auto lines = worker_test::split_lines(events.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\{"worker":"tolvrane-worker-native","event":"write-failed",)"
                             R"("ts":"[^"]{20}","pipe":"video"\})")))
        << lines[0];
}

TEST_F(PipeWriter, ShutdownDropsWhatIsQueued) {
    AsyncPipeWriter writer;
    backend_.hold();
    writer.start(&backend_, false);
    writer.push(ByteBuffer{1});
    ASSERT_TRUE(backend_.wait_for_attempts(1, 5s));
    writer.push(ByteBuffer{2});
    writer.push(ByteBuffer{3});
    tolvrane::g_shutdown_requested.store(true);
    backend_.release();
    writer.stop();
    EXPECT_EQ(backend_.count(), 1u);  // only the buffer already in the write
}

// A write that fails because shutdown was requested meanwhile (the blocking write gives
// up) is reported too, but the pipe did not break: the stop was asked for.
TEST_F(PipeWriter, WriteCutShortByShutdownIsNoBrokenPipe) {
    worker_test::StdoutToFile events(flush_worker_events);
    AsyncPipeWriter writer;
    backend_.fail_write(0);
    backend_.hold();
    writer.start(&backend_, false);
    writer.push(ByteBuffer{1});
    ASSERT_TRUE(backend_.wait_for_attempts(1, 5s));
    tolvrane::g_shutdown_requested.store(true);
    backend_.release();
    writer.stop();
    EXPECT_NE(events.text().find(R"("event":"write-failed")"), std::string::npos);
    EXPECT_FALSE(writer.pipe_broke());
}

TEST_F(PipeWriter, NeverStartedWriterStopsAtOnceAndDropsItsQueue) {
    AsyncPipeWriter writer;
    writer.push(ByteBuffer{1});
    writer.stop();
    EXPECT_EQ(backend_.count(), 0u);
}

TEST_F(PipeWriter, ConcurrentProducersKeepTheirOwnOrder) {
    AsyncPipeWriter writer;
    writer.start(&backend_, false);
    constexpr int kEach = 500;
    auto produce = [&](std::uint8_t producer) {
        for (int i = 0; i < kEach; ++i) {
            writer.push(ByteBuffer{producer, static_cast<std::uint8_t>(i >> 8),
                                   static_cast<std::uint8_t>(i & 0xFF)});
        }
    };
    std::thread a(produce, 1), b(produce, 2);
    a.join();
    b.join();
    writer.stop();
    const auto writes = backend_.writes();
    ASSERT_EQ(writes.size(), 2u * kEach);
    int next[3] = {0, 0, 0};
    for (const auto& write : writes) {
        const int index = (write.bytes[1] << 8) | write.bytes[2];
        EXPECT_EQ(index, next[write.bytes[0]]++);
    }
}

TEST_F(PipeWriter, QueueBoundDropsNewBuffersWhileFullAndReportsEachEpisodeOnce) {
    worker_test::StdoutToFile events(flush_worker_events);
    AsyncPipeWriter writer;
    writer.set_queue_limit(100);
    backend_.hold();
    writer.start(&backend_, false);
    EXPECT_TRUE(writer.push(ByteBuffer(100, 1)));    // a whole bound's worth
    ASSERT_TRUE(backend_.wait_for_attempts(1, 5s));  // ... and it is being written
    EXPECT_TRUE(writer.push(ByteBuffer(60, 2)));
    EXPECT_TRUE(writer.push(ByteBuffer(40, 3)));  // exactly at the bound
    EXPECT_FALSE(writer.push(ByteBuffer(1, 4)));
    EXPECT_FALSE(writer.push(ByteBuffer(30, 5)));
    EXPECT_EQ(writer.dropped(), 2u);
    backend_.release();
    ASSERT_TRUE(worker_test::wait_until([&] { return backend_.count() == 3; }, 5s));
    backend_.hold();
    EXPECT_TRUE(writer.push(ByteBuffer(100, 6)));  // room again: the episode is over
    ASSERT_TRUE(backend_.wait_for_attempts(4, 5s));
    EXPECT_TRUE(writer.push(ByteBuffer(100, 7)));
    EXPECT_FALSE(writer.push(ByteBuffer(1, 8)));  // a second episode
    backend_.release();
    writer.stop();

    std::vector<std::uint8_t> written;
    for (const auto& write : backend_.writes()) {
        written.push_back(write.bytes.front());
    }
    EXPECT_EQ(written, (std::vector<std::uint8_t>{1, 2, 3, 6, 7}));
    EXPECT_EQ(writer.dropped(), 3u);
    const auto lines = worker_test::split_lines(events.text());
    ASSERT_EQ(lines.size(), 2u) << events.text();
    EXPECT_NE(lines[0].find(R"("event":"queue-full")"), std::string::npos);
    EXPECT_NE(lines[0].find(R"("dropped":"1","limit_bytes":"100","pipe":"video"})"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(R"("dropped":"3")"), std::string::npos) << lines[1];
}

// An encoder that stays behind keeps the queue full: each buffer it takes makes room for
// one more, so drops alternate with queued buffers for as long as it lasts. That is one
// report, and one more each 2 s with the count so far, not one per drop.
TEST_F(PipeWriter, QueueKeptFullByASlowEncoderIsReportedEveryTwoSecondsNotPerDrop) {
    worker_test::StdoutToFile events(flush_worker_events);
    AsyncPipeWriter writer;
    writer.set_queue_limit(200);
    backend_.set_write_time(50ms);
    writer.start(&backend_, false);
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < 3s) {
        writer.push(ByteBuffer(100, 1));
        std::this_thread::sleep_for(10ms);
    }
    const std::uint64_t dropped = writer.dropped();
    tolvrane::g_shutdown_requested.store(true);  // what is queued is not written
    writer.stop();
    ASSERT_GT(dropped, 100u);
    const auto lines = worker_test::split_lines(events.text());
    // A producer descheduled for long on a loaded machine lets the queue empty: one more.
    EXPECT_GE(lines.size(), 2u) << events.text();
    EXPECT_LE(lines.size(), 3u) << events.text();
    EXPECT_NE(lines.front().find(R"("dropped":"1",)"), std::string::npos) << lines.front();
}

// A producer that leaves buffers out while the queue is full (the feed leaves out both
// inputs at once) has them counted with the drops the next report gives.
TEST_F(PipeWriter, BuffersTheProducerLeftOutCountAsDropped) {
    worker_test::StdoutToFile events(flush_worker_events);
    AsyncPipeWriter writer;  // not started: what is queued stays
    writer.set_queue_limit(100);
    EXPECT_TRUE(writer.push(ByteBuffer(100, 1)));
    writer.left_out(40);
    EXPECT_FALSE(writer.push(ByteBuffer(1, 2)));
    EXPECT_EQ(writer.dropped(), 41u);
    EXPECT_EQ(writer.queued_bytes(), 100u);
    EXPECT_NE(events.text().find(R"("dropped":"41")"), std::string::npos) << events.text();
}

// One buffer larger than the whole bound is dropped even when nothing waits: a picture of
// a size nobody asked for must not pin its memory in the queue.
TEST_F(PipeWriter, ASingleBufferOverTheBoundIsDroppedEvenIntoAnEmptyQueue) {
    worker_test::StdoutToFile events(flush_worker_events);
    AsyncPipeWriter writer;
    writer.set_queue_limit(100);
    writer.start(&backend_, false);
    EXPECT_FALSE(writer.push(ByteBuffer(101, 1)));
    EXPECT_EQ(writer.dropped(), 1u);
    EXPECT_TRUE(writer.push(ByteBuffer(100, 2)));
    writer.stop();
    ASSERT_EQ(backend_.writes().size(), 1u);
    EXPECT_EQ(backend_.writes()[0].bytes.front(), 2);
    EXPECT_NE(events.text().find(R"("event":"queue-full")"), std::string::npos) << events.text();
}

// With the real encoder process: the encoder goes away while pictures are queued.
TEST_F(PipeWriter, EncoderExitWhileQueuedFailsOnceAndRequestsShutdown) {
    signal(SIGPIPE, SIG_IGN);
    worker_test::StdoutToFile events(flush_worker_events);
    auto process = tolvrane::create_process_backend();
    process->start({FAKE_ENCODER_PATH, "--exit", "0"}, false);
    ASSERT_TRUE(worker_test::wait_until([&] { return !process->running(); }, 10s));
    AsyncPipeWriter writer;
    writer.start(process.get(), false);
    for (std::uint32_t i = 0; i < 4; ++i) {
        writer.push(worker_test::pattern_bytes(100'000, i));
    }
    ASSERT_TRUE(worker_test::wait_until([] { return tolvrane::g_shutdown_requested.load(); }, 10s));
    writer.stop();
    const std::string text = events.text();
    EXPECT_EQ(worker_test::split_lines(text).size(), 1u) << text;
    EXPECT_NE(text.find(R"("event":"write-failed")"), std::string::npos);
    EXPECT_NE(text.find(R"("pipe":"video"})"), std::string::npos);
}

}  // namespace
