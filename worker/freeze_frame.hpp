// Repeats the last picture into the video writer while the source sends none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "pipe_writer.hpp"

namespace tolvrane {

// Milliseconds between repeats: 33 for fps <= 0, else round(1000 / fps), at least 1.
std::int64_t fps_to_interval(double fps);

class FreezeFrameSender {
public:
    FreezeFrameSender() = default;
    ~FreezeFrameSender();
    FreezeFrameSender(const FreezeFrameSender&) = delete;
    FreezeFrameSender& operator=(const FreezeFrameSender&) = delete;

    // The repeats go to `sink` (not owned): the video writer, or what feeds it.
    void start(BufferSink* sink, double fps);
    // Holds the picture to repeat, shared with its producer (never copied).
    void update_frame(SharedBuffer frame);
    // Starts repeating at once; deactivate stops after the current interval's push.
    void activate();
    void deactivate();
    void stop();

private:
    void run();
    bool should_end() const;

    BufferSink* writer_ = nullptr;
    std::chrono::milliseconds interval_{33};
    SharedBuffer frame_;
    bool running_ = false;
    bool active_ = false;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable condition_;
};

}  // namespace tolvrane
