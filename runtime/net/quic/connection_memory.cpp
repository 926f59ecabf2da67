// A connection's own allocator for ngtcp2: every block on a list, freed with the connection.
#include "net/quic/connection_memory.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace wyq_quic::details {

// Gives ngtcp2 a set of allocation functions that lead back to this object through user_data. Each
// block has a hidden header before it, which links it into a circular list around list_, so blocks
// can be freed singly or all together at destruction. The object must stay at one address, since
// mem_ and the list point into it.
connection_memory::connection_memory() {
    mem_.user_data = this;
    mem_.malloc = [](size_t size, void* user_data) { return of(user_data).allocate(size); };
    mem_.free = [](void* block, void* user_data) { of(user_data).release(block); };
    mem_.calloc = [](size_t count, size_t size, void* user_data) {
        return of(user_data).allocate_zeroed(count, size);
    };
    mem_.realloc = [](void* block, size_t size, void* user_data) {
        return of(user_data).reallocate(block, size);
    };
}

connection_memory::~connection_memory() {
    // The list is empty when list_ points to itself.
    while (list_.next != &list_) {
        header* h = list_.next;
        unlink(h);
        std::free(h);
    }
}

void connection_memory::link(header* h) {
    h->previous = &list_;
    h->next = list_.next;
    list_.next->previous = h;
    list_.next = h;
    ++held_;
}

void connection_memory::unlink(header* h) {
    // Needs no end checks, because list_ stands at both ends.
    h->previous->next = h->next;
    h->next->previous = h->previous;
    --held_;
}

void* connection_memory::allocate(size_t size) {
    // Keeps header plus size from wrapping round to a small allocation.
    if (size > SIZE_MAX - sizeof(header))
        return nullptr;
    auto* h = static_cast<header*>(std::malloc(sizeof(header) + size));
    if (!h)
        return nullptr;
    link(h);
    return h + 1;
}

void* connection_memory::allocate_zeroed(size_t count, size_t size) {
    // Dividing avoids the overflow it tests for: with size 16, a count above SIZE_MAX / 16 is
    // refused.
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    void* block = allocate(count * size);
    if (block)
        std::memset(block, 0, count * size);
    return block;
}

void* connection_memory::reallocate(void* block, size_t size) {
    if (!block)
        return allocate(size);
    if (size > SIZE_MAX - sizeof(header))
        return nullptr;
    header* old = static_cast<header*>(block) - 1;
    // Off the list while realloc may move it; back on whichever way it went.
    unlink(old);
    auto* h = static_cast<header*>(std::realloc(old, sizeof(header) + size));
    if (!h) {
        // A failed realloc leaves the old block valid and still the caller's, so it must be
        // tracked again.
        link(old);
        return nullptr;
    }
    link(h);
    return h + 1;
}

void connection_memory::release(void* block) {
    if (!block)
        return;
    header* h = static_cast<header*>(block) - 1;
    unlink(h);
    std::free(h);
}

}  // namespace wyq_quic::details
