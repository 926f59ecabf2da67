#pragma once
// The streams of one connection that this side let go of before the peer ended them. The
// transport keeps such a stream until the peer answers our STOP_SENDING (with RESET_STREAM,
// or the rest of its data), so a peer that never answers could keep every stream it opened
// for the connection's life. An answer takes a round trip, so a stream counts as
// unanswered only once its answer is overdue (a few probe time-outs after it was let go):
// a peer that has many streams let go of at once answers them all within that. Only so
// many may be overdue at once, and each waits for its answer until a deadline; a peer past
// either is not following the protocol and its connection ends, which is the only way to
// free what the transport holds for those streams. The deadline runs on the time the peer
// was heard: during an outage it cannot answer, and the idle time-out deals with that.

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

namespace wyq_quic::details {

// Nanoseconds during which the peer was heard, acknowledging what it was sent; it stands
// still while the peer is not.
class heard_clock {
public:
    // From `now` on the peer is heard, or not.
    void set(bool heard, uint64_t now);
    bool heard() const { return heard_; }
    // The clock's reading at `now`.
    uint64_t at(uint64_t now) const {
        return heard_ && now > since_ ? total_ + (now - since_) : total_;
    }

private:
    bool heard_ = true;
    uint64_t since_ = 0;
    // Heard time up to `since_`.
    uint64_t total_ = 0;
};

class abandoned_streams {
public:
    static constexpr uint64_t none = UINT64_MAX;

    abandoned_streams(size_t max_overdue, uint64_t deadline_ns)
        : max_overdue_(max_overdue), deadline_ns_(deadline_ns) {}

    // Stream `id` was let go at `now`, when the heard clock read `heard`; its answer is due
    // within `answer_time`. A stream already waiting keeps its times.
    void add(int64_t id, uint64_t now, uint64_t heard, uint64_t answer_time);
    // The transport closed stream `id`: the peer answered (or never needed to).
    void answered(int64_t id);
    // Whether the peer is past a bound at `now`: more streams overdue than allowed, or one
    // unanswered for the deadline of heard time after its answer was due.
    bool exceeded(uint64_t now, uint64_t heard) const;
    // When exceeded() may next turn true if the peer is heard from now on; `none` when no
    // stream waits.
    uint64_t next_check(uint64_t now, uint64_t heard) const;
    size_t waiting() const { return by_order_.size(); }

private:
    struct entry {
        int64_t id;
        // Monotonic time from which the answer is overdue.
        uint64_t overdue_at;
        // Heard time by which the answer must have come.
        uint64_t heard_deadline;
    };
    const size_t max_overdue_;
    const uint64_t deadline_ns_;
    // In the order they were let go; both times never decrease along it, so the first
    // entries are the first overdue and the first past the deadline.
    std::map<uint64_t, entry> by_order_;
    std::unordered_map<int64_t, uint64_t> order_of_;
    uint64_t next_order_ = 0;
};

}  // namespace wyq_quic::details
