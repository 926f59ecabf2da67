// The listener's choice of the connections it keeps for new peers.
#include "net/quic/connection_admission.hpp"

#include "net/quic/connection_impl.hpp"

namespace wyq_quic::details {

connection_admission::decision connection_admission::admit() {
    // One pass: forget the ended, count the handshakes and find the oldest. Each connection
    // ends on its own strand, so its flags are read as they stand.
    size_t handshakes = 0;
    size_t oldest_handshake = 0;
    size_t kept = 0;
    for (size_t i = 0; i < accepted_.size(); ++i) {
        const auto connection = accepted_[i].lock();
        if (!connection || connection->ended())
            continue;
        if (!connection->handshake_completed() && handshakes++ == 0)
            oldest_handshake = kept;
        if (kept != i)
            accepted_[kept] = std::move(accepted_[i]);
        ++kept;
    }
    accepted_.resize(kept);
    if (handshakes > 0 && handshakes >= max_handshakes_) {
        // The flood's case: the new peer takes the place of the oldest handshake.
        const auto oldest = accepted_.begin() + static_cast<std::ptrdiff_t>(oldest_handshake);
        decision made{true, oldest->lock()};
        accepted_.erase(oldest);
        return made;
    }
    // Full of connections that are up or on their way: new peers wait until one ends, and a
    // handshake nearly done is not given up for them.
    return {accepted_.size() < max_connections_, nullptr};
}

void connection_admission::admitted(const std::shared_ptr<connection_impl>& connection) {
    accepted_.push_back(connection);
}

}  // namespace wyq_quic::details
