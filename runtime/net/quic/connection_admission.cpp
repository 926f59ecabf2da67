// The listener's choice of the connections it keeps for new peers.
#include "net/quic/connection_admission.hpp"

#include <algorithm>

#include "net/quic/connection_impl.hpp"

namespace wyq_quic::details {
namespace {

bool in_handshake_now(const std::weak_ptr<connection_impl>& weak) {
    const auto connection = weak.lock();
    return connection && !connection->handshake_completed();
}

}  // namespace

size_t connection_admission::in_handshake() const {
    return static_cast<size_t>(std::count_if(accepted_.begin(), accepted_.end(), in_handshake_now));
}

connection_admission::decision connection_admission::admit() {
    // Each connection ends on its own strand, so its flags are read as they stand.
    std::erase_if(accepted_, [](const std::weak_ptr<connection_impl>& weak) {
        const auto connection = weak.lock();
        return !connection || connection->ended();
    });
    if (accepted_.size() < max_connections_ && in_handshake() < max_handshakes_)
        return {true, nullptr};
    const auto oldest = std::find_if(accepted_.begin(), accepted_.end(), in_handshake_now);
    if (oldest == accepted_.end())
        return {};  // every slot holds a connection that completed its handshake
    decision made{true, oldest->lock()};
    accepted_.erase(oldest);
    return made;
}

void connection_admission::admitted(const std::shared_ptr<connection_impl>& connection) {
    accepted_.push_back(connection);
}

}  // namespace wyq_quic::details
