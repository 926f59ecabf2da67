// Tests of the bounded queue's policies and waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/bounded_queue.hpp"
#include "core/lockfree_ring.hpp"

using namespace std::chrono_literals;
using qiv::core::bounded_queue;

// Drives the bounded queue through refusal, eviction, timed waits and closing, then the lock-free
// ring and the recycle pool that share a header. The single-threaded tests fill a container to its
// bound and check which item comes back, since a full or closed queue hands the loser to the
// caller instead of losing it silently. The threaded tests give every item its own identity, a
// distinct number or address, so that a lost or doubled item shows up in the final count.
// Producers and consumers there yield and retry when the container is full or empty.
TEST(BoundedQueue, RefusingPolicyKeepsTheNewItemWithTheCaller) {
    bounded_queue<std::unique_ptr<int>> q(10);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(q.try_push(std::make_unique<int>(i)));
    auto extra = std::make_unique<int>(10);
    // std::move is only a cast, so the pointer leaves extra only if try_push really takes it.
    // Retry loops depend on this: they offer the same variable again after a refusal.
    EXPECT_FALSE(q.try_push(std::move(extra)));
    ASSERT_NE(extra, nullptr) << "a refused item must not be consumed";
    EXPECT_EQ(*extra, 10);
    EXPECT_EQ(q.size(), 10u);
    EXPECT_EQ(**q.try_pop(), 0);  // oldest first
}

TEST(BoundedQueue, DropOldestHandsTheDroppedItemBack) {
    bounded_queue<int> q(3);
    EXPECT_FALSE(q.push_drop_oldest(1).has_value());
    EXPECT_FALSE(q.push_drop_oldest(2).has_value());
    EXPECT_FALSE(q.push_drop_oldest(3).has_value());
    EXPECT_EQ(q.push_drop_oldest(4), std::optional<int>(1));
    EXPECT_EQ(q.push_drop_oldest(5), std::optional<int>(2));
    EXPECT_EQ(q.drain(), (std::vector<int>{3, 4, 5}));
}

// With a byte bound the queue holds what fits by weight as well as by count: the oldest
// items go until a new one fits, an item heavier than the whole bound is refused by itself,
// and a refusing push keeps both bounds.
TEST(BoundedQueue, ByteBoundEvictsTheOldestUntilTheNewItemFits) {
    bounded_queue<int> q(10, 100);
    EXPECT_TRUE(q.push_evicting(1, 40).empty());
    EXPECT_TRUE(q.push_evicting(2, 40).empty());
    EXPECT_EQ(q.bytes(), 80u);
    // 80 + 50 is over 100, and dropping item 1 leaves 40 + 50 = 90, so the eviction stops there
    // and item 2 stays.
    EXPECT_EQ(q.push_evicting(3, 50), (std::vector<int>{1}));
    // Item 4 fills the whole bound by itself, so both remaining items (40 + 50) must go. Exactly
    // 100 is still allowed; 101 on the next line is not, and that refusal evicts nothing.
    EXPECT_EQ(q.push_evicting(4, 100), (std::vector<int>{2, 3}));
    EXPECT_EQ(q.push_evicting(5, 101), (std::vector<int>{5})) << "heavier than the bound";
    EXPECT_EQ(q.bytes(), 100u);
    // One item is queued out of ten allowed, so it is the weight alone that refuses this push.
    EXPECT_FALSE(q.try_push(6, 1));
    EXPECT_EQ(*q.try_pop(), 4);
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_TRUE(q.try_push(6, 100));

    // The reverse case: the weights are tiny against 1000, so only the count of two can force an
    // eviction.
    bounded_queue<int> by_count(2, 1000);
    by_count.push_evicting(1, 1);
    by_count.push_evicting(2, 1);
    EXPECT_EQ(by_count.push_evicting(3, 1), (std::vector<int>{1}));
    EXPECT_EQ(by_count.drain(), (std::vector<int>{2, 3}));
    EXPECT_EQ(by_count.bytes(), 0u);
    by_count.close();
    EXPECT_EQ(by_count.push_evicting(4, 1), (std::vector<int>{4})) << "closed";
}

// Odd numbers stand for the items worth least: at a bound they go first, oldest first,
// with their weights; an even item goes only when no odd one is left, and a new odd item
// finding none queued is dropped itself rather than an even one.
TEST(BoundedQueue, PreferredEvictionTakesTheNamedKindFirst) {
    const auto odd = [](const int& value) { return value % 2 != 0; };
    bounded_queue<int> q(4, 100);
    // Queued in this order, the items fill the count of four at a weight of 40. The first odd
    // item, 1, is not at the front, so plain oldest-first eviction would wrongly give 2.
    for (const int value : {2, 1, 4, 3})
        EXPECT_TRUE(q.push_evicting_preferring(int{value}, 10, odd).empty());
    EXPECT_EQ(q.push_evicting_preferring(6, 10, odd), (std::vector<int>{1}));
    EXPECT_EQ(q.push_evicting_preferring(8, 10, odd), (std::vector<int>{3}));
    EXPECT_EQ(q.push_evicting_preferring(5, 10, odd), (std::vector<int>{5})) << "no odd queued";
    EXPECT_EQ(q.push_evicting_preferring(10, 10, odd), (std::vector<int>{2})) << "oldest even";
    EXPECT_EQ(q.bytes(), 40u);
    // Weight is the limit here: 40 + 80 = 120. Item 7 is odd and no odd item is queued, so it
    // comes back itself and the four even ones stay.
    EXPECT_EQ(q.push_evicting_preferring(7, 80, odd), (std::vector<int>{7}));
    // An even newcomer may displace even items: without 4 the total would be 30 + 80 = 110, still
    // too much, and without 6 it is exactly 100.
    EXPECT_EQ(q.push_evicting_preferring(12, 80, odd), (std::vector<int>{4, 6}));
    EXPECT_EQ(q.bytes(), 100u);
    EXPECT_EQ(q.drain(), (std::vector<int>{8, 10, 12}));
}

TEST(BoundedQueue, TimedPopWaitsAboutTheTimeoutAndReturnsEarlyOnPush) {
    bounded_queue<int> q(4);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.pop_for(50ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        q.try_push(7);
    });
    start = std::chrono::steady_clock::now();
    // The limit is far above the 20 ms delay, so finishing within 5 s shows that the push woke the
    // waiter, with ample room for a slow machine.
    EXPECT_EQ(q.pop_for(10s), std::optional<int>(7));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    producer.join();
    // A time-out too long to add to the clock means "no limit", not a deadline in the past.
    q.try_push(8);
    EXPECT_EQ(q.pop_for(std::chrono::nanoseconds::max()), std::optional<int>(8));
}

TEST(BoundedQueue, CloseWakesEveryWaiterAndRefusesPushes) {
    bounded_queue<int> q(4);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (!q.pop().has_value())
                ++woken;
        });
    }
    // Gives the four threads time to block in pop, so that close has sleeping waiters to wake. A
    // pop that starts after the close must also return empty, or the joins below would hang.
    std::this_thread::sleep_for(20ms);
    q.close();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_FALSE(q.try_push(1));
    EXPECT_EQ(q.push_drop_oldest(2), std::optional<int>(2)) << "closed: the new item comes back";
}

TEST(BoundedQueue, ManyProducersOneConsumerLoseNothing) {
    // Ten places for 8000 items keep the producers running into a full queue, which exercises the
    // refusal path under contention.
    bounded_queue<int> q(10);
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                // Gives each producer its own range: producer 3 at i = 5 pushes 6005. The values 0
                // to 7999 therefore occur once each.
                int v = p * per_producer + i;
                while (!q.try_push(std::move(v)))
                    std::this_thread::yield();
            }
        });
    }
    std::set<int> seen;
    while (seen.size() < producers * per_producer) {
        auto v = q.pop_for(5s);
        ASSERT_TRUE(v.has_value());
        // insert reports false for a value already seen, so an item delivered twice fails here,
        // while a lost one makes the timed pop above run out.
        EXPECT_TRUE(seen.insert(*v).second);
    }
    for (auto& t : threads)
        t.join();
}

TEST(LockfreeRing, FillsToItsSlotCountAndEmptiesInOrder) {
    qiv::core::lockfree_ring<int, 4> ring;
    int items[5] = {0, 1, 2, 3, 4};
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(ring.try_push(&items[i]));
    EXPECT_FALSE(ring.try_push(&items[4]));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ring.try_pop(), &items[i]);
    EXPECT_EQ(ring.try_pop(), nullptr);
    // Wrap-around several rounds.
    for (int round = 0; round < 10; ++round) {
        // Five items rotate over four slots, and with the four pushes above the ring accepts 14 in
        // all, so its positions must wrap more than once.
        EXPECT_TRUE(ring.try_push(&items[round % 5]));
        EXPECT_EQ(ring.try_pop(), &items[round % 5]);
    }
}

TEST(LockfreeRing, ConcurrentPushAndPopHandEveryItemOverOnce) {
    qiv::core::lockfree_ring<int, 256> ring;
    constexpr int per_thread = 20000;
    std::vector<int> values(4 * per_thread);
    // The counters start at zero and are sized at construction because atomics cannot be copied or
    // moved. Each is indexed by the item's position in values.
    std::vector<std::atomic<int>> taken(values.size());
    std::vector<std::thread> threads;
    std::atomic<int> popped{0};
    for (int p = 0; p < 4; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_thread; ++i) {
                int* item = &values[p * per_thread + i];
                while (!ring.try_push(item))
                    std::this_thread::yield();
            }
        });
        threads.emplace_back([&] {
            // Consumers stop on the shared count and not on a null pop, because the ring can be
            // empty for a moment while producers still have items to push.
            while (popped.load() < static_cast<int>(values.size())) {
                if (int* item = ring.try_pop()) {
                    taken[item - values.data()]++;
                    popped++;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (auto& t : taken)
        EXPECT_EQ(t.load(), 1);
}

TEST(RecyclePool, TurnsAwayOneGiveBackInEverySlotCountAndDrains) {
    qiv::core::recycle_pool<int, 256> pool;
    std::vector<int> items(256);
    int kept = 0;
    int refused = 0;
    // The conditional yields a reference to one of the two counters, which the increment then
    // changes. The pool holds only pointers, so items must outlive its use and the drain callback
    // has nothing to free.
    for (auto& item : items)
        (pool.give_back(&item) ? kept : refused)++;
    EXPECT_EQ(refused, 1) << "the 256th give-back is refused so the cache shrinks";
    EXPECT_EQ(kept, 255);
    int drained = 0;
    pool.drain([&](int*) { ++drained; });
    EXPECT_EQ(drained, 255);
    EXPECT_EQ(pool.take(), nullptr);
}
