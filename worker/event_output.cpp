// The writer of event lines: a bounded queue emptied onto standard output by a thread of
// its own, so that no thread that emits an event ever waits on the event reader.
#include "event_output.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tolvrane {

namespace {

// How often a write waiting for room looks whether it was abandoned.
constexpr int kRoomWaitSliceMs = 100;

}  // namespace

EventOutput::EventOutput(int fd, int report_fd)
    : fd_(fd), report_fd_(report_fd), owner_pid_(::getpid()) {
    thread_ = std::thread(&EventOutput::run, this);
}

EventOutput::~EventOutput() {
    finish(std::chrono::milliseconds(0));
}

void EventOutput::post(std::string line, bool is_heartbeat) {
    if (::getpid() != owner_pid_) {
        write_fully(fd_, line);  // a forked child: the writer thread stayed in the parent
        return;
    }
    {
        const std::lock_guard lock(progress_mutex_);
        ++posted_;
    }
    const std::size_t bytes = line.size();
    const std::vector<Line> dropped =
        queue_.push_evicting_preferring(Line{std::move(line), is_heartbeat}, bytes,
                                        [](const Line& queued) { return queued.is_heartbeat; });
    if (!dropped.empty()) {
        unreported_drops_ += dropped.size();
        const std::lock_guard lock(progress_mutex_);
        settled_ += dropped.size();
    }
    if (!dropped.empty()) {
        progress_.notify_all();
    }
}

bool EventOutput::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(progress_mutex_);
    const std::uint64_t target = posted_;
    return progress_.wait_for(lock, limit, [&] { return settled_ >= target; });
}

void EventOutput::finish(std::chrono::milliseconds limit) {
    if (!thread_.joinable() || ::getpid() != owner_pid_) {
        return;
    }
    queue_.close();
    flush(limit);
    abandoned_ = true;  // a write still waiting for room ends within one slice
    thread_.join();
}

void EventOutput::count_written() {
    {
        const std::lock_guard lock(progress_mutex_);
        ++settled_;
    }
    progress_.notify_all();
}

void EventOutput::run() {
    while (std::optional<Line> line = queue_.pop()) {
        if (!abandoned_.load()) {
            // A failed write to standard output is not reported and does not stop the worker.
            write_fully(fd_, line->text);
        }
        count_written();
        if (queue_.size() == 0 && !abandoned_.load()) {
            report_drops();  // the reader has caught up
        }
    }
}

void EventOutput::report_drops() {
    const std::uint64_t drops = unreported_drops_.exchange(0);
    if (drops > 0) {
        write_fully(report_fd_, "Warning: " + std::to_string(drops) +
                                    " event lines were dropped: standard output was not read "
                                    "in time.\n");
    }
}

bool EventOutput::write_fully(int fd, const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd waiter{fd, POLLOUT, 0};
        const int ready = ::poll(&waiter, 1, kRoomWaitSliceMs);
        if (abandoned_.load()) {
            return false;
        }
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            continue;
        }
        if (ready < 0) {
            return false;
        }
        // Room for one write of up to PIPE_BUF bytes: a pipe that polls writable takes that
        // much without blocking, so the slices above stay the only waits.
        const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, PIPE_BUF);
        const ssize_t n = ::write(fd, bytes.data() + done, chunk);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace tolvrane
