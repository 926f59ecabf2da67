// One writer thread per encoder pipe, so the capture loop never waits for the encoder.
#include "pipe_writer.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "events.hpp"
#include "sound_prebuffer.hpp"

namespace tolvrane {

// Queues buffers for one encoder pipe and writes them in order from a separate thread, so
// producers never wait for a write. Both push forms end in one bounded queue whose byte count,
// limit and drop state share a mutex, which is released during writes. A buffer that does not fit
// is refused and counted. A failed write raises the global shutdown flag, while a plain stop lets
// the thread empty the queue first.
std::size_t sound_queue_limit_for(std::int32_t sample_rate, std::int32_t channels) {
    // Both factors are clamped to positive 32-bit values: the product fits in 64 bits.
    const std::int64_t bytes_per_second =
        std::int64_t{std::max(sample_rate, 1)} * std::max(channels, 1) * 2;
    // For 48,000 Hz stereo this is 192,000 bytes a second, so 768,000 bytes.
    const std::int64_t bound = bytes_per_second * kSoundQueueSeconds;
    const auto floor = static_cast<std::int64_t>(SoundPrebuffer::kLimitBytes);
    return static_cast<std::size_t>(std::max(bound, floor));
}

AsyncPipeWriter::~AsyncPipeWriter() {
    stop();
}

void AsyncPipeWriter::start(ProcessBackend* backend, bool is_audio) {
    {
        // Set before the thread exists, which lets run read backend_ and is_audio_ without the
        // lock.
        const std::lock_guard lock(mutex_);
        backend_ = backend;
        is_audio_ = is_audio;
        running_ = true;
    }
    thread_ = std::thread(&AsyncPipeWriter::run, this);
}

void AsyncPipeWriter::set_queue_limit(std::size_t bytes) {
    const std::lock_guard lock(mutex_);
    // Applies from the next push; buffers already queued stay, even beyond a lowered bound.
    queue_limit_ = bytes;
}

bool AsyncPipeWriter::push(ByteBuffer buffer) {
    return push_shared(std::make_shared<const ByteBuffer>(std::move(buffer)));
}

bool AsyncPipeWriter::push_shared(SharedBuffer buffer) {
    if (buffer == nullptr) {
        return true;  // nothing to write, as for an empty buffer
    }
    std::uint64_t dropped_total = 0;
    std::size_t limit = 0;
    bool is_audio = false;
    bool report = false;
    {
        const std::lock_guard lock(mutex_);
        // The inner minimum keeps the unsigned subtraction from wrapping when the bound was
        // lowered below what is queued. With a bound of 100 and 70 queued, a buffer of 30 fits and
        // one of 31 is refused.
        const bool full = queue_limit_ > 0 &&
                          buffer->size() > queue_limit_ - std::min(queued_bytes_, queue_limit_);
        if (!full) {
            // The size is read before the move, which leaves the pointer null.
            queued_bytes_ += buffer->size();
            queue_.push_back(std::move(buffer));
            dropping_ = false;
        } else {
            ++dropped_;
            dropped_total = dropped_;
            limit = queue_limit_;
            is_audio = is_audio_;
            const auto now = std::chrono::steady_clock::now();
            // Judged before dropping_ is set below, so only the first refusal in a row can report.
            report = !dropping_ &&
                     (!reported_since_empty_ || now - last_report_ >= kQueueFullReportPeriod);
            dropping_ = true;
            if (report) {
                reported_since_empty_ = true;
                last_report_ = now;
            }
        }
    }
    // Zero means accepted, since a refusal has just raised the counter to at least 1.
    if (dropped_total == 0) {
        condition_.notify_one();
        return true;
    }
    // Emitted after the mutex is released, so reporting does not hold up the writer thread.
    if (report) {
        emit_json_event("queue-full", {{"dropped", std::to_string(dropped_total)},
                                       {"limit_bytes", std::to_string(limit)},
                                       {"pipe", is_audio ? "audio" : "video"}});
    }
    return false;
}

std::size_t AsyncPipeWriter::queue_limit() const {
    const std::lock_guard lock(mutex_);
    return queue_limit_;
}

std::size_t AsyncPipeWriter::queued_bytes() const {
    const std::lock_guard lock(mutex_);
    return queued_bytes_;
}

void AsyncPipeWriter::left_out(std::uint64_t buffers) {
    const std::lock_guard lock(mutex_);
    // Leaves dropping_ alone, so a later refused push can still report, with these buffers in its
    // total.
    dropped_ += buffers;
}

std::uint64_t AsyncPipeWriter::dropped() const {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

void AsyncPipeWriter::stop() {
    {
        const std::lock_guard lock(mutex_);
        running_ = false;
    }
    condition_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void AsyncPipeWriter::run() {
    while (true) {
        SharedBuffer buffer;
        {
            std::unique_lock lock(mutex_);
            condition_.wait(lock, [this] {
                return !queue_.empty() || !running_ || g_shutdown_requested.load();
            });
            // Shutdown leaves at once and abandons the queue; a plain stop ends the thread only
            // when the queue is empty.
            if (g_shutdown_requested.load() || (queue_.empty() && !running_)) {
                return;
            }
            buffer = std::move(queue_.front());
            queue_.pop_front();
            // The buffer being written no longer counts, so memory can exceed the bound by that
            // one buffer.
            queued_bytes_ -= buffer->size();
            if (queue_.empty()) {
                reported_since_empty_ = false;  // the encoder caught up: the next drop is news
            }
        }
        if (buffer->empty() || backend_ == nullptr) {
            continue;
        }
        const std::int64_t result = is_audio_
                                        ? backend_->write_audio(buffer->data(), buffer->size())
                                        : backend_->write_video(buffer->data(), buffer->size());
        if (result < 0) {
            // Must be checked before the flag is raised below, or this failure would pass for a
            // requested stop.
            if (!g_shutdown_requested.load()) {
                pipe_broke_.store(true);  // not a write cut short by a requested stop
            }
            emit_json_event("write-failed", {{"pipe", is_audio_ ? "audio" : "video"}});
            g_shutdown_requested.store(true);
            return;
        }
    }
}

}  // namespace tolvrane
