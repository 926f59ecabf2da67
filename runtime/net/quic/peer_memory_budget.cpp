// The process-wide budget of memory the QUIC layer holds for peers.
#include "net/quic/peer_memory_budget.hpp"

namespace wyq_quic::details {

// Keeps two counters under one limit: a common part anyone may draw on and a part reserved for
// shares. Callers must return the same number of bytes to the part they came from, as nothing here
// checks it. Relaxed ordering is enough because the counters publish no other data.
bool peer_memory_budget::take(size_t bytes) {
    const size_t common_limit = limit_ - shares_;
    size_t held = common_.load(std::memory_order_relaxed);
    do {
        // Comparing with the remainder avoids the overflow that held + bytes could run into.
        if (bytes > common_limit - held)
            return false;
    } while (!common_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    note_peak();
    return true;
}

void peer_memory_budget::give_back(size_t bytes) {
    common_.fetch_sub(bytes, std::memory_order_relaxed);
}

size_t peer_memory_budget::set_aside(size_t bytes) {
    size_t held = set_aside_.load(std::memory_order_relaxed);
    do {
        // With the process's values, 1,024 shares of 128 KiB fit and the next holder gets 0.
        if (bytes > shares_ - held)
            return 0;
    } while (!set_aside_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    note_peak();
    return bytes;
}

void peer_memory_budget::give_back_share(size_t bytes) {
    set_aside_.fetch_sub(bytes, std::memory_order_relaxed);
}

void peer_memory_budget::note_peak() {
    const size_t now = held();
    size_t peak = peak_.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once another thread has recorded at least
    // this much.
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

peer_memory_budget& peer_memory_budget::process() {
    // Trivially destructible: connections that end during the process's exit still find it.
    static peer_memory_budget budget(process_limit, process_shares);
    return budget;
}

}  // namespace wyq_quic::details
