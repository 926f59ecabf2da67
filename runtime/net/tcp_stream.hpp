#pragma once
// Multi-TCP stream assembly, independent of sockets. A stream's packets arrive over
// several connections; one counter orders them. A connection whose next packet is
// not yet due is parked until it is; packets join one queue in counter order, and
// the joining side turns each run of packets ending with the "last" flag into one
// message for the destination.
//
// Memory stays bounded whatever the peers send: a message that grows past the largest
// one the header limits allow is dropped as its packets arrive and the connection that
// sent the packet over the limit is closed; the receive buffers that packets held for
// joining lie in never weigh more than about two such messages (past that the message
// being assembled is dropped), each counted whole however little of it the packets fill;
// and only so many connections may wait parked. So the stream holds at most that bound
// plus the one buffer each live connection reads into.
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
#include "net/network_message.hpp"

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
// A message whose packets pass this many wire bytes is dropped when the packet over it
// arrives (the largest message the header limits allow, with room for packet headers).
constexpr uint64_t tcp_max_message_wire_bytes = max_message_total + max_message_total / 16;
// The buffers of the packets held for joining weigh at most about two of the largest
// messages.
constexpr uint64_t tcp_max_held_bytes = 2 * tcp_max_message_wire_bytes;
// Connections that may wait parked for their counter at one time; more are closed.
constexpr size_t tcp_parked_limit = 64;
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
    std::atomic<int32_t> held_packets;  // packets in it that a stream holds for joining
    uint8_t data[tcp_buffer_size];
};

class tcp_buffer_ref {
public:
    tcp_buffer_ref() = default;
    static tcp_buffer_ref take();  // from the process-wide TCP packet pool
    // Buffers taken and not yet given back, in the whole process.
    static size_t live();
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
    // Counts a packet in the buffer held for joining in or out; true when it is the first
    // in or the last out, which is when the whole buffer becomes or stops being held.
    bool hold_packet() const {
        return buffer_->held_packets.fetch_add(1, std::memory_order_acq_rel) == 0;
    }
    bool release_packet() const {
        return buffer_->held_packets.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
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
    // messages among them. False once stop() was called (after delivering what was there).
    bool join(bool wait);
    void stop();
    // Lets go of parked connections and queued packets.
    void clear();

    size_t parked_count();
    // Bytes of the receive buffers that the packets held for joining (queued or being
    // joined) lie in, each buffer counted whole.
    uint64_t held_bytes() const { return held_bytes_.load(std::memory_order_relaxed); }
    // Messages dropped so far at the limits above or for want of memory.
    uint64_t dropped_messages() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct packet_view {
        tcp_buffer_ref buffer;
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
    // What becomes of an in-order data packet.
    enum class admission { queued, skipped, over_limit };
    admission admit_locked(const std::shared_ptr<tcp_connection_state>& connection,
                           const tcp_packet_header& header);
    // Drops the message being assembled: its packets still queued now, the joiner's part of
    // it at the joiner's next pass, its remaining packets as they arrive.
    void abandon_open_message_locked(bool ended);
    void prepare_read(tcp_connection_state& connection);
    void deliver_or_drop(size_t packets, uint64_t payload);
    void forget_walked();
    void release_pending(size_t packets);
    // Counts a packet out of the held bytes (its buffer goes with the buffer's last one).
    void let_go(const packet_view& packet);

    QIV_multicast::buffer_destination_t* destination_;
    std::mutex mutex_;
    std::condition_variable message_ready_;
    uint16_t expected_ = 0;
    std::deque<packet_view> queue_;
    std::atomic<size_t> queued_{0};
    std::vector<parked_read> parked_;
    // The message being assembled, in counter order (guarded by mutex_).
    uint64_t open_wire_ = 0;        // its wire bytes so far
    size_t open_packets_ = 0;       // its packets so far, queued or taken by the joiner
    size_t open_in_queue_ = 0;      // its packets at the back of queue_
    bool skipping_ = false;         // dropped: its packets are passed over up to its end
    bool abandon_pending_ = false;  // the joiner drops its unfinished message
    bool stopped_ = false;
    std::atomic<uint64_t> held_bytes_{0};
    std::atomic<uint64_t> dropped_{0};
    // Joining side only.
    std::deque<packet_view> pending_;
    size_t walked_ = 0;
    uint64_t pending_payload_ = 0;
};

}  // namespace qiv::net
