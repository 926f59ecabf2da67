// The queue of received datagrams between the QUIC socket's reader and a connection's strand.
#include "net/quic/datagram_inbox.hpp"

namespace wyq_quic::details {

datagram_inbox::datagram_inbox(size_t max_bytes, size_t max_spare, peer_memory_budget& budget,
                               size_t share)
    : max_bytes_(max_bytes),
      max_spare_(max_spare),
      budget_(budget),
      share_(budget.set_aside(share)) {}

datagram_inbox::~datagram_inbox() {
    budget_.give_back(beyond_share(queued_bytes_) + spare_bytes_);
    budget_.give_back_share(share_);
}

datagram_inbox::offer_result datagram_inbox::offer(datagram_buffer& buffer, size_t length,
                                                   const quic_addr& remote) {
    std::lock_guard lock(mutex_);
    // Counted in the memory the buffers hold, not in datagram lengths: every buffer has
    // room for the largest datagram, so a flood of tiny ones would otherwise hold thousands
    // of times the bound.
    const size_t size = buffer.size();
    if (queued_bytes_ + size > max_bytes_)
        return offer_result::dropped;
    // A kept buffer goes back to the reader: it no longer counts, and nothing is allocated.
    const size_t spare_size = spare_.empty() ? 0 : spare_.back().size();
    const size_t more = beyond_share(queued_bytes_ + size) - beyond_share(queued_bytes_);
    if (more > spare_size) {
        if (!budget_.take(more - spare_size))
            return offer_result::dropped;
    } else if (spare_size > more) {
        budget_.give_back(spare_size - more);
    }
    datagram_buffer replacement;
    if (!spare_.empty()) {
        replacement = std::move(spare_.back());
        spare_.pop_back();
        spare_bytes_ -= spare_size;
    }
    replacement.resize(size);
    queued_bytes_ += size;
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
    budget_.give_back(beyond_share(queued_bytes_));
    queued_bytes_ = 0;
    drain_scheduled_ = false;
    return batch;
}

void datagram_inbox::give_back(std::vector<received_datagram>& batch) {
    std::lock_guard lock(mutex_);
    for (auto& datagram : batch) {
        const size_t size = datagram.bytes.size();
        if (spare_.size() >= max_spare_ || !budget_.take(size))
            break;
        spare_bytes_ += size;
        spare_.push_back(std::move(datagram.bytes));
    }
    batch.clear();
}

}  // namespace wyq_quic::details
