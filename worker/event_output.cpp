// The writer of event lines: a bounded queue emptied onto standard output by a thread of
// its own, so that no thread that emits an event ever waits on the event reader.
#include "event_output.hpp"

#include <unistd.h>

#include <vector>

namespace tolvrane {

EventOutput::EventOutput(int fd, WholeLines& report)
    : owner_pid_(::getpid()), out_(fd), report_(report) {
    thread_ = std::thread(&EventOutput::run, this);
}

EventOutput::~EventOutput() {
    finish(std::chrono::milliseconds(0));
}

void EventOutput::post(std::string line, bool is_heartbeat) {
    if (::getpid() != owner_pid_) {
        // A forked child: the writer thread stayed in the parent.
        out_.write_unlocked(line, WholeLines::never_give_up);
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
    // The reader may have caught up only during the drain above, when the thread no longer
    // says it, or never: standard error is another reader, and hears of it all the same.
    const auto deadline = std::chrono::steady_clock::now() + kExitReportLimit;
    report_drops([deadline] { return std::chrono::steady_clock::now() >= deadline; });
}

void EventOutput::count_written() {
    {
        const std::lock_guard lock(progress_mutex_);
        ++settled_;
    }
    progress_.notify_all();
}

void EventOutput::run() {
    const auto give_up = [this] { return abandoned(); };
    while (std::optional<Line> line = queue_.pop()) {
        // A failed write to standard output is not reported and does not stop the worker;
        // a line left unwritten at the end counts as dropped.
        if (abandoned() || (!out_.write(line->text, give_up) && abandoned())) {
            ++unreported_drops_;
        }
        count_written();
        if (queue_.size() == 0 && !abandoned()) {
            report_drops(give_up);  // the reader has caught up
        }
    }
}

void EventOutput::report_drops(const std::function<bool()>& give_up) {
    const std::uint64_t drops = unreported_drops_.exchange(0);
    if (drops == 0) {
        return;
    }
    const std::string warning = "Warning: " + std::to_string(drops) +
                                " event lines were dropped: standard output was not read in "
                                "time.\n";
    // A line of up to PIPE_BUF bytes goes out whole or not at all: given up, it is said later.
    if (!report_.write(warning, give_up) && give_up()) {
        unreported_drops_ += drops;
    }
}

}  // namespace tolvrane
