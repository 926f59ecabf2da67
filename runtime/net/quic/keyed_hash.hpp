#pragma once
// A keyed hash (SipHash-2-4, 64-bit result) for short messages whose author must be this
// process: a value it hands a peer and takes back later, which the peer cannot forge
// without the key. Pure code: no I/O, no shared state.

#include <array>
#include <cstddef>
#include <cstdint>

namespace wyq_quic::details {

using hash_key = std::array<uint8_t, 16>;

uint64_t keyed_hash(const hash_key& key, const uint8_t* data, size_t length);

}  // namespace wyq_quic::details
