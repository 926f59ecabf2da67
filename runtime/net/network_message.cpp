// The 12-byte wire header and the reference-counted network message.
#include "net/network_message.hpp"

#include <cstring>
#include <new>
#include <utility>

namespace qiv::net {

namespace {

// Version written when the creator gives none, and the extension size that goes
// with a version when the creator gives no size.
uint16_t default_version(uint16_t type, uint16_t version) {
    // A caller's version is kept as it is, flag bits included; a type not listed below keeps
    // version 0.
    if (version != 0)
        return version;
    switch (type) {
        case message_video:
            return 6;
        case message_audio:
            return 4;
        case message_metadata:
            return 3;
        default:
            return version;
    }
}

uint32_t default_extension_size(uint16_t type, uint16_t version, uint32_t extension_size) {
    if (extension_size != 0)
        return extension_size;
    // Only the masked bits choose the size, so bits outside the mask don't change it. Masked audio
    // version 1 gives 24 bytes, 2 gives 33.
    const uint16_t v = version & message_version_mask;
    switch (type) {
        case message_video:
            return v <= 2 ? 48 : 57;
        case message_audio:
            return v <= 1 ? 24 : 33;
        case message_metadata:
            return 8;
        default:
            return extension_size;
    }
}

}  // namespace

// Both extension bounds and the payload limit are inclusive. A version with bits set only outside
// the mask counts as version 0 and is refused.
bool header_within_limits(const network_message_header& header) {
    if ((header.version & message_version_mask) == 0)
        return false;
    if (header.extension_size < min_extension_size || header.extension_size > max_extension_size)
        return false;
    return header.payload_size <= max_payload_for_type(header.type);
}

void byte_buffer::reserve(size_t capacity) {
    if (capacity <= capacity_)
        return;
    // Capacity grows to exactly the size asked for, with no doubling, so callers that append in
    // steps should reserve up front. Allocating before any member changes leaves the buffer intact
    // if this throws. Pointers into the old storage die with the move below.
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (size_ > 0)
        std::memcpy(grown.get(), storage_.get(), size_);
    storage_ = std::move(grown);
    capacity_ = capacity;
}

// Added bytes are zeroed; shrinking only lowers the size and keeps the storage for later growth.
void byte_buffer::resize(size_t size) {
    reserve(size);
    if (size > size_)
        std::memset(storage_.get() + size_, 0, size - size_);
    size_ = size;
}

// Unlike resize(), this leaves the new bytes uninitialised for the caller to fill. With size 10
// and n = 4 it returns the address of byte 10 and the size becomes 14.
uint8_t* byte_buffer::grow(size_t n) {
    reserve(size_ + n);
    uint8_t* at = storage_.get() + size_;
    size_ += n;
    return at;
}

void byte_buffer::clear_storage() {
    storage_.reset();
    size_ = capacity_ = 0;
}

// The reference-counted message. `form` is chosen at creation and decides which payload members
// count: `own`, the pooled group, or the fragments with their owner. The payload functions below
// switch on it.
class network_message {
public:
    enum class payload_form { own, pooled, fragments };

    network_message_header header{};
    byte_buffer extension;
    payload_form form = payload_form::own;
    byte_buffer own;
    block_pool* payload_pool = nullptr;
    uint8_t* pooled = nullptr;
    // Stays at or below pooled_capacity; the pooled block is never swapped for a larger one.
    uint64_t pooled_used = 0;
    uint64_t pooled_capacity = 0;
    std::vector<message_fragment> fragments;
    uint64_t fragments_total = 0;
    // Held until the message is destroyed, so memory it owns behind the fragment pointers lives as
    // long as the message.
    std::shared_ptr<const void> owner;
    // Starts at 1: the creator holds the first reference and gives it up with message_release().
    std::atomic<int32_t> references{1};

    // The payload block goes back to the pool it was taken from, so that pool must outlive the
    // message. Other forms are freed by their members.
    ~network_message() {
        if (pooled && payload_pool)
            payload_pool->release(pooled);
    }

    void set_payload_size(uint64_t n) { header.payload_size = static_cast<uint32_t>(n); }
};

namespace {

// Builds the message object inside a block of the message pool.
network_message* new_message() {
    void* block = message_block_pool().take(sizeof(network_message));
    return new (block) network_message();
}

// The object was built by placement new in a pool block, so the destructor runs by hand and the
// storage returns to the pool; a plain delete would free an address that operator new never
// returned.
void destroy_message(network_message* message) {
    message->~network_message();
    message_block_pool().release(message);
}

// Destroys a half-built message when a later creation step throws; release() empties the guard so
// that the finished message survives it.
struct message_guard {
    network_message* message;
    ~message_guard() {
        if (message)
            destroy_message(message);
    }
    network_message* release() { return std::exchange(message, nullptr); }
};

// The version must be settled first, because the default extension size is derived from it. The
// extension is then allocated zero-filled, and payload_size is left alone.
void set_header(network_message* m, uint16_t type, uint16_t version, uint32_t extension_size) {
    m->header.type = type;
    m->header.version = default_version(type, version);
    m->header.extension_size = default_extension_size(type, m->header.version, extension_size);
    m->extension.resize(m->header.extension_size);
}

}  // namespace

network_message* message_create(uint16_t type, uint16_t version, uint32_t extension_size,
                                uint32_t payload_size, uint32_t extra_capacity) {
    message_guard guard{new_message()};
    // Added in 64 bits: 0xffffffff plus 1 would wrap to 0 in 32. This only reserves room; the
    // payload stays empty and payload_size stays 0 until bytes are appended.
    guard.message->own.reserve(uint64_t{payload_size} + extra_capacity);
    set_header(guard.message, type, version, extension_size);
    return guard.release();
}

network_message* message_from_header(const uint8_t* header12, uint32_t extra_capacity) noexcept {
    network_message_header header;
    // Copied rather than cast, so the source bytes need no particular alignment. Fields are taken
    // in the host's byte order.
    std::memcpy(&header, header12, sizeof header);
    // Checked before anything is allocated, so an out-of-range size in a received header can't
    // trigger a huge reservation. It also ensures a nonzero version, which default_version() then
    // keeps.
    if (!header_within_limits(header))
        return nullptr;
    try {
        network_message* m = message_create(header.type, header.version, header.extension_size,
                                            header.payload_size, extra_capacity);
        return m;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

network_message* message_create_pooled(uint16_t type, uint16_t version, uint32_t extension_size,
                                       uint32_t payload_size, block_pool& payload_pool) {
    message_guard guard{new_message()};
    network_message* m = guard.message;
    m->form = network_message::payload_form::pooled;
    // The pool pointer is set only after take() succeeds. If take() throws, both pointers are
    // still null and the destructor returns nothing; if set_header() throws later, the guard gives
    // this block back.
    m->pooled = static_cast<uint8_t*>(payload_pool.take(payload_size));
    m->payload_pool = &payload_pool;
    // The limit is the size requested, even when the pool hands out a larger recycled block.
    m->pooled_capacity = payload_size;
    set_header(m, type, version, extension_size);
    return guard.release();
}

network_message* message_create_from_fragments(uint16_t type, uint16_t version,
                                               uint32_t extension_size,
                                               std::vector<message_fragment> fragments,
                                               std::shared_ptr<const void> owner) {
    message_guard guard{new_message()};
    network_message* m = guard.message;
    m->form = network_message::payload_form::fragments;
    m->fragments = std::move(fragments);
    m->owner = std::move(owner);
    for (const auto& f : m->fragments)
        m->fragments_total += f.length;
    // The payload is complete from the start, so its size is the sum of the lengths: fragments of
    // 100 and 50 bytes give 150.
    m->set_payload_size(m->fragments_total);
    set_header(m, type, version, extension_size);
    return guard.release();
}

network_message_header* network_message_header_of(network_message* message) {
    return &message->header;
}

const network_message_header* network_message_header_of(const network_message* message) {
    return &message->header;
}

uint8_t* message_extension(network_message* message) {
    return message->extension.data();
}

uint32_t message_extension_size(const network_message* message) {
    return static_cast<uint32_t>(message->extension.size());
}

// An empty fragment list still counts as one chunk, which then reads as a null pointer with size
// 0, so callers must check the size before using the data.
size_t message_payload_chunk_count(const network_message* message) {
    if (message->form != network_message::payload_form::fragments)
        return 1;
    return message->fragments.empty() ? 1 : message->fragments.size();
}

const uint8_t* message_payload_chunk(const network_message* message, size_t index) {
    switch (message->form) {
        case network_message::payload_form::own:
            return index == 0 ? message->own.data() : nullptr;
        case network_message::payload_form::pooled:
            return index == 0 ? message->pooled : nullptr;
        case network_message::payload_form::fragments:
            return index < message->fragments.size() ? message->fragments[index].data : nullptr;
    }
    return nullptr;
}

uint8_t* message_payload_chunk(network_message* message, size_t index) {
    // The cast to const selects the other overload; without it this function would call itself
    // forever.
    return const_cast<uint8_t*>(
        message_payload_chunk(static_cast<const network_message*>(message), index));
}

uint64_t message_payload_chunk_size(const network_message* message, size_t index) {
    switch (message->form) {
        case network_message::payload_form::own:
            return index == 0 ? message->own.size() : 0;
        case network_message::payload_form::pooled:
            return index == 0 ? message->pooled_used : 0;
        case network_message::payload_form::fragments:
            return index < message->fragments.size() ? message->fragments[index].length : 0;
    }
    return 0;
}

// Returns where the n new, uninitialised bytes begin and keeps header.payload_size equal to the
// bytes held. Null means the message is unchanged.
uint8_t* message_grow_payload(network_message* message, size_t n) noexcept {
    switch (message->form) {
        case network_message::payload_form::own: {
            // payload_size is a 32-bit field, so a larger total could not be described in the
            // header.
            if (uint64_t{message->own.size()} + n > 0xffffffffu)
                return nullptr;
            try {
                // May move the whole payload, which invalidates chunk pointers handed out earlier.
                uint8_t* at = message->own.grow(n);
                message->set_payload_size(message->own.size());
                return at;
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        case network_message::payload_form::pooled: {
            // With capacity 1500 and 1400 used, 100 more bytes fit exactly and 101 are refused.
            if (message->pooled_used + n > message->pooled_capacity)
                return nullptr;
            uint8_t* at = message->pooled + message->pooled_used;
            message->pooled_used += n;
            message->set_payload_size(message->pooled_used);
            return at;
        }
        case network_message::payload_form::fragments:
            return nullptr;
    }
    return nullptr;
}

bool message_append_payload(network_message* message, const void* bytes, size_t n) {
    uint8_t* at = message_grow_payload(message, n);
    // A null result with n = 0 is no failure: an own payload without storage yields null too.
    if (at == nullptr && n > 0)
        return false;
    if (n > 0)
        std::memcpy(at, bytes, n);
    return true;
}

uint8_t* message_resize_payload(network_message* message, size_t n) noexcept {
    // Null is the normal result for size 0, so it signals failure only when n is above 0. Storage
    // is kept for reuse, and a fragment message stays as it was.
    if (n == 0) {
        if (message->form == network_message::payload_form::own)
            message->own.resize(0);
        if (message->form == network_message::payload_form::pooled)
            message->pooled_used = 0;
        if (message->form != network_message::payload_form::fragments)
            message->set_payload_size(0);
        return nullptr;
    }
    switch (message->form) {
        case network_message::payload_form::own:
            if (n > 0xffffffffu)
                return nullptr;
            try {
                // Growth here zero-fills the added bytes; the pooled case below only moves the
                // count, leaving whatever the block held.
                message->own.resize(n);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            message->set_payload_size(n);
            return message->own.data();
        case network_message::payload_form::pooled:
            if (n > message->pooled_capacity)
                return nullptr;
            message->pooled_used = n;
            message->set_payload_size(n);
            return message->pooled;
        case network_message::payload_form::fragments:
            return nullptr;
    }
    return nullptr;
}

// The parts point into the message and copy nothing, so the caller must hold a reference and leave
// the message unchanged while using them. They come in wire order: header, extension, payload.
std::vector<message_part> message_gather(const network_message* message) {
    std::vector<message_part> parts;
    parts.push_back({reinterpret_cast<const uint8_t*>(&message->header), sizeof message->header});
    parts.push_back({message->extension.data(), message->extension.size()});
    const size_t chunks = message_payload_chunk_count(message);
    for (size_t i = 0; i < chunks; ++i) {
        const uint64_t size = message_payload_chunk_size(message, i);
        // A message without payload still reports one chunk, of size 0, which must not become a
        // part.
        if (size == 0)
            break;
        parts.push_back({message_payload_chunk(message, i), static_cast<size_t>(size)});
    }
    return parts;
}

void message_add_ref(network_message* message) {
    // Relaxed is enough because the caller already holds a reference, so the count can't reach 0
    // meanwhile.
    message->references.fetch_add(1, std::memory_order_relaxed);
}

void message_release(network_message* message) {
    if (message == nullptr)
        return;
    // fetch_sub returns the value before the subtraction, so 1 marks the last holder. The
    // acquire-release order makes the other holders' earlier writes visible before the message is
    // destroyed.
    if (message->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        destroy_message(message);
}

}  // namespace qiv::net
