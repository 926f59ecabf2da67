// Tests of the I/O worker's event loop and threads.
#include <gtest/gtest.h>

#include <pthread.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "net/io_worker.hpp"

namespace qiv::net {
namespace {

using namespace std::chrono_literals;

// Posts handlers to a worker's asio context and has them report through promises, so that a
// handler that does not run shows up as a wait of 5 s running out rather than a hang. The
// counting_event test needs no worker: it counts down from two and times the waits on a steady
// clock.
TEST(IoWorker, RunsHandlersOnNamedThreads) {
    io_worker worker(1, 0);
    std::promise<std::string> name;
    asio::post(worker.context(), [&name] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name.set_value(buffer);
    });
    auto result = name.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "qiv:io");
    worker.stop();
    worker.stop();  // second stop returns at once
}

TEST(IoWorker, AThrowingHandlerDoesNotEndTheLoop) {
    io_worker worker(1, 0);
    // Posted ahead of the handler that sets the promise: had the exception ended the loop, that
    // promise would stay unset.
    asio::post(worker.context(), [] { throw std::runtime_error("handler failure"); });
    std::promise<void> ran;
    asio::post(worker.context(), [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(CountingEvent, WaitsForZeroWithAndWithoutLimit) {
    counting_event zero(0);
    EXPECT_TRUE(zero.wait(0));

    counting_event event(2);
    event.done();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.wait(100));
    // The limit is 100 ms; 10 ms of slack allows for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_EQ(event.count(), 1);

    std::thread finisher([&event] {
        std::this_thread::sleep_for(50ms);
        counting_event_guard guard(event);
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(event.wait(10000));
    // Far below the 10 s limit, so the wait was woken by the count reaching zero.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    finisher.join();
}

}  // namespace
}  // namespace qiv::net
