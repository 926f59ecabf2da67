// The worker's events, captured in the test process: they leave on a thread of their own,
// so a test gets them out before it reads what was written.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "events.hpp"

inline void flush_worker_events() {
    tolvrane::flush_events(std::chrono::seconds(10));
}

// The events' thread runs in the test process once a test has emitted one: death tests
// run in a fresh copy of the test program rather than in a fork of a process with that
// thread. Set once the flags are parsed (a flag set by a static initialiser may be
// overwritten by the flag's own).
class DeathTestsRunFresh : public ::testing::Environment {
public:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
inline ::testing::Environment* const kDeathTestsRunFresh =
    ::testing::AddGlobalTestEnvironment(new DeathTestsRunFresh);
