// Repeats the last picture into the video writer while the source sends none.
#include "freeze_frame.hpp"

#include <utility>

#include "events.hpp"

namespace tolvrane {

// Pushes the held picture into a sink at a fixed interval, from a thread of its own, for as long
// as repeating is active. Producers replace the picture and switch repeating on or off under one
// mutex, and a condition variable wakes the thread. A start must be followed by stop before the
// next start.
std::int64_t fps_to_interval(double fps) {
    if (!(fps > 0.0)) {  // also NaN
        return 33;
    }
    // The added half turns the final truncation into rounding: 60 a second gives 17.17, so 17 ms.
    const double interval = 0.5 + 1000.0 / fps;
    // Reached above 2,000 a second; an interval of 0 would make the thread push without pause.
    if (!(interval >= 1.0)) {
        return 1;
    }
    // A rate just above 0 would give an interval beyond any useful range; keep it finite.
    constexpr double kLongest = 3'600'000.0;  // one hour
    return static_cast<std::int64_t>(interval < kLongest ? interval : kLongest);
}

FreezeFrameSender::~FreezeFrameSender() {
    stop();
}

void FreezeFrameSender::start(BufferSink* sink, double fps) {
    {
        const std::lock_guard lock(mutex_);
        writer_ = sink;
        interval_ = std::chrono::milliseconds(fps_to_interval(fps));
        running_ = true;
        active_ = false;
    }
    thread_ = std::thread(&FreezeFrameSender::run, this);
}

void FreezeFrameSender::update_frame(SharedBuffer frame) {
    {
        const std::lock_guard lock(mutex_);
        frame_ = std::move(frame);
    }
    // Needed when activate came before the first picture: the thread is then still waiting for
    // one.
    condition_.notify_all();
}

void FreezeFrameSender::activate() {
    {
        const std::lock_guard lock(mutex_);
        active_ = true;
    }
    condition_.notify_all();
}

void FreezeFrameSender::deactivate() {
    const std::lock_guard lock(mutex_);
    active_ = false;
}

void FreezeFrameSender::stop() {
    {
        const std::lock_guard lock(mutex_);
        running_ = false;
    }
    condition_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Reads running_, so the caller must hold mutex_.
bool FreezeFrameSender::should_end() const {
    return !running_ || g_shutdown_requested.load();
}

void FreezeFrameSender::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        condition_.wait(lock, [this] {
            return should_end() || (active_ && frame_ != nullptr && !frame_->empty());
        });
        if (should_end()) {
            return;
        }
        // Takes its own reference under the lock, so update_frame can replace frame_ while the
        // push runs unlocked.
        SharedBuffer held = frame_;
        lock.unlock();
        if (writer_ != nullptr) {
            writer_->push_shared(std::move(held));
        }
        lock.lock();
        // Stopping or deactivating ends this wait early; a new picture does not, so the pace
        // holds.
        condition_.wait_for(lock, interval_, [this] { return should_end() || !active_; });
        if (should_end()) {
            return;
        }
    }
}

}  // namespace tolvrane
