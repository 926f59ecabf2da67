#pragma once
// Bidirectional streams of the QUIC layer. Received bytes go to the receive callback
// straight from the packet (no copy); the callback returns how many it took and is
// offered the rest at once. A send takes a gather list of caller-owned buffers that must
// stay valid until its completion, which reports true once the peer acknowledged every
// byte and false when the data will never be delivered; every send completes exactly once.

#include <cstdint>
#include <functional>
#include <memory>

#include "net/quic/connection.hpp"

namespace wyq_quic {

namespace details {
class stream_impl;
class connection_manager_type;
}  // namespace details

class stream_type {
public:
    using closed_fn = std::function<void()>;
    // Returns the bytes taken; the all-ones value takes everything offered.
    using receive_fn = std::function<uint32_t(const uint8_t* data, uint32_t length)>;
    using completion_fn = std::function<void(bool sent)>;
    // Microseconds the stream's data waited to be sent, by cause. A field this transport
    // cannot measure holds not_measured; pacing is off, so that one is always 0.
    struct statistics_type {
        static constexpr uint64_t not_measured = UINT64_MAX;
        uint64_t conn_blocked_by_scheduling_us = not_measured;
        uint64_t conn_blocked_by_pacing_us = 0;
        uint64_t conn_blocked_by_amplification_prot_us = not_measured;
        uint64_t conn_blocked_by_congestion_control_us = not_measured;
        uint64_t conn_blocked_by_flow_control_us = not_measured;
        uint64_t stream_blocked_by_id_flow_control_us = not_measured;
        uint64_t stream_blocked_by_flow_control_us = 0;
        uint64_t stream_blocked_by_app_us = not_measured;
    };

    stream_type() = default;
    // A new stream on an open connection; empty when the connection is.
    explicit stream_type(const connection_type& connection);
    // A new stream on a connection of the manager to info.remote (shared or opened).
    stream_type(details::connection_manager_type* manager, const connection_type::info_type& info);
    explicit stream_type(std::shared_ptr<details::stream_impl> impl);
    ~stream_type();
    stream_type(stream_type&&) noexcept;
    stream_type& operator=(stream_type&&) noexcept;

    // On a thread of another connection (inside one of its callbacks) the stream opens
    // once its own connection's thread gets to it; sends made meanwhile queue behind it,
    // and a failure then ends the stream through the closed callback.
    bool open(closed_fn closed, receive_fn receive);
    // False (after the completion was called with false) when the stream is not open, its
    // sending direction was shut down or it has ended.
    bool quic_stream_send(uint32_t count, const uint8_t* const* buffers, const uint32_t* lengths,
                          completion_fn completion);
    // Ends the sending direction once everything queued is sent.
    bool shutdown();
    // From any thread but those of its own connection: shuts the sending direction down
    // once everything queued is sent and acknowledged (those sends complete with true); the
    // stream ends when the peer has acknowledged the FIN. A peer from which nothing is
    // heard for 3 s (no acknowledgement on the connection, no room made) is given up on:
    // the stream is abandoned and what was not acknowledged completes with false. From an
    // application's thread close waits for that end. From one of the layer's threads (a
    // callback of another connection, of this library or another) it returns at once: once
    // the stream's own connection gets to it the receive and closed callbacks are dropped,
    // what was queued still goes out with the FIN and its completions run as it is
    // acknowledged, and a manager's connection stays until then. Its callbacks may run until
    // that point, so what they use must outlive them. Only from inside a callback of its own
    // connection is the stream abandoned in both directions (there the wait would wait for
    // the connection itself): at once, or, from one of the stream's own callbacks, once that
    // callback returns; afterwards none of its callbacks runs.
    bool close();
    connection_type::info_type info() const;
    // Never waits.
    bool statistics(statistics_type& out) const;
    bool valid() const { return impl_ != nullptr; }

private:
    std::shared_ptr<details::stream_impl> impl_;
};

}  // namespace wyq_quic
