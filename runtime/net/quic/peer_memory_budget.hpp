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
    // Part of it is set aside, a share for each connection, so that connections that spend
    // the rest (stalled, or flooded by their peers) cannot silence the others: two receive
    // buffers for each of the listener's 1,024 connections.
    static constexpr size_t connection_share = size_t{128} << 10;
    static constexpr size_t process_shares = 1024 * connection_share;

    // `limit` in all, of which `shares` are for the holders' own shares.
    peer_memory_budget(size_t limit, size_t shares) : limit_(limit), shares_(shares) {}
    peer_memory_budget(const peer_memory_budget&) = delete;
    peer_memory_budget& operator=(const peer_memory_budget&) = delete;

    // Takes `bytes` from the common part; false (and nothing taken) when they do not fit.
    bool take(size_t bytes);
    void give_back(size_t bytes);
    // A holder's own share, while the shares last: the bytes set aside, which are `bytes`
    // or, once the holders are more than the shares were made for, none (such a holder
    // lives on the common part alone), so that the limit holds whatever their number.
    size_t set_aside(size_t bytes);
    void give_back_share(size_t bytes);
    size_t held() const {
        return common_.load(std::memory_order_relaxed) + set_aside_.load(std::memory_order_relaxed);
    }
    // The most held at once so far.
    size_t peak() const { return peak_.load(std::memory_order_relaxed); }
    size_t limit() const { return limit_; }

    // The one budget of the process.
    static peer_memory_budget& process();

private:
    void note_peak();

    const size_t limit_;
    const size_t shares_;
    std::atomic<size_t> common_{0};
    std::atomic<size_t> set_aside_{0};
    std::atomic<size_t> peak_{0};
};

}  // namespace wyq_quic::details
