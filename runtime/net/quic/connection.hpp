#pragma once
// Connections and listeners of the QUIC layer. A connection either connects to a remote
// address or adopts one that a listener accepted, and reports "connected", "closed" (with
// who ended it) and each stream the peer opens. A listener hands every new connection to
// its handler, which takes it (and opens it before returning) or lets it be refused.
// Callbacks run on the layer's worker threads; a connection's callbacks and those of its
// streams never run at the same time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/quic/quic_address.hpp"

namespace wyq_quic {

class stream_type;

namespace details {
class credential_type;
class library_type;
class connection_impl;
class listener_impl;
class connection_manager_type;
}  // namespace details

class connection_type {
public:
    struct info_type {
        quic_addr remote{};
        quic_addr local{};
        // Kept and compared for sharing connections; packets always carry the stub tag.
        bool encrypted = true;
        bool send_buffering = false;
        // 0: the lowest stream with data goes first; 1: streams take turns.
        uint8_t stream_scheduling = 0;
        std::string application_protocol;
    };
    // kind: 0 ended locally, 1 by the transport (status and error code say why), 2 by
    // the peer (its error code).
    struct closed_reason_type {
        uint64_t status = 0;
        uint64_t error_code = 0;
        uint32_t kind = 0;
    };
    // Round-trip times (smoothed, smallest, largest sample) in microseconds, congestion
    // window in bytes. A counter this transport cannot give holds not_measured.
    struct statistics_type {
        static constexpr uint64_t not_measured = UINT64_MAX;
        uint32_t rtt_us = 0;
        uint32_t min_rtt_us = 0;
        uint32_t max_rtt_us = 0;
        uint64_t lost_packets = not_measured;
        // Recovery periods entered (each a loss the congestion controller reacted to).
        uint32_t congestion_events = 0;
        uint32_t congestion_window = 0;
        uint64_t received_dropped = not_measured;
        uint64_t received_reordered = not_measured;
    };
    using connected_fn = std::function<void()>;
    using closed_fn = std::function<void(const closed_reason_type&)>;
    using new_stream_fn = std::function<void(stream_type&)>;

    connection_type() = default;
    // A connection to info.remote, not yet opened; empty when `library` is null.
    connection_type(details::library_type* library, const info_type& info);
    explicit connection_type(std::shared_ptr<details::connection_impl> impl);
    ~connection_type();
    connection_type(connection_type&&) noexcept;
    connection_type& operator=(connection_type&&) noexcept;

    // Connects (or adopts an accepted connection) and installs the callbacks; on an open
    // connection only the callbacks are replaced. On one of the layer's threads (inside a
    // callback of another connection) it returns before the connection is opened, and a
    // failure then ends it through the closed callback.
    bool open(connected_fn connected, closed_fn closed, new_stream_fn new_stream);
    // Ends the connection and waits until it has ended. From one of the layer's threads
    // (a callback, a destructor run there) it starts the end and returns at once.
    bool close();
    // Starts the end and returns at once.
    bool shutdown();
    info_type info() const;
    bool apply(const info_type& info);
    // As measured after the last datagram or timer; never waits.
    bool statistics(statistics_type& out) const;
    // The credentials of the library the connection runs on; null for an empty connection.
    const details::credential_type* server_credential() const;
    const details::credential_type* client_credential() const;
    // The holder of the last certificate the peer presented; null before one arrived.
    std::shared_ptr<const details::credential_type> peer_certificate() const;
    bool valid() const { return impl_ != nullptr; }

    const std::shared_ptr<details::connection_impl>& impl() const { return impl_; }
    std::shared_ptr<details::connection_impl> release() { return std::move(impl_); }

private:
    std::shared_ptr<details::connection_impl> impl_;
};

class listener_type {
public:
    struct config_type {
        quic_addr address{};
        bool encrypted = true;
        // Accepted connections that may be open at once. A new peer past it is not answered,
        // so that a flood of first packets cannot hold a connection's state for each.
        uint32_t max_connections = 1024;
        // Of those, the ones whose handshake has not completed and whose peer's address has
        // not been validated. When they are this many, a new peer is sent a Retry and taken
        // only once it answers from the same address.
        uint32_t max_handshakes = 256;
    };
    using new_connection_fn = std::function<void(connection_type&)>;

    listener_type() = default;
    listener_type(details::library_type* library, const config_type& config);
    ~listener_type();
    listener_type(listener_type&&) noexcept;
    listener_type& operator=(listener_type&&) noexcept;

    // Binds and starts listening; `address_in_use` becomes true exactly when the port was
    // taken. A second start only replaces the handler.
    bool start(new_connection_fn handler, bool* address_in_use = nullptr);
    bool start(details::connection_manager_type& manager, bool* address_in_use = nullptr);
    // After stop returns the handler is never called again.
    bool stop();
    // The bound address once started.
    config_type config() const;
    bool valid() const { return impl_ != nullptr; }

private:
    std::shared_ptr<details::listener_impl> impl_;
};

}  // namespace wyq_quic
