// Tests of the runtime's clocks, sleeps and deadlines.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "core/clock.hpp"

using namespace qiv::core;

// Half a millisecond rounds up, so 1'499'999 ns gives 1 and 1'500'000 gives 2, while a negative
// time gives 0. In the last row INT64_MAX is 9'223'372'036 whole seconds and 854'775'807 ns, which
// round to 855 ms; adding the half to the full value before dividing would overflow there.
TEST(Clock, SleepRoundsToWholeMilliseconds) {
    const struct {
        int64_t ns, ms;
    } rows[] = {{-1, 0},
                {0, 0},
                {499'999, 0},
                {500'000, 1},
                {1'499'999, 1},
                {1'500'000, 2},
                {2'147'483'647, 2147},
                {2'147'483'648, 2147},
                {2'147'500'000, 2148},
                {INT64_MAX, INT64_MAX / 1'000'000'000 * 1000 + 855}};
    for (const auto& row : rows)
        EXPECT_EQ(sleep_ms_for(row.ns), row.ms) << row.ns;
}

TEST(Clock, SleepsAndDeadlinesInThePast) {
    auto start = monotonic_now_ns();
    sleep_ns(20'000'000);
    EXPECT_GE(monotonic_now_ns() - start, 19'000'000);
    start = monotonic_now_ns();
    sleep_until_ns(start - 1'000'000'000);
    sleep_until_ns(INT64_MIN);  // must not overflow into a long sleep
    sleep_ns(-5);
    // The three targets above have already passed, so together they must cost almost no time.
    EXPECT_LT(monotonic_now_ns() - start, 500'000'000);
}

TEST(Clock, TimestampsAreWallClockIn100ns) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Both terms are in units of 100 ns, 10'000'000 to the second.
    const int64_t wall = int64_t(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
    const int64_t a = time_100ns_now();
    const int64_t b = time_100ns_now();
    EXPECT_LE(a, b);
    EXPECT_LT(std::llabs(a - wall), 10'000'000) << "within a second of the real-time clock";
    EXPECT_EQ(ticks_per_second(), 1'000'000'000);
}
