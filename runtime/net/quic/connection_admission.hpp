#pragma once
// Which connections a listener keeps when a new peer's first packet arrives. Accepted
// connections are bounded in number, and those whose handshake has not completed are
// bounded on their own, below that: a flood of first packets from many ports (which costs
// the sender nothing and needs no answer) can hold only the handshake slots, and once they
// are full each new peer takes the slot of the oldest handshake. A real peer completes its
// handshake in one round trip, long before a flood has sent enough to push it out; a flood
// entry never completes and is pushed out in turn. When the connections are at their bound
// with handshake slots to spare, new peers are not answered until one ends.

#include <cstdint>
#include <memory>
#include <vector>

namespace wyq_quic::details {

class connection_impl;

class connection_admission {
public:
    connection_admission(uint32_t max_connections, uint32_t max_handshakes)
        : max_connections_(max_connections), max_handshakes_(max_handshakes) {}

    struct decision {
        bool admit = false;
        // A connection whose handshake is to be given up for the new one; may be null.
        std::shared_ptr<connection_impl> give_up;
    };
    // Forgets the connections that ended and decides on a new peer.
    decision admit();
    void admitted(const std::shared_ptr<connection_impl>& connection);
    // Accepted connections not yet seen ended.
    size_t open() const { return accepted_.size(); }

private:
    const uint32_t max_connections_;
    const uint32_t max_handshakes_;
    // Oldest first.
    std::vector<std::weak_ptr<connection_impl>> accepted_;
};

}  // namespace wyq_quic::details
