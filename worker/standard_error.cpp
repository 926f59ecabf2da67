// Whole lines on one descriptor from any thread.
#include "standard_error.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <streambuf>
#include <string>

namespace tolvrane {

namespace {

constexpr int kRoomWaitSliceMs = 100;

// A stream buffer without a buffer of its own: every character reaches overflow or
// xsputn, which gather it in the calling thread's line and write the line at its end. A
// flush writes nothing, since std::cerr flushes after every item it is given.
class LineGatheringBuffer final : public std::streambuf {
public:
    explicit LineGatheringBuffer(WholeLines& lines) : lines_(lines) {}

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char character = traits_type::to_char_type(c);
            xsputn(&character, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        std::string& line = pending();
        line.append(text, static_cast<std::size_t>(count));
        const std::size_t end = line.rfind('\n');
        if (end != std::string::npos) {
            lines_.write(std::string_view(line).substr(0, end + 1));
            line.erase(0, end + 1);
        }
        return count;
    }

private:
    static std::string& pending() {
        thread_local std::string line;
        return line;
    }

    WholeLines& lines_;
};

}  // namespace

bool WholeLines::take_turn(const std::function<bool()>& give_up) {
    std::unique_lock lock(mutex_);
    while (writing_) {
        if (!turn_free_.wait_for(lock, std::chrono::milliseconds(kRoomWaitSliceMs),
                                 [this] { return !writing_; }) &&
            give_up()) {
            return false;
        }
    }
    writing_ = true;
    return true;
}

void WholeLines::end_turn() {
    {
        const std::lock_guard lock(mutex_);
        writing_ = false;
    }
    turn_free_.notify_one();
}

bool WholeLines::write(std::string_view lines, const std::function<bool()>& give_up) {
    if (!take_turn(give_up)) {
        return false;
    }
    const bool written = write_unlocked(lines, give_up);
    end_turn();
    return written;
}

bool WholeLines::write_unlocked(std::string_view lines,
                                const std::function<bool()>& give_up) const {
    std::size_t done = 0;
    while (done < lines.size()) {
        pollfd waiter{fd_, POLLOUT, 0};
        const int ready = ::poll(&waiter, 1, kRoomWaitSliceMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) {
            if (give_up()) {
                return false;
            }
            continue;
        }
        if (ready < 0) {
            return false;
        }
        // A pipe that polls writable takes PIPE_BUF bytes without blocking, and takes them
        // whole: a line up to that length is not split by the encoder's own writes either.
        const std::size_t chunk = std::min<std::size_t>(lines.size() - done, PIPE_BUF);
        const ssize_t n = ::write(fd_, lines.data() + done, chunk);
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

WholeLines& standard_error_lines() {
    // Never destroyed: lines may still be written while the process ends.
    static WholeLines* const lines = new WholeLines(STDERR_FILENO);
    return *lines;
}

void route_cerr_through_whole_lines() {
    static LineGatheringBuffer* const buffer = new LineGatheringBuffer(standard_error_lines());
    std::cerr.rdbuf(buffer);
}

}  // namespace tolvrane
