// SipHash-2-4: two compression rounds per 8-byte word, four finalisation rounds.
#include "net/quic/keyed_hash.hpp"

namespace wyq_quic::details {
namespace {

// Turns a 16-byte key and a message of any length into a 64-bit value. keyed_hash seeds four state
// words from the two halves of the key, absorbs the message in 8-byte words, then one last word,
// and mixes the state further before folding it into the result. The state lives on the caller's
// stack, so concurrent calls do not affect each other.
uint64_t rotate_left(uint64_t value, int bits) {
    return (value << bits) | (value >> (64 - bits));
}

// Built from the highest byte down, so the result does not depend on the host's byte order and the
// input needs no alignment.
uint64_t little_endian_word(const uint8_t* bytes) {
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i)
        word = (word << 8) | bytes[i];
    return word;
}

struct sip_state {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotate_left(v1, 13) ^ v0;
        v0 = rotate_left(v0, 32);
        v2 += v3;
        v3 = rotate_left(v3, 16) ^ v2;
        v0 += v3;
        v3 = rotate_left(v3, 21) ^ v0;
        v2 += v1;
        v1 = rotate_left(v1, 17) ^ v2;
        v2 = rotate_left(v2, 32);
    }
    void absorb(uint64_t word) {
        v3 ^= word;
        round();
        round();
        v0 ^= word;
    }
};

}  // namespace

uint64_t keyed_hash(const hash_key& key, const uint8_t* data, size_t length) {
    const uint64_t k0 = little_endian_word(key.data());
    const uint64_t k1 = little_endian_word(key.data() + 8);
    sip_state state{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull,
                    k0 ^ 0x6c7967656e657261ull, k1 ^ 0x7465646279746573ull};
    // For 13 bytes this is 8: one word goes through the loop and five bytes remain for the last
    // one.
    const size_t whole = length - length % 8;
    for (size_t at = 0; at < whole; at += 8)
        state.absorb(little_endian_word(data + at));
    // The last word: the remaining bytes, and the length's low byte on top.
    uint64_t last = static_cast<uint64_t>(length & 0xFF) << 56;
    for (size_t i = 0; i < length % 8; ++i)
        last |= static_cast<uint64_t>(data[whole + i]) << (8 * i);
    state.absorb(last);
    state.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i)
        state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace wyq_quic::details
