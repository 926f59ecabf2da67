// QUIC streams: zero-copy receive into the owner's callback, gather-list sends completed
// on acknowledgement, and the end of a stream.
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>

#include "net/quic/connection_impl.hpp"
#include "net/quic/connection_manager.hpp"

namespace wyq_quic {
namespace details {
namespace {

// Counts the stream's callbacks running on this strand, on every way out of one.
class callback_scope {
public:
    explicit callback_scope(int& depth) : depth_(depth) { ++depth_; }
    ~callback_scope() { --depth_; }
    callback_scope(const callback_scope&) = delete;
    callback_scope& operator=(const callback_scope&) = delete;

private:
    int& depth_;
};

// How long a closing stream waits for a peer that acknowledges nothing.
constexpr auto stall_limit = std::chrono::seconds(3);

}  // namespace

stream_impl::stream_impl(std::shared_ptr<connection_impl> connection, int64_t id,
                         released_fn released)
    : connection_(connection),
      strand_(connection->strand()),
      id_(id),
      adopted_(id >= 0),
      released_(std::move(released)) {}

stream_impl::~stream_impl() = default;

bool stream_impl::open(stream_type::closed_fn closed, stream_type::receive_fn receive) {
    auto installed = std::make_shared<callbacks>(callbacks{std::move(closed), std::move(receive)});
    if (strand_.running_in_this_thread() || !library_type::on_worker_thread())
        return run_on(strand_, [&] { return open_here(installed); });
    // On another connection's worker thread: waiting here for this strand could wait for
    // a strand that waits for ours. Sends made from now on queue behind the opening.
    const auto connection = connection_.lock();
    phase expected = phase::created;
    if (!connection || connection->ended() ||
        (!phase_.compare_exchange_strong(expected, phase::open) && expected != phase::open)) {
        return false;
    }
    asio::post(strand_, [self = shared_from_this(), installed] {
        if (!self->open_here(installed) && !self->ended_) {
            self->callbacks_ = installed;
            self->end_stream();
        }
    });
    return true;
}

bool stream_impl::open_here(const std::shared_ptr<callbacks>& installed) {
    auto connection = connection_.lock();
    if (!connection || connection->ended() || ended_)
        return false;
    if (id_ < 0) {
        id_ = connection->open_stream(shared_from_this());
        if (id_ < 0)
            return false;
        // An empty STREAM frame tells the peer of the stream before any data.
        announce_ = true;
        connection->flush();
    }
    // A callback running now keeps its own copy; the new ones serve what follows.
    callbacks_ = installed;
    phase expected = phase::created;
    phase_.compare_exchange_strong(expected, phase::open);
    return true;
}

bool stream_impl::send(uint32_t count, const uint8_t* const* buffers, const uint32_t* lengths,
                       stream_type::completion_fn completion) {
    if (phase_.load() != phase::open) {
        if (completion)
            guarded([&] { completion(false); });
        return false;
    }
    send_record record;
    record.pieces.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (lengths[i] > 0)
            record.pieces.push_back(ngtcp2_vec{const_cast<uint8_t*>(buffers[i]), lengths[i]});
    }
    record.completion = std::move(completion);
    asio::post(strand_, [self = shared_from_this(), record = std::move(record)]() mutable {
        auto connection = self->connection_.lock();
        // The stream ended or was shut down between the check above and now.
        if (!connection || connection->ended() || self->ended_ || self->id_ < 0 ||
            self->fin_wanted_) {
            if (record.completion)
                self->call_user([&] { record.completion(false); });
            return;
        }
        uint64_t size = 0;
        for (const auto& piece : record.pieces)
            size += piece.len;
        record.start_offset = self->queued_end_;
        self->queued_end_ += size;
        record.end_offset = self->queued_end_;
        if (size == 0 && self->acked_ >= record.end_offset) {
            if (record.completion)
                self->call_user([&] { record.completion(true); });
            return;
        }
        self->records_.push_back(std::move(record));
        connection->flush();
    });
    return true;
}

void stream_impl::start_send_shutdown(connection_impl& connection) {
    fin_wanted_ = true;
    phase_.store(phase::send_shut);
    connection.flush();
}

bool stream_impl::shutdown() {
    phase expected = phase::open;
    phase_.compare_exchange_strong(expected, phase::send_shut);
    asio::post(strand_, [self = shared_from_this()] {
        auto connection = self->connection_.lock();
        if (!connection || self->ended_ || self->id_ < 0)
            return;
        self->start_send_shutdown(*connection);
    });
    return true;
}

bool stream_impl::close() {
    if (strand_.running_in_this_thread()) {
        // From one of the stream's own callbacks the stream is let go as soon as that
        // callback returns; from a callback of another stream of the connection it is let
        // go now. Waiting here would wait for this very thread.
        if (in_callback_ > 0)
            release_requested_ = true;
        else
            release_now();
        return true;
    }
    if (library_type::on_worker_thread()) {
        // On a worker thread, of this library or another: it must neither wait for this
        // stream's strand nor for its peer. Two connections closing each other's streams
        // would wait for each other for good, and a silent peer would hold the other
        // connection up. The stream finishes on its own strand, once it gets there, and
        // gives back what it holds (a manager's use of its connection) when it has ended,
        // so the connection stays for what was queued.
        asio::post(strand_, [self = shared_from_this(), released = take_released()]() mutable {
            self->released_at_end_ = std::move(released);
            if (self->ended_)
                self->give_back_at_end();
            else
                self->finish_sending(true);
        });
        return true;
    }
    if (run_on(strand_, [this] { return finish_sending(false); })) {
        std::unique_lock lock(end_mutex_);
        end_signal_.wait(lock, [this] { return ended_; });
    }
    return true;
}

bool stream_impl::finish_sending(bool drop_callbacks) {
    if (ended_)
        return false;
    auto connection = connection_.lock();
    if (!connection || connection->ended() || id_ < 0) {
        // Never opened, or nothing left to shut down: ended now.
        callbacks_.reset();
        closed_reported_ = true;
        fail_sends();
        mark_ended();
        return false;
    }
    if (drop_callbacks) {
        // Nobody waits for the end: what the callbacks use may be gone before it.
        callbacks_.reset();
        closed_reported_ = true;
    }
    if (!fin_wanted_)
        start_send_shutdown(*connection);
    if (!stall_timer_) {
        stall_timer_.emplace(strand_);
        watch_send_stall(connection->progress(), std::chrono::steady_clock::now());
    }
    return true;
}

void stream_impl::watch_send_stall(uint64_t progress,
                                   std::chrono::steady_clock::time_point progressed_at) {
    // The stream ends when the peer acknowledged everything with the FIN, or with the
    // connection. A peer that acknowledges nothing for a while is gone (or not listening):
    // waiting on for the connection's idle time-out would hold the stream and whoever
    // waits for it, so the stream is abandoned then. Any acknowledgement on the connection
    // counts, and any room the peer makes: a stream held behind a busy one, or by flow
    // control, waits on a live peer.
    stall_timer_->expires_after(std::chrono::milliseconds(100));
    stall_timer_->async_wait(asio::bind_executor(
        strand_, [self = shared_from_this(), progress, progressed_at](const asio::error_code& ec) {
            if (ec || self->ended_)
                return;
            const auto connection = self->connection_.lock();
            if (!connection || connection->ended()) {
                self->end_stream();
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (connection->progress() != progress)
                self->watch_send_stall(connection->progress(), now);
            else if (now - progressed_at >= stall_limit)
                self->release_now();
            else
                self->watch_send_stall(progress, progressed_at);
        }));
}

connection_type::info_type stream_impl::info() const {
    if (auto connection = connection_.lock())
        return connection->info();
    return {};
}

bool stream_impl::statistics(stream_type::statistics_type& out) {
    if (phase_.load() == phase::created)
        return false;
    out = {};
    std::lock_guard lock(flow_mutex_);
    uint64_t blocked_ns = flow_blocked_ns_;
    if (flow_blocked_since_ != 0)
        blocked_ns += now_ns() - flow_blocked_since_;
    out.stream_blocked_by_flow_control_us = blocked_ns / NGTCP2_MICROSECONDS;
    return true;
}

void stream_impl::blocked_by_flow_control(bool now_blocked) {
    // Read without the lock: only the strand writes them.
    if (now_blocked && flow_blocked_since_ == 0) {
        std::lock_guard lock(flow_mutex_);
        flow_blocked_since_ = now_ns();
    } else if (!now_blocked && flow_blocked_since_ != 0) {
        std::lock_guard lock(flow_mutex_);
        flow_blocked_ns_ += now_ns() - flow_blocked_since_;
        flow_blocked_since_ = 0;
    }
}

void stream_impl::mark_ended() {
    phase_.store(phase::ended);
    {
        std::lock_guard lock(end_mutex_);
        ended_ = true;
        end_signal_.notify_all();
    }
    give_back_at_end();
}

void stream_impl::give_back_at_end() {
    auto released = std::move(released_at_end_);
    released_at_end_ = nullptr;
    if (released)
        guarded([&] { released(); });
}

void stream_impl::release_now() {
    let_go_ = true;
    callbacks_.reset();
    closed_reported_ = true;
    fail_sends();
    auto connection = connection_.lock();
    if (connection && !connection->ended() && id_ >= 0 && !ended_) {
        connection->abandon_stream(id_);
        // The peer learns of it only from a packet: write one once the handler running
        // now (perhaps the connection's own read) has returned, not at the next timer.
        asio::post(strand_, [connection] { connection->flush(); });
    }
    mark_ended();
}

void stream_impl::deliver(const uint8_t* data, size_t length, bool fin) {
    // ngtcp2 gives no pointer for an empty frame; callbacks always get a valid one.
    static constexpr uint8_t no_bytes = 0;
    if (data == nullptr)
        data = &no_bytes;
    {
        callback_scope scope(in_callback_);
        auto current = callbacks_;
        // An empty buffer (perhaps only carrying the peer's FIN) is offered once.
        if (length == 0 && current && current->receive)
            call_user([&] { current->receive(data, 0); });
        size_t at = 0;
        while (at < length) {
            current = callbacks_;
            if (!current || !current->receive || release_requested_)
                break;
            const size_t offered = std::min<size_t>(length - at, UINT32_MAX - 1);
            // A callback that throws is taken to have taken everything.
            uint32_t taken = UINT32_MAX;
            call_user([&] { taken = current->receive(data + at, static_cast<uint32_t>(offered)); });
            // A callback that takes nothing would be offered the same bytes forever.
            if (taken == 0 || taken >= offered)
                at += offered;
            else
                at += taken;
        }
    }
    if (release_requested_ && in_callback_ == 0) {
        release_requested_ = false;
        release_now();
        return;
    }
    if (fin && !ended_ && !fin_wanted_) {
        // The peer finished: our direction finishes too, after what is queued, so that
        // the stream closes on both sides. The stream ends once the peer acknowledged it.
        if (auto connection = connection_.lock())
            start_send_shutdown(*connection);
    }
}

void stream_impl::acknowledged(uint64_t offset, uint64_t length) {
    acked_ = std::max(acked_, offset + length);
    // ngtcp2 reports nothing for an empty frame without FIN: an empty report after the FIN
    // went alone is the FIN's.
    if (fin_alone_ && length == 0)
        fin_alone_acked_ = true;
    while (!records_.empty() && records_.front().end_offset <= acked_) {
        auto completion = std::move(records_.front().completion);
        records_.pop_front();
        if (fully_written_ > 0)
            --fully_written_;
        if (completion)
            call_user([&] { completion(true); });
    }
    // The peer acknowledged the FIN and every byte before it: the sending direction has
    // shut down, which ends the stream. A FIN that went with the last bytes is
    // acknowledged with them; one that went alone needs its own acknowledgement.
    if (fin_written_ && acked_ >= queued_end_ && (!fin_alone_ || fin_alone_acked_) && !ended_) {
        end_stream();
        if (auto connection = connection_.lock())
            connection->let_go_of_peer_direction(id_);
    }
}

void stream_impl::fail_sends() {
    auto failed = std::move(records_);
    records_.clear();
    fully_written_ = 0;
    for (auto& record : failed) {
        if (record.completion)
            call_user([&] { record.completion(false); });
    }
}

void stream_impl::end_stream() {
    if (ended_)
        return;
    fail_sends();
    if (!closed_reported_) {
        closed_reported_ = true;
        auto current = callbacks_;
        if (current && current->closed) {
            callback_scope scope(in_callback_);
            call_user([&] { current->closed(); });
        }
    }
    callbacks_.reset();
    release_requested_ = false;
    mark_ended();
}

void stream_impl::stream_closed() {
    end_stream();
}

void stream_impl::connection_ended() {
    end_stream();
}

bool stream_impl::has_pending() const {
    return !let_go_ && (announce_ || written_ < queued_end_ || (fin_wanted_ && !fin_written_));
}

size_t stream_impl::gather(ngtcp2_vec* vectors, size_t limit, bool& fin) const {
    size_t count = 0;
    for (size_t r = fully_written_; r < records_.size() && count < limit; ++r) {
        const auto& record = records_[r];
        uint64_t start = record.start_offset;
        for (const auto& piece : record.pieces) {
            const uint64_t end = start + piece.len;
            if (end > written_ && count < limit) {
                const uint64_t skip = written_ > start ? written_ - start : 0;
                vectors[count++] = ngtcp2_vec{piece.base + skip, piece.len - skip};
            }
            start = end;
        }
    }
    fin = fin_wanted_ && !fin_written_ && count < limit;
    if (fin) {
        // FIN goes only with the last queued byte.
        uint64_t total = written_;
        for (size_t i = 0; i < count; ++i)
            total += vectors[i].len;
        fin = total == queued_end_;
    }
    return count;
}

void stream_impl::sent(size_t bytes, bool fin) {
    announce_ = false;
    written_ += bytes;
    while (fully_written_ < records_.size() && records_[fully_written_].end_offset <= written_)
        ++fully_written_;
    if (fin && !fin_written_) {
        fin_written_ = true;
        fin_alone_ = bytes == 0;
    }
}

}  // namespace details

stream_type::stream_type(const connection_type& connection) {
    if (connection.impl())
        impl_ = std::make_shared<details::stream_impl>(connection.impl(), -1, nullptr);
}

stream_type::stream_type(details::connection_manager_type* manager,
                         const connection_type::info_type& info) {
    if (manager)
        impl_ = manager->open_stream(info);
}

stream_type::stream_type(std::shared_ptr<details::stream_impl> impl) : impl_(std::move(impl)) {}

stream_type::~stream_type() {
    if (!impl_)
        return;
    impl_->close();
    impl_->run_released();
}

stream_type::stream_type(stream_type&&) noexcept = default;

stream_type& stream_type::operator=(stream_type&& other) noexcept {
    if (this != &other) {
        stream_type old(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

bool stream_type::open(closed_fn closed, receive_fn receive) {
    return impl_ && impl_->open(std::move(closed), std::move(receive));
}

bool stream_type::quic_stream_send(uint32_t count, const uint8_t* const* buffers,
                                   const uint32_t* lengths, completion_fn completion) {
    if (!impl_) {
        if (completion)
            details::guarded([&] { completion(false); });
        return false;
    }
    return impl_->send(count, buffers, lengths, std::move(completion));
}

bool stream_type::shutdown() {
    return impl_ && impl_->shutdown();
}

bool stream_type::close() {
    return impl_ && impl_->close();
}

connection_type::info_type stream_type::info() const {
    return impl_ ? impl_->info() : connection_type::info_type{};
}

bool stream_type::statistics(statistics_type& out) const {
    return impl_ && impl_->statistics(out);
}

}  // namespace wyq_quic
