#pragma once
// Bounded, lock-free cache of freed memory blocks. Each block carries one record;
// a record finds its block through the word stored just before it, so any thread
// may take from or release to any pool at any time without locks.
//
// The cache keeps at most 256 blocks. A cached block is reused for a request of
// between half its record size and its record size, so one pool can serve records
// of varying size without keeping oversized blocks forever, and one release in 256
// deletes its block so that an idle cache shrinks slowly.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/lockfree_ring.hpp"

namespace qiv::net {

class block_pool {
public:
    block_pool() = default;
    ~block_pool();
    block_pool(const block_pool&) = delete;
    block_pool& operator=(const block_pool&) = delete;

    // Returns storage for a record of `record_size` bytes, aligned to 8 bytes.
    // Throws std::bad_alloc when a new block cannot be allocated.
    void* take(size_t record_size);
    // Gives a record back (null is ignored); the block is cached or deleted.
    void release(void* record) noexcept;
    // Deletes every cached block.
    void drain() noexcept;

    // Number of live users, kept by the pool's owner (packet pools count their
    // receivers in it and drain the pool when the last one goes).
    std::atomic<int32_t> users{0};

private:
    struct block;  // allocated size in the first word, then the record
    qiv::core::recycle_pool<block, 256> cache_;
};

// Process-wide pools: messages, UDP datagram records, TCP packet buffers.
block_pool& message_block_pool();
block_pool& udp_packet_pool();
block_pool& tcp_packet_pool();

}  // namespace qiv::net
