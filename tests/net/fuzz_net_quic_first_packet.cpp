// Fuzzes what a listener does with a new peer's first packet before it keeps anything: the
// header read, the check of the token it carries (from the peer the input's first bytes
// name, to the connection ID in the packet), and both stateless answers, a Retry and the
// close that refuses a token. A token the listener made passes for its own peer alone.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/quic/crypto_adapter.hpp"
#include "net/quic/retry_token.hpp"

using namespace wyq_quic;
using namespace wyq_quic::details;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const retry_tokens tokens(
        hash_key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    if (size < 3)
        return 0;
    quic_addr peer{};
    if (data[0] & 1) {
        peer.ipv6.sin6_family = AF_INET6;
        std::memset(&peer.ipv6.sin6_addr, data[0], sizeof peer.ipv6.sin6_addr);
    } else {
        peer.ipv4.sin_family = AF_INET;
        std::memset(&peer.ipv4.sin_addr, data[0], sizeof peer.ipv4.sin_addr);
    }
    quic_address_set_port(peer, static_cast<uint16_t>(data[1] << 8 | data[2]));
    data += 3;
    size -= 3;
    const uint64_t now = 100 * NGTCP2_SECONDS;

    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, data, size) != 0)
        return 0;
    const auto original = tokens.check(header.token.base, header.token.len, peer, header.dcid, now);
    if (original && original->datalen > NGTCP2_MAX_CIDLEN)
        __builtin_trap();

    uint8_t answer[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    ngtcp2_cid retry_cid{};
    retry_cid.datalen = 16;
    std::memset(retry_cid.data, 0x5a, retry_cid.datalen);
    const auto token = tokens.make(peer, header.dcid, retry_cid, now);
    // As the listener answers: a packet with a token that proves nothing is refused, one
    // without a token (its ID at least 8 bytes, as ngtcp2 takes it) is asked to bring one,
    // unless the packet's ID is the one the Retry would move it to (the listener's IDs are
    // random; this one is fixed, so a packet can name it).
    if (header.token.len > 0 && !original &&
        crypto_adapter::write_invalid_token_close(answer, sizeof answer, header) <= 0)
        __builtin_trap();
    if (header.token.len == 0) {
        const bool same_id = ngtcp2_cid_eq(&retry_cid, &header.dcid);
        const auto written =
            crypto_adapter::write_retry(answer, sizeof answer, header, retry_cid, token);
        if (same_id ? written > 0 : written <= 0)
            __builtin_trap();
    }

    // The token just made comes back from the same peer to the Retry's ID: it passes, with
    // the packet's ID; from a peer one port away it does not.
    const auto back = tokens.check(token.data(), token.size(), peer, retry_cid, now + 1);
    if (!back || back->datalen != header.dcid.datalen ||
        std::memcmp(back->data, header.dcid.data, header.dcid.datalen) != 0)
        __builtin_trap();
    quic_addr neighbour = peer;
    quic_address_set_port(neighbour, static_cast<uint16_t>(quic_address_port(peer) + 1));
    if (tokens.check(token.data(), token.size(), neighbour, retry_cid, now + 1))
        __builtin_trap();
    return 0;
}
