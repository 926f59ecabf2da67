// Frame allocator registries: layouts, ownership by address, frees of unknown buffers.
#include <gtest/gtest.h>

#include <cstdint>

#include "recv/frame_allocators.hpp"
#include "support/failing_new.hpp"

namespace qr = qiv::reference::recv;

namespace {

QIVlib_video_frame_v2_t video(uint32_t fourcc, int32_t w, int32_t h, int32_t bytes = 0) {
    QIVlib_video_frame_v2_t frame;
    frame.fourcc = static_cast<QIVlib_FourCC_video_type_e>(fourcc);
    frame.width = w;
    frame.height = h;
    frame.bytes_per_row = bytes;
    return frame;
}

}  // namespace

TEST(FrameAllocators, VideoLayouts) {
    struct row {
        uint32_t fourcc;
        int32_t w, h, requested;
        int32_t stride;
        uint64_t size;
    };
    const row rows[] = {
        {QIVLIB_FOURCC('B', 'G', 'R', 'A'), 1920, 1080, 0, 7680, 7680ull * 1080},
        {QIVLIB_FOURCC('U', 'Y', 'V', 'Y'), 1919, 1080, 0, 3840, 3840ull * 1080},
        {QIVLIB_FOURCC('U', 'Y', 'V', 'A'), 1919, 2, 0, 3840, 3840 * 2 + 3840},
        {QIVLIB_FOURCC('N', 'V', '1', '2'), 17, 4, 0, 32, 32 * 8},
        {QIVLIB_FOURCC('I', '4', '2', '0'), 17, 5, 0, 32, 32 * 5 + 6 * 16},
        {QIVLIB_FOURCC('P', '2', '1', '6'), 17, 4, 0, 64, 64 * 8},
        {QIVLIB_FOURCC('P', 'A', '1', '6'), 17, 4, 0, 64, 64 * 12},
        {QIVLIB_FOURCC('h', '2', '6', '4'), 0, 0, 1000, 1000, 1024},
    };
    for (const auto& r : rows) {
        const auto layout = qr::default_layout(video(r.fourcc, r.w, r.h, r.requested));
        ASSERT_TRUE(layout) << r.fourcc;
        EXPECT_EQ(layout->stride, r.stride) << r.fourcc;
        EXPECT_EQ(layout->size, r.size) << r.fourcc;
    }
}

TEST(FrameAllocators, RefusedSizes) {
    const uint32_t bgra = QIVLIB_FOURCC('B', 'G', 'R', 'A');
    EXPECT_FALSE(qr::default_layout(video(QIVLIB_FOURCC('Y', 'U', 'Y', '2'), 16, 16)));
    EXPECT_FALSE(qr::default_layout(video(bgra, 0, 16)));
    EXPECT_FALSE(qr::default_layout(video(bgra, -16, 16)));
    EXPECT_FALSE(qr::default_layout(video(bgra, 16, -1)));
    // 32-bit arithmetic would wrap these to a small buffer.
    EXPECT_FALSE(qr::default_layout(video(bgra, 1 << 30, 1 << 30)));
    EXPECT_FALSE(qr::default_layout(video(bgra, 65536, 65536)));
    EXPECT_FALSE(qr::default_layout(video(QIVLIB_FOURCC('H', '2', '6', '4'), 1, 1, -5)));

    recv_audio_queue_item item;
    item.sample_count = INT32_MAX;
    item.channel_count = INT32_MAX;
    EXPECT_FALSE(qr::default_layout(item));
    item.sample_count = 1000;
    item.channel_count = 0;
    EXPECT_FALSE(qr::default_layout(item));
    item.channel_count = 3;
    const auto layout = qr::default_layout(item);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->stride, 4000);
    EXPECT_EQ(layout->size, 12000u);
}

TEST(FrameAllocators, AllocateAndFreeByAddress) {
    qr::video_allocator_registry registry;
    auto frame = video(QIVLIB_FOURCC('B', 'G', 'R', 'A'), 1920, 1080);
    registry.allocate(frame);
    ASSERT_NE(frame.data, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(frame.data) % 32, 0u);
    EXPECT_EQ(frame.bytes_per_row, 7680);
    frame.data[0] = 1;
    frame.data[7680 * 1080 - 1] = 2;  // the whole picture is writable (ASan checks)
    EXPECT_EQ(registry.outstanding(), 1u);

    uint8_t foreign[64];
    auto other = frame;
    other.data = foreign + 32;
    EXPECT_FALSE(registry.free(other));
    EXPECT_TRUE(registry.free(frame));
    EXPECT_FALSE(registry.free(frame));  // a second free does nothing
    EXPECT_EQ(registry.outstanding(), 0u);

    auto bad = video(QIVLIB_FOURCC('Y', 'U', 'Y', '2'), 16, 16);
    registry.allocate(bad);
    EXPECT_EQ(bad.data, nullptr);
}

namespace {

// An application's allocator that hands out one buffer of its own and counts its calls;
// with `starve_registry` the registry gets no memory right after it.
struct counting_allocator {
    int allocated = 0;
    int released = 0;
    bool starve_registry = false;
    uint8_t storage[64];

    void install(qr::audio_allocator_registry& registry) {
        registry.set_allocator(this, &allocate, &release);
    }
    static bool allocate(void* user, recv_audio_queue_item* item) {
        auto* self = static_cast<counting_allocator*>(user);
        ++self->allocated;
        item->data = self->storage;
        item->bytes_per_channel = 16;
        if (self->starve_registry)
            qiv::test::fail_next_new_on_this_thread(1);
        return true;
    }
    static bool release(void* user, recv_audio_queue_item*) {
        ++static_cast<counting_allocator*>(user)->released;
        return true;
    }
};

}  // namespace

TEST(FrameAllocators, CustomAllocatorKeepsItsOwnFrees) {
    counting_allocator c;
    qr::audio_allocator_registry registry;
    c.install(registry);
    recv_audio_queue_item custom;
    registry.allocate(custom);
    ASSERT_EQ(custom.data, c.storage);
    registry.set_allocator(nullptr, nullptr, nullptr);  // back to the default
    recv_audio_queue_item standard;
    standard.sample_count = 10;
    registry.allocate(standard);
    ASSERT_NE(standard.data, nullptr);
    EXPECT_TRUE(registry.free(custom));
    EXPECT_EQ(c.released, 1);
    // The registry frees what the caller still holds when it goes (ASan checks leaks).
}

// A buffer the registry cannot remember (no memory for its entry) could never be freed
// through it: it goes back to its allocator and the allocation fails, without an exception
// (plugins allocate through callbacks that must not throw).
TEST(FrameAllocators, ABufferThatCannotBeRememberedIsGivenBack) {
    counting_allocator c;
    c.starve_registry = true;
    qr::audio_allocator_registry registry;
    c.install(registry);
    recv_audio_queue_item item;
    EXPECT_NO_THROW(registry.allocate(item));
    EXPECT_FALSE(qiv::test::new_failure_pending());
    EXPECT_EQ(item.data, nullptr);
    EXPECT_EQ(c.allocated, 1);
    EXPECT_EQ(c.released, 1);
    EXPECT_EQ(registry.outstanding(), 0u);
}
