#pragma once
// UDP datagrams of the media transport: the 7-byte header, the pooled record that
// holds one received datagram, and the sixteen-slot group of the reassembly.

#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <cstring>

namespace qiv::net {

// Wire header: sequence (16-bit), type (8-bit), stream id (32-bit), little-endian.
constexpr size_t datagram_header_size = 7;
constexpr size_t max_datagram_payload = 1440;  // data datagrams
constexpr size_t max_parity_payload = datagram_header_size + max_datagram_payload + 4;
constexpr size_t max_datagram_size = datagram_header_size + max_parity_payload;  // 1458
constexpr uint8_t datagram_starts_message = 1;
constexpr uint8_t datagram_ends_message = 2;
constexpr uint8_t datagram_probe = 4;
constexpr uint8_t datagram_stop = 255;  // internal: ends the decode thread
constexpr uint16_t probe_reply_sequence = 0x8000;
constexpr unsigned group_slots = 16;
constexpr unsigned parity_slot = 15;

struct udp_datagram {
    // One byte more than the largest datagram, so an oversized one shows as such.
    std::array<uint8_t, max_datagram_size + 1> bytes;
    uint32_t payload_length;
    asio::ip::udp::endpoint source;

    uint16_t sequence() const { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }
    uint8_t type() const { return bytes[2]; }
    uint32_t stream_id() const {
        uint32_t id;
        std::memcpy(&id, &bytes[3], 4);
        return id;
    }
    uint8_t* payload() { return bytes.data() + datagram_header_size; }
    const uint8_t* payload() const { return bytes.data() + datagram_header_size; }
};

// Writes a datagram header into `out` (7 bytes).
inline void write_datagram_header(uint8_t* out, uint16_t sequence, uint8_t type,
                                  uint32_t stream_id) {
    out[0] = static_cast<uint8_t>(sequence);
    out[1] = static_cast<uint8_t>(sequence >> 8);
    out[2] = type;
    std::memcpy(out + 3, &stream_id, 4);
}

// Records from the process-wide UDP packet pool (null allowed on release).
udp_datagram* udp_packet_take();
void udp_packet_release(udp_datagram* datagram) noexcept;

// Checks a datagram of `bytes` bytes just received into `datagram` and sets its
// payload length. False for datagrams to drop: shorter than the header, longer than
// the largest datagram, of another stream, of an unknown type, or data datagrams
// with more than 1440 payload bytes.
bool accept_datagram(udp_datagram& datagram, size_t bytes, uint32_t stream_id);

// Sixteen consecutive sequence numbers: slots 0..14 data, slot 15 parity.
class udp_group {
public:
    udp_group() = default;
    ~udp_group() { release_all(); }
    udp_group(const udp_group&) = delete;
    udp_group& operator=(const udp_group&) = delete;

    // True exactly when this datagram made the count 15; a duplicate goes back to
    // the pool and gives false.
    bool add(udp_datagram* datagram);
    bool full() const { return count_ > 14; }
    uint32_t count() const { return count_; }
    uint16_t base_sequence() const;
    bool starts_message() const;
    bool ends_message() const;
    void clear();
    void release_all();
    // Rebuilds one lost data datagram from the parity datagram. False when the
    // parity cannot account for the lost one; the group is then unusable.
    bool recover();

    udp_datagram* slot(unsigned i) const { return slots_[i]; }
    int32_t tag = -1;  // group start of the message's first group, -1: none yet

private:
    uint32_t count_ = 0;
    std::array<udp_datagram*, group_slots> slots_{};
};

}  // namespace qiv::net
