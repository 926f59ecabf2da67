#pragma once
// UDP test sender: cuts messages into groups of fifteen data datagrams plus one
// parity datagram, numbers them, and sends them to a receiver on loopback (or to a
// multicast group). Loss, reordering and duplicates are injected by the caller on
// the datagram list before sending it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qiv::test {

using datagram = std::vector<uint8_t>;

class udp_sender {
public:
    // Sends to `address` (IPv4 text, default loopback) and `port`.
    udp_sender(uint16_t port, uint32_t stream_id, const std::string& address = "127.0.0.1");
    ~udp_sender();
    udp_sender(const udp_sender&) = delete;
    udp_sender& operator=(const udp_sender&) = delete;

    // Datagrams of one message (all its groups, parity included), numbered from
    // next_sequence (which advances by 16 per group). `payload_size` caps each
    // data payload (at most 1440).
    std::vector<datagram> datagrams_for(const std::vector<uint8_t>& message,
                                        size_t payload_size = 1440);
    // Renumbers the datagrams of one message (from datagrams_for) to start at
    // next_sequence, which advances; the parity datagrams are kept consistent. Lets a
    // benchmark resend one prepared message without rebuilding it.
    void renumber(std::vector<datagram>& datagrams);
    bool send(const datagram& d);
    bool send_all(const std::vector<datagram>& datagrams);
    bool send_message(const std::vector<uint8_t>& message) {
        return send_all(datagrams_for(message));
    }

    // Returns once the receiver has taken everything sent before: a probe goes out
    // (again every quarter second) until a reply arrives. Replies of earlier probes are
    // dropped first. False when no reply came within `limit_ms`.
    bool wait_until_received(int limit_ms = 30000);
    // Sends the datagrams in batches small enough for any socket buffer on the way and
    // waits after each batch until the receiver took it, so that loopback never drops
    // one for want of room. False when a send failed or a receiver never answered.
    bool send_acknowledged(const std::vector<datagram>& datagrams, size_t batch = 32);

    // Sends a probe and collects the replies that arrive within `wait_ms`, as
    // received (scrambled).
    std::vector<datagram> probe(int wait_ms, size_t expected_replies);
    uint16_t local_port() const;

    uint16_t next_sequence = 0;
    uint32_t stream_id;

    // Builds the parity datagram of fifteen data datagrams (all of one group).
    static datagram parity_for(const std::vector<datagram>& data, uint16_t sequence, uint8_t type,
                               uint32_t stream_id);

private:
    datagram probe_request() const;

    int fd_;
    uint16_t port_;
    std::string address_;
};

}  // namespace qiv::test
