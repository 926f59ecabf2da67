// Tests of the freeze-frame sender.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "events.hpp"
#include "freeze_frame.hpp"
#include "recording_backend.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using tolvrane::AsyncPipeWriter;
using tolvrane::ByteBuffer;
using tolvrane::FreezeFrameSender;
using worker_test::RecordingBackend;
using worker_test::wait_until;

// Checks how a frame rate becomes a repeat interval, and how the sender repeats a held picture at
// that interval. In the sending tests a picture goes from the sender through the pipe writer to a
// backend that records each write, so counts and bytes there show what was sent. Repeating needs
// both a held picture and an active sender, in either order. These tests run on the real clock, so
// their limits are wide enough for a busy machine yet too narrow for the wrong behaviour.
TEST(FreezeFrame, RateToInterval) {
    // The interval is 1000 / fps to the nearest millisecond: 59.94 gives 16.68, so 17. It is kept
    // from 1 ms, as for 2500 (0.4), up to an hour. Zero, negative and NaN rates count as 30 a
    // second.
    const struct {
        double fps;
        std::int64_t ms;
    } cases[] = {
        {30, 33},
        {29.97, 33},
        {25, 40},
        {50, 20},
        {59.94, 17},
        {60, 17},
        {2500, 1},
        {0, 33},
        {-5, 33},
        {1, 1000},
        {0.5, 2000},
        {std::numeric_limits<double>::infinity(), 1},
        {std::numeric_limits<double>::quiet_NaN(), 33},
        {1e-300, 3'600'000},  // finite however slow the rate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tolvrane::fps_to_interval(c.fps), c.ms) << c.fps;
    }
}

// The sender is given a pointer to the writer, and the writer one to the backend. TearDown
// therefore stops the sender first, and the members are declared so that the backend is destroyed
// last. A test may already have stopped the sender, so stop() has to bear a second call.
class FreezeFrameSending : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag is global and outlives a test, so each one starts by clearing it.
        tolvrane::g_shutdown_requested.store(false);
        writer_.start(&backend_, false);
    }
    void TearDown() override {
        sender_.stop();
        writer_.stop();
    }
    RecordingBackend backend_;
    AsyncPipeWriter writer_;
    FreezeFrameSender sender_;
};

TEST_F(FreezeFrameSending, FirstRepeatGoesOutAtOnceNotAfterAnInterval) {
    sender_.start(&writer_, 0.5);  // 2 s between repeats
    sender_.update_frame(std::make_shared<const ByteBuffer>(ByteBuffer{7, 7}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(backend_.count(), 0u);  // held, not active: nothing
    sender_.activate();
    // The limit of 1 s is shorter than the 2 s interval, so a sender that waited before its first
    // repeat would fail here.
    EXPECT_TRUE(wait_until([&] { return backend_.count() == 1; }, 1s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(backend_.count(), 1u);  // the next one waits for its interval
    EXPECT_EQ(backend_.writes()[0].bytes, (ByteBuffer{7, 7}));
}

TEST_F(FreezeFrameSending, RepeatsOncePerIntervalUntilDeactivated) {
    sender_.start(&writer_, 20.0);  // 50 ms
    sender_.update_frame(std::make_shared<const ByteBuffer>(ByteBuffer{7, 7}));
    sender_.activate();
    std::this_thread::sleep_for(500ms);
    sender_.deactivate();
    std::this_thread::sleep_for(150ms);  // a push already under way may still land
    const std::size_t after_deactivate = backend_.count();
    // At most one at once plus one per 50 ms; a loaded machine may give fewer.
    EXPECT_GE(after_deactivate, 3u);
    // 500 ms hold ten intervals of 50 ms; with the one sent at once that makes 11, and one more is
    // allowed for timing.
    EXPECT_LE(after_deactivate, 12u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backend_.count(), after_deactivate);

    // The held picture is replaced by the next accepted one.
    sender_.update_frame(std::make_shared<const ByteBuffer>(ByteBuffer{9}));
    sender_.activate();
    ASSERT_TRUE(wait_until([&] { return backend_.count() > after_deactivate; }, 5s));
    // The old count is the index of the first write after the restart, so not even one repeat of
    // the old picture may slip in.
    EXPECT_EQ(backend_.writes()[after_deactivate].bytes, ByteBuffer{9});
}

TEST_F(FreezeFrameSending, ActiveWithoutPictureWaitsWithoutSpinning) {
    sender_.start(&writer_, 1000.0);  // 1 ms
    sender_.activate();
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(300ms);
    getrusage(RUSAGE_SELF, &after);
    // Adds user and system time of the whole process in microseconds. A thread spinning through
    // the 300 ms would use about 300,000, three times the limit below.
    const auto cpu_us = [](const rusage& usage) {
        return usage.ru_utime.tv_sec * 1'000'000L + usage.ru_utime.tv_usec +
               usage.ru_stime.tv_sec * 1'000'000L + usage.ru_stime.tv_usec;
    };
    EXPECT_EQ(backend_.count(), 0u);
    EXPECT_LT(cpu_us(after) - cpu_us(before), 100'000);
    sender_.update_frame(
        std::make_shared<const ByteBuffer>(ByteBuffer{1}));  // a picture arrives: repeating begins
    EXPECT_TRUE(wait_until([&] { return backend_.count() >= 3; }, 5s));
}

TEST_F(FreezeFrameSending, StopWhileActiveDoesNotWaitForTheInterval) {
    sender_.start(&writer_, 0.2);  // 5 s between repeats
    sender_.update_frame(std::make_shared<const ByteBuffer>(ByteBuffer{1}));
    sender_.activate();
    ASSERT_TRUE(wait_until([&] { return backend_.count() == 1; }, 5s));
    const auto begin = std::chrono::steady_clock::now();
    sender_.stop();
    // The sender is then in a wait of 5 s, so stop() has to interrupt it rather than let it run
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(backend_.count(), 1u);
}

TEST_F(FreezeFrameSending, ShutdownEndsTheSender) {
    sender_.start(&writer_, 0.2);
    sender_.update_frame(std::make_shared<const ByteBuffer>(ByteBuffer{1}));
    sender_.activate();
    ASSERT_TRUE(wait_until([&] { return backend_.count() == 1; }, 5s));
    tolvrane::g_shutdown_requested.store(true);
    sender_.deactivate();  // no wake-up; the stop below must still return promptly
    const auto begin = std::chrono::steady_clock::now();
    sender_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    // Cleared only after stop() has returned, so the sender ends with the flag still set.
    tolvrane::g_shutdown_requested.store(false);
}

}  // namespace
