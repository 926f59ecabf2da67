// The listener's choice of the new peers it keeps connections for.
#include "net/quic/connection_admission.hpp"

#include "net/quic/connection_impl.hpp"

namespace wyq_quic::details {

connection_admission::verdict connection_admission::admit(bool validated) {
    // One pass: forget the ended and count the handshakes, and those of unvalidated
    // addresses. Each connection ends on its own strand, so its flags are read as they
    // stand.
    size_t handshakes = 0;
    size_t unvalidated_handshakes = 0;
    size_t kept = 0;
    for (size_t i = 0; i < accepted_.size(); ++i) {
        const auto connection = accepted_[i].connection.lock();
        if (!connection || connection->ended())
            continue;
        if (!connection->handshake_completed()) {
            ++handshakes;
            if (!accepted_[i].validated)
                ++unvalidated_handshakes;
        }
        if (kept != i)
            accepted_[kept] = std::move(accepted_[i]);
        ++kept;
    }
    accepted_.resize(kept);
    if (!validated && unvalidated_handshakes >= max_handshakes_)
        return verdict::validate;
    if (accepted_.size() < max_connections_)
        return verdict::admit;
    // Full. A peer whose address is validated may take the place of a handshake that has
    // gone on for too long (a peer that answered a Retry proved its address, not that it
    // will finish); a peer that is not validated is asked to be, so that it may.
    if (handshakes == 0)
        return verdict::ignore;
    if (!validated)
        return verdict::validate;
    return give_up_oldest_handshake() ? verdict::admit : verdict::ignore;
}

bool connection_admission::give_up_oldest_handshake() {
    const uint64_t now = now_ns();
    for (auto it = accepted_.begin(); it != accepted_.end(); ++it) {
        const auto connection = it->connection.lock();
        // Oldest first: once one is too young, so are the rest.
        if (connection && now - connection->created_ns() < stale_handshake_ns)
            return false;
        // One that completed since the count is a connection like any other and stays
        // counted; the one given up leaves the count now, as it surely ends.
        if (connection && connection->give_up_handshake()) {
            accepted_.erase(it);
            return true;
        }
    }
    return false;
}

void connection_admission::admitted(const std::shared_ptr<connection_impl>& connection,
                                    bool validated) {
    accepted_.push_back({connection, validated});
}

}  // namespace wyq_quic::details
