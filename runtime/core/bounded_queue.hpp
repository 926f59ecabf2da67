// The one hand-over queue between threads: a fixed capacity FIFO guarded by a mutex and a
// condition variable, with timed pops on the monotonic clock and a close that wakes every
// waiter. Two overflow policies:
//   - try_push refuses the new item when the queue is full (the caller keeps it);
//   - push_drop_oldest makes room by taking the oldest item out and hands it back, so the
//     caller can free or log it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qiv::core {

template <typename T>
class bounded_queue {
public:
    using clock = std::chrono::steady_clock;

    // capacity: the most items the queue ever holds (at least 1).
    explicit bounded_queue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    bounded_queue(const bounded_queue&) = delete;
    bounded_queue& operator=(const bounded_queue&) = delete;

    size_t capacity() const { return capacity_; }

    // Appends the item when there is room and the queue is open. On refusal the item is
    // left untouched with the caller.
    bool try_push(T&& item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || items_.size() >= capacity_)
                return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // Appends the item, first taking out the oldest one when the queue is full. Returns the
    // item that did not stay queued: the oldest one dropped, or the new item itself when the
    // queue is closed; nothing when everything fitted.
    std::optional<T> push_drop_oldest(T&& item) {
        std::optional<T> dropped;
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return std::optional<T>(std::move(item));
            if (items_.size() >= capacity_) {
                dropped.emplace(std::move(items_.front()));
                items_.pop_front();
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return dropped;
    }

    // Takes the oldest item without waiting.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return take_front();
    }

    // Waits until an item is there, the queue is closed and empty, or the deadline passes.
    std::optional<T> pop_until(clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
        return take_front();
    }

    template <typename Rep, typename Period>
    std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
        return pop_until(deadline_after(timeout));
    }

    // Waits without a limit; nothing comes back only once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return take_front();
    }

    // Refuses further pushes and wakes every waiter; queued items can still be popped.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // Takes every queued item out, oldest first.
    std::vector<T> drain() {
        std::lock_guard lock(mutex_);
        std::vector<T> all;
        all.reserve(items_.size());
        for (auto& item : items_)
            all.push_back(std::move(item));
        items_.clear();
        return all;
    }

private:
    template <typename Rep, typename Period>
    static clock::time_point deadline_after(std::chrono::duration<Rep, Period> timeout) {
        const auto now = clock::now();
        // A very long time-out must not overflow into the past.
        if (timeout >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
                           clock::time_point::max() - now)) {
            return clock::time_point::max();
        }
        return now + std::chrono::duration_cast<clock::duration>(timeout);
    }

    std::optional<T> take_front() {
        if (items_.empty())
            return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace qiv::core
