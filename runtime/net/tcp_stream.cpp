// Orders the counted packets of a multi-TCP stream back into messages.
#include "net/tcp_stream.hpp"

#include <algorithm>
#include <new>

#include "core/thread_util.hpp"
#include "net/block_pool.hpp"
#include "net/network_message.hpp"

namespace qiv::net {

namespace {

// A connection keeps reading into its buffer while at least this much room is left,
// so a buffer retired into the queue is mostly filled with packets: memory stays
// proportional to the bytes received, however small the peer's segments are.
constexpr uint32_t min_read_room = 16384;
// A message whose packets exceed this many wire bytes without an end is dropped.
constexpr uint64_t max_message_wire_bytes = max_message_total + max_message_total / 16;

}  // namespace

tcp_buffer_ref tcp_buffer_ref::take() {
    void* record = tcp_packet_pool().take(sizeof(tcp_packet_buffer));
    auto* buffer = static_cast<tcp_packet_buffer*>(record);
    new (&buffer->references) std::atomic<int32_t>(1);
    tcp_buffer_ref ref;
    ref.buffer_ = buffer;
    return ref;
}

void tcp_buffer_ref::reset() {
    if (buffer_ && buffer_->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        tcp_packet_pool().release(buffer_);
    buffer_ = nullptr;
}

tcp_stream::tcp_stream(QIV_multicast::buffer_destination_t* destination)
    : destination_(destination) {}

void tcp_stream::consume(const std::shared_ptr<tcp_connection_state>& connection) {
    std::vector<std::shared_ptr<tcp_connection_state>> work{connection};
    while (!work.empty()) {
        auto next = std::move(work.back());
        work.pop_back();
        consume_one(next, work);
    }
}

void tcp_stream::consume_one(const std::shared_ptr<tcp_connection_state>& connection,
                             std::vector<std::shared_ptr<tcp_connection_state>>& resumed) {
    tcp_connection_state& c = *connection;
    while (c.buffer && c.end - c.start >= tcp_packet_header_size) {
        const tcp_packet_header header = read_tcp_packet_header(c.buffer.data() + c.start);
        if (header.size < tcp_packet_header_size || header.size > tcp_max_packet) {
            c.drop();  // cannot be framed: only this connection goes
            return;
        }
        if (c.end - c.start < header.size)
            break;
        if (header.flags & tcp_flag_control) {
            c.start += header.size;
            continue;
        }
        std::shared_ptr<tcp_connection_state> resume;
        {
            std::lock_guard lock(mutex_);
            if (header.counter != expected_) {
                parked_.push_back({connection, header.counter});
                return;
            }
            queue_.push_back({c.buffer, c.start});
            queued_.fetch_add(1, std::memory_order_relaxed);
            ++expected_;
            const auto due =
                std::find_if(parked_.begin(), parked_.end(),
                             [this](const parked_read& p) { return p.counter == expected_; });
            if (due != parked_.end()) {
                resume = std::move(due->connection);
                parked_.erase(due);
            }
        }
        if (header.flags & tcp_flag_last)
            message_ready_.notify_one();
        if (resume)
            resumed.push_back(std::move(resume));
        c.start += header.size;
    }
    prepare_read(c);
    c.read_more();
}

void tcp_stream::prepare_read(tcp_connection_state& c) {
    const uint32_t partial = c.end - c.start;
    uint32_t needed = tcp_packet_header_size;
    if (c.buffer && partial >= tcp_packet_header_size)
        needed = read_tcp_packet_header(c.buffer.data() + c.start).size;
    const bool fits = c.start + needed <= tcp_buffer_size;
    const bool roomy = tcp_buffer_size - c.end >= min_read_room;
    if (c.buffer && c.buffer.unique()) {
        if (c.start > 0 && (!fits || !roomy)) {
            std::memmove(c.buffer.data(), c.buffer.data() + c.start, partial);
            c.start = 0;
            c.end = partial;
        }
        return;
    }
    if (c.buffer && fits && roomy)
        return;
    tcp_buffer_ref fresh = tcp_buffer_ref::take();
    if (partial > 0)
        std::memcpy(fresh.data(), c.buffer.data() + c.start, partial);
    c.buffer = std::move(fresh);
    c.start = 0;
    c.end = partial;
}

bool tcp_stream::join(bool wait) {
    {
        std::unique_lock lock(mutex_);
        if (wait)
            message_ready_.wait(lock, [this] { return !queue_.empty(); });
        for (auto& packet : queue_)
            pending_.push_back(std::move(packet));
        queue_.clear();
        queued_.store(0, std::memory_order_relaxed);
    }
    while (walked_ < pending_.size()) {
        const packet_view& packet = pending_[walked_];
        if (!packet.buffer)
            return false;
        const tcp_packet_header header = packet.header();
        if (discarding_) {
            // The rest of a message that outgrew the limit: drop up to its end.
            pending_.pop_front();
            if (header.flags & tcp_flag_last)
                discarding_ = false;
            continue;
        }
        pending_payload_ += header.size - tcp_packet_header_size;
        pending_wire_ += header.size;
        ++walked_;
        if (header.flags & tcp_flag_last) {
            try {
                deliver_or_drop(walked_, pending_payload_);
            } catch (...) {
                forget_walked();  // the message is gone either way; the stream goes on
                throw;
            }
        } else if (pending_wire_ > max_message_wire_bytes) {
            discarding_ = true;
        } else {
            continue;
        }
        forget_walked();
    }
    return true;
}

void tcp_stream::forget_walked() {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(walked_));
    walked_ = 0;
    pending_payload_ = pending_wire_ = 0;
}

void tcp_stream::deliver_or_drop(size_t packets, uint64_t payload) {
    if (queued_.load(std::memory_order_relaxed) >= tcp_backlog_limit) {
        qiv::core::trace_print("qiv:tcp", "Cannot keep up with incoming stream. Message dropped.");
        return;
    }
    if (!destination_->begin(payload))
        return;
    for (size_t i = 0; i < packets; ++i) {
        const packet_view& packet = pending_[i];
        const uint32_t size = packet.header().size - tcp_packet_header_size;
        if (size > 0 &&
            !offer_all(*destination_, packet.buffer.data() + packet.offset + tcp_packet_header_size,
                       size))
            return;
    }
    destination_->end();
}

void tcp_stream::stop() {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({tcp_buffer_ref(), 0});
        queued_.fetch_add(1, std::memory_order_relaxed);
    }
    message_ready_.notify_all();
}

void tcp_stream::clear() {
    std::lock_guard lock(mutex_);
    parked_.clear();
    queue_.clear();
    queued_.store(0, std::memory_order_relaxed);
    pending_.clear();
    walked_ = 0;
    pending_payload_ = pending_wire_ = 0;
    discarding_ = false;
}

size_t tcp_stream::parked_count() {
    std::lock_guard lock(mutex_);
    return parked_.size();
}

}  // namespace qiv::net
