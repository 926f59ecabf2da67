// The one hand-over queue between threads: a fixed capacity FIFO guarded by a mutex and a
// condition variable, with timed pops on the monotonic clock and a close that wakes every
// waiter. Two overflow policies:
//   - try_push refuses the new item when the queue is full (the caller keeps it);
//   - push_drop_oldest makes room by taking the oldest item out and hands it back, so the
//     caller can free or log it.
// A queue may also bound the bytes its items hold (each push says what its item weighs):
// full then means the count or the bytes would be exceeded, and push_evicting takes out
// as many of the oldest items as the new one needs.
// push_evicting_preferring does the same but takes out the oldest items of a kind the
// caller names first (the least valuable ones), and only then the oldest of the rest.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    // byte_capacity: the most bytes the queued items may weigh together (no bound by default).
    explicit bounded_queue(size_t capacity, size_t byte_capacity = SIZE_MAX)
        : capacity_(capacity == 0 ? 1 : capacity), byte_capacity_(byte_capacity) {}

    bounded_queue(const bounded_queue&) = delete;
    bounded_queue& operator=(const bounded_queue&) = delete;

    size_t capacity() const { return capacity_; }
    size_t byte_capacity() const { return byte_capacity_; }

    // Appends the item when there is room (for its count and its `bytes`) and the queue is
    // open. On refusal the item is left untouched with the caller.
    bool try_push(T&& item, size_t bytes = 0) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || items_.size() >= capacity_ || bytes > byte_capacity_ - bytes_)
                return false;
            append(std::move(item), bytes);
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
            if (items_.size() >= capacity_)
                dropped = take_front();
            append(std::move(item), 0);
        }
        ready_.notify_one();
        return dropped;
    }

    // Appends an item weighing `bytes`, first taking out the oldest items until both the
    // count and the bytes fit. Returns what did not stay queued, oldest first: the items
    // dropped, or the new item alone when the queue is closed or the item by itself weighs
    // more than the byte bound (then nothing queued is dropped).
    std::vector<T> push_evicting(T&& item, size_t bytes) {
        return push_evicting_preferring(std::move(item), bytes, [](const T&) { return false; });
    }

    // As push_evicting, but the items for which `drop_first` holds go first, oldest first;
    // only when none is queued does the oldest other item go. When none is queued and the
    // new item is of that kind itself, the new item is the one dropped.
    template <typename Predicate>
    std::vector<T> push_evicting_preferring(T&& item, size_t bytes, Predicate drop_first) {
        std::vector<T> dropped;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || bytes > byte_capacity_) {
                dropped.push_back(std::move(item));
                return dropped;
            }
            while (!items_.empty() &&
                   (items_.size() >= capacity_ || bytes > byte_capacity_ - bytes_)) {
                const auto preferred = std::find_if(items_.begin(), items_.end(), drop_first);
                if (preferred == items_.end() && drop_first(std::as_const(item))) {
                    dropped.push_back(std::move(item));
                    return dropped;
                }
                const auto index = preferred == items_.end()
                                       ? size_t{0}
                                       : static_cast<size_t>(preferred - items_.begin());
                dropped.push_back(take_at(index));
            }
            append(std::move(item), bytes);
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

    // What the queued items weigh together.
    size_t bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

    // Takes every queued item out, oldest first.
    std::vector<T> drain() {
        std::lock_guard lock(mutex_);
        std::vector<T> all;
        all.reserve(items_.size());
        for (auto& item : items_)
            all.push_back(std::move(item));
        items_.clear();
        weights_.clear();
        bytes_ = 0;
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

    // Either both deques grow or neither does, so an allocation failure leaves the queue
    // as it was and the item with the caller.
    void append(T&& item, size_t bytes) {
        weights_.push_back(bytes);
        try {
            items_.push_back(std::move(item));
        } catch (...) {
            weights_.pop_back();
            throw;
        }
        bytes_ += bytes;
    }

    std::optional<T> take_front() {
        if (items_.empty())
            return std::nullopt;
        return take_at(0);
    }

    // The queued item at `index` (which must exist), taken out with its weight.
    T take_at(size_t index) {
        const auto offset = static_cast<std::ptrdiff_t>(index);
        T item(std::move(items_[index]));
        items_.erase(items_.begin() + offset);
        bytes_ -= weights_[index];
        weights_.erase(weights_.begin() + offset);
        return item;
    }

    const size_t capacity_;
    const size_t byte_capacity_;
    std::deque<size_t> weights_;  // one per item
    size_t bytes_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace qiv::core
