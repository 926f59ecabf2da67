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

    stream_type() = default;
    // A new stream on an open connection; empty when the connection is.
    explicit stream_type(const connection_type& connection);
    // A new stream on a connection of the manager to info.remote (shared or opened).
    stream_type(details::connection_manager_type* manager, const connection_type::info_type& info);
    explicit stream_type(std::shared_ptr<details::stream_impl> impl);
    ~stream_type();
    stream_type(stream_type&&) noexcept;
    stream_type& operator=(stream_type&&) noexcept;

    bool open(closed_fn closed, receive_fn receive);
    bool quic_stream_send(uint32_t count, const uint8_t* const* buffers, const uint32_t* lengths,
                          completion_fn completion);
    // Ends the sending direction once everything queued is sent.
    bool shutdown();
    // Abandons the stream in both directions; afterwards none of its callbacks runs
    // (from inside one of them: once that callback has returned).
    bool close();
    connection_type::info_type info() const;
    bool valid() const { return impl_ != nullptr; }

private:
    std::shared_ptr<details::stream_impl> impl_;
};

}  // namespace wyq_quic
