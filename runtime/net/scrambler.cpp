// The reversible in-place payload scrambler flagged in the message header.
#include "net/scrambler.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace qiv::net {

namespace {

// The system's scrambler constants. Both ends of a connection must use the same
// values; the test senders link this file, so they cannot drift apart.
constexpr uint64_t keystream_seed0 = 0x69c215411dafb9c8ull;
// Differs from keystream_seed0, so the two state words that keystream_start derives differ for
// each seed and cannot both be zero.
constexpr uint64_t keystream_seed1 = 0x7304aa5030de0f74ull;
constexpr uint64_t mixing_multiplier = 0xeb9aa97cf3d51da5ull;  // odd, so invertible
constexpr uint64_t mixing_addend = 0x2105d3c7a600fa6dull;
constexpr std::array<uint8_t, 128> mixing_pad = {
    0x27, 0x40, 0x40, 0x6f, 0x30, 0xda, 0xa8, 0x03, 0x89, 0x80, 0xc3, 0x11, 0x61, 0x0f, 0x30, 0x00,
    0xee, 0xa0, 0x11, 0xaf, 0xb6, 0x73, 0xac, 0x4a, 0xc8, 0x6f, 0xce, 0x68, 0x19, 0x52, 0xa2, 0xb0,
    0x51, 0xbb, 0x81, 0x6d, 0x57, 0xa2, 0xe1, 0xd7, 0xee, 0xbd, 0x9a, 0x28, 0x25, 0x25, 0xc2, 0xab,
    0x83, 0xdf, 0x18, 0xa6, 0x73, 0x48, 0x3b, 0x11, 0xd8, 0x8b, 0x67, 0x8f, 0x6e, 0x14, 0xc6, 0x50,
    0xb5, 0x24, 0x69, 0x59, 0xf3, 0xba, 0xcd, 0x05, 0xab, 0x55, 0x6f, 0x75, 0xa6, 0x9b, 0xde, 0xf3,
    0x04, 0xaa, 0xed, 0x51, 0xd6, 0x23, 0xef, 0x06, 0x16, 0xb7, 0x60, 0x1a, 0x78, 0x0d, 0x14, 0x2e,
    0x87, 0xb2, 0x00, 0x7e, 0xea, 0xe3, 0x50, 0x16, 0x1d, 0xf4, 0x46, 0x60, 0xf2, 0xb2, 0xc8, 0xc9,
    0xe8, 0xab, 0x6d, 0x7f, 0xd8, 0x81, 0x57, 0x8a, 0x63, 0x0d, 0x05, 0x44, 0x8f, 0x69, 0xc1, 0x67};

// Newton's iteration modulo 2^64. The correct bits grow 3, 6, 12, 24, 48, 96, so the fifth step
// already covers the word and the sixth leaves it unchanged. An even argument has no inverse.
constexpr uint64_t multiplicative_inverse(uint64_t odd) {
    uint64_t inverse = odd;  // correct to 3 bits; each step doubles the correct bits
    for (int i = 0; i < 6; ++i)
        inverse *= 2 - odd * inverse;
    return inverse;
}
constexpr uint64_t mixing_inverse = multiplicative_inverse(mixing_multiplier);
static_assert(mixing_multiplier * mixing_inverse == 1);

// Reads n bytes (at most 8) at any alignment; the bytes not read stay zero. On a little-endian
// host they are the high ones, which the mask in keystream_run relies on.
uint64_t load_word(const uint8_t* p, size_t n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    return w;
}

void store_word(uint8_t* p, uint64_t w, size_t n) {
    std::memcpy(p, &w, n);
}

// One xorshift128+ step. The state is only read: its successor also needs the plain word, so d is
// handed back for keystream_run to finish the update.
uint64_t keystream_next(const keystream_state& s, uint64_t& d) {
    const uint64_t t = s.s0 ^ (s.s0 << 23);
    d = t ^ s.s1 ^ (t >> 17) ^ (s.s1 >> 26);
    return d + s.s1;
}

// Both directions share this body. The plain word is fed back into the state, so scrambler and
// unscrambler pass through the same states only if they see the same plain bytes in the same
// region lengths.
template <bool scrambling>
void keystream_run(keystream_state& state, uint8_t* data, size_t length) {
    for (size_t at = 0; at < length; at += 8) {
        // A region of 20 bytes is handled as words of 8, 8 and 4 bytes.
        const size_t n = std::min<size_t>(8, length - at);
        const uint64_t in = load_word(data + at, n);
        uint64_t d;
        const uint64_t key = keystream_next(state, d);
        uint64_t out = in ^ key;
        uint64_t plain = scrambling ? in : out;
        // When unscrambling a short tail, the upper bytes of out hold leftover key bits, while the
        // scrambler's word had zeros there. For n = 3 the mask is 0xffffff. At n = 8 the shift
        // would be undefined, hence the condition.
        if (n < 8)
            plain &= (uint64_t{1} << (8 * n)) - 1;  // the plain word is zero-extended
        store_word(data + at, out, n);
        state.s0 = state.s1;
        state.s1 = plain ^ d;
    }
}

// Taken from the header's sizes, not from the lengths handed in, so it is the same before and
// after scrambling. Sizes 24 and 1000 give seed 1024.
uint32_t message_seed(const network_message_header& header) {
    return header.extension_size + header.payload_size;
}

template <bool scrambling>
void run_regions(uint16_t type, uint16_t version, uint32_t seed, uint8_t* extension,
                 size_t extension_length, uint8_t* payload, size_t payload_length) {
    const bool with_payload = type == message_metadata && payload != nullptr;
    if (scramble_variant_for(type, version) == scramble_variant::keystream) {
        // One state runs on from the extension into the payload, so the extension must come first
        // in both directions.
        keystream_state state = keystream_start(seed);
        auto run = scrambling ? keystream_scramble : keystream_unscramble;
        run(state, extension, extension_length);
        if (with_payload)
            run(state, payload, payload_length);
    } else {
        // Here nothing carries over: the payload starts again from the same seed as the extension.
        auto run = scrambling ? mixing_scramble : mixing_unscramble;
        run(extension, extension_length, seed);
        if (with_payload)
            run(payload, payload_length, seed);
    }
}

}  // namespace

// The last keystream version is 3 for video but 2 for audio and metadata, so at version 3 video
// still uses the keystream while audio mixes. Other types use it at every version.
scramble_variant scramble_variant_for(uint16_t type, uint16_t version) {
    const uint16_t v = version & message_version_mask;
    switch (type) {
        case message_video:
            return v <= 3 ? scramble_variant::keystream : scramble_variant::mixing;
        case message_audio:
        case message_metadata:
            return v <= 2 ? scramble_variant::keystream : scramble_variant::mixing;
        default:
            return scramble_variant::keystream;
    }
}

keystream_state keystream_start(uint32_t seed) {
    // Seed 1 becomes 0x0000000100000001, so each half of both state words depends on the seed.
    const uint64_t doubled = (uint64_t{seed} << 32) | seed;
    return {doubled ^ keystream_seed0, doubled ^ keystream_seed1};
}

void keystream_scramble(keystream_state& state, uint8_t* data, size_t length) {
    keystream_run<true>(state, data, length);
}

void keystream_unscramble(keystream_state& state, uint8_t* data, size_t length) {
    keystream_run<false>(state, data, length);
}

// The pad goes on first, over at most 128 bytes; then whole words are mixed. In a region of 20
// bytes the words at 0 and 8 are mixed, and bytes 16 to 19 carry the pad alone.
void mixing_scramble(uint8_t* data, size_t length, uint32_t seed) {
    xor_into(data, mixing_pad.data(), std::min(length, mixing_pad.size()));
    const uint64_t n = length;
    uint32_t chain = seed;
    for (size_t i = 0; i + 8 <= length; i += 8) {
        const uint64_t w = load_word(data + i, 8);
        // The 64-bit multiplier widens chain, and everything wraps modulo 2^64. The left term
        // needs only the chain and the region length, which the unscrambler has too; the right
        // term is invertible because the multiplier is odd.
        const uint64_t mixed = (chain * mixing_multiplier * n + mixing_addend) ^
                               (w * mixing_multiplier + mixing_addend);
        store_word(data + i, mixed, 8);
        // The chain follows the scrambled word, which the other side can read before it has undone
        // anything.
        chain = static_cast<uint32_t>(mixed);
    }
}

// Undoes mixing_scramble in reverse order: words first, the pad last.
void mixing_unscramble(uint8_t* data, size_t length, uint32_t seed) {
    const uint64_t n = length;
    uint32_t chain = seed;
    for (size_t i = 0; i + 8 <= length; i += 8) {
        const uint64_t y = load_word(data + i, 8);
        // Xor removes the chain term, then the addend is subtracted and the inverse cancels the
        // multiplier.
        const uint64_t w = ((y ^ (chain * mixing_multiplier * n + mixing_addend)) - mixing_addend) *
                           mixing_inverse;
        store_word(data + i, w, 8);
        chain = static_cast<uint32_t>(y);
    }
    xor_into(data, mixing_pad.data(), std::min(length, mixing_pad.size()));
}

// Works in blocks of 16 bytes, copied through locals so that neither pointer needs alignment; 20
// bytes take one block and four single steps.
void xor_into(uint8_t* destination, const uint8_t* source, size_t length) {
    size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        uint64_t d[2], s[2];
        std::memcpy(d, destination + i, 16);
        std::memcpy(s, source + i, 16);
        d[0] ^= s[0];
        d[1] ^= s[1];
        std::memcpy(destination + i, d, 16);
    }
    for (; i < length; ++i)
        destination[i] ^= source[i];
}

bool scramble_regions(network_message_header& header, uint8_t* extension, size_t extension_length,
                      uint8_t* payload, size_t payload_length) {
    // A second pass would not cancel the first, so a flagged message is left alone.
    if (header.version & message_scrambled_flag)
        return false;
    const uint16_t version = header.version;
    header.version |= message_scrambled_flag;
    // Each region ends at the shorter of the caller's length and the header's size. Mixing uses
    // that length in each word, so both ends must arrive at the same one.
    run_regions<true>(header.type, version, message_seed(header), extension,
                      std::min<size_t>(extension_length, header.extension_size), payload,
                      std::min<size_t>(payload_length, header.payload_size));
    return true;
}

bool unscramble_regions(network_message_header& header, uint8_t* extension, size_t extension_length,
                        uint8_t* payload, size_t payload_length) {
    if (!(header.version & message_scrambled_flag))
        return false;
    // Dropping the flag keeps a repeated call from transforming plain bytes.
    header.version &= message_version_mask;
    run_regions<false>(header.type, header.version, message_seed(header), extension,
                       std::min<size_t>(extension_length, header.extension_size), payload,
                       std::min<size_t>(payload_length, header.payload_size));
    return true;
}

// Hands over payload chunk 0 only. The result is ignored: an already flagged message simply stays
// as it is.
void scramble_message(network_message* message) {
    scramble_regions(*network_message_header_of(message), message_extension(message),
                     message_extension_size(message), message_payload_chunk(message, 0),
                     message_payload_chunk_size(message, 0));
}

bool unscramble_message(network_message* message) {
    return unscramble_regions(*network_message_header_of(message), message_extension(message),
                              message_extension_size(message), message_payload_chunk(message, 0),
                              message_payload_chunk_size(message, 0));
}

}  // namespace qiv::net
