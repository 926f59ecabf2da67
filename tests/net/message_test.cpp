// Tests of the network message header and its limits.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "net/block_pool.hpp"
#include "net/network_message.hpp"
#include "net/udp_datagram.hpp"

namespace qiv::net {
namespace {

// Checks messages from creation to release, then the pools and groups that hold network data.
// Messages are made in four ways: with defaults, over fragments someone else owns, in a pooled
// block, and from a peer's raw header. The block pool tests look at how many blocks are cached,
// which sizes are reused and use from several threads. The last test fills a UDP group up to and
// past completion.
TEST(NetworkMessage, DefaultsByTypeAndVersion) {
    struct row {
        uint16_t type, version;
        uint32_t extension_size;
        uint16_t want_version;
        uint32_t want_extension;
    };
    // Version 0 selects the type's default, 6 for type 0, and a given version is kept. Extension
    // size 0 is filled in from type and version, 48 for type 0 version 2, while a nonzero size
    // such as 100 stays. Type 7 has no defaults, so its zeros remain.
    const row rows[] = {
        {0, 0, 0, 6, 57}, {0, 2, 0, 2, 48},    {0, 1, 0, 1, 48}, {0, 3, 0, 3, 57},
        {1, 0, 0, 4, 33}, {1, 1, 0, 1, 24},    {1, 2, 0, 2, 33}, {2, 0, 0, 3, 8},
        {2, 1, 0, 1, 8},  {0, 0, 100, 6, 100}, {7, 0, 0, 0, 0},  {7, 9, 20, 9, 20},
    };
    for (const auto& r : rows) {
        message_ref m(message_create(r.type, r.version, r.extension_size, 0, 0));
        const auto* h = network_message_header_of(m.get());
        EXPECT_EQ(h->version, r.want_version) << r.type << "/" << r.version;
        EXPECT_EQ(h->extension_size, r.want_extension) << r.type << "/" << r.version;
        EXPECT_EQ(message_extension_size(m.get()), r.want_extension);
        EXPECT_EQ(h->payload_size, 0u);
        for (uint32_t i = 0; i < r.want_extension; ++i)
            ASSERT_EQ(message_extension(m.get())[i], 0);
    }
}

TEST(NetworkMessage, PayloadGrowthKeepsHeaderInStep) {
    // The 4 is not counted as payload: after appends of 10 and 5 bytes the header says 15. It is
    // also less than the first append needs, so the payload has to grow.
    message_ref m(message_create(message_video, 0, 0, 4, 0));
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(message_append_payload(m.get(), ten, 10));
    ASSERT_TRUE(message_append_payload(m.get(), ten, 5));
    EXPECT_EQ(network_message_header_of(m.get())->payload_size, 15u);
    EXPECT_EQ(message_payload_chunk_count(m.get()), 1u);
    EXPECT_EQ(message_payload_chunk_size(m.get(), 0), 15u);
    // An index past the last chunk gives null and size 0, so callers can probe without checking
    // the count first.
    EXPECT_EQ(message_payload_chunk(m.get(), 1), nullptr);
    EXPECT_EQ(message_payload_chunk_size(m.get(), 1), 0u);
    EXPECT_EQ(0, std::memcmp(message_payload_chunk(m.get(), 0) + 10, ten, 5));
    uint8_t* grown = message_grow_payload(m.get(), 3);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(network_message_header_of(m.get())->payload_size, 18u);
    // Null is the expected result for size 0 and does not mean failure: the header's payload size
    // still drops to 0.
    EXPECT_EQ(message_resize_payload(m.get(), 0), nullptr);
    EXPECT_EQ(network_message_header_of(m.get())->payload_size, 0u);
}

TEST(NetworkMessage, FragmentsAndGather) {
    auto owner = std::make_shared<std::vector<uint8_t>>(128, 0xab);
    std::vector<message_fragment> fragments{{owner->data(), 100}, {owner->data() + 100, 28}};
    message_ref m(message_create_from_fragments(message_audio, 0, 0, fragments, owner));
    EXPECT_EQ(network_message_header_of(m.get())->payload_size, 128u);
    EXPECT_EQ(message_payload_chunk_count(m.get()), 2u);
    const auto parts = message_gather(m.get());
    // Header, extension, then one part per fragment: 12 + 33 + 100 + 28 = 173 bytes.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].size, 12u);
    EXPECT_EQ(parts[1].size, 33u);
    EXPECT_EQ(parts[2].size, 100u);
    EXPECT_EQ(parts[3].size, 28u);
    // The message keeps the owner alive.
    EXPECT_EQ(owner.use_count(), 2);
    // Dropping the message gives up its share of the owner, so the fragments' memory must not be
    // used through the message's parts after this.
    m = message_ref();
    EXPECT_EQ(owner.use_count(), 1);
}

TEST(NetworkMessage, PooledPayloadNeverOverflows) {
    block_pool pool;
    message_ref m(message_create_pooled(message_video, 0, 0, 16, pool));
    const uint8_t bytes[20] = {};
    EXPECT_TRUE(message_append_payload(m.get(), bytes, 16));
    // The block was taken for 16 bytes of payload and is full. The append is refused whole, and
    // the size in the header stays at 16.
    EXPECT_FALSE(message_append_payload(m.get(), bytes, 1));
    EXPECT_EQ(network_message_header_of(m.get())->payload_size, 16u);
}

TEST(NetworkMessage, HeaderFromPeerIsCheckedBeforeAllocating) {
    struct row {
        uint16_t version, type;
        uint32_t extension, payload;
        bool accepted;
    };
    // Columns are version, type, extension and payload, with version first, unlike the defaults
    // table. The pairs at a limit and one above it fix the comparison as inclusive: 0x1000000
    // passes for type 2 and 0x1000001 does not.
    const row rows[] = {
        {6, 0, 57, 1000, true},
        {0x8006, 0, 57, 1000, true},           // scrambled flag kept
        {0x8000, 0, 57, 0, false},             // version bits all zero
        {0, 0, 57, 0, false},                  //
        {3, 2, 7, 0, false},                   // extension below 8
        {3, 2, 1025, 0, false},                // extension above 1024
        {3, 2, 8, 0x1000000, true},            // metadata at its limit
        {3, 2, 8, 0x1000001, false},           // metadata above it
        {6, 0, 57, uint32_t{64} << 20, true},  // media at the bound
        {6, 0, 57, (uint32_t{64} << 20) + 1, false},
        {4, 1, 33, 0xffffffffu, false},
    };
    for (const auto& r : rows) {
        const network_message_header h{r.version, r.type, r.extension, r.payload};
        uint8_t raw[12];
        std::memcpy(raw, &h, 12);
        message_ref m(message_from_header(raw, 0));
        EXPECT_EQ(static_cast<bool>(m), r.accepted) << r.version << " " << r.payload;
        if (m) {
            EXPECT_EQ(network_message_header_of(m.get())->version, r.version);
            EXPECT_EQ(message_extension_size(m.get()), r.extension);
            // The peer's payload size is checked against the limit but not taken over; the count
            // starts at 0 and grows as payload is appended.
            EXPECT_EQ(network_message_header_of(m.get())->payload_size, 0u);
        }
    }
}

TEST(NetworkMessage, ReferencesFromManyThreads) {
    network_message* m = message_create(message_metadata, 0, 0, 0, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([m] {
            // Each thread adds a reference before releasing one, and the creator's reference is
            // held until after the joins, so the count cannot reach zero inside the loop.
            for (int i = 0; i < 10000; ++i) {
                message_add_ref(m);
                message_release(m);
            }
        });
    for (auto& t : threads)
        t.join();
    message_release(m);  // the last reference: ASan reports a leak or a double free otherwise
}

TEST(BlockPool, The256thReleaseDeletesAndAFullPoolDeletes) {
    block_pool pool;
    std::vector<void*> records;
    // All 300 are taken before any is released, so the pool starts the release loop with nothing
    // cached and the records are distinct.
    for (int i = 0; i < 300; ++i)
        records.push_back(pool.take(64));
    std::set<void*> released;
    for (int i = 0; i < 256; ++i) {
        pool.release(records[i]);
        released.insert(records[i]);
    }
    // 255 cached: taking 255 gives cached blocks, the 256th take allocates.
    std::vector<void*> again;
    for (int i = 0; i < 255; ++i) {
        again.push_back(pool.take(64));
        EXPECT_TRUE(released.count(again.back())) << i;
    }
    for (void* r : again)
        pool.release(r);
    // The loop above put 255 blocks back, which fills the pool, so these 44 releases take the path
    // that deletes.
    for (int i = 256; i < 300; ++i)
        pool.release(records[i]);
    pool.drain();
}

// The size a record's block was allocated with (its first word; the word before the
// record points at the block). Addresses alone cannot tell reuse from a fresh block
// that the allocator placed where a deleted one was.
uint64_t block_size_of(void* record) {
    return *static_cast<uint64_t*>(static_cast<void**>(record)[-1]);
}

TEST(BlockPool, SizeWindowReusesOnlyFittingBlocks) {
    block_pool pool;
    pool.release(pool.take(700));
    void* small = pool.take(300);  // a 700-byte block is more than twice the need
    // 27 is the overhead added to the requested size: a fresh block for 300 bytes records 327,
    // while a reused one would record 727.
    EXPECT_EQ(block_size_of(small), 300u + 27);
    pool.release(small);
    // Empties the pool so that the 300-byte block cannot serve the next takes, which are meant to
    // find the 500-byte one.
    pool.drain();

    pool.release(pool.take(500));
    void* reused = pool.take(300);
    EXPECT_EQ(block_size_of(reused), 500u + 27);
    pool.release(reused);
    void* larger = pool.take(600);  // the cached block is too small for 600 bytes
    EXPECT_EQ(block_size_of(larger), 600u + 27);
    pool.release(larger);
}

TEST(BlockPool, RecordsAreAlignedAndFindTheirBlockUnderContention) {
    block_pool pool;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 20000; ++i) {
                // Sizes run from 40 to 63 and differ between threads, so blocks are handed on
                // between unequal requests. The 40 bytes written below fit the smallest of them.
                auto* record = static_cast<uint8_t*>(pool.take(40 + (i + t) % 24));
                ASSERT_EQ(reinterpret_cast<uintptr_t>(record) % 8, 0u);
                std::memset(record, t, 40);
                pool.release(record);
            }
        });
    for (auto& t : threads)
        t.join();
}

TEST(UdpGroup, DuplicatesAndTheFifteenth) {
    udp_group group;
    auto make = [](uint16_t sequence) {
        udp_datagram* d = udp_packet_take();
        write_datagram_header(d->bytes.data(), sequence, 0, 1);
        d->payload_length = 0;
        return d;
    };
    EXPECT_FALSE(group.add(make(32)));
    EXPECT_FALSE(group.add(make(32)));  // duplicate: back to the pool
    EXPECT_EQ(group.count(), 1u);
    // With 32 already in, 33 to 45 bring the count to 14, one short of completing the group.
    for (uint16_t s = 33; s < 46; ++s)
        EXPECT_FALSE(group.add(make(s)));
    EXPECT_TRUE(group.add(make(46)));  // the fifteenth
    EXPECT_TRUE(group.full());
    EXPECT_FALSE(group.add(make(47)));  // the sixteenth
    // 32 is the first of the sixteen sequence numbers 32 to 47 that this group covers.
    EXPECT_EQ(group.base_sequence(), 32);
    group.clear();
    EXPECT_EQ(group.count(), 0u);
    EXPECT_EQ(group.tag, -1);
}

}  // namespace
}  // namespace qiv::net
