#pragma once
// Network messages: the 12-byte wire header, the reference-counted in-memory
// message the runtime passes between threads, and the limits a reader checks on a
// header that comes from a peer before it allocates anything.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/block_pool.hpp"

namespace qiv::net {

static_assert(std::endian::native == std::endian::little,
              "the wire format is little-endian and read in place");

enum message_type : uint16_t { message_video = 0, message_audio = 1, message_metadata = 2 };

// Wire header, followed directly by the extension and the payload.
struct network_message_header {
    uint16_t version;  // bits 0-14: extension version; bit 15: scrambled
    uint16_t type;
    uint32_t extension_size;
    uint32_t payload_size;
};
static_assert(sizeof(network_message_header) == 12);

constexpr size_t message_header_size_bytes = 12;
constexpr uint16_t message_scrambled_flag = 0x8000;
constexpr uint16_t message_version_mask = 0x7fff;
constexpr uint32_t min_extension_size = 8;
constexpr uint32_t max_extension_size = 1024;
constexpr uint64_t max_metadata_payload = 0x1000000;  // 16 MiB
// Bound on a video or audio payload taken from a peer: well above any compressed
// picture, small enough that a forged size cannot exhaust memory.
constexpr uint64_t max_media_payload = 64ull << 20;

// Largest payload a peer may announce for a message of this type.
constexpr uint64_t max_payload_for_type(uint16_t type) {
    return type == message_metadata ? max_metadata_payload : max_media_payload;
}
// Largest whole serialised message (header, extension, payload) a transport or a
// destination accepts from a peer.
constexpr uint64_t max_message_total =
    message_header_size_bytes + max_extension_size + max_media_payload;

// True when a header read from a peer keeps the format's limits.
bool header_within_limits(const network_message_header& header);

struct message_fragment {
    const uint8_t* data;
    uint32_t length;
};

struct message_part {
    const uint8_t* data;
    size_t size;
};

// Growable byte buffer that allocates exactly the capacity asked for.
class byte_buffer {
public:
    uint8_t* data() { return storage_.get(); }
    const uint8_t* data() const { return storage_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    void reserve(size_t capacity);
    void resize(size_t size);  // new bytes are zero
    uint8_t* grow(size_t n);   // returns where the n new bytes go
    void clear_storage();

private:
    std::unique_ptr<uint8_t[]> storage_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

class network_message;

// Creation (reference count 1). Throw std::bad_alloc when memory runs out.
network_message* message_create(uint16_t type, uint16_t version, uint32_t extension_size,
                                uint32_t payload_size, uint32_t extra_capacity);
// From 12 header bytes read from a peer: checks the limits first and returns null
// (allocating nothing) when they are broken or memory runs out. Version bit 15 is
// kept. The caller fills message_extension() and message_grow_payload().
network_message* message_from_header(const uint8_t* header12, uint32_t extra_capacity) noexcept;
network_message* message_create_pooled(uint16_t type, uint16_t version, uint32_t extension_size,
                                       uint32_t payload_size, block_pool& payload_pool);
network_message* message_create_from_fragments(uint16_t type, uint16_t version,
                                               uint32_t extension_size,
                                               std::vector<message_fragment> fragments,
                                               std::shared_ptr<const void> owner);

network_message_header* network_message_header_of(network_message* message);
const network_message_header* network_message_header_of(const network_message* message);
constexpr size_t message_header_size() {
    return message_header_size_bytes;
}
uint8_t* message_extension(network_message* message);
uint32_t message_extension_size(const network_message* message);
size_t message_payload_chunk_count(const network_message* message);
uint8_t* message_payload_chunk(network_message* message, size_t index);
const uint8_t* message_payload_chunk(const network_message* message, size_t index);
uint64_t message_payload_chunk_size(const network_message* message, size_t index);
// Own buffer or pooled block only; false when a pooled block would overflow or the
// payload is a fragment list.
bool message_append_payload(network_message* message, const void* bytes, size_t n);
// Extends the payload by n bytes and returns where to write them (null when it
// cannot: pooled capacity exceeded, fragments, or no memory).
uint8_t* message_grow_payload(network_message* message, size_t n) noexcept;
uint8_t* message_resize_payload(network_message* message, size_t n) noexcept;
std::vector<message_part> message_gather(const network_message* message);
void message_add_ref(network_message* message);
void message_release(network_message* message);

// Shared ownership of a message for C++ callers.
class message_ref {
public:
    message_ref() = default;
    // Takes over one reference the caller holds.
    explicit message_ref(network_message* adopted) : message_(adopted) {}
    message_ref(const message_ref& other) : message_(other.message_) {
        if (message_)
            message_add_ref(message_);
    }
    message_ref(message_ref&& other) noexcept : message_(other.message_) {
        other.message_ = nullptr;
    }
    message_ref& operator=(message_ref other) noexcept {
        std::swap(message_, other.message_);
        return *this;
    }
    ~message_ref() {
        if (message_)
            message_release(message_);
    }
    network_message* get() const { return message_; }
    network_message* detach() {
        auto* m = message_;
        message_ = nullptr;
        return m;
    }
    explicit operator bool() const { return message_ != nullptr; }

private:
    network_message* message_ = nullptr;
};

}  // namespace qiv::net
