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

// Counts buffers across all streams. It orders no other data, so relaxed access is enough.
std::atomic<size_t> live_buffers{0};
}  // namespace

size_t tcp_buffer_ref::live() {
    return live_buffers.load(std::memory_order_relaxed);
}

// The pool hands out raw storage, so both counters are constructed here: one reference for the
// returned ref, no held packets yet.
tcp_buffer_ref tcp_buffer_ref::take() {
    void* record = tcp_packet_pool().take(sizeof(tcp_packet_buffer));
    auto* buffer = static_cast<tcp_packet_buffer*>(record);
    new (&buffer->references) std::atomic<int32_t>(1);
    new (&buffer->held_packets) std::atomic<int32_t>(0);
    live_buffers.fetch_add(1, std::memory_order_relaxed);
    tcp_buffer_ref ref;
    ref.buffer_ = buffer;
    return ref;
}

void tcp_buffer_ref::reset() {
    // Acquire-release makes the other owners' accesses happen before the last one returns the
    // storage to the pool.
    if (buffer_ && buffer_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        tcp_packet_pool().release(buffer_);
        live_buffers.fetch_sub(1, std::memory_order_relaxed);
    }
    buffer_ = nullptr;
}

tcp_stream::tcp_stream(QIV_multicast::buffer_destination_t* destination)
    : destination_(destination) {}

void tcp_stream::consume(const std::shared_ptr<tcp_connection_state>& connection) {
    // A packet admitted on one connection can release a parked one, which may release another. The
    // list runs them in turn, so a long chain does not deepen the stack.
    std::vector<std::shared_ptr<tcp_connection_state>> work{connection};
    while (!work.empty()) {
        auto next = std::move(work.back());
        work.pop_back();
        try {
            consume_one(next, work);
        } catch (const std::bad_alloc&) {
            // No memory for this connection's next buffer or queue entry: the message it
            // was part of is lost, and the connection with it.
            {
                std::lock_guard lock(mutex_);
                // The message's last packet has not been seen, so its remaining packets are to be
                // skipped as they arrive.
                abandon_open_message_locked(false);
            }
            message_ready_.notify_one();
            next->drop();
        }
    }
}

// Takes whole packets off the buffer until one is incomplete, then reads on. A parked connection
// returns without starting a read, so it stands still until its counter comes up.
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
        // Control packets are stepped over without touching expected_; they take no place in the
        // counter order.
        if (header.flags & tcp_flag_control) {
            c.start += header.size;
            continue;
        }
        std::shared_ptr<tcp_connection_state> resume;
        admission outcome;
        {
            std::lock_guard lock(mutex_);
            // With 7 expected, a connection holding 8 is parked with start still at that packet.
            // When another brings 7, expected_ becomes 8 and the parked one is resumed, reading
            // the same header again.
            if (header.counter != expected_) {
                if (parked_.size() >= tcp_parked_limit) {
                    outcome = admission::over_limit;
                } else {
                    parked_.push_back({connection, header.counter});
                    return;
                }
            } else {
                outcome = admit_locked(connection, header);
                const auto due =
                    std::find_if(parked_.begin(), parked_.end(),
                                 [this](const parked_read& p) { return p.counter == expected_; });
                if (due != parked_.end()) {
                    resume = std::move(due->connection);
                    parked_.erase(due);
                }
            }
        }
        if (resume)
            resumed.push_back(std::move(resume));
        // Reached with the parking list full or a message too long. The latter may have set
        // abandon_pending_, so the joiner is woken.
        if (outcome == admission::over_limit) {
            message_ready_.notify_one();
            c.drop();
            return;
        }
        if (outcome == admission::queued && (header.flags & tcp_flag_last))
            message_ready_.notify_one();
        // Moves on only after admission, because the queue entry records the old start as the
        // packet's offset.
        c.start += header.size;
    }
    prepare_read(c);
    c.read_more();
}

// Call with mutex_ held and only for the expected counter.
tcp_stream::admission tcp_stream::admit_locked(
    const std::shared_ptr<tcp_connection_state>& connection, const tcp_packet_header& header) {
    // Skipped and refused packets use up their number too; otherwise the connections holding later
    // ones would wait on.
    ++expected_;
    const bool last = (header.flags & tcp_flag_last) != 0;
    if (skipping_) {
        // The last packet of a skipped message is itself skipped, and the next one starts afresh.
        skipping_ = !last;
        return admission::skipped;
    }
    const bool message_too_long = open_wire_ + header.size > tcp_max_message_wire_bytes;
    // A packet in a buffer that no held packet lies in yet holds that whole buffer.
    const bool new_buffer = connection->buffer.hold_packet();
    // Memory is charged per buffer, not per packet: three held packets in one buffer cost
    // tcp_buffer_size once.
    if (new_buffer)
        held_bytes_.fetch_add(tcp_buffer_size, std::memory_order_relaxed);
    if (message_too_long || held_bytes_.load(std::memory_order_relaxed) > tcp_max_held_bytes) {
        if (connection->buffer.release_packet())
            held_bytes_.fetch_sub(tcp_buffer_size, std::memory_order_relaxed);
        qiv::core::trace_print("qiv:tcp", message_too_long
                                              ? "Message over the size limit. Message dropped."
                                              : "Too much waiting to be joined. Message dropped.");
        abandon_open_message_locked(last);
        // Too long a message costs the connection; too much held memory costs only the message.
        return message_too_long ? admission::over_limit : admission::skipped;
    }
    try {
        // The entry's own buffer reference keeps the bytes alive after the connection has moved to
        // another buffer.
        queue_.push_back({connection->buffer, connection->start});
    } catch (const std::bad_alloc&) {
        if (connection->buffer.release_packet())
            held_bytes_.fetch_sub(tcp_buffer_size, std::memory_order_relaxed);
        throw;
    }
    queued_.fetch_add(1, std::memory_order_relaxed);
    // The open_ counters describe only the unfinished message. Zeroing them at its end keeps a
    // later abandon from removing complete messages.
    if (last) {
        open_wire_ = 0;
        open_packets_ = 0;
        open_in_queue_ = 0;
    } else {
        open_wire_ += header.size;
        ++open_packets_;
        ++open_in_queue_;
    }
    return admission::queued;
}

void tcp_stream::abandon_open_message_locked(bool ended) {
    // The joiner holds the start of the dropped message only when not all of its packets
    // are still queued; otherwise what it holds is the start of a message that ends in the
    // queue and must stay.
    if (open_packets_ > open_in_queue_)
        abandon_pending_ = true;
    // The open message's packets are the newest, so they come off the back. With five admitted and
    // three already taken by the joiner, two are removed here and the flag tells the joiner to
    // release its three.
    for (; open_in_queue_ > 0 && !queue_.empty(); --open_in_queue_) {
        let_go(queue_.back());
        queue_.pop_back();
        queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    open_in_queue_ = 0;
    open_packets_ = 0;
    open_wire_ = 0;
    skipping_ = !ended;
    dropped_.fetch_add(1, std::memory_order_relaxed);
}

// Makes room for the rest of the packet at start, and for a worthwhile read, without moving bytes
// that queued packets point to.
void tcp_stream::prepare_read(tcp_connection_state& c) {
    const uint32_t partial = c.end - c.start;
    uint32_t needed = tcp_packet_header_size;
    if (c.buffer && partial >= tcp_packet_header_size)
        needed = read_tcp_packet_header(c.buffer.data() + c.start).size;
    const bool fits = c.start + needed <= tcp_buffer_size;
    const bool roomy = tcp_buffer_size - c.end >= min_read_room;
    // No queue entry shares this buffer, so the leftover may slide to the front.
    if (c.buffer && c.buffer.unique()) {
        if (c.start > 0 && (!fits || !roomy)) {
            std::memmove(c.buffer.data(), c.buffer.data() + c.start, partial);
            c.start = 0;
            c.end = partial;
        }
        return;
    }
    // A shared buffer can still be filled past end, since the queued packets lie before start.
    if (c.buffer && fits && roomy)
        return;
    tcp_buffer_ref fresh = tcp_buffer_ref::take();
    if (partial > 0)
        std::memcpy(fresh.data(), c.buffer.data() + c.start, partial);
    // The old reference is given up only after the leftover has been copied out of it.
    c.buffer = std::move(fresh);
    c.start = 0;
    c.end = partial;
}

// Takes over the whole queue under the lock, then delivers outside it, so a slow destination does
// not hold up the receiving threads. After a stop, the complete messages taken over are still
// offered before false is returned.
bool tcp_stream::join(bool wait) {
    bool stopped;
    {
        std::unique_lock lock(mutex_);
        if (wait)
            message_ready_.wait(lock,
                                [this] { return !queue_.empty() || abandon_pending_ || stopped_; });
        if (abandon_pending_) {
            // Everything the joiner holds is the unfinished part of the dropped message.
            abandon_pending_ = false;
            // Must come before the takeover, as the queue may already hold packets of later
            // messages.
            release_pending(pending_.size());
            walked_ = 0;
            pending_payload_ = 0;
        }
        try {
            while (!queue_.empty()) {
                // An entry leaves the queue only once pending_ has it, so a failed push loses
                // track of no packet.
                pending_.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        } catch (const std::bad_alloc&) {
            // No room to take the packets over: what is held goes, and the message being
            // assembled with it. Nothing is retried.
            release_pending(pending_.size());
            walked_ = 0;
            pending_payload_ = 0;
            for (const auto& packet : queue_)
                let_go(packet);
            queue_.clear();
            // The open message has lost its start, so the rest of it is skipped when it arrives.
            if (open_wire_ > 0)
                skipping_ = true;
            open_wire_ = 0;
            open_packets_ = 0;
            dropped_.fetch_add(1, std::memory_order_relaxed);
        }
        queued_.store(0, std::memory_order_relaxed);
        // open_packets_ keeps its value; the difference tells abandon_open_message_locked that the
        // joiner now holds packets of the open message.
        open_in_queue_ = 0;
        stopped = stopped_;
    }
    // walked_ and pending_payload_ survive between calls, so a message arriving in pieces is
    // picked up where the last walk ended.
    while (walked_ < pending_.size()) {
        const tcp_packet_header header = pending_[walked_].header();
        pending_payload_ += header.size - tcp_packet_header_size;
        ++walked_;
        if (!(header.flags & tcp_flag_last))
            continue;
        try {
            deliver_or_drop(walked_, pending_payload_);
        } catch (...) {
            forget_walked();  // the message is gone either way; the stream goes on
            throw;
        }
        forget_walked();
    }
    return !stopped;
}

void tcp_stream::forget_walked() {
    release_pending(walked_);
    walked_ = 0;
    pending_payload_ = 0;
}

// The holds are given back before the erase, which destroys the views and their buffer references.
void tcp_stream::release_pending(size_t packets) {
    for (size_t i = 0; i < packets; ++i)
        let_go(pending_[i]);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(packets));
}

// Counterpart of the charge in admit_locked, due once per held packet; the bytes come off when the
// buffer's last held packet goes.
void tcp_stream::let_go(const packet_view& packet) {
    if (packet.buffer.release_packet())
        held_bytes_.fetch_sub(tcp_buffer_size, std::memory_order_relaxed);
}

void tcp_stream::deliver_or_drop(size_t packets, uint64_t payload) {
    // queued_ was zeroed at the takeover, so it counts what has arrived since then.
    if (queued_.load(std::memory_order_relaxed) >= tcp_backlog_limit) {
        qiv::core::trace_print("qiv:tcp", "Cannot keep up with incoming stream. Message dropped.");
        return;
    }
    // The destination learns the total payload first and may refuse it. Packets without payload
    // are passed over, and end() is reached only if every offer succeeded.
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
        // Setting the flag under the lock keeps the joiner from missing it between testing its
        // condition and going to sleep.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    message_ready_.notify_all();
}

// Also empties pending_, which join uses outside the lock, so the joining thread must have ended
// first. expected_ and stopped_ keep their values.
void tcp_stream::clear() {
    std::lock_guard lock(mutex_);
    parked_.clear();
    for (const auto& packet : queue_)
        let_go(packet);
    queue_.clear();
    queued_.store(0, std::memory_order_relaxed);
    release_pending(pending_.size());
    walked_ = 0;
    pending_payload_ = 0;
    open_wire_ = 0;
    open_packets_ = 0;
    open_in_queue_ = 0;
    skipping_ = false;
    abandon_pending_ = false;
}

size_t tcp_stream::parked_count() {
    std::lock_guard lock(mutex_);
    return parked_.size();
}

}  // namespace qiv::net
