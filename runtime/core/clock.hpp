// Wall-clock timestamps in 100 ns units since the Unix epoch (what crosses the API) and the
// monotonic clock in nanoseconds (intervals, deadlines and waits inside the runtime).
#pragma once

#include <cstdint>

namespace qiv::core {

using time_100ns = int64_t;
using monotonic_ns = int64_t;

constexpr int64_t ticks_per_second() {
    return 1'000'000'000;
}

monotonic_ns monotonic_now_ns();

// The wall clock at load plus the real-time clock's advance since then, in 100 ns units.
time_100ns time_100ns_now();

// Sleeps about n nanoseconds rounded to whole milliseconds; below half a millisecond the
// processor is yielded once instead; a negative n returns at once.
void sleep_ns(int64_t n);
void sleep_until_ns(monotonic_ns deadline);

// The whole milliseconds that sleep_ns(n) sleeps (0: yield only), without sleeping.
int64_t sleep_ms_for(int64_t n);

}  // namespace qiv::core
