// Lock-free bounded rings of pointers for recycling memory between threads.
//
// lockfree_ring is a multi-producer multi-consumer ring of a fixed number of slots, each
// with a sequence stamp (slot i starts with stamp i). A push claims the slot at the push
// sequence when its stamp equals that sequence and publishes the pointer with stamp + 1; a
// pop claims the slot at the pop sequence when its stamp is one ahead and frees it for the
// next round with stamp + Slots. Counters wrap modulo 2^32 and are compared by signed
// difference.
//
// recycle_pool adds the cache policy on top: an empty pool gives nothing (the caller
// allocates), a full pool refuses (the caller frees), and one give-back in Slots is refused
// on purpose so that the cache shrinks slowly even under steady load.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qiv::core {

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

template <typename T, uint32_t Slots = 256>
class lockfree_ring {
    static_assert(Slots >= 2 && (Slots & (Slots - 1)) == 0, "slot count is a power of two");

public:
    lockfree_ring() {
        for (uint32_t i = 0; i < Slots; ++i) {
            cells_[i].stamp.store(i, std::memory_order_relaxed);
            cells_[i].item = nullptr;
        }
    }

    lockfree_ring(const lockfree_ring&) = delete;
    lockfree_ring& operator=(const lockfree_ring&) = delete;

    static constexpr uint32_t slots() { return Slots; }

    // False when the ring is full; the item stays with the caller.
    bool try_push(T* item) {
        uint32_t pos = push_seq_.load(std::memory_order_relaxed);
        for (;;) {
            cell& c = cells_[pos & (Slots - 1)];
            const uint32_t stamp = c.stamp.load(std::memory_order_acquire);
            const int32_t diff = static_cast<int32_t>(stamp - pos);
            if (diff == 0) {
                if (push_seq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    c.item = item;
                    c.stamp.store(pos + 1, std::memory_order_release);
                    return true;
                }
                spin_pause();
            } else if (diff < 0) {
                return false;
            } else {
                spin_pause();
                pos = push_seq_.load(std::memory_order_relaxed);
            }
        }
    }

    // Null when the ring is empty.
    T* try_pop() {
        uint32_t pos = pop_seq_.load(std::memory_order_relaxed);
        for (;;) {
            cell& c = cells_[pos & (Slots - 1)];
            const uint32_t stamp = c.stamp.load(std::memory_order_acquire);
            const int32_t diff = static_cast<int32_t>(stamp - (pos + 1));
            if (diff == 0) {
                if (pop_seq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    T* item = c.item;
                    c.stamp.store(pos + Slots, std::memory_order_release);
                    return item;
                }
                spin_pause();
            } else if (diff < 0) {
                return nullptr;
            } else {
                spin_pause();
                pos = pop_seq_.load(std::memory_order_relaxed);
            }
        }
    }

private:
    struct cell {
        std::atomic<uint32_t> stamp;
        T* item;
    };
    std::array<cell, Slots> cells_;
    alignas(64) std::atomic<uint32_t> push_seq_{0};
    alignas(64) std::atomic<uint32_t> pop_seq_{0};
};

template <typename T, uint32_t Slots = 256>
class recycle_pool {
public:
    // A cached item, or null when the caller has to allocate a new one.
    T* take() { return ring_.try_pop(); }

    // True when the pool keeps the item; false when the caller must free it (the pool is
    // full, or this is the one give-back in Slots that is turned away).
    bool give_back(T* item) {
        const uint32_t tick = tick_.fetch_add(1, std::memory_order_relaxed);
        if ((tick & (Slots - 1)) == Slots - 1)
            return false;
        return ring_.try_push(item);
    }

    // Hands every cached item to free_item.
    template <typename Free>
    void drain(Free&& free_item) {
        while (T* item = ring_.try_pop())
            free_item(item);
    }

private:
    lockfree_ring<T, Slots> ring_;
    std::atomic<uint32_t> tick_{0};
};

}  // namespace qiv::core
