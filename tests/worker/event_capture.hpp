// The worker's events, captured in the test process: they leave on a thread of their own,
// so a test gets them out before it reads what was written.
#pragma once

#include <chrono>

#include "events.hpp"

inline void flush_worker_events() {
    tolvrane::flush_events(std::chrono::seconds(10));
}
