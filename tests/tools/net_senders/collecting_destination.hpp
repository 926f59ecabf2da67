#pragma once
// A message destination for tests: keeps every delivered message and can refuse
// messages or take bytes a few at a time, to exercise the transports' re-offers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "net/message_destination.hpp"

namespace qiv::test {

class collecting_destination : public QIV_multicast::buffer_destination_t {
public:
    bool begin(uint64_t total) override {
        std::lock_guard lock(mutex_);
        begins.push_back(total);
        if (throw_next_begins > 0) {
            --throw_next_begins;
            throw std::runtime_error("destination failure");
        }
        if (total < refuse_below || total > refuse_above)
            return false;
        current_.clear();
        open_ = true;
        total_ = total;
        return true;
    }
    uint64_t write(const uint8_t* data, uint64_t length) override {
        std::lock_guard lock(mutex_);
        if (!open_ || length == 0)
            ++protocol_errors;
        uint64_t take = length;
        if (take_at_most > 0 && take > take_at_most)
            take = take_at_most;
        current_.insert(current_.end(), data, data + take);
        if (current_.size() > total_)
            ++protocol_errors;
        return take;
    }
    void end() override {
        {
            std::lock_guard lock(mutex_);
            if (!open_ || current_.size() != total_)
                ++protocol_errors;
            messages.push_back(std::move(current_));
            current_.clear();
            open_ = false;
        }
        delivered_.notify_all();
    }

    // Waits until `count` messages arrived (true) or the time ran out.
    bool wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return delivered_.wait_for(lock, limit, [&] { return messages.size() >= count; });
    }
    std::vector<std::vector<uint8_t>> snapshot() {
        std::lock_guard lock(mutex_);
        return messages;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return messages.size();
    }

    // Settings (set before traffic starts).
    uint64_t take_at_most = 0;  // 0: take everything offered
    uint64_t refuse_below = 12;
    uint64_t refuse_above = UINT64_MAX;
    // begin() throws this many times; tests set it while receive threads run.
    std::atomic<int> throw_next_begins{0};

    // Results (read under snapshot()/count() or after the transport closed).
    std::vector<uint64_t> begins;
    std::vector<std::vector<uint8_t>> messages;
    int protocol_errors = 0;

private:
    std::mutex mutex_;
    std::condition_variable delivered_;
    std::vector<uint8_t> current_;
    uint64_t total_ = 0;
    bool open_ = false;
};

}  // namespace qiv::test
