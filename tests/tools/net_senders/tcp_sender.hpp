#pragma once
// Multi-TCP test sender: opens several connections to a receiver on loopback, checks
// each one's opening packet, cuts messages into counted packets and spreads them
// over the connections.

#include <cstddef>
#include <cstdint>
#include <vector>

struct iovec;

namespace qiv::test {

class multi_tcp_sender {
public:
    // Connects `connections` times to 127.0.0.1:port; each connection must start with
    // the receiver's opening packet.
    multi_tcp_sender(uint16_t port, unsigned connections = 2);
    ~multi_tcp_sender();
    multi_tcp_sender(const multi_tcp_sender&) = delete;
    multi_tcp_sender& operator=(const multi_tcp_sender&) = delete;

    bool connected() const { return connected_; }
    size_t connection_count() const { return sockets_.size(); }

    // One packet: header (size, counter, 0, flags) and payload.
    static std::vector<uint8_t> packet(uint16_t counter, uint8_t flags, const uint8_t* payload,
                                       size_t length);
    // The message cut into packets of at most `packet_size` bytes, counted on from
    // next_counter (which advances).
    std::vector<std::vector<uint8_t>> packets_for(const std::vector<uint8_t>& message,
                                                  size_t packet_size = 16384);
    // Sends the packets of a message round-robin over the connections.
    bool send_message(const std::vector<uint8_t>& message, size_t packet_size = 16384);
    bool send_raw(unsigned connection, const void* data, size_t length);
    bool send_raw(unsigned connection, const std::vector<uint8_t>& bytes) {
        return send_raw(connection, bytes.data(), bytes.size());
    }
    // True when the receiver closed this connection (reads end of stream or an error
    // within `wait_ms`).
    bool closed_by_peer(unsigned connection, int wait_ms);
    void close_connection(unsigned connection);

    uint16_t next_counter = 0;

private:
    bool send_parts(unsigned connection, struct iovec* parts, int count);

    std::vector<int> sockets_;
    unsigned next_connection_ = 0;
    bool connected_ = false;
};

// A TCP socket bound to address:port with address and port reuse, so that a sender
// can listen on the port it connects from and take the receiver's connections back.
// -1 on failure.
int bound_reusable_tcp_socket(const char* address, uint16_t port);

}  // namespace qiv::test
