// Shared helpers of the discovery tests: short retry delays and bounded waits.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "discovery/timing.hpp"

namespace qiv::test {

using namespace std::chrono_literals;

// Retry delays of a few milliseconds, so reconnect cycles run fast.
inline void use_fast_discovery_timing() {
    qiv::reference::mdns::discovery_timing fast;
    fast.server_connect_retry = 20ms;
    fast.server_read_retry = 20ms;
    fast.list_connect_timeout = 500ms;
    fast.list_reconnect = {10ms, 10ms, 20ms, 50ms, 100ms};
    qiv::reference::mdns::set_discovery_timing(fast);
}

// Polls `done` until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace qiv::test
