#pragma once
// The front's frame allocator registries: every picture and sample buffer handed to the
// caller is allocated through one of them and remembered with the function that frees
// it, so a free finds its allocator by the buffer's address alone, whichever receiver
// of the front made it, and a buffer the registry does not know is left alone.

#include <qivlib.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "core/lockfree_ring.hpp"

namespace qiv::reference::recv {

// Largest buffer the default allocator hands out; frames announcing more are not
// decoded. Sizes are worked out in 64-bit arithmetic before this test.
inline constexpr uint64_t max_frame_buffer_bytes = uint64_t{1} << 30;

struct buffer_layout {
    int32_t stride;
    uint64_t size;
};

// Stride and size the default allocator gives a frame; nothing for an unknown FourCC,
// non-positive dimensions or a size beyond the limit.
std::optional<buffer_layout> default_layout(const QIVlib_video_frame_v2_t& frame);
std::optional<buffer_layout> default_layout(const recv_audio_queue_item& item);

// The version 2 capture's planar-float record of a queued sound frame; the buffer stays the
// registry's.
inline void copy_planar_audio(const recv_audio_queue_item& item, QIVlib_audio_frame_v2_t& out) {
    out.sample_rate = item.sample_rate;
    out.channel_count = item.channel_count;
    out.sample_count = item.sample_count;
    out.timecode = item.timecode;
    out.data = reinterpret_cast<float*>(item.data);
    out.bytes_per_channel = item.bytes_per_channel;
    out.metadata = item.metadata;
    out.timestamp = item.timestamp;
}

template <typename Frame>
class frame_allocator_registry {
public:
    using allocate_fn = bool (*)(void* user, Frame* frame);
    using release_fn = bool (*)(void* user, Frame* frame);

    frame_allocator_registry();
    ~frame_allocator_registry();
    frame_allocator_registry(const frame_allocator_registry&) = delete;
    frame_allocator_registry& operator=(const frame_allocator_registry&) = delete;

    // Installs an allocator; with either function missing, the default one.
    void set_allocator(void* user, allocate_fn allocate, release_fn release);
    // Fills the frame's data pointer and stride; the data pointer stays null on failure.
    void allocate(Frame& frame) noexcept;
    // Frees a buffer this registry handed out; false (and nothing freed) otherwise.
    bool free(const Frame& frame);

    std::size_t outstanding() const;

private:
    struct entry {
        release_fn release;
        void* user;
    };
    // Freed buffers of the default allocator, reused for later frames of about the same
    // size.
    core::recycle_pool<void> pool_;
    mutable std::shared_mutex lock_;
    allocate_fn allocate_;
    release_fn release_;
    void* user_;
    mutable std::mutex outstanding_lock_;
    std::unordered_map<const void*, entry> outstanding_;
};

using video_allocator_registry = frame_allocator_registry<QIVlib_video_frame_v2_t>;
using audio_allocator_registry = frame_allocator_registry<recv_audio_queue_item>;

extern template class frame_allocator_registry<QIVlib_video_frame_v2_t>;
extern template class frame_allocator_registry<recv_audio_queue_item>;

}  // namespace qiv::reference::recv
