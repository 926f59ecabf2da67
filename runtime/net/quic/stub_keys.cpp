// Keys, packet protection and certificate placeholders of the QUIC stub security provider.
#include "net/quic/stub_keys.hpp"

#include <algorithm>
#include <cstring>

namespace wyq_quic::tls_stub {

const std::array<uint8_t, initial_salt_bytes> quic_v1_initial_salt = {
    0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

// Each raw byte is added to slot i % 8, wrapping at 256, so a 32-byte raw key puts four bytes into
// each slot. Slot 0 starts at the kind: 32 zero bytes of kind 1 give 01 followed by seven zeros.
// On failure `out` keeps its old contents.
bool key_create(uint32_t kind, const uint8_t* raw, size_t raw_length, key& out) {
    size_t expected = 0;
    if (kind == aead_aes_128_gcm)
        expected = 16;
    else if (kind == aead_aes_256_gcm || kind == aead_chacha20)
        expected = 32;
    if (expected == 0 || raw_length != expected || raw == nullptr)
        return false;
    out.fill(0);
    out[0] = static_cast<uint8_t>(kind);
    for (size_t i = 0; i < raw_length; ++i)
        out[i % key_bytes] = static_cast<uint8_t>(out[i % key_bytes] + raw[i]);
    return true;
}

std::unique_ptr<packet_key> make_packet_key(key_type type, const secret& from) {
    auto made = std::make_unique<packet_key>();
    made->type = type;
    // The result can go unchecked: a secret is always 32 bytes, the length this kind expects.
    key_create(aead_aes_256_gcm, from.data(), from.size(), made->packet);
    if (type == key_one_rtt) {
        made->has_secret = true;
        made->hash_kind = 0;
        made->aead = aead_aes_256_gcm;
        // Fills the first 32 of the 64 secret bytes; the rest stay zero.
        std::copy(from.begin(), from.end(), made->secret.begin());
    }
    return made;
}

secret initial_secret(const uint8_t* salt, const uint8_t* cid, size_t cid_length) {
    secret s{};
    std::memcpy(s.data(), salt, initial_salt_bytes);
    for (size_t j = 0; j < cid_length; ++j) {
        // An 8-byte ID lands on offsets 20 to 27; from the 13th byte on (j = 12) the index wraps
        // to 0 and the byte is added to the salt.
        auto& byte = s[(initial_salt_bytes + j) % secret_bytes];
        byte = static_cast<uint8_t>(byte + cid[j]);
    }
    return s;
}

void initial_packet_keys(const uint8_t* salt, const uint8_t* cid, size_t cid_length,
                         std::unique_ptr<packet_key>* read_key,
                         std::unique_ptr<packet_key>* write_key) {
    const secret s = initial_secret(salt, cid, cid_length);
    if (read_key)
        *read_key = make_packet_key(key_initial, s);
    if (write_key)
        *write_key = make_packet_key(key_initial, s);
}

std::unique_ptr<packet_key> packet_key_derive(key_type type) {
    return make_packet_key(type, secret{});
}

status packet_key_update(packet_key* old_key, std::unique_ptr<packet_key>& new_key) {
    if (old_key == nullptr || old_key->type != key_one_rtt || !old_key->has_secret)
        return status_invalid_state;
    // Reading from index 7 down makes byte 0 the least significant, so a secret starting ff 00
    // becomes 00 01.
    uint64_t counter = 0;
    for (int i = 7; i >= 0; --i)
        counter = (counter << 8) | old_key->secret[static_cast<size_t>(i)];
    ++counter;
    // Writing the counter back to the old key means a second update from the same old key gives
    // the next key, not the same one again. The old key's `packet` bytes stay as they were.
    for (size_t i = 0; i < 8; ++i)
        old_key->secret[i] = static_cast<uint8_t>(counter >> (8 * i));
    secret next{};
    std::copy_n(old_key->secret.begin(), secret_bytes, next.begin());
    new_key = make_packet_key(key_one_rtt, next);
    return status_success;
}

status encrypt(const key& with, uint8_t* buffer, size_t length) {
    if (length < tag_bytes)
        return status_invalid_parameter;
    // The payload before the tag is left as it is; a length of exactly 16 is an empty payload.
    uint8_t* tag = buffer + length - tag_bytes;
    std::memcpy(tag, with.data(), key_bytes);
    std::memset(tag + key_bytes, 0, tag_bytes - key_bytes);
    return status_success;
}

status decrypt(const key& with, const uint8_t* buffer, size_t length) {
    if (length < tag_bytes)
        return status_invalid_parameter;
    return std::memcmp(buffer + length - tag_bytes, with.data(), key_bytes) == 0
               ? status_success
               : status_invalid_parameter;
}

void header_protection_mask(size_t samples, uint8_t* mask) {
    std::memset(mask, 0, 16 * samples);
}

void hash_compute(const uint8_t* input, size_t input_length, size_t output_length,
                  uint8_t* output) {
    const size_t copied = std::min(input_length, output_length);
    std::memcpy(output, input, copied);
    std::memset(output + copied, 0, output_length - copied);
}

size_t certificate_chain_format(size_t room, uint8_t* buffer) {
    // The empty chain takes three bytes; with less room nothing is written and 0 is returned.
    if (room <= 2)
        return 0;
    std::memset(buffer, 0, 3);
    return 3;
}

bool certificate_chain_parse(const uint8_t* bytes, size_t length) {
    if (length < 3)
        return false;
    // A big-endian length: 00 00 05 needs at least 8 bytes in all, and bytes after the chain are
    // accepted.
    const size_t chain = (size_t{bytes[0]} << 16) | (size_t{bytes[1]} << 8) | bytes[2];
    return length >= 3 + chain;
}

bool certificate_select(const uint16_t* offered, size_t count, uint16_t& chosen) {
    if (count == 0)
        return false;
    chosen = offered[0];
    return true;
}

// Type 0 and types above 4 fail even with a pointer, and so does the provider's own server type.
status certificate_create(uint32_t credential_type, bool has_pointer) {
    if (credential_type >= 1 && credential_type <= 4 && has_pointer)
        return status_success;
    return status_invalid_parameter;
}

}  // namespace wyq_quic::tls_stub
