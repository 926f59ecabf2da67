// Tests of UDP stream reassembly and parity recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "collecting_destination.hpp"
#include "message_builder.hpp"
#include "net/udp_reassembly.hpp"
#include "udp_sender.hpp"

namespace qiv::net {
namespace {

using test::datagram;

// Copies the whole datagram, header included, into a record from udp_packet_take and hands that
// record to reassemble, then leaves it alone. The payload length excludes the header, so `d` must
// hold at least datagram_header_size bytes or the subtraction wraps.
void feed_into(udp_reassembly& reassembly, const datagram& d) {
    udp_datagram* record = udp_packet_take();
    std::memcpy(record->bytes.data(), d.data(), d.size());
    record->payload_length = static_cast<uint32_t>(d.size() - datagram_header_size);
    reassembly.reassemble(record);
}

// The sender only builds datagram lists here; the tests lose, repeat or reorder entries and feed
// the rest straight in, so no socket takes part.
class Reassembly : public ::testing::Test {
protected:
    Reassembly()
        : sender(9, 77), reassembly(&destination, [this](const char* t) { notes.push_back(t); }) {}

    void feed(const datagram& d) { feed_into(reassembly, d); }
    void feed_all(const std::vector<datagram>& list) {
        for (const auto& d : list)
            feed(d);
    }
    // Compares the full text, so the closing full stop of a note counts.
    bool noted(const char* text) const {
        return std::find(notes.begin(), notes.end(), text) != notes.end();
    }

    test::udp_sender sender;
    test::collecting_destination destination;
    std::vector<std::string> notes;
    // Declared last: its callback writes to `notes` and it delivers to `destination`, so both must
    // be built before it and outlive it.
    udp_reassembly reassembly;
};

TEST_F(Reassembly, EveryLostSlotIsRebuiltFromParity) {
    for (unsigned lost = 0; lost < 15; ++lost) {
        // 42200 to 42214 bytes: under the 43200 that two full groups carry, so each message takes
        // two groups, and the sizes cover each remainder modulo 15.
        const auto message = test::pattern_payload(2 * 15 * 1440 - 1000 + lost, lost);
        auto list = sender.datagrams_for(message);
        // The higher index goes first, so that the second erase still hits its slot: for lost = 3,
        // entries 19 and then 3. Parity at 15 and 31 stays in the list.
        list.erase(list.begin() + 16 + lost);  // one datagram of the second group
        list.erase(list.begin() + lost);       // and the same slot of the first
        feed_all(list);
        ASSERT_EQ(destination.count(), lost + 1) << "lost slot " << lost;
        EXPECT_EQ(destination.snapshot().back(), message) << "lost slot " << lost;
    }
    EXPECT_EQ(destination.protocol_errors, 0);
}

TEST_F(Reassembly, OneGroupMessageWithSlotSevenLost) {
    const auto message = test::pattern_payload(15 * 1000, 1);
    auto list = sender.datagrams_for(message, 1000);
    for (const auto& d : list)
        EXPECT_EQ(d[2], 3);  // starts and ends the message
    list.erase(list.begin() + 7);
    feed_all(list);
    ASSERT_EQ(destination.count(), 1u);
    EXPECT_EQ(destination.snapshot()[0], message);
}

TEST_F(Reassembly, TwoLostInAGroupGiveUpThatMessageOnly) {
    const auto first = test::pattern_payload(3000, 1);
    const auto second = test::pattern_payload(3000, 2);
    auto lossy = sender.datagrams_for(first);
    lossy.erase(lossy.begin() + 3);
    // The first erase moved slot 4 down to index 3, so slots 3 and 4 are both gone, one more than
    // a group's single parity datagram can rebuild.
    lossy.erase(lossy.begin() + 3);
    feed_all(lossy);
    feed_all(sender.datagrams_for(second));
    ASSERT_EQ(destination.count(), 1u);
    EXPECT_EQ(destination.snapshot()[0], second);
    EXPECT_TRUE(noted("Likely packet drop."));
}

TEST_F(Reassembly, MiddleGroupFillingLastDeliversTheMessage) {
    const auto message = test::pattern_payload(3 * 15 * 1440, 3);
    const auto list = sender.datagrams_for(message);
    ASSERT_EQ(list.size(), 48u);
    // Groups 0 and 2 arrive complete, but nothing may be delivered until group 1 closes the gap.
    // The base then passes all three groups: 3 * 16 = 48.
    feed_all({list.begin(), list.begin() + 16});
    feed_all({list.begin() + 32, list.end()});
    EXPECT_EQ(destination.count(), 0u);
    feed_all({list.begin() + 16, list.begin() + 32});
    ASSERT_EQ(destination.count(), 1u);
    EXPECT_EQ(destination.snapshot()[0], message);
    EXPECT_EQ(reassembly.base(), 48);
}

TEST_F(Reassembly, ReorderingDuplicatesAndAWrapOfTheSequence) {
    std::mt19937 random(5);
    // The base starts four groups before the message (65440 + 64 = 65504), so whichever datagram
    // the shuffle puts first lies ahead of it. The 64 datagrams end at 65568, which wraps to 32,
    // where the next message starts.
    reassembly.reset(65440);
    sender.next_sequence = 65504;  // groups 65504, 65520, 0, 16
    const auto message = test::pattern_payload(4 * 15 * 1440 - 77, 4);
    auto list = sender.datagrams_for(message);
    for (int i = 0; i < 10; ++i)
        list.push_back(list[random() % list.size()]);  // duplicates
    std::shuffle(list.begin(), list.end(), random);
    feed_all(list);
    ASSERT_EQ(destination.count(), 1u);
    EXPECT_EQ(destination.snapshot()[0], message);
    const auto next = test::pattern_payload(500, 5);
    feed_all(sender.datagrams_for(next));
    ASSERT_EQ(destination.count(), 2u);
    EXPECT_EQ(destination.snapshot()[1], next);
}

TEST_F(Reassembly, WindowMovesForwardResyncsAndDropsLateDatagrams) {
    auto single = [this](uint16_t sequence) {
        datagram d(datagram_header_size + 10, 0);
        write_datagram_header(d.data(), sequence, 0, 77);
        feed(d);
    };
    // With the base at 0 the window holds groups 0 to 511, so taking in group 512 costs only group
    // 0.
    single(8200);  // 8200 >> 4 = 512 groups ahead: the window moves one group
    EXPECT_EQ(reassembly.base(), 16);
    EXPECT_TRUE(noted("Forward shift signal."));
    // Group 1250 is 1249 groups past the base, too far for a shift: the base jumps to the start of
    // that datagram's own group, 1250 * 16 = 20000.
    single(20005);
    EXPECT_EQ(reassembly.base(), 20000);
    EXPECT_TRUE(noted("Resync with signal."));
    notes.clear();
    single(19990);  // behind the base, within eight groups: late
    EXPECT_EQ(reassembly.base(), 20000);
    EXPECT_TRUE(notes.empty());
    reassembly.reset(0);
    // Group 4093 of 4096 is three groups behind base 0 across the wrap, so it must count as late
    // and not as a far jump ahead.
    single(65500);
    EXPECT_EQ(reassembly.base(), 0);
}

// Partial groups in the places around the window's wrap (509 to 2) must be gone after a
// jump or a reset, however the cleared places wrap: a datagram left behind would count
// the next group in that place as a duplicate, and its message would never arrive.
TEST_F(Reassembly, JumpsAndResetsLeaveNoDatagramBehind) {
    // A group's place is its number modulo 512: 8144 / 16 = 509. The six stale groups therefore
    // lie in places 509, 510, 511, 0, 1 and 2.
    constexpr uint16_t base = 8144;  // place 509
    struct jump_case {
        const char* name;
        uint16_t jump_to;        // the datagram that moves the window (0: a reset instead)
        uint16_t message_start;  // then a five-group message over those places
    };
    // The shift datagram is 517 groups ahead, so the window moves six groups, just the stale ones,
    // and the datagram lands in place 2, behind the message's 509 to 1. The resync is 1536 groups
    // ahead, place 509 again, with the message in 510 to 2. Neither jump datagram shares a place
    // with the message.
    const jump_case cases[] = {
        {"forward shift over the wrap", base + 8272, base + 8192},
        {"resync", base + 24576, base + 24576 + 16},
        {"reset", 0, base + 8192 + 16},
    };
    for (const auto& c : cases) {
        test::collecting_destination sink;
        udp_reassembly window(&sink);
        window.reset(base);
        test::udp_sender stale(9, 77);
        stale.next_sequence = base;
        const auto held = stale.datagrams_for(test::pattern_payload(6 * 15 * 1440, 1));
        for (size_t i = 0; i < held.size(); ++i) {
            if (i % 16 < 14)  // fourteen of each group: none fills
                feed_into(window, held[i]);
        }
        if (c.jump_to != 0) {
            datagram d(datagram_header_size + 10, 0);
            write_datagram_header(d.data(), c.jump_to, 0, 77);
            feed_into(window, d);
        } else {
            // Starts the window one group before the message, as the resync case does, so the
            // message again covers places 510 to 2.
            window.reset(c.message_start - 16);
        }
        test::udp_sender fresh(9, 77);
        fresh.next_sequence = c.message_start;
        const auto message = test::pattern_payload(5 * 15 * 1440, 2);
        for (const auto& d : fresh.datagrams_for(message))
            feed_into(window, d);
        ASSERT_EQ(sink.count(), 1u) << c.name;
        EXPECT_EQ(sink.snapshot()[0], message) << c.name;
    }
}

TEST_F(Reassembly, GrowingPayloadLengthIsASeriousError) {
    sender.next_sequence = 0;
    auto list = sender.datagrams_for(test::pattern_payload(15 * 100, 6), 100);
    list[3].push_back(0);           // slot 3 now longer than slot 2
    // The fifteen data datagrams still complete the group without parity, so the length check is
    // reached with nothing to rebuild.
    list.erase(list.begin() + 15);  // no parity, so nothing else checks it
    feed_all(list);
    EXPECT_EQ(destination.count(), 0u);
    EXPECT_TRUE(noted("Packet error detected (serious problem)."));
    EXPECT_EQ(reassembly.base(), 16);  // the window still moves past it
    const auto next = test::pattern_payload(100, 7);
    feed_all(sender.datagrams_for(next));
    ASSERT_EQ(destination.count(), 1u);
}

TEST_F(Reassembly, ParityTooShortForItsLengthsIsRefused) {
    // Sizes 0 and 3 cannot hold the four-byte sum of lengths, 4 holds the sum alone, and the
    // larger ones leave some XOR bytes before it, such as six at 10.
    for (size_t parity_payload : {0u, 3u, 4u, 10u, 106u, 110u}) {
        auto list = sender.datagrams_for(test::pattern_payload(15 * 100, 8), 100);
        datagram& parity = list[15];
        // Keep the true sum of lengths but cut the XOR part short.
        uint8_t sum[4];
        // Saved before the resize, which cuts off the tail where the sum lies.
        std::memcpy(sum, parity.data() + parity.size() - 4, 4);
        parity.resize(datagram_header_size + parity_payload);
        if (parity_payload >= 4)
            std::memcpy(parity.data() + parity.size() - 4, sum, 4);
        // A data slot must be missing for the parity to be used at all. This erase also
        // invalidates the reference `parity`, so the edits to it come first.
        list.erase(list.begin() + 14);
        // Cleared so that each size has to raise the error itself.
        notes.clear();
        feed_all(list);
        EXPECT_TRUE(noted("Packet error detected (serious problem).")) << parity_payload;
    }
    EXPECT_EQ(destination.count(), 0u);
}

TEST_F(Reassembly, RefusedAndPartialDestinations) {
    destination.refuse_below = 1000000;
    feed_all(sender.datagrams_for(test::pattern_payload(2000, 9)));
    EXPECT_EQ(destination.count(), 0u);
    EXPECT_EQ(reassembly.base(), 16);  // the refused message's group left the window
    // The 20000-byte message is well above the new limit, so this one is accepted. The protocol
    // error count at the end covers both messages: a refusal must not count as an error.
    destination.refuse_below = 12;
    destination.take_at_most = 5;
    const auto message = test::pattern_payload(20000, 10);
    feed_all(sender.datagrams_for(message));
    ASSERT_EQ(destination.count(), 1u);
    EXPECT_EQ(destination.snapshot()[0], message);
    EXPECT_EQ(destination.protocol_errors, 0);
}

}  // namespace
}  // namespace qiv::net
