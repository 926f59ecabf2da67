// The registries of the allocators that hand out and free the caller's frame buffers.
#include "recv/frame_allocators.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qiv::reference::recv {
namespace {

// Works out strides and sizes by FourCC, allocates frame buffers and remembers how to free them.
// allocate() calls the installed allocator and stores the buffer's address with the matching
// release function and user pointer; free() looks the address up and calls what was stored. The
// default pair sizes a buffer with default_layout() and reuses heap blocks through the registry's
// pool. The reader-writer lock covers the installed functions and the mutex covers the table of
// buffers; where both are needed, the reader-writer lock comes first.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return QIVLIB_FOURCC(a, b, c, d);
}

// `to` must not be zero but need not be a power of two: 3842 rounded to 32 is 3873 / 32 * 32 =
// 3872.
uint64_t round_up(uint64_t value, uint64_t to) {
    return (value + to - 1) / to * to;
}

// The stride test also covers overflow. With a stride of at most INT32_MAX, the largest size
// worked out below, stride * 3 * h, stays under 2^64, so a product that wrapped comes with a
// stride that is refused here.
std::optional<buffer_layout> make_layout(uint64_t stride, uint64_t size) {
    if (stride == 0 || stride > INT32_MAX || size == 0 || size > max_frame_buffer_bytes) {
        return std::nullopt;
    }
    return buffer_layout{static_cast<int32_t>(stride), size};
}

// Decides how default_layout() reads a frame: for these codes bytes_per_row is the size of the
// data, for others the size follows from width and height.
bool is_compressed_video(uint32_t code) {
    switch (code) {
        case fourcc('Q', 'V', 'X', '0'):
        case fourcc('q', 'v', 'x', '0'):
        case fourcc('Q', 'V', 'X', '2'):
        case fourcc('q', 'v', 'x', '2'):
        case fourcc('Q', 'V', 'X', '7'):
        case fourcc('q', 'v', 'x', '7'):
        case fourcc('H', '2', '6', '4'):
        case fourcc('h', '2', '6', '4'):
        case fourcc('H', 'E', 'V', 'C'):
        case fourcc('h', 'e', 'v', 'c'):
        case fourcc('A', '2', '6', '4'):
        case fourcc('a', '2', '6', '4'):
        case fourcc('A', 'E', 'V', 'C'):
        case fourcc('a', 'e', 'v', 'c'):
            return true;
        default:
            return false;
    }
}

// A buffer of the default allocator: one heap block whose first 8 bytes hold its size;
// the data starts 32-byte aligned 16 to 47 bytes in, and the 8 bytes before the data
// hold the block's address.
constexpr uint64_t block_overhead = 51;

// Leaves room for both 8-byte fields below the data. A block at 80 gives (80 + 47) & ~31 = 96: the
// size lies at 80 to 87, the block's address at 88 to 95. A block at 64 also gives 96, 32 bytes
// in.
uint8_t* data_of(void* block) {
    const auto address = reinterpret_cast<uintptr_t>(block);
    auto* data = reinterpret_cast<uint8_t*>((address + 47) & ~uintptr_t{31});
    std::memcpy(data - 8, &block, sizeof block);
    return data;
}

// The inverse of data_of(); it must be given exactly the pointer data_of() returned, since it
// reads the 8 bytes before it.
void* block_of(const uint8_t* data) {
    void* block;
    std::memcpy(&block, data - 8, sizeof block);
    return block;
}

// The specialisations, with the set_stride() overloads, hide where the video and audio structs
// differ, so one allocate and release template serves both.
template <typename Frame>
uint8_t*& data_field(Frame& frame);
template <>
uint8_t*& data_field(QIVlib_video_frame_v2_t& frame) {
    return frame.data;
}
template <>
uint8_t*& data_field(recv_audio_queue_item& item) {
    return item.data;
}

void set_stride(QIVlib_video_frame_v2_t& frame, int32_t stride) {
    frame.bytes_per_row = stride;
}
void set_stride(recv_audio_queue_item& item, int32_t stride) {
    item.bytes_per_channel = stride;
}

// The size is that of the whole block, block_overhead included, as take_block() wrote it.
uint64_t block_size(const void* block) {
    uint64_t size;
    std::memcpy(&size, block, sizeof size);
    return size;
}

// A block of at least `total` bytes: a cached one when it is not more than twice that
// size, else a new one.
void* take_block(core::recycle_pool<void>& pool, uint64_t total) {
    while (void* block = pool.take()) {
        // For a total of 1000, cached blocks of 1000 to 2000 bytes are taken. A misfit is freed
        // and the next one tried, so blocks of an old picture size leave the pool once the format
        // changes.
        const uint64_t size = block_size(block);
        if (size >= total && size <= 2 * total)
            return block;
        std::free(block);
    }
    void* block = std::malloc(total);
    // Written once, for a new block. A reused block keeps its true size, which may be larger than
    // the current request.
    if (block)
        std::memcpy(block, &total, sizeof total);
    return block;
}

// `user` must be the registry's pool, as the constructor and set_allocator() pass it. The frame is
// not touched until both the layout and the block are there.
template <typename Frame>
bool default_allocate(void* user, Frame* frame) {
    const auto layout = default_layout(*frame);
    if (!layout)
        return false;
    void* block =
        take_block(*static_cast<core::recycle_pool<void>*>(user), layout->size + block_overhead);
    if (!block)
        return false;
    data_field(*frame) = data_of(block);
    set_stride(*frame, layout->stride);
    return true;
}

template <typename Frame>
bool default_release(void* user, Frame* frame) {
    if (const uint8_t* data = data_field(*frame)) {
        void* block = block_of(data);
        // A block the pool does not accept is still owned here and goes back to the heap.
        if (!static_cast<core::recycle_pool<void>*>(user)->give_back(block))
            std::free(block);
    }
    return true;
}

}  // namespace

std::optional<buffer_layout> default_layout(const QIVlib_video_frame_v2_t& frame) {
    const uint32_t code = static_cast<uint32_t>(frame.fourcc);
    if (is_compressed_video(code)) {
        if (frame.bytes_per_row <= 0)
            return std::nullopt;
        // The stride repeats the data size while the buffer is rounded up: 1001 bytes give stride
        // 1001 and size 1024.
        const uint64_t size = static_cast<uint64_t>(frame.bytes_per_row);
        return make_layout(size, round_up(size, 32));
    }
    if (frame.width <= 0 || frame.height <= 0)
        return std::nullopt;
    const uint64_t w = static_cast<uint64_t>(frame.width);
    const uint64_t h = static_cast<uint64_t>(frame.height);
    const uint64_t even_w = round_up(w, 2);
    switch (code) {
        case fourcc('U', 'Y', 'V', 'Y'): {
            const uint64_t stride = round_up(2 * w, 32);
            return make_layout(stride, stride * h);
        }
        case fourcc('U', 'Y', 'V', 'A'): {
            const uint64_t stride = round_up(2 * even_w, 32);
            // The alpha plane follows the picture with half its stride. 1920x1080 gives stride
            // 3840 and 4147200 + 2073600 bytes; input.cpp finds the alpha plane by the same rule.
            return make_layout(stride, stride * h + stride * h / 2);
        }
        case fourcc('B', 'G', 'R', 'A'):
        case fourcc('B', 'G', 'R', 'X'):
        case fourcc('R', 'G', 'B', 'A'):
        case fourcc('R', 'G', 'B', 'X'): {
            const uint64_t stride = round_up(4 * w, 32);
            return make_layout(stride, stride * h);
        }
        case fourcc('N', 'V', '1', '2'): {
            const uint64_t stride = round_up(even_w, 32);
            return make_layout(stride, stride * 2 * h);
        }
        case fourcc('I', '4', '2', '0'):
        case fourcc('Y', 'V', '1', '2'): {
            const uint64_t stride = round_up(even_w, 32);
            // Two chroma planes of half the stride, with the height rounded up so that an odd last
            // row keeps its chroma: 1920x1081 adds 1082 * 960 bytes to 1920 * 1081.
            return make_layout(stride, stride * h + round_up(h, 2) * (stride / 2));
        }
        case fourcc('P', '2', '1', '6'): {
            const uint64_t stride = round_up(2 * even_w, 32);
            return make_layout(stride, stride * 2 * h);
        }
        case fourcc('P', 'A', '1', '6'): {
            const uint64_t stride = round_up(2 * even_w, 32);
            return make_layout(stride, stride * 3 * h);
        }
        default:
            return std::nullopt;
    }
}

std::optional<buffer_layout> default_layout(const recv_audio_queue_item& item) {
    const uint32_t code = static_cast<uint32_t>(item.fourcc);
    if (code == 255 || code == fourcc('O', 'p', 'u', 's')) {
        if (item.bytes_per_channel <= 0)
            return std::nullopt;
        const uint64_t size = static_cast<uint64_t>(item.bytes_per_channel);
        return make_layout(size, round_up(size, 32));
    }
    if (code != fourcc('F', 'L', 'T', 'p'))
        return std::nullopt;
    if (item.sample_count <= 0 || item.channel_count <= 0)
        return std::nullopt;
    // One plane per channel, each padded to 32 bytes: 1601 samples need 6404 bytes, so the stride
    // is 6432 and two channels take 12864.
    const uint64_t stride = round_up(4 * static_cast<uint64_t>(item.sample_count), 32);
    return make_layout(stride, stride * static_cast<uint64_t>(item.channel_count));
}

template <typename Frame>
frame_allocator_registry<Frame>::frame_allocator_registry()
    : allocate_(&default_allocate<Frame>), release_(&default_release<Frame>), user_(&pool_) {}

template <typename Frame>
frame_allocator_registry<Frame>::~frame_allocator_registry() {
    // Buffers still out are released with their own allocator, which gets a frame with just the
    // data pointer filled in. This comes before the drain because the default release puts blocks
    // back into pool_.
    for (auto& [data, e] : outstanding_) {
        Frame frame;
        data_field(frame) = static_cast<uint8_t*>(const_cast<void*>(data));
        e.release(e.user, &frame);
    }
    pool_.drain([](void* block) { std::free(block); });
}

template <typename Frame>
void frame_allocator_registry<Frame>::set_allocator(void* user, allocate_fn allocate,
                                                    release_fn release) {
    // Waits for running allocations, so functions and user pointer change together. Buffers
    // already out keep their old release function and user pointer, which must stay usable until
    // the last of them is freed.
    std::unique_lock lock(lock_);
    if (allocate && release) {
        allocate_ = allocate;
        release_ = release;
        user_ = user;
    } else {
        allocate_ = &default_allocate<Frame>;
        release_ = &default_release<Frame>;
        user_ = &pool_;
    }
}

template <typename Frame>
void frame_allocator_registry<Frame>::allocate(Frame& frame) noexcept {
    data_field(frame) = nullptr;
    std::shared_lock lock(lock_);
    // An allocator that reports success but leaves the data pointer null counts as failed.
    if (!allocate_(user_, &frame) || !data_field(frame)) {
        data_field(frame) = nullptr;
        return;
    }
    try {
        // Allocations run side by side under the shared lock, so the table needs a lock of its
        // own.
        std::lock_guard add(outstanding_lock_);
        outstanding_[data_field(frame)] = entry{release_, user_};
    } catch (...) {
        // Not remembered, the buffer could never be freed through the registry: it goes
        // back at once and the allocation fails (the callers include noexcept plugin
        // callbacks).
        release_(user_, &frame);
        data_field(frame) = nullptr;
    }
}

template <typename Frame>
bool frame_allocator_registry<Frame>::free(const Frame& frame) {
    Frame copy = frame;
    if (!data_field(copy))
        return false;
    // Held through the release call, so it never overlaps an allocation; a release function must
    // not call back into allocate(), free() or set_allocator().
    std::unique_lock lock(lock_);
    entry e;
    {
        std::lock_guard remove(outstanding_lock_);
        const auto it = outstanding_.find(data_field(copy));
        if (it == outstanding_.end())
            return false;
        e = it->second;
        // Removed before the release, so a second free of the same address finds nothing and
        // returns false.
        outstanding_.erase(it);
    }
    return e.release(e.user, &copy);
}

template <typename Frame>
std::size_t frame_allocator_registry<Frame>::outstanding() const {
    std::lock_guard lock(outstanding_lock_);
    return outstanding_.size();
}

template class frame_allocator_registry<QIVlib_video_frame_v2_t>;
template class frame_allocator_registry<recv_audio_queue_item>;

}  // namespace qiv::reference::recv
