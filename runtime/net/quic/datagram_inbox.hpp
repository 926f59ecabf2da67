#pragma once
// Datagrams the socket's reader has received for one connection and that connection's
// strand has not read yet. The reader and the strand are different threads; buffers move
// between them whole, so a streaming connection neither copies nor allocates per datagram.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "net/quic/peer_memory_budget.hpp"
#include "net/quic/quic_address.hpp"

namespace wyq_quic::details {

// Leaves the bytes of a buffer uninitialised: a received datagram overwrites them.
template <class T>
struct uninitialised_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = uninitialised_allocator<U>;
    };
    uninitialised_allocator() = default;
    template <class U>
    uninitialised_allocator(const uninitialised_allocator<U>&) noexcept {}
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// Room for one received datagram; it travels with the datagram to the connection's strand.
using datagram_buffer = std::vector<uint8_t, uninitialised_allocator<uint8_t>>;

struct received_datagram {
    datagram_buffer bytes;  // the datagram is the first `length` bytes
    size_t length = 0;
    quic_addr remote{};
};

class datagram_inbox {
public:
    // `max_bytes` bounds the memory the queued buffers hold; `max_spare` the buffers kept
    // for reuse once read. The queued and the kept buffers also count against `budget`,
    // shared with the other connections of the process; a buffer that does not fit there
    // is dropped (a datagram) or freed (a buffer that would be kept). The first `share`
    // bytes of queued buffers are set aside in the budget for this inbox alone, while the
    // budget has shares left.
    datagram_inbox(size_t max_bytes, size_t max_spare,
                   peer_memory_budget& budget = peer_memory_budget::process(),
                   size_t share = peer_memory_budget::connection_share);
    ~datagram_inbox();
    datagram_inbox(const datagram_inbox&) = delete;
    datagram_inbox& operator=(const datagram_inbox&) = delete;

    enum class offer_result {
        queued_first,  // the inbox was empty: the reader must schedule a drain
        queued,        // a drain is already scheduled
        dropped,       // full; `buffer` is left with the caller
    };
    // Takes `buffer` (holding a datagram of `length` bytes) and gives the caller a buffer
    // of the same size back to receive the next datagram into.
    offer_result offer(datagram_buffer& buffer, size_t length, const quic_addr& remote);

    // Everything queued; the next offer schedules a drain again. The batch no longer counts
    // against the budget: it is read at once, and its buffers count again when kept.
    std::vector<received_datagram> take();
    // Buffers of a read batch, for the reader's next datagrams.
    void give_back(std::vector<received_datagram>& batch);

private:
    // The part of `queued` bytes beyond the share set aside.
    size_t beyond_share(size_t queued) const { return queued > share_ ? queued - share_ : 0; }

    const size_t max_bytes_;
    const size_t max_spare_;
    peer_memory_budget& budget_;
    const size_t share_;
    std::mutex mutex_;
    std::vector<received_datagram> queued_;
    size_t queued_bytes_ = 0;
    bool drain_scheduled_ = false;
    std::vector<datagram_buffer> spare_;
    size_t spare_bytes_ = 0;
};

}  // namespace wyq_quic::details
