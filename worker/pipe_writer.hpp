// One writer thread per encoder pipe, so the capture loop never waits for the encoder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "process_backend.hpp"

namespace tolvrane {

using ByteBuffer = std::vector<std::uint8_t>;

class AsyncPipeWriter {
public:
    AsyncPipeWriter() = default;
    ~AsyncPipeWriter();
    AsyncPipeWriter(const AsyncPipeWriter&) = delete;
    AsyncPipeWriter& operator=(const AsyncPipeWriter&) = delete;

    // Starts the thread writing to the backend's audio or video pipe (not owned).
    void start(ProcessBackend* backend, bool is_audio);
    // Queues a buffer (moved in). The queue has no bound.
    void push(ByteBuffer buffer);
    // Writes what is queued (unless shutdown was requested), then ends the thread.
    void stop();

private:
    void run();

    ProcessBackend* backend_ = nullptr;
    bool is_audio_ = false;
    bool running_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<ByteBuffer> queue_;
};

}  // namespace tolvrane
