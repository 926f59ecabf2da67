#pragma once
// The TCP control connection to a source's sender: opened from a local port that is a
// multiple of 3, read by the thread "qivr:conn", written by the receiver's "qivr:reconn".

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "net/network_message.hpp"

namespace qiv::reference::recv {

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
    std::thread reader_;
};

}  // namespace qiv::reference::recv
