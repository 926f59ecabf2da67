#pragma once
// The streams of one connection that this side let go of before the peer ended them. The
// transport keeps such a stream until the peer answers our STOP_SENDING (with RESET_STREAM,
// or the rest of its data), so a peer that never answers could keep every stream it opened
// for the connection's life. Each stream waits for its answer until a deadline, and only so
// many wait at once; a peer past either is not following the protocol and its connection
// ends, which is the only way to free what the transport holds for those streams.

#include <cstddef>
#include <cstdint>
#include <deque>

namespace wyq_quic::details {

class abandoned_streams {
public:
    static constexpr uint64_t none = UINT64_MAX;

    abandoned_streams(size_t max_waiting, uint64_t deadline_ns)
        : max_waiting_(max_waiting), deadline_ns_(deadline_ns) {}

    // Stream `id` was let go at `now`; a stream already waiting keeps its deadline. False
    // when more streams would wait than allowed.
    bool add(int64_t id, uint64_t now);
    // The transport closed stream `id`: the peer answered (or never needed to).
    void answered(int64_t id);
    // When the first waiting stream runs out of time; `none` when none waits.
    uint64_t next_deadline() const;
    bool overdue(uint64_t now) const { return next_deadline() <= now; }
    size_t waiting() const { return waiting_.size(); }

private:
    struct entry {
        int64_t id;
        uint64_t deadline;
    };
    const size_t max_waiting_;
    const uint64_t deadline_ns_;
    // In the order they were let go, so the first one runs out of time first.
    std::deque<entry> waiting_;
};

}  // namespace wyq_quic::details
