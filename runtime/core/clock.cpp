// Wall-clock timestamps in 100 ns units and the monotonic clock of the runtime.
#include "core/clock.hpp"

#include <sched.h>
#include <sys/time.h>
#include <time.h>

namespace qiv::core {

namespace {

// Derives wall-clock ticks from a base pair read once plus the real-time clock's advance since
// then, and takes "now" for deadlines from the monotonic clock. A deadline becomes a duration, the
// duration whole milliseconds, and those either one yield or one nanosleep.
int64_t read_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct time_base {
    time_100ns wall_at_load;
    int64_t realtime_ns_at_load;
};

time_base read_time_base() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_base base{};
    base.wall_at_load = static_cast<int64_t>(tv.tv_sec) * 10'000'000 + tv.tv_usec * 10;
    base.realtime_ns_at_load = read_ns(CLOCK_REALTIME);
    return base;
}

const time_base& base() {
    static const time_base b = read_time_base();
    return b;
}

// Forces the base to be read during static initialisation instead of at the first call for the
// time.
[[maybe_unused]] const bool base_read_at_load = (base(), true);

}  // namespace

monotonic_ns monotonic_now_ns() {
    return read_ns(CLOCK_MONOTONIC);
}

time_100ns time_100ns_now() {
    const time_base& b = base();
    const int64_t advance = read_ns(CLOCK_REALTIME) - b.realtime_ns_at_load;
    return b.wall_at_load + advance / 100;
}

// Adding half the divisor rounds to the nearest millisecond: 1,500,000 ns gives 2,000,000,000 /
// 1,000,000,000 = 2, while 499,999 ns gives 0.
int64_t sleep_ms_for(int64_t n) {
    if (n < 0)
        return 0;
    if (n <= 2'147'483'647)
        return (n * 1000 + 500'000'000) / 1'000'000'000;
    // Whole seconds are split off first so that multiplying by 1000 cannot overflow 64 bits.
    return (n / 1'000'000'000) * 1000 + ((n % 1'000'000'000) * 1000 + 500'000'000) / 1'000'000'000;
}

void sleep_ns(int64_t n) {
    if (n < 0)
        return;
    const int64_t ms = sleep_ms_for(n);
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
    nanosleep(&ts, nullptr);
}

void sleep_until_ns(monotonic_ns deadline) {
    const monotonic_ns now = monotonic_now_ns();
    if (deadline <= now)
        return;  // also keeps the difference from overflowing
    sleep_ns(deadline - now);
}

}  // namespace qiv::core
