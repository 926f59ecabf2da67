#pragma once
// The TCP control connection to a source's sender: opened from a local port that is a
// multiple of 3, read by the thread "qivr:conn", written by the receiver's "qivr:reconn".

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "net/network_message.hpp"

namespace qiv::reference::recv {

// When "qivr:reconn" pauses before its next attempt: after a connect that timed out, or
// when no address is known. A connect refused at once is retried at once, but only once
// in a row, so a source that keeps refusing is not hammered in a tight loop.
class retry_pacing {
public:
    // The outcome of one pass; true when the next attempt should wait.
    bool should_pause(bool had_address, bool connected, bool timed_out) {
        if (connected) {
            immediate_failures_ = 0;
            return false;
        }
        if (!had_address || timed_out) {
            immediate_failures_ = 0;
            return true;
        }
        if (++immediate_failures_ >= 2) {
            immediate_failures_ = 0;
            return true;
        }
        return false;
    }

    // After a lost connection: one that ended before any message arrived (a source that
    // accepts and closes at once) waits like a refusal, so it cannot spin the reconnects.
    static bool should_pause_after_loss(bool any_message) { return !any_message; }

private:
    int immediate_failures_ = 0;
};

class connection {
public:
    // Called on the reader thread with every unscrambled message read, and once with
    // null when the connection is lost.
    using message_handler = std::function<void(net::network_message*)>;

    // Addresses in network byte order; `bind_ipv4` 0 binds to any local address.
    connection(message_handler handler, uint32_t remote_ipv4, uint16_t remote_port,
               uint32_t bind_ipv4);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Connects and starts the reader. `timed_out` is set only when the source gave no
    // answer within 500 ms.
    bool connect(bool& timed_out);
    bool is_connected() const { return connected_; }
    // Scrambles the message and writes it whole; false (and the connection counts as
    // lost) when it cannot.
    bool send_message(net::network_message* message);
    // Ends the reader and closes the socket; not from the reader thread.
    void close();
    uint16_t local_port() const { return local_port_; }
    // Whether the reader has handed over at least one message.
    bool received_message() const { return message_seen_; }

    // A control connection's header limits: extension 8 to 1024 bytes, payload at most
    // 16 MiB, whatever the message type.
    static bool header_acceptable(const net::network_message_header& header);

private:
    void read_loop();
    bool receive_exact(uint8_t* buffer, std::size_t size);
    bool send_all(const uint8_t* data, std::size_t size);

    message_handler handler_;
    uint32_t remote_ipv4_;
    uint16_t remote_port_;
    int socket_ = -1;
    uint16_t local_port_ = 0;
    std::atomic<bool> connected_{false};
    std::atomic<bool> message_seen_{false};
    std::thread reader_;
};

}  // namespace qiv::reference::recv
