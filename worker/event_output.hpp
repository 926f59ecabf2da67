// The writer of event lines: a bounded queue emptied onto standard output by a thread of
// its own, so that no thread that emits an event ever waits on the event reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/bounded_queue.hpp"
#include "standard_error.hpp"

namespace tolvrane {

class EventOutput {
public:
    // The queue's bounds: a reader that stops reading keeps at most this much waiting
    // (some 30 minutes of heartbeats) beyond what its pipe holds.
    static constexpr std::size_t kMostLines = 1024;
    static constexpr std::size_t kMostBytes = std::size_t{256} << 10;

    // At exit, the time the count of dropped lines gets to reach `report`.
    static constexpr std::chrono::milliseconds kExitReportLimit{500};

    // Writes to `fd`; the count of dropped lines goes to `report` (not owned).
    EventOutput(int fd, WholeLines& report);
    EventOutput(const EventOutput&) = delete;
    EventOutput& operator=(const EventOutput&) = delete;
    // Ends the thread like finish() with no time to drain.
    ~EventOutput();

    // Queues one whole line (line end included); never waits for the reader. At the bound
    // the oldest heartbeats go first, then the oldest of the other lines. In a child
    // forked from the process (which has no writer thread) the line is written at once.
    void post(std::string line, bool is_heartbeat);
    // Waits until every line posted so far is written, at most `limit`; false when the
    // time ran out first.
    bool flush(std::chrono::milliseconds limit);
    // Writes what is queued for at most `limit`, drops the rest, and ends the thread; then
    // says how many lines were dropped and not yet said, whether or not the reader caught up.
    void finish(std::chrono::milliseconds limit);
    // Lines dropped at the bound and not yet reported.
    std::uint64_t unreported_drops() const { return unreported_drops_.load(); }

private:
    struct Line {
        std::string text;
        bool is_heartbeat = false;
    };

    void run();
    bool abandoned() const { return abandoned_.load(); }
    // Says the count of dropped lines unless `give_up` says otherwise first; a count not
    // said stays to be said.
    void report_drops(const std::function<bool()>& give_up);
    void count_written();

    const int owner_pid_;
    WholeLines out_;
    WholeLines& report_;
    qiv::core::bounded_queue<Line> queue_{kMostLines, kMostBytes};
    std::atomic<std::uint64_t> unreported_drops_{0};
    std::atomic<bool> abandoned_{false};
    std::mutex progress_mutex_;
    std::condition_variable progress_;
    std::uint64_t posted_ = 0;   // lines queued or dropped, under progress_mutex_
    std::uint64_t settled_ = 0;  // lines written, failed or dropped, under progress_mutex_
    std::thread thread_;
};

}  // namespace tolvrane
