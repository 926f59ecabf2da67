#pragma once
// Which new peers a listener keeps state for when their first packet arrives. Accepted
// connections are bounded in number. Handshakes from addresses nobody has validated (a
// first packet costs the sender nothing, its source address may be anyone's) are bounded
// on their own, below that: past the bound, a new peer is asked to prove its address
// first, by a Retry the listener sends without keeping anything, and only a peer that
// answers it from the same address is taken. A flood from addresses that never answer
// costs one stateless reply per packet and holds no more slots than it held at the bound;
// an honest peer pays one more round trip. When the connections are at their bound, a
// validated peer takes the place of the oldest handshake that has gone on for
// `stale_handshake_ns` (an honest one completes within a round trip or two), validated or
// not (answering a Retry does not finish a handshake), and is not answered when there is
// none: it sends again, and is taken once a connection ends.

#include <cstdint>
#include <memory>
#include <vector>

namespace wyq_quic::details {

class connection_impl;

class connection_admission {
public:
    // How long a handshake runs before it may be given up for a validated newcomer.
    static constexpr uint64_t stale_handshake_ns = 2'000'000'000;

    connection_admission(uint32_t max_connections, uint32_t max_handshakes)
        : max_connections_(max_connections), max_handshakes_(max_handshakes) {}

    enum class verdict {
        admit,     // keep a connection for the new peer
        validate,  // answer with a Retry: the peer's address must be validated first
        ignore,    // full: the peer is not answered
    };
    // Forgets the connections that ended and decides on a new peer, whose address a Retry
    // token has `validated` or not. A handshake given up to make room for it has been told.
    verdict admit(bool validated);
    void admitted(const std::shared_ptr<connection_impl>& connection, bool validated);
    // Accepted connections not yet seen ended.
    size_t open() const { return accepted_.size(); }

private:
    struct entry {
        std::weak_ptr<connection_impl> connection;
        bool validated = false;
    };
    // Gives up the oldest handshake that has gone on for long enough and not completed
    // meanwhile; false when there is none.
    bool give_up_oldest_handshake();

    const uint32_t max_connections_;
    const uint32_t max_handshakes_;
    // Oldest first.
    std::vector<entry> accepted_;
};

}  // namespace wyq_quic::details
