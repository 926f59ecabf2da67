#pragma once
// I/O worker: a private asio event loop run by a few threads named "qiv:io". Each
// asynchronous endpoint owns one; sockets and timers of the endpoint live on its loop.
// And the counting event: wait until a number of outstanding operations finished.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace QIV_multicast::details::device {

class instance {
public:
    // Starts `threads` threads at the given priority (-100..100). When a thread cannot
    // be started, the ones already running are stopped and joined before the error
    // (std::system_error) propagates.
    instance(unsigned threads, int priority);
    ~instance();
    instance(const instance&) = delete;
    instance& operator=(const instance&) = delete;

    asio::io_context& context() { return context_; }
    // Stops the loop and joins every thread; a second call does nothing. Must not be
    // called from one of the worker's own threads.
    void stop();

private:
    void run_thread();

    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    int priority_;
};

}  // namespace QIV_multicast::details::device

namespace qiv::net {

using io_worker = QIV_multicast::details::device::instance;

inline asio::io_context& io_worker_context(io_worker& worker) {
    return worker.context();
}
inline void io_worker_stop(io_worker& worker) {
    worker.stop();
}

// Counts outstanding operations; waiters wake when the count reaches 0. Timed waits
// run on the monotonic clock.
class counting_event {
public:
    explicit counting_event(int32_t start_count = 0) : count_(start_count) {}
    void add();
    void done();
    // True when the count is 0 at the end; 0 ms waits without a limit.
    bool wait(uint32_t timeout_ms);
    int32_t count();

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    int32_t count_;
};

// Reports one operation finished when it goes out of scope.
class counting_event_guard {
public:
    counting_event_guard() = default;
    explicit counting_event_guard(counting_event& event) : event_(&event) {}
    ~counting_event_guard() {
        if (event_)
            event_->done();
    }
    counting_event_guard(const counting_event_guard&) = delete;
    counting_event_guard& operator=(const counting_event_guard&) = delete;
    void set(counting_event& event) { event_ = &event; }

private:
    counting_event* event_ = nullptr;
};

}  // namespace qiv::net
