// Repeats the last picture into the video writer while the source sends none.
#include "freeze_frame.hpp"

#include <algorithm>

#include "events.hpp"

namespace tolvrane {

std::int64_t fps_to_interval(double fps) {
    if (!(fps > 0.0)) {  // also NaN
        return 33;
    }
    const double interval = 0.5 + 1000.0 / fps;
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

void FreezeFrameSender::start(AsyncPipeWriter* writer, double fps, SilenceTarget silence) {
    {
        const std::lock_guard lock(mutex_);
        writer_ = writer;
        silence_ = silence;
        interval_ = std::chrono::milliseconds(fps_to_interval(fps));
        running_ = true;
        active_ = false;
    }
    thread_ = std::thread(&FreezeFrameSender::run, this);
}

void FreezeFrameSender::update_frame(const ByteBuffer& frame) {
    {
        const std::lock_guard lock(mutex_);
        frame_ = frame;
    }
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

void FreezeFrameSender::fill_sound(bool on) {
    const std::lock_guard lock(mutex_);
    filling_sound_ = on;
    silence_remainder_ = 0;
}

ByteBuffer FreezeFrameSender::next_silence() {
    if (silence_.sample_rate <= 0 || silence_.channels <= 0 || silence_.frame_rate_numerator <= 0 ||
        silence_.frame_rate_denominator <= 0) {
        return {};
    }
    // Whole sample frames per picture, the fractions carried to the next repeat. Both
    // terms are below 2^62 and the remainder below 2^31: no overflow.
    silence_remainder_ +=
        static_cast<std::int64_t>(silence_.sample_rate) * silence_.frame_rate_denominator;
    const std::int64_t frames = silence_remainder_ / silence_.frame_rate_numerator;
    silence_remainder_ %= silence_.frame_rate_numerator;
    const std::size_t frame_bytes = static_cast<std::size_t>(silence_.channels) * 2;
    const std::size_t most_frames = kRepeatSilenceLimitBytes / frame_bytes;
    return ByteBuffer(std::min(static_cast<std::size_t>(frames), most_frames) * frame_bytes, 0);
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

bool FreezeFrameSender::should_end() const {
    return !running_ || g_shutdown_requested.load();
}

void FreezeFrameSender::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        condition_.wait(lock, [this] { return should_end() || (active_ && !frame_.empty()); });
        if (should_end()) {
            return;
        }
        ByteBuffer copy = frame_;
        lock.unlock();
        if (writer_ != nullptr) {
            writer_->push(std::move(copy));
        }
        lock.lock();
        if (filling_sound_ && active_ && silence_.writer != nullptr) {
            silence_.writer->push(next_silence());  // under the lock: see fill_sound
        }
        condition_.wait_for(lock, interval_, [this] { return should_end() || !active_; });
        if (should_end()) {
            return;
        }
    }
}

}  // namespace tolvrane
