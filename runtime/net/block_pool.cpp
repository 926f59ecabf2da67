// A bounded, lock-free cache of freed memory blocks for network messages.
#include "net/block_pool.hpp"

#include <new>

namespace qiv::net {

// A block is allocated `record size + 27` bytes. Its first word holds that size; the
// record starts at the first 8-byte boundary at least 16 bytes in, and the word just
// before the record holds the block's address.
struct block_pool::block {
    uint64_t allocated_size;
};

namespace {

constexpr size_t block_overhead = 27;

uintptr_t record_address(uintptr_t block_address) {
    return (block_address + 23) & ~uintptr_t{7};
}

void delete_block(void* block) {
    ::operator delete(block);
}

}  // namespace

block_pool::~block_pool() {
    drain();
}

void* block_pool::take(size_t record_size) {
    const uint64_t wanted = uint64_t{record_size} + block_overhead;
    block* found = nullptr;
    while ((found = cache_.take()) != nullptr) {
        // The size window: reuse a block made for between half and all of its size.
        if (found->allocated_size >= wanted && found->allocated_size <= 2 * wanted)
            break;
        delete_block(found);
    }
    if (found == nullptr) {
        found = static_cast<block*>(::operator new(wanted));
        found->allocated_size = wanted;
    }
    const uintptr_t record = record_address(reinterpret_cast<uintptr_t>(found));
    reinterpret_cast<block**>(record)[-1] = found;
    return reinterpret_cast<void*>(record);
}

void block_pool::release(void* record) noexcept {
    if (record == nullptr)
        return;
    block* owner = static_cast<block**>(record)[-1];
    if (!cache_.give_back(owner))
        delete_block(owner);
}

void block_pool::drain() noexcept {
    cache_.drain([](block* b) { delete_block(b); });
}

// The process-wide pools live until the process ends and are never destroyed: a
// message or packet released by some other static object's destructor at exit
// still finds its pool. Their cached blocks stay reachable to the end.
block_pool& message_block_pool() {
    static block_pool* const pool = new block_pool;
    return *pool;
}

block_pool& udp_packet_pool() {
    static block_pool* const pool = new block_pool;
    return *pool;
}

block_pool& tcp_packet_pool() {
    static block_pool* const pool = new block_pool;
    return *pool;
}

}  // namespace qiv::net
