// The test QUIC sender: one stream to a QUIC receive endpoint.
#include "quic_sender.hpp"

#include "net/quic/connection_manager.hpp"
#include "net/quic/library.hpp"
#include "net/quic/quic_receive.hpp"

namespace qiv::test {

// Opens one QUIC stream and writes byte buffers to it, tracking how many sends are still
// unanswered. The constructor builds library, manager and stream in that order and sets stream_
// only once the stream has opened, so a null stream_ marks a failed connection. Each buffer goes
// through queue_bytes, which counts it and hands it to the stream; the completion callback counts
// it down again and wakes the waiters. The counters and flags are shared with those callbacks and
// are guarded by mutex_, with changed_ signalling each update.
quic_sender::quic_sender(uint16_t port, const std::string& host) {
    library_ = wyq_quic::details::library_type::create(
        wyq_quic::details::quic_alpn_list(wyq_quic::details::media_protocol));
    if (!library_)
        return;
    manager_ = wyq_quic::details::connection_manager_type::create(library_.get());
    wyq_quic::connection_type::info_type info;
    if (!wyq_quic::quic_address_parse(info.remote, host))
        return;
    wyq_quic::quic_address_set_port(info.remote, port);
    auto stream = std::make_unique<wyq_quic::stream_type>(manager_.get(), info);
    if (!stream->valid())
        return;
    const bool opened = stream->open(
        [this] {
            std::lock_guard lock(mutex_);
            closed_ = true;
            changed_.notify_all();
        },
        // The receiver sends nothing back.
        [](const uint8_t*, uint32_t length) { return length; });
    if (opened)
        stream_ = std::move(stream);
}

quic_sender::~quic_sender() {
    // Gives pending sends up to five seconds; the result does not matter here.
    wait_sent(5000);
    // The callbacks use mutex_, changed_ and queued_, which are declared after stream_ and would
    // be destroyed before it, so the stream goes first by hand.
    stream_.reset();
    // Here, not on a worker thread that a callback still holding the manager runs on.
    if (manager_)
        manager_->close_all();
    manager_.reset();
    library_.reset();
}

void quic_sender::on_completion(bool sent) {
    std::lock_guard lock(mutex_);
    --outstanding_;
    // refused_ is not cleared again, so one failed send makes later wait_sent calls return false
    // too.
    if (!sent)
        refused_ = true;
    // Drops the oldest buffer whichever send reported, so buffers and completions are matched by
    // order alone.
    if (!queued_.empty())
        queued_.pop_front();
    changed_.notify_all();
}

void quic_sender::queue_bytes(std::shared_ptr<std::vector<uint8_t>> kept) {
    {
        // Count and buffer are recorded before the send, as a completion that came first would
        // take the unsigned count below zero. The lock is released before the call so that a
        // completion running inside it can take the mutex.
        std::lock_guard lock(mutex_);
        queued_.push_back(kept);
        ++outstanding_;
    }
    const uint8_t* pieces[] = {kept->data()};
    const uint32_t lengths[] = {static_cast<uint32_t>(kept->size())};
    stream_->quic_stream_send(1, pieces, lengths, [this](bool sent) { on_completion(sent); });
}

void quic_sender::queue_message(std::vector<uint8_t> message) {
    if (!stream_)
        return;
    auto kept = std::make_shared<std::vector<uint8_t>>(4 + message.size());
    const auto length = static_cast<uint32_t>(message.size());
    // Lowest byte first: a length of 300 is stored as 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i)
        (*kept)[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    std::copy(message.begin(), message.end(), kept->begin() + 4);
    queue_bytes(std::move(kept));
}

bool quic_sender::send_raw(const std::vector<uint8_t>& bytes) {
    if (!stream_)
        return false;
    // Sends a copy, so the caller's vector need not outlive the call.
    queue_bytes(std::make_shared<std::vector<uint8_t>>(bytes));
    return wait_sent();
}

bool quic_sender::send_key(uint32_t stream_id) {
    const auto key = QIV_quic::stream_value_scramble(stream_id);
    // The key goes out without a length prefix, unlike a message.
    return send_raw(std::vector<uint8_t>(key.begin(), key.end()));
}

bool quic_sender::send_message(const std::vector<uint8_t>& message) {
    queue_message(message);
    return wait_sent();
}

bool quic_sender::wait_sent(int timeout_ms) {
    std::unique_lock lock(mutex_);
    const bool done = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                        [this] { return outstanding_ == 0; });
    return done && !refused_;
}

size_t quic_sender::in_flight() {
    std::lock_guard lock(mutex_);
    return outstanding_;
}

bool quic_sender::usable() {
    std::lock_guard lock(mutex_);
    return stream_ && !closed_ && !refused_;
}

void quic_sender::finish() {
    if (stream_)
        stream_->shutdown();
}

bool quic_sender::wait_closed(int timeout_ms) {
    std::unique_lock lock(mutex_);
    // A refused send ends this wait as well, even if the stream has not reported its end.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return closed_ || refused_; });
}

}  // namespace qiv::test
