#pragma once
// The memory the QUIC layer holds for its peers, counted across every connection of the
// process against one limit: each connection has a bound of its own, but a thousand
// connections under their own bounds would still hold more than the machine has.

#include <atomic>
#include <cstddef>

namespace wyq_quic::details {

class peer_memory_budget {
public:
    // What the process's QUIC layer may hold for peers at once: received datagrams waiting
    // for their connection and the buffers kept to receive the next ones into.
    static constexpr size_t process_limit = size_t{256} << 20;

    explicit peer_memory_budget(size_t limit) : limit_(limit) {}
    peer_memory_budget(const peer_memory_budget&) = delete;
    peer_memory_budget& operator=(const peer_memory_budget&) = delete;

    // Takes `bytes` from the budget; false (and nothing taken) when they do not fit.
    bool take(size_t bytes);
    void give_back(size_t bytes);
    size_t held() const { return held_.load(std::memory_order_relaxed); }
    // The most held at once so far.
    size_t peak() const { return peak_.load(std::memory_order_relaxed); }
    size_t limit() const { return limit_; }

    // The one budget of the process.
    static peer_memory_budget& process();

private:
    const size_t limit_;
    std::atomic<size_t> held_{0};
    std::atomic<size_t> peak_{0};
};

}  // namespace wyq_quic::details
