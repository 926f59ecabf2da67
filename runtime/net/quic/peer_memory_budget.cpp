// The process-wide budget of memory the QUIC layer holds for peers.
#include "net/quic/peer_memory_budget.hpp"

namespace wyq_quic::details {

bool peer_memory_budget::take(size_t bytes) {
    size_t held = held_.load(std::memory_order_relaxed);
    size_t after;
    do {
        if (bytes > limit_ - held)
            return false;
        after = held + bytes;
    } while (!held_.compare_exchange_weak(held, after, std::memory_order_relaxed));
    size_t peak = peak_.load(std::memory_order_relaxed);
    while (after > peak && !peak_.compare_exchange_weak(peak, after, std::memory_order_relaxed)) {
    }
    return true;
}

void peer_memory_budget::give_back(size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
}

peer_memory_budget& peer_memory_budget::process() {
    // Trivially destructible: connections that end during the process's exit still find it.
    static peer_memory_budget budget(process_limit);
    return budget;
}

}  // namespace wyq_quic::details
