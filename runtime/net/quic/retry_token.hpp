#pragma once
// The tokens a listener's Retry packets carry, with which a new peer proves that it
// receives what is sent to its address (address validation) before the listener keeps any
// state for it. A token is stateless: it holds the time it was made and the connection ID
// of the peer's first Initial, sealed with a keyed hash over those, the Retry's own
// connection ID and the peer's address. Only the listener that made it can check it: the
// key is drawn at random when the listener is made and never leaves it.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "net/quic/keyed_hash.hpp"
#include "net/quic/quic_address.hpp"

namespace wyq_quic::details {

class retry_tokens {
public:
    // How long a token is good for: the peer's next Initial comes one round trip after
    // the Retry, resent after a loss or two; a replay later than this is refused.
    static constexpr uint64_t lifetime_ns = 10ull * NGTCP2_SECONDS;
    // The longest token made: marker, time, ID length, the longest ID, the seal.
    static constexpr size_t max_token_bytes = 1 + 8 + 1 + NGTCP2_MAX_CIDLEN + 8;

    // A random key.
    retry_tokens();
    explicit retry_tokens(const hash_key& key) : key_(key) {}

    // The token for a Retry with connection ID `retry_cid` that answers an Initial sent to
    // `original_dcid` from `peer`, made at `now` (nanoseconds of the layer's clock).
    std::vector<uint8_t> make(const quic_addr& peer, const ngtcp2_cid& original_dcid,
                              const ngtcp2_cid& retry_cid, uint64_t now) const;
    // The original destination connection ID sealed in `token` when it was made by this
    // object for `peer` and a Retry whose ID the new Initial is sent to (`dcid`), no longer
    // than `lifetime_ns` before `now`; nothing otherwise.
    std::optional<ngtcp2_cid> check(const uint8_t* token, size_t length, const quic_addr& peer,
                                    const ngtcp2_cid& dcid, uint64_t now) const;

private:
    uint64_t seal(const uint8_t* body, size_t body_length, const quic_addr& peer,
                  const ngtcp2_cid& retry_cid) const;

    hash_key key_;
};

}  // namespace wyq_quic::details
