// Deadlines and the cap of the streams a QUIC connection let go of.
#include "net/quic/abandoned_streams.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace wyq_quic::details {

void heard_clock::set(bool heard, uint64_t now) {
    if (heard == heard_)
        return;
    if (heard_)
        total_ = at(now);
    else
        since_ = now;
    heard_ = heard;
}

void abandoned_streams::add(int64_t id, uint64_t now, uint64_t heard, uint64_t answer_time) {
    if (order_of_.count(id) != 0)
        return;
    entry added{id, now + answer_time, heard + answer_time + deadline_ns_};
    if (!by_order_.empty()) {
        // A probe time-out that shrank must not put a later stream before an earlier one.
        const entry& last = by_order_.rbegin()->second;
        added.overdue_at = std::max(added.overdue_at, last.overdue_at);
        added.heard_deadline = std::max(added.heard_deadline, last.heard_deadline);
    }
    by_order_.emplace(next_order_, added);
    order_of_.emplace(id, next_order_);
    ++next_order_;
}

void abandoned_streams::answered(int64_t id) {
    const auto found = order_of_.find(id);
    if (found == order_of_.end())
        return;
    by_order_.erase(found->second);
    order_of_.erase(found);
}

bool abandoned_streams::exceeded(uint64_t now, uint64_t heard) const {
    if (by_order_.empty())
        return false;
    if (by_order_.begin()->second.heard_deadline <= heard)
        return true;
    size_t overdue = 0;
    for (const auto& [order, e] : by_order_) {
        if (e.overdue_at > now)
            break;
        if (++overdue > max_overdue_)
            return true;
    }
    return false;
}

uint64_t abandoned_streams::next_check(uint64_t now, uint64_t heard) const {
    if (by_order_.empty())
        return none;
    const uint64_t deadline = by_order_.begin()->second.heard_deadline;
    uint64_t next = deadline > heard ? now + (deadline - heard) : now;
    // The count passes the cap when the stream after the last one allowed is overdue.
    if (by_order_.size() > max_overdue_) {
        const auto first_past_cap =
            std::next(by_order_.begin(), static_cast<std::ptrdiff_t>(max_overdue_));
        next = std::min(next, first_past_cap->second.overdue_at);
    }
    return std::max(next, now);
}

}  // namespace wyq_quic::details
