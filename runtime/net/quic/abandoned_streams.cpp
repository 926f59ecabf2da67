// Deadlines and the cap of the streams a QUIC connection let go of.
#include "net/quic/abandoned_streams.hpp"

#include <algorithm>

namespace wyq_quic::details {

bool abandoned_streams::add(int64_t id, uint64_t now) {
    const auto same = [id](const entry& e) { return e.id == id; };
    if (std::any_of(waiting_.begin(), waiting_.end(), same))
        return true;
    if (waiting_.size() >= max_waiting_)
        return false;
    waiting_.push_back({id, now + deadline_ns_});
    return true;
}

void abandoned_streams::answered(int64_t id) {
    const auto found =
        std::find_if(waiting_.begin(), waiting_.end(), [id](const entry& e) { return e.id == id; });
    if (found != waiting_.end())
        waiting_.erase(found);
}

uint64_t abandoned_streams::next_deadline() const {
    return waiting_.empty() ? none : waiting_.front().deadline;
}

}  // namespace wyq_quic::details
