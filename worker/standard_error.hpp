// Whole lines on one descriptor from any thread: the worker's standard error carries lines
// of the main thread ("Note:", "Warning:", "Error:") and of the events' thread (the count of
// dropped event lines), and the encoder's progress besides; each line leaves in one write
// under one lock, so no two of them mix.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

namespace tolvrane {

class WholeLines {
public:
    // Never true: wait for the descriptor as long as it takes.
    static bool never_give_up() { return false; }

    explicit WholeLines(int fd) : fd_(fd) {}
    WholeLines(const WholeLines&) = delete;
    WholeLines& operator=(const WholeLines&) = delete;

    // Writes the bytes (whole lines) before any other caller's, waiting for room in slices
    // of 100 ms; `give_up` is asked after each slice. False when the descriptor failed or
    // the write was given up (part of it may have gone out).
    bool write(std::string_view lines, const std::function<bool()>& give_up = never_give_up);
    // The same without the lock, for a process forked from this one, whose copy of the
    // lock may be held by a thread that did not come along.
    bool write_unlocked(std::string_view lines, const std::function<bool()>& give_up) const;

private:
    // One writer at a time, the others waiting in slices (a plain flag under a mutex: a
    // timed mutex's timed lock is one that not every thread checker follows).
    bool take_turn(const std::function<bool()>& give_up);
    void end_turn();

    const int fd_;
    std::mutex mutex_;
    std::condition_variable turn_free_;
    bool writing_ = false;
};

// The writer of the process's descriptor 2.
WholeLines& standard_error_lines();

// Makes std::cerr hand whole lines to standard_error_lines(): what a thread streams is
// gathered up to its line end and then written as one. Call once, before other threads.
void route_cerr_through_whole_lines();

}  // namespace tolvrane
