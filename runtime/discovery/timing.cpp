// Retry delays and time-outs of the discovery clients, shortened by tests.
#include "discovery/timing.hpp"

#include <mutex>

namespace qiv::reference::mdns {
namespace {
std::mutex timing_lock;
discovery_timing timing_in_force;
}  // namespace

discovery_timing current_discovery_timing() {
    std::lock_guard lock(timing_lock);
    return timing_in_force;
}

void set_discovery_timing(const discovery_timing& timing) {
    std::lock_guard lock(timing_lock);
    timing_in_force = timing;
}

}  // namespace qiv::reference::mdns
