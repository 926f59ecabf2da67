#pragma once
// Keys, packet protection, header protection, hashing and certificate placeholders of the
// QUIC stub security provider. Packets are not encrypted: a packet's 16-byte tag carries
// the 8-byte key of its key type followed by zeros, and a received packet is accepted when
// its tag carries the receiver's key. Pure code: no I/O, no shared state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace wyq_quic::tls_stub {

// Statuses the provider reports (the values its peers on the library side expect).
enum status : uint32_t {
    status_success = 0,
    status_invalid_state = 1,
    status_out_of_memory = 12,
    status_invalid_parameter = 22,
    status_buffer_too_small = 75,
    status_not_supported = 95,
};

enum key_type : uint32_t {
    key_initial = 0,
    key_zero_rtt = 1,
    key_handshake = 2,
    key_one_rtt = 3,
};
constexpr int key_type_count = 4;

enum aead_kind : uint32_t { aead_aes_128_gcm = 0, aead_aes_256_gcm = 1, aead_chacha20 = 2 };

constexpr size_t key_bytes = 8;
constexpr size_t secret_bytes = 32;
constexpr size_t tag_bytes = 16;
constexpr size_t iv_bytes = 12;
constexpr size_t initial_salt_bytes = 20;

using key = std::array<uint8_t, key_bytes>;
using secret = std::array<uint8_t, secret_bytes>;

// The QUIC v1 Initial salt.
extern const std::array<uint8_t, initial_salt_bytes> quic_v1_initial_salt;

struct packet_key {
    key_type type = key_initial;
    key packet{};
    std::array<uint8_t, iv_bytes> iv{};
    // Kept for 1-RTT keys only: the secret a key update starts from.
    bool has_secret = false;
    uint32_t hash_kind = 0;
    uint32_t aead = aead_aes_256_gcm;
    std::array<uint8_t, 64> secret{};
};

// The key of an AEAD kind from a raw key of the kind's length (16 or 32 bytes); false for
// an unknown kind or a raw key of the wrong length.
bool key_create(uint32_t kind, const uint8_t* raw, size_t raw_length, key& out);

std::unique_ptr<packet_key> make_packet_key(key_type type, const secret& from);

// The Initial secret: the salt followed by zeros, the connection ID added bytewise from
// offset 20 on, wrapping at 32.
secret initial_secret(const uint8_t* salt, const uint8_t* cid, size_t cid_length);

// Read and write keys are equal, whatever the role.
void initial_packet_keys(const uint8_t* salt, const uint8_t* cid, size_t cid_length,
                         std::unique_ptr<packet_key>* read_key,
                         std::unique_ptr<packet_key>* write_key);

// The packet key of a type made from 32 zero bytes.
std::unique_ptr<packet_key> packet_key_derive(key_type type);

// Only a 1-RTT key with its secret updates: the secret's first 8 bytes grow by one as a
// little-endian number (in the old key too) and the new key is made from it.
status packet_key_update(packet_key* old_key, std::unique_ptr<packet_key>& new_key);

// `buffer` holds `length` bytes whose last 16 are the tag's room.
status encrypt(const key& with, uint8_t* buffer, size_t length);
// Success when the first 8 tag bytes carry the key; fewer than 16 bytes never pass.
status decrypt(const key& with, const uint8_t* buffer, size_t length);

// 16 zero bytes per sample: headers travel unchanged.
void header_protection_mask(size_t samples, uint8_t* mask);

// The first min(input, output) input bytes, then zeros.
void hash_compute(const uint8_t* input, size_t input_length, size_t output_length, uint8_t* output);

// Certificates are placeholders: an empty chain is a 24-bit zero length.
size_t certificate_chain_format(size_t room, uint8_t* buffer);
bool certificate_chain_parse(const uint8_t* bytes, size_t length);
inline bool certificate_chain_validate() {
    return true;
}
// The first offered signature algorithm; false when none is offered.
bool certificate_select(const uint16_t* offered, size_t count, uint16_t& chosen);

// Credential types a certificate can be made from: 1 needs its hash or principal, 2 to 4
// their pointer.
status certificate_create(uint32_t credential_type, bool has_pointer);

}  // namespace wyq_quic::tls_stub
