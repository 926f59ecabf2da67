// A private asio event loop run by a few "qiv:io" threads for one endpoint.
#include "net/io_worker.hpp"

#include <chrono>
#include <exception>

#include "core/log.hpp"
#include "core/thread_util.hpp"
#include "net/net_log.hpp"

namespace QIV_multicast::details::device {

instance::instance(unsigned threads, int priority)
    : work_(asio::make_work_guard(context_)), priority_(priority) {
    try {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { run_thread(); });
    } catch (...) {
        stop();
        throw;
    }
}

instance::~instance() {
    stop();
}

void instance::stop() {
    if (threads_.empty() && !work_)
        return;
    context_.stop();
    work_.reset();
    for (auto& thread : threads_)
        if (thread.joinable())
            thread.join();
    threads_.clear();
}

void instance::run_thread() {
    qiv::core::set_thread_priority(priority_);
    qiv::core::set_thread_name("qiv:io");
    // A handler that throws must not end the process: report it and keep the loop
    // running for the other sockets of this worker.
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const std::exception& error) {
            qiv::net::log_handler_failure(error.what());
        } catch (...) {
            qiv::net::log_handler_failure("unknown exception");
        }
    }
}

}  // namespace QIV_multicast::details::device

namespace qiv::net {

void counting_event::add() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void counting_event::done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0)
        zero_.notify_all();
}

bool counting_event::wait(uint32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    if (timeout_ms == 0) {
        zero_.wait(lock, [this] { return count_ == 0; });
        return true;
    }
    // condition_variable waits on steady_clock deadlines use the monotonic clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return zero_.wait_until(lock, deadline, [this] { return count_ == 0; });
}

int32_t counting_event::count() {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace qiv::net
