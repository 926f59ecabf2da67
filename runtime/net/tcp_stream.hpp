#pragma once
// Multi-TCP stream assembly, independent of sockets. A stream's packets arrive over
// several connections; one counter orders them. A connection whose next packet is
// not yet due is parked until it is; packets join one queue in counter order, and
// the joining side turns each run of packets ending with the "last" flag into one
// message for the destination.
//
// Packet (little-endian): size u16 (whole packet, header included), counter u16,
// reserved u8, flags u8 (bit 1: last packet of a message, bit 2: control packet),
// then size - 6 payload bytes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "net/message_destination.hpp"

namespace QIV_tcp::tcp_details::instance {

struct message_header_t {
    uint16_t size;
    uint16_t counter;
    uint8_t reserved;
    uint8_t flags;
};
static_assert(sizeof(message_header_t) == 6);

}  // namespace QIV_tcp::tcp_details::instance

namespace qiv::net {

using tcp_packet_header = QIV_tcp::tcp_details::instance::message_header_t;

constexpr uint32_t tcp_packet_header_size = 6;
constexpr uint32_t tcp_max_packet = 65024;  // 0xFE00
// A receive buffer holds several packets of the largest size: a packet that runs
// past a buffer's end is copied to the next one, and bigger buffers make that rare.
constexpr uint32_t tcp_buffer_size = 4 * tcp_max_packet;
constexpr uint32_t tcp_sender_max_packet = 16384;
constexpr uint8_t tcp_flag_first = 1;
constexpr uint8_t tcp_flag_last = 2;
constexpr uint8_t tcp_flag_control = 4;
constexpr size_t tcp_backlog_limit = 64;
// The packet every accepted connection starts with: size 6, counter 0, control.
constexpr uint8_t tcp_opening_packet[6] = {0x06, 0x00, 0x00, 0x00, 0x00, 0x04};

inline tcp_packet_header read_tcp_packet_header(const uint8_t* bytes) {
    tcp_packet_header header;
    std::memcpy(&header, bytes, sizeof header);
    return header;
}

// One pooled receive buffer, shared between a connection and the queued packets
// that lie in it.
struct tcp_packet_buffer {
    std::atomic<int32_t> references;
    uint8_t data[tcp_buffer_size];
};

class tcp_buffer_ref {
public:
    tcp_buffer_ref() = default;
    static tcp_buffer_ref take();  // from the process-wide TCP packet pool
    tcp_buffer_ref(const tcp_buffer_ref& other) : buffer_(other.buffer_) { add(); }
    tcp_buffer_ref(tcp_buffer_ref&& other) noexcept : buffer_(other.buffer_) {
        other.buffer_ = nullptr;
    }
    tcp_buffer_ref& operator=(tcp_buffer_ref other) noexcept {
        std::swap(buffer_, other.buffer_);
        return *this;
    }
    ~tcp_buffer_ref() { reset(); }
    void reset();
    uint8_t* data() const { return buffer_->data; }
    bool unique() const { return buffer_->references.load(std::memory_order_acquire) == 1; }
    explicit operator bool() const { return buffer_ != nullptr; }

private:
    void add() {
        if (buffer_)
            buffer_->references.fetch_add(1, std::memory_order_relaxed);
    }
    tcp_packet_buffer* buffer_ = nullptr;
};

// One connection's read state. The transport reads into buffer[end, capacity) and
// calls tcp_stream::consume after each read.
class tcp_connection_state {
public:
    virtual ~tcp_connection_state() = default;
    // Start the next read into buffer at `end` (at most tcp_buffer_size - end bytes).
    virtual void read_more() = 0;
    // The connection sent something that cannot be framed: close it.
    virtual void drop() = 0;

    tcp_buffer_ref buffer;
    uint32_t start = 0;  // first byte not yet consumed
    uint32_t end = 0;    // bytes in the buffer
};

class tcp_stream {
public:
    explicit tcp_stream(QIV_multicast::buffer_destination_t* destination);

    // Consumes the complete packets at the connection's start: control packets are
    // skipped, due data packets join the queue, a packet not yet due parks the
    // connection. Resumed connections are consumed too. Every connection ends in
    // read_more(), parked, or drop().
    void consume(const std::shared_ptr<tcp_connection_state>& connection);

    // Joining side: waits (when `wait`) for queued packets and delivers the complete
    // messages among them. False once the stop marker was reached.
    bool join(bool wait);
    void stop();
    // Lets go of parked connections and queued packets.
    void clear();

    size_t parked_count();

private:
    struct packet_view {
        tcp_buffer_ref buffer;  // empty: stop marker
        uint32_t offset;
        tcp_packet_header header() const { return read_tcp_packet_header(buffer.data() + offset); }
    };
    struct parked_read {
        std::shared_ptr<tcp_connection_state> connection;
        uint16_t counter;
    };

    // Consumes one connection; connections it resumes are appended to `resumed`.
    void consume_one(const std::shared_ptr<tcp_connection_state>& connection,
                     std::vector<std::shared_ptr<tcp_connection_state>>& resumed);
    void prepare_read(tcp_connection_state& connection);
    void deliver_or_drop(size_t packets, uint64_t payload);
    void forget_walked();

    QIV_multicast::buffer_destination_t* destination_;
    std::mutex mutex_;
    std::condition_variable message_ready_;
    uint16_t expected_ = 0;
    std::deque<packet_view> queue_;
    std::atomic<size_t> queued_{0};
    std::vector<parked_read> parked_;
    // Joining side only.
    std::deque<packet_view> pending_;
    size_t walked_ = 0;
    uint64_t pending_payload_ = 0;
    uint64_t pending_wire_ = 0;
    bool discarding_ = false;
};

}  // namespace qiv::net
