#include "net/quic/datagram_inbox.hpp"

namespace wyq_quic::details {

datagram_inbox::offer_result datagram_inbox::offer(datagram_buffer& buffer, size_t length,
                                                   const quic_addr& remote) {
    std::lock_guard lock(mutex_);
    // Counted in the memory the buffers hold, not in datagram lengths: every buffer has
    // room for the largest datagram, so a flood of tiny ones would otherwise hold thousands
    // of times the bound.
    if (queued_bytes_ + buffer.size() > max_bytes_)
        return offer_result::dropped;
    datagram_buffer replacement;
    if (!spare_.empty()) {
        replacement = std::move(spare_.back());
        spare_.pop_back();
    }
    replacement.resize(buffer.size());
    queued_bytes_ += buffer.size();
    queued_.push_back({std::move(buffer), length, remote});
    buffer = std::move(replacement);
    if (drain_scheduled_)
        return offer_result::queued;
    drain_scheduled_ = true;
    return offer_result::queued_first;
}

std::vector<received_datagram> datagram_inbox::take() {
    std::vector<received_datagram> batch;
    std::lock_guard lock(mutex_);
    batch.swap(queued_);
    queued_bytes_ = 0;
    drain_scheduled_ = false;
    return batch;
}

void datagram_inbox::give_back(std::vector<received_datagram>& batch) {
    std::lock_guard lock(mutex_);
    for (auto& datagram : batch) {
        if (spare_.size() >= max_spare_)
            break;
        spare_.push_back(std::move(datagram.bytes));
    }
    batch.clear();
}

}  // namespace wyq_quic::details
