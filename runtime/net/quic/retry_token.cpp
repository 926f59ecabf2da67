// Making and checking the address-validation tokens of Retry packets.
#include "net/quic/retry_token.hpp"

#include <cstring>

#include "net/quic/stub_handshake.hpp"

namespace wyq_quic::details {
namespace {

// Lays a token out as marker, time, ID length, ID and seal, and keeps no record of it afterwards.
// make() fills in the fields and has seal() hash them together with the Retry's connection ID and
// the peer's address. check() tests the layout, recomputes the seal from the packet's own address
// and ID, and only then looks at the time and returns the stored ID. The key is the one thing the
// two share, so a token passes only under the key that sealed it.
constexpr uint8_t token_marker = 0x52;
// Marker, time and ID length: what precedes the ID.
constexpr size_t head_bytes = 1 + 8 + 1;
constexpr size_t seal_bytes = 8;

void put_u64(uint8_t* at, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        at[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint64_t get_u64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | at[i];
    return value;
}

// The peer's address as the seal covers it: family, port and host, nothing else of the
// socket address (the IPv6 flow label may change between two packets of one peer).
size_t address_bytes(const quic_addr& peer, uint8_t* out) {
    out[0] = static_cast<uint8_t>(peer.base.sa_family);
    const uint16_t port = quic_address_port(peer);
    out[1] = static_cast<uint8_t>(port >> 8);
    out[2] = static_cast<uint8_t>(port);
    // IPv6 fills 1 + 2 + 16 + 4 = 23 bytes, the room seal() reserves for an address; IPv4 fills 7.
    if (quic_address_is_ipv6(peer)) {
        std::memcpy(out + 3, &peer.ipv6.sin6_addr, 16);
        std::memcpy(out + 19, &peer.ipv6.sin6_scope_id, 4);
        return 23;
    }
    std::memcpy(out + 3, &peer.ipv4.sin_addr, 4);
    return 7;
}

}  // namespace

retry_tokens::retry_tokens() {
    tls_stub::system_random(key_.data(), key_.size());
}

uint64_t retry_tokens::seal(const uint8_t* body, size_t body_length, const quic_addr& peer,
                            const ngtcp2_cid& retry_cid) const {
    uint8_t message[max_token_bytes + 1 + NGTCP2_MAX_CIDLEN + 23];
    size_t at = 0;
    std::memcpy(message, body, body_length);
    at += body_length;
    // The length byte fixes where the ID ends and the address begins, so two different pairs
    // cannot run together into the same bytes.
    message[at++] = static_cast<uint8_t>(retry_cid.datalen);
    std::memcpy(message + at, retry_cid.data, retry_cid.datalen);
    at += retry_cid.datalen;
    at += address_bytes(peer, message + at);
    return keyed_hash(key_, message, at);
}

std::vector<uint8_t> retry_tokens::make(const quic_addr& peer, const ngtcp2_cid& original_dcid,
                                        const ngtcp2_cid& retry_cid, uint64_t now) const {
    // An 8-byte ID gives 10 + 8 + 8 = 26 bytes, of which the seal covers the first 18.
    std::vector<uint8_t> token(head_bytes + original_dcid.datalen + seal_bytes);
    token[0] = token_marker;
    put_u64(token.data() + 1, now);
    token[9] = static_cast<uint8_t>(original_dcid.datalen);
    std::memcpy(token.data() + head_bytes, original_dcid.data, original_dcid.datalen);
    const size_t body = head_bytes + original_dcid.datalen;
    put_u64(token.data() + body, seal(token.data(), body, peer, retry_cid));
    return token;
}

std::optional<ngtcp2_cid> retry_tokens::check(const uint8_t* token, size_t length,
                                              const quic_addr& peer, const ngtcp2_cid& dcid,
                                              uint64_t now) const {
    if (length < head_bytes + seal_bytes || token[0] != token_marker)
        return std::nullopt;
    const size_t id_length = token[9];
    // Bounds the ID before seal() and the final copy put it into fixed-size arrays.
    if (id_length > NGTCP2_MAX_CIDLEN || length != head_bytes + id_length + seal_bytes)
        return std::nullopt;
    const size_t body = head_bytes + id_length;
    if (get_u64(token + body) != seal(token, body, peer, dcid))
        return std::nullopt;
    const uint64_t made = get_u64(token + 1);
    // A time ahead of `now` is refused first, as the unsigned subtraction would wrap; an age of
    // exactly `lifetime_ns` still passes.
    if (made > now || now - made > lifetime_ns)
        return std::nullopt;
    ngtcp2_cid original{};
    original.datalen = id_length;
    std::memcpy(original.data, token + head_bytes, id_length);
    return original;
}

}  // namespace wyq_quic::details
