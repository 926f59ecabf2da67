// The queue between the QUIC socket's reader and a connection's strand.
#include <gtest/gtest.h>

#include <set>

#include "net/quic/datagram_inbox.hpp"

namespace {

using namespace wyq_quic::details;
using offer_result = datagram_inbox::offer_result;

constexpr size_t room = 65536;

datagram_buffer datagram_of(uint8_t first_byte) {
    datagram_buffer buffer(room);
    buffer[0] = first_byte;
    return buffer;
}

TEST(QuicInbox, AFloodOfTinyDatagramsIsBoundedByTheMemoryTheirBuffersHold) {
    datagram_inbox inbox(16u << 20, 64);
    datagram_buffer buffer = datagram_of(0);
    int queued = 0, dropped = 0;
    for (int i = 0; i < 10000; ++i) {
        buffer[0] = static_cast<uint8_t>(i);
        const auto result = inbox.offer(buffer, 1, {});
        if (result == offer_result::dropped) {
            ++dropped;
            // The caller keeps its buffer and the datagram in it.
            ASSERT_EQ(buffer.size(), room);
            EXPECT_EQ(buffer[0], static_cast<uint8_t>(i));
        } else {
            ++queued;
            ASSERT_EQ(buffer.size(), room) << "the reader needs room for its next datagram";
        }
    }
    EXPECT_EQ(queued, (16 << 20) / static_cast<int>(room));
    EXPECT_EQ(dropped, 10000 - queued);

    auto batch = inbox.take();
    ASSERT_EQ(batch.size(), static_cast<size_t>(queued));
    for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i].length, 1u);
        EXPECT_EQ(batch[i].bytes[0], static_cast<uint8_t>(i)) << "in arrival order";
    }
    // Drained, it takes datagrams again.
    EXPECT_EQ(inbox.offer(buffer, 1, {}), offer_result::queued_first);
}

TEST(QuicInbox, OnlyTheFirstDatagramAfterADrainAsksForTheNextDrain) {
    datagram_inbox inbox(1u << 20, 4);
    datagram_buffer buffer = datagram_of(1);
    EXPECT_EQ(inbox.offer(buffer, 10, {}), offer_result::queued_first);
    EXPECT_EQ(inbox.offer(buffer, 10, {}), offer_result::queued);
    EXPECT_EQ(inbox.take().size(), 2u);
    EXPECT_TRUE(inbox.take().empty());
    EXPECT_EQ(inbox.offer(buffer, 10, {}), offer_result::queued_first);
    // A drop does not schedule anything, and leaves the scheduled drain in place.
    datagram_inbox full(room, 4);
    EXPECT_EQ(full.offer(buffer, 10, {}), offer_result::queued_first);
    EXPECT_EQ(full.offer(buffer, 10, {}), offer_result::dropped);
    EXPECT_EQ(full.take().size(), 1u);
    EXPECT_EQ(full.offer(buffer, 10, {}), offer_result::queued_first);
}

TEST(QuicInbox, ReadBuffersAreHandedOutAgainBeforeNewOnes) {
    constexpr size_t spare = 4;
    datagram_inbox inbox(16u << 20, spare);
    datagram_buffer buffer = datagram_of(0);
    for (int i = 0; i < 8; ++i)
        inbox.offer(buffer, 1, {});
    auto batch = inbox.take();
    std::set<const uint8_t*> read;
    for (const auto& d : batch)
        read.insert(d.bytes.data());
    inbox.give_back(batch);
    EXPECT_TRUE(batch.empty());
    // The next offers hand out the kept buffers before allocating.
    for (size_t i = 0; i < spare; ++i) {
        inbox.offer(buffer, 1, {});
        EXPECT_EQ(read.count(buffer.data()), 1u) << "offer " << i;
        ASSERT_EQ(buffer.size(), room);
    }
}

TEST(QuicInbox, QueuedAndKeptBuffersCountAgainstTheBudgetBeyondEachInboxsShare) {
    // Room for four buffers in common and two inboxes' shares of one buffer each.
    peer_memory_budget budget(6 * room, 2 * room);
    datagram_buffer buffer = datagram_of(0);
    {
        datagram_inbox first(16u << 20, 8, budget, room);
        datagram_inbox second(16u << 20, 8, budget, room);
        EXPECT_EQ(budget.held(), 2 * room) << "the shares are set aside at once";
        int queued = 0;
        while (first.offer(buffer, 1, {}) != offer_result::dropped)
            ++queued;
        EXPECT_EQ(queued, 5) << "its share and the whole common part";
        EXPECT_EQ(budget.held(), 6 * room);
        // The other inbox still has its share, and nothing beyond it.
        EXPECT_EQ(second.offer(buffer, 1, {}), offer_result::queued_first);
        EXPECT_EQ(second.offer(buffer, 1, {}), offer_result::dropped);
        EXPECT_LE(budget.peak(), budget.limit());

        // Read, the first inbox's buffers leave the budget, and come back as kept ones as
        // far as it has room for them.
        auto batch = first.take();
        EXPECT_EQ(budget.held(), 2 * room);
        first.give_back(batch);
        EXPECT_EQ(budget.held(), 6 * room) << "four of the five read buffers are kept";
        // A kept buffer handed to the reader no longer counts; the datagram queued with it
        // counts in its place, within the share first.
        EXPECT_EQ(first.offer(buffer, 1, {}), offer_result::queued_first);
        EXPECT_EQ(budget.held(), 5 * room);
    }
    EXPECT_EQ(budget.held(), 0u) << "everything is given back with the inboxes";
}

}  // namespace
