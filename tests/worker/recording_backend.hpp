// A ProcessBackend stand-in for the writer and repeater tests: records every write,
// can hold writes until released, and can fail a chosen write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "process_backend.hpp"

namespace worker_test {

class RecordingBackend final : public tolvrane::ProcessBackend {
public:
    struct Write {
        bool audio;
        std::vector<std::uint8_t> bytes;
        std::chrono::steady_clock::time_point when;
    };

    void start(const std::vector<std::string>&, bool) override {}
    bool running() override { return true; }
    bool has_audio_pipe() const override { return true; }
    std::int64_t write_video(const std::uint8_t* data, std::size_t size) override {
        return record(false, data, size);
    }
    std::int64_t write_audio(const std::uint8_t* data, std::size_t size) override {
        return record(true, data, size);
    }
    void close_video_pipe() override {}
    void close_audio_pipe() override {}
    void send_interrupt() override {}
    std::int32_t wait_blocking() override { return 0; }
    void stop() override {}
    std::int32_t pid() const override { return -1; }
    std::string audio_input_target() const override { return "pipe:3"; }

    // Writes wait while held.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Each write takes this long, as into an encoder slower than its input.
    void set_write_time(std::chrono::milliseconds time) {
        std::lock_guard lock(mutex_);
        write_time_ = time;
    }
    // The write with this index (0-based, counting all writes) fails.
    void fail_write(std::size_t index) {
        std::lock_guard lock(mutex_);
        fail_index_ = index;
    }
    std::vector<Write> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return writes_.size();
    }
    // Waits until a write has started (and is held, when holding).
    bool wait_for_attempts(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return attempts_ >= n; });
    }

private:
    std::int64_t record(bool audio, const std::uint8_t* data, std::size_t size) {
        std::unique_lock lock(mutex_);
        const std::size_t index = attempts_++;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        if (write_time_.count() > 0) {
            const auto time = write_time_;
            lock.unlock();
            std::this_thread::sleep_for(time);
            lock.lock();
        }
        if (index == fail_index_) {
            return -1;
        }
        writes_.push_back({audio, std::vector<std::uint8_t>(data, data + size),
                           std::chrono::steady_clock::now()});
        return static_cast<std::int64_t>(size);
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::size_t attempts_ = 0;
    std::size_t fail_index_ = static_cast<std::size_t>(-1);
    std::chrono::milliseconds write_time_{0};
    std::vector<Write> writes_;
};

}  // namespace worker_test
