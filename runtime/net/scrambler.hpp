#pragma once
// Payload scrambler: a reversible, in-place transform of a message's extension
// (and, for metadata, its payload) flagged by bit 15 of the header's version.
// Everything derives from the constants in scrambler.cpp and the message's own
// sizes; the runtime and the test tools share this one implementation.

#include <cstddef>
#include <cstdint>

#include "net/network_message.hpp"

namespace qiv::net {

enum class scramble_variant { keystream, mixing };

// Variant for a type and a version (bit 15 ignored).
scramble_variant scramble_variant_for(uint16_t type, uint16_t version);

struct keystream_state {
    uint64_t s0;
    uint64_t s1;
};
keystream_state keystream_start(uint32_t seed);
void keystream_scramble(keystream_state& state, uint8_t* data, size_t length);
void keystream_unscramble(keystream_state& state, uint8_t* data, size_t length);

void mixing_scramble(uint8_t* data, size_t length, uint32_t seed);
void mixing_unscramble(uint8_t* data, size_t length, uint32_t seed);

void xor_into(uint8_t* destination, const uint8_t* source, size_t length);

// Explicit regions: `header` is the message's 12 header bytes, the extension and
// payload regions are scrambled as far as the given lengths reach. The payload is
// covered only for metadata. Returns false (no change) when already scrambled.
bool scramble_regions(network_message_header& header, uint8_t* extension, size_t extension_length,
                      uint8_t* payload, size_t payload_length);
// Returns false (no change) when the header's flag is clear.
bool unscramble_regions(network_message_header& header, uint8_t* extension, size_t extension_length,
                        uint8_t* payload, size_t payload_length);

// On a message's own header, extension and first payload chunk.
void scramble_message(network_message* message);
bool unscramble_message(network_message* message);

}  // namespace qiv::net
