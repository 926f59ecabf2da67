// Which new peers a QUIC listener keeps state for: a flood of first packets from addresses
// that never answer while honest peers connect on real paths, many honest peers at once,
// the Retry that validates a peer's address and its token, a handshake given up just as it
// completes, and the process budget's shares.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/quic/connection_impl.hpp"
#include "net/quic/keyed_hash.hpp"
#include "net/quic/peer_memory_budget.hpp"
#include "net/quic/retry_token.hpp"
#include "net/quic/stub_keys.hpp"
#include "net/quic_fixtures.hpp"
#include "net/quic_flood.hpp"
#include "net/quic_relay.hpp"

namespace {

using namespace std::chrono_literals;
using namespace wyq_quic;
using details::library_type;
using details::peer_bounds;
using details::peer_memory_budget;
using details::retry_tokens;
using qiv::test::client_initials;
using qiv::test::client_side;
using qiv::test::eventually;
using qiv::test::handshake_flood;
using qiv::test::long_header_type;
using qiv::test::read_varint;
using qiv::test::udp_socket;
using qiv::test::waiter;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizer = true;
#else
constexpr bool sanitizer = false;
#endif

constexpr uint64_t connection_refused = 0x2;
constexpr uint64_t invalid_token = 0xb;

// A listener that keeps every connection it is given and says, by the peer's port, which
// have connected and which have ended.
struct tracking_server {
    std::unique_ptr<library_type> library;
    listener_type listener;
    waiter state;
    std::vector<connection_type> connections;
    std::set<uint16_t> connected;
    std::map<uint16_t, uint64_t> ended;  // the port and the error code it ended with
    std::atomic<size_t> taken{0};

    explicit tracking_server(uint32_t max_connections = 1024, uint32_t max_handshakes = 256,
                             unsigned workers = 4)
        : library(library_type::create({details::media_protocol}, workers)) {
        listener_type::config_type config;
        quic_address_parse(config.address, "127.0.0.1:0");
        config.max_connections = max_connections;
        config.max_handshakes = max_handshakes;
        listener = listener_type(library.get(), config);
        EXPECT_TRUE(listener.start([this](connection_type& incoming) {
            ++taken;
            const uint16_t peer = quic_address_port(incoming.info().remote);
            connection_type kept(incoming.release());
            kept.open([this, peer] { state.change([&] { connected.insert(peer); }); },
                      [this, peer](const connection_type::closed_reason_type& reason) {
                          state.change([&] { ended[peer] = reason.error_code; });
                      },
                      nullptr);
            state.change([&] { connections.push_back(std::move(kept)); });
        }));
    }
    ~tracking_server() {
        // After the stop no connection is handed over: each one is in the list, and none
        // outlives the state its callbacks write.
        listener.stop();
        std::vector<connection_type> c;
        state.change([&] { c = std::move(connections); });
        c.clear();
    }
    uint16_t port() const { return quic_address_port(listener.config().address); }
    bool up(uint16_t peer) {
        std::lock_guard lock(state.mutex);
        return connected.count(peer) == 1 && ended.count(peer) == 0;
    }
    // Connections kept and not ended, whoever their peers are.
    size_t held() {
        std::lock_guard lock(state.mutex);
        size_t held = 0;
        for (const auto& connection : connections)
            held += connection.impl() && !connection.impl()->ended() ? 1 : 0;
        return held;
    }
    size_t up_count() {
        std::lock_guard lock(state.mutex);
        size_t up = 0;
        for (const uint16_t peer : connected)
            up += ended.count(peer) == 0 ? 1 : 0;
        return up;
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(QuicAdmission, KeyedHashGivesTheReferenceValues) {
    details::hash_key key;
    uint8_t message[64];
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < sizeof message; ++i)
        message[i] = static_cast<uint8_t>(i);
    // The published vectors for key 00..0f and message 00..(n-1).
    EXPECT_EQ(details::keyed_hash(key, message, 0), 0x726fdb47dd0e0e31ull);
    EXPECT_EQ(details::keyed_hash(key, message, 15), 0xa129ca6149be45e5ull);
    EXPECT_EQ(details::keyed_hash(key, message, 63), 0x958a324ceb064572ull);
}

ngtcp2_cid cid_of(uint8_t fill, size_t length = 16) {
    ngtcp2_cid cid{};
    cid.datalen = length;
    std::memset(cid.data, fill, length);
    return cid;
}

TEST(QuicAdmission, RetryTokensProveOnlyTheirOwnPeerRetryAndTime) {
    details::hash_key key{};
    key[0] = 7;
    const retry_tokens tokens(key);
    quic_addr peer{}, other_port{}, other_host{}, peer6{};
    quic_address_parse(peer, "192.0.2.10:4433");
    quic_address_parse(other_port, "192.0.2.10:4434");
    quic_address_parse(other_host, "192.0.2.11:4433");
    quic_address_parse(peer6, "[2001:db8::1]:4433");
    const ngtcp2_cid original = cid_of(0x11, 8), retry = cid_of(0x22), other_retry = cid_of(0x23);
    const uint64_t made_at = 1000 * NGTCP2_SECONDS;
    const auto token = tokens.make(peer, original, retry, made_at);
    ASSERT_LE(token.size(), retry_tokens::max_token_bytes);

    auto with_byte_flipped = [&](size_t at) {
        auto changed = token;
        changed[at] ^= 0x01;
        return changed;
    };
    auto truncated = std::vector<uint8_t>(token.begin(), token.end() - 1);
    const struct {
        const char* what;
        std::vector<uint8_t> token;
        const quic_addr& from;
        ngtcp2_cid dcid;
        uint64_t now;
        bool valid;
    } cases[] = {
        {"as made, at once", token, peer, retry, made_at, true},
        {"as made, at the end of its life", token, peer, retry, made_at + retry_tokens::lifetime_ns,
         true},
        {"past its life", token, peer, retry, made_at + retry_tokens::lifetime_ns + 1, false},
        {"dated after now", token, peer, retry, made_at - 1, false},
        {"from another port", token, other_port, retry, made_at, false},
        {"from another host", token, other_host, retry, made_at, false},
        {"from another family", token, peer6, retry, made_at, false},
        {"to another Retry's ID", token, peer, other_retry, made_at, false},
        {"time changed", with_byte_flipped(8), peer, retry, made_at, false},
        {"original ID changed", with_byte_flipped(10), peer, retry, made_at, false},
        {"seal changed", with_byte_flipped(token.size() - 1), peer, retry, made_at, false},
        {"marker changed", with_byte_flipped(0), peer, retry, made_at, false},
        {"ID length past the token", with_byte_flipped(9), peer, retry, made_at, false},
        {"cut short", truncated, peer, retry, made_at, false},
        {"empty", {}, peer, retry, made_at, false},
    };
    for (const auto& c : cases) {
        const auto checked = tokens.check(c.token.data(), c.token.size(), c.from, c.dcid, c.now);
        EXPECT_EQ(checked.has_value(), c.valid) << c.what;
        if (checked) {
            EXPECT_EQ(checked->datalen, original.datalen) << c.what;
            EXPECT_EQ(std::memcmp(checked->data, original.data, original.datalen), 0) << c.what;
        }
    }
    // Another listener's key: nothing it made passes here.
    const retry_tokens other;
    EXPECT_FALSE(other.check(token.data(), token.size(), peer, retry, made_at).has_value());
    EXPECT_TRUE(other
                    .check(other.make(peer, original, retry, made_at).data(), token.size(), peer,
                           retry, made_at)
                    .has_value());
}

// The token length of a client's Initial (the field after the two connection IDs).
uint64_t initial_token_length(const std::vector<uint8_t>& d) {
    if (long_header_type(d) != 0 || d.size() < 7)
        return 0;
    size_t at = 5;
    at += 1 + d[at];
    if (at >= d.size())
        return 0;
    at += 1 + d[at];
    uint64_t length = 0;
    return read_varint(d, d.size(), at, length) ? length : 0;
}

TEST(QuicAdmission, APeerAskedToProveItsAddressConnectsAfterOneMoreRoundTrip) {
    // No handshake of an unvalidated address is kept: every peer gets a Retry first.
    tracking_server server(1024, 0);
    qiv::test::quic_relay relay(server.port(), 0);
    relay.set_delay(50ms, 50ms);
    const auto started = std::chrono::steady_clock::now();
    client_side client(relay.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected || client.closed; }));
    ASSERT_TRUE(client.connected) << client.reason.kind << " " << client.reason.error_code;
    EXPECT_GE(seconds_since(started), 0.195) << "a Retry and a handshake are two round trips";

    size_t retries = 0, initials_with_token = 0;
    for (const auto& d : relay.recorded()) {
        retries += long_header_type(d) == 3 ? 1 : 0;
        initials_with_token += initial_token_length(d) > 0 ? 1 : 0;
    }
    EXPECT_EQ(retries, 1u);
    EXPECT_GE(initials_with_token, 1u) << "the client's next Initial carries the token";

    // A round trip later both ends are still up: the server's refusal, had there been
    // one, would have arrived by now.
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(client.closed) << client.reason.error_code;
    EXPECT_TRUE(server.up(relay.upstream_port()));
    EXPECT_EQ(server.taken, 1u);
}

// A Retry's connection ID and token, as the server sent them to a client.
struct retry_seen {
    std::vector<uint8_t> scid;
    std::vector<uint8_t> token;
};

retry_seen parse_retry(const std::vector<uint8_t>& retry) {
    retry_seen seen;
    seen.scid = qiv::test::long_header_scid(retry);
    const size_t token_at = 6 + retry[5] + 1 + seen.scid.size();
    constexpr size_t integrity_tag = 16;
    if (retry.size() > token_at + integrity_tag)
        seen.token.assign(retry.begin() + token_at, retry.end() - integrity_tag);
    return seen;
}

// A client's Initial sent again to `dcid` (of the original's length) with `token`, its
// tag made anew for the keys of the new ID, as the stub's packet protection makes it.
std::vector<uint8_t> initial_with_token(const std::vector<uint8_t>& initial,
                                        const std::vector<uint8_t>& dcid,
                                        const std::vector<uint8_t>& token) {
    std::vector<uint8_t> out(initial.begin(), initial.begin() + 6);
    const size_t dcid_length = initial[5];
    EXPECT_EQ(dcid.size(), dcid_length);
    out.insert(out.end(), dcid.begin(), dcid.end());
    size_t at = 6 + dcid_length;
    const size_t scid_end = at + 1 + initial[at];
    out.insert(out.end(), initial.begin() + static_cast<std::ptrdiff_t>(at),
               initial.begin() + static_cast<std::ptrdiff_t>(scid_end));
    at = scid_end + 1;  // the client's own Initial has no token: one byte of length 0
    EXPECT_LT(token.size(), 64u);
    out.push_back(static_cast<uint8_t>(token.size()));
    out.insert(out.end(), token.begin(), token.end());
    const size_t rest = out.size();
    out.insert(out.end(), initial.begin() + static_cast<std::ptrdiff_t>(at), initial.end());
    // The packet runs to the end of the datagram; its last 16 bytes are the tag.
    std::unique_ptr<tls_stub::packet_key> read, write;
    tls_stub::initial_packet_keys(tls_stub::quic_v1_initial_salt.data(), dcid.data(), dcid.size(),
                                  &read, &write);
    EXPECT_GT(out.size(), rest + 16);
    uint8_t* tag = out.data() + out.size() - 16;
    std::memset(tag, 0, 16);
    std::memcpy(tag, write->packet.data(), write->packet.size());
    return out;
}

// The error code of a CONNECTION_CLOSE in a server's Initial; -1 when there is none.
int64_t initial_close_code(const std::vector<uint8_t>& d) {
    if (long_header_type(d) != 0)
        return -1;
    size_t at = 5;
    at += 1 + d[at];
    at += 1 + d[at];
    uint64_t token = 0, length = 0;
    if (!read_varint(d, d.size(), at, token) || !read_varint(d, d.size(), (at += token), length))
        return -1;
    at += (d[0] & 3) + 1;
    while (at < d.size() && d[at] == 0)
        ++at;  // padding
    uint64_t code = 0;
    if (at >= d.size() || d[at] != 0x1c || !read_varint(d, d.size(), ++at, code))
        return -1;
    return static_cast<int64_t>(code);
}

TEST(QuicAdmission, ATokenThatProvesNothingIsAnsweredWithoutKeepingAnything) {
    const auto initial = client_initials(1).at(0);
    const auto original_dcid = qiv::test::long_header_dcid(initial);
    struct token_case {
        const char* what;
        bool from_other_port;
        bool to_original_id;
        bool seal_changed;
        bool accepted;
    };
    const token_case cases[] = {
        {"the token as sent, from its own address", false, false, false, true},
        {"the token from another port", true, false, false, false},
        {"the token to the first Initial's ID, not the Retry's", false, true, false, false},
        {"the token with its seal changed", false, false, true, false},
    };
    for (const auto& c : cases) {
        tracking_server server(1024, 0);
        udp_socket peer, elsewhere;
        peer.send_to(server.port(), initial.data(), initial.size());
        const auto retry = peer.receive(5000);
        ASSERT_EQ(long_header_type(retry), 3) << c.what << ": a Retry first";
        auto seen = parse_retry(retry);
        ASSERT_FALSE(seen.token.empty()) << c.what;
        if (c.seal_changed)
            seen.token.back() ^= 1;
        const auto again =
            initial_with_token(initial, c.to_original_id ? original_dcid : seen.scid, seen.token);
        const udp_socket& from = c.from_other_port ? elsewhere : peer;
        from.send_to(server.port(), again.data(), again.size());
        const auto answer = from.receive(5000);
        if (c.accepted) {
            EXPECT_EQ(initial_close_code(answer), -1) << c.what;
            EXPECT_EQ(long_header_type(answer), 0) << c.what << ": the server's handshake";
            EXPECT_TRUE(eventually([&] { return server.taken == 1; }, 5s)) << c.what;
        } else {
            EXPECT_EQ(initial_close_code(answer), static_cast<int64_t>(invalid_token)) << c.what;
            // Nothing was kept: the same packet gets the same stateless answer again.
            from.send_to(server.port(), again.data(), again.size());
            EXPECT_EQ(initial_close_code(from.receive(5000)), static_cast<int64_t>(invalid_token))
                << c.what;
            EXPECT_EQ(server.taken, 0u) << c.what;
        }
    }
}

TEST(QuicAdmission, AnHonestPeerConnectsAndStaysDuringAFloodOfFirstPackets) {
    struct flood_case {
        std::chrono::milliseconds one_way;
        int per_second;
    };
    // Loopback at the rate of old, then real paths at a rate that without validation
    // pushes every honest handshake out before it completes.
    const flood_case cases[] = {{0ms, 500}, {50ms, 10000}, {150ms, 10000}};
    const auto initials = client_initials(1500);
    for (const auto& c : cases) {
        const std::string row = std::to_string(2 * c.one_way.count()) + " ms round trip, " +
                                std::to_string(c.per_second) + " a second";
        tracking_server server;
        handshake_flood flood(initials, server.port(), c.per_second);
        // The flood holds every slot for unvalidated handshakes (256): from here on a new
        // peer must prove its address.
        ASSERT_TRUE(eventually([&] { return server.taken >= 256; })) << row;

        qiv::test::quic_relay relay(server.port(), 0);
        relay.set_delay(c.one_way, c.one_way);
        const auto start = std::chrono::steady_clock::now();
        client_side client(relay.port());
        // A Retry and a handshake take two round trips; the wait allows for a loaded machine.
        EXPECT_TRUE(client.state.wait([&] { return client.connected || client.closed; }, 10s))
            << row << ": no answer";
        ASSERT_TRUE(client.connected) << row << ": ended with " << client.reason.error_code;
        const double took = seconds_since(start);
        RecordProperty("connected_after_ms_" + std::to_string(2 * c.one_way.count()),
                       static_cast<int>(took * 1000));
        // Both ends a round trip later: a refusal would arrive half a round trip after
        // "connected".
        std::this_thread::sleep_for(2 * c.one_way + 100ms);
        EXPECT_FALSE(client.closed) << row << ": ended with " << client.reason.error_code;
        EXPECT_TRUE(server.up(relay.upstream_port())) << row;

        // The flood cost the server stateless replies, and held no more than the
        // handshake slots (the honest peer, validated, has one of its own).
        const size_t sent = flood.sent();
        EXPECT_GE(flood.retries(), (sent - flood.kept()) / 2) << row;
        EXPECT_LE(server.held(), 256u + 1u) << row;
        std::cout << row << ": connected after " << static_cast<int>(took * 1000) << " ms; flood "
                  << static_cast<int>(flood.rate()) << " a second, " << flood.retries()
                  << " Retries, " << flood.kept() << " kept\n";
    }
}

// Many outgoing connections of one library, counted as they connect and end.
struct client_crowd {
    std::unique_ptr<library_type> library = library_type::create({details::media_protocol}, 4);
    waiter state;
    size_t connected = 0;
    size_t closed = 0;
    uint64_t last_error = 0;
    std::vector<connection_type> connections;

    void open(uint16_t port, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            connection_type::info_type info;
            quic_address_parse(info.remote, "127.0.0.1:" + std::to_string(port));
            connection_type connection(library.get(), info);
            EXPECT_TRUE(connection.open([this] { state.change([this] { ++connected; }); },
                                        [this](const connection_type::closed_reason_type& r) {
                                            state.change([&] {
                                                ++closed;
                                                last_error = r.error_code;
                                            });
                                        },
                                        nullptr));
            connections.push_back(std::move(connection));
        }
    }
    // The connections' callbacks use the state above: they end first.
    ~client_crowd() { connections.clear(); }
};

TEST(QuicAdmission, ManyHonestPeersStartedTogetherAllConnect) {
    struct crowd_case {
        size_t peers;
        std::chrono::milliseconds one_way;
    };
    // Every sender reconnecting at once after a receiver restart.
    const crowd_case cases[] = {{300, 100ms}, {1000, 200ms}};
    for (const auto& c : cases) {
        // A sanitizer's slowdown (five to ten times) leaves the server reading a burst of
        // 1,000 handshakes slower than it comes: its socket drops some, and those peers'
        // resends back off past the 10 s handshake time-out. The row is about a real
        // machine; the smaller one runs in every build.
        if (sanitizer && c.peers > 300)
            continue;
        const std::string row = std::to_string(c.peers) + " peers, " +
                                std::to_string(2 * c.one_way.count()) + " ms round trip";
        tracking_server server;
        qiv::test::quic_path_relay relay(server.port());
        relay.set_delay(c.one_way, c.one_way);
        client_crowd crowd;
        const auto start = std::chrono::steady_clock::now();
        crowd.open(relay.port(), c.peers);
        EXPECT_TRUE(crowd.state.wait(
            [&] { return crowd.connected + crowd.closed == c.peers || crowd.closed > 0; }, 60s))
            << row << ": " << crowd.connected << " connected";
        ASSERT_EQ(crowd.closed, 0u) << row << ": one ended with " << crowd.last_error;
        ASSERT_EQ(crowd.connected, c.peers) << row;
        const double took = seconds_since(start);
        std::this_thread::sleep_for(2 * c.one_way + 100ms);
        {
            std::lock_guard lock(crowd.state.mutex);
            EXPECT_EQ(crowd.closed, 0u) << row << ": ended with " << crowd.last_error;
        }
        EXPECT_TRUE(eventually([&] { return server.up_count() == c.peers; }, 10s))
            << row << ": " << server.up_count() << " up at the server";
        EXPECT_EQ(relay.clients(), c.peers) << row;
        std::cout << row << ": all connected after " << static_cast<int>(took * 1000) << " ms\n";
    }
}

// The bytes waiting in the receive queue of this process's UDP socket on `port`.
size_t udp_receive_queue(uint16_t port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port)
            continue;
        return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return 0;
}

// Holds up every worker thread of a library until released, so that what reaches its
// sockets waits there and is read in one turn afterwards.
class held_workers {
public:
    held_workers(library_type& library, int workers) : released_(release_.get_future().share()) {
        for (int i = 0; i < workers; ++i) {
            asio::post(library.context(), [this] {
                ++held_;
                released_.wait();
            });
        }
        EXPECT_TRUE(eventually([&] { return held_ == workers; }));
    }
    ~held_workers() { release(); }
    void release() {
        if (!done_.exchange(true))
            release_.set_value();
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::atomic<int> held_{0};
    std::atomic<bool> done_{false};
};

TEST(QuicAdmission, AHandshakeGivenUpAsItCompletesIsNotKeptPastTheBound) {
    // One connection at most, of which one handshake from an unvalidated address. One
    // worker thread: after the hold, the socket's reader reads both packets in one turn
    // before the victim's strand gets its turn.
    constexpr int workers = 1;
    tracking_server server(1, 1, workers);

    // The victim: admitted unvalidated, the server's answer held back at its relay.
    qiv::test::quic_relay victim_path(server.port(), 0);
    victim_path.pause_to_client(true);
    client_side victim(victim_path.port());
    ASSERT_TRUE(eventually([&] { return server.taken == 1; }));
    const auto victim_taken = std::chrono::steady_clock::now();

    // A second peer, sent a Retry (the handshake slot is taken); the Retry waits at its relay.
    qiv::test::quic_relay validated_path(server.port(), 0);
    validated_path.pause_to_client(true);
    client_side validated(validated_path.port());
    ASSERT_TRUE(eventually([&] {
        for (const auto& d : validated_path.recorded()) {
            if (long_header_type(d) == 3)
                return true;
        }
        return false;
    }));

    // With the server held up, the victim completes its side and its last handshake packet
    // waits in the server's socket; behind it, the validated peer's Initial with its token.
    held_workers held(*server.library, workers);
    victim_path.pause_to_client(false);
    ASSERT_TRUE(victim.state.wait([&] { return victim.connected; }));
    ASSERT_TRUE(eventually([&] { return udp_receive_queue(server.port()) > 0; }));
    const size_t queued = udp_receive_queue(server.port());
    validated_path.pause_to_client(false);
    ASSERT_TRUE(eventually([&] { return udp_receive_queue(server.port()) > queued; }));
    // In one turn the server reads the victim's completion (for the victim's strand) and the
    // validated peer, which takes the place of the victim's handshake (old enough by then to
    // be given up), not yet seen complete; the victim's strand then completes it and runs
    // the give-up.
    std::this_thread::sleep_until(
        victim_taken +
        std::chrono::nanoseconds(details::connection_admission::stale_handshake_ns + 100'000'000));
    held.release();

    ASSERT_TRUE(validated.state.wait([&] { return validated.connected || validated.closed; }));
    EXPECT_TRUE(validated.connected);
    // The victim was given up: it is told so, and the server keeps one connection.
    EXPECT_TRUE(victim.state.wait([&] { return victim.closed; }, 10s))
        << "the handshake given up completed and stays, outside the bound";
    EXPECT_EQ(victim.reason.error_code, connection_refused);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.up_count(), 1u);
    EXPECT_TRUE(server.up(validated_path.upstream_port()));
    EXPECT_FALSE(server.up(victim_path.upstream_port()));
}

TEST(QuicBudget, SharesBeyondThoseMadeForAreNotSetAside) {
    constexpr size_t share = peer_memory_budget::connection_share;
    constexpr size_t limit = 16 * share;
    peer_memory_budget budget(limit, 2 * share);
    // The common part spent.
    while (budget.take(share)) {
    }
    // Three holders where shares were made for two: the third has none, and the budget
    // holds no more than its limit.
    EXPECT_EQ(budget.set_aside(share), share);
    EXPECT_EQ(budget.set_aside(share), share);
    EXPECT_EQ(budget.set_aside(share), 0u);
    EXPECT_LE(budget.held(), limit);
    EXPECT_LE(budget.peak(), limit);
    // A share given back is there for the next holder.
    budget.give_back_share(share);
    EXPECT_EQ(budget.set_aside(share), share);
    EXPECT_EQ(budget.held(), limit);
}

TEST(QuicBudget, EveryConnectionOfTheProcessStaysWithinTheBudget) {
    constexpr size_t share = peer_memory_budget::connection_share;
    // Shares for two accepted connections.
    peer_memory_budget budget(16 * share, 2 * share);
    peer_bounds bounds;
    bounds.budget = &budget;
    auto server_library = library_type::create({details::media_protocol}, 2, bounds);
    auto client_library = library_type::create({details::media_protocol}, 2, bounds);
    listener_type::config_type config;
    quic_address_parse(config.address, "127.0.0.1:0");
    // Two listeners, as a process with two receivers has.
    std::vector<listener_type> listeners;
    waiter state;
    std::vector<connection_type> accepted;
    for (int i = 0; i < 2; ++i) {
        listeners.emplace_back(server_library.get(), config);
        ASSERT_TRUE(listeners.back().start([&](connection_type& incoming) {
            connection_type kept(incoming.release());
            kept.open(nullptr, nullptr, nullptr);
            state.change([&] { accepted.push_back(std::move(kept)); });
        }));
    }
    // Six connections out and six accepted, where shares were made for two.
    std::vector<connection_type> outgoing;
    std::atomic<int> connected{0};
    for (size_t i = 0; i < 6; ++i) {
        connection_type::info_type info;
        const uint16_t port = quic_address_port(listeners[i % 2].config().address);
        quic_address_parse(info.remote, "127.0.0.1:" + std::to_string(port));
        outgoing.emplace_back(client_library.get(), info);
        ASSERT_TRUE(outgoing.back().open([&] { ++connected; }, nullptr, nullptr));
    }
    ASSERT_TRUE(eventually([&] { return connected == 6; }));
    ASSERT_TRUE(state.wait([&] { return accepted.size() == 6; }));
    // Peers that fill the common part meet the limit, however many shares were asked for.
    size_t taken = 0;
    while (budget.take(4096))
        taken += 4096;
    EXPECT_LE(budget.held(), budget.limit());
    EXPECT_LE(budget.peak(), budget.limit());
    budget.give_back(taken);

    outgoing.clear();
    listeners.clear();
    std::vector<connection_type> ended;
    state.change([&] { ended = std::move(accepted); });
    ended.clear();
    EXPECT_TRUE(eventually([&] { return budget.held() == 0; }))
        << budget.held() << " bytes are still counted after every connection ended";
}

// Peers that answer every Retry from addresses of their own (one host, many ports) and
// then never finish their handshakes fill every slot; answering a Retry proves an address,
// not a handshake. Once they have run for the stale age, an honest peer takes the place of
// the oldest and connects, well before their own handshake time-out would free it.
TEST(QuicAdmission, ValidatedHandshakesThatNeverCompleteDoNotKeepHonestPeersOut) {
    constexpr uint32_t max_connections = 8;
    tracking_server server(max_connections, 0);
    const auto initials = client_initials(max_connections);
    std::vector<std::unique_ptr<udp_socket>> stalling;
    for (const auto& initial : initials) {
        stalling.push_back(std::make_unique<udp_socket>());
        auto& peer = *stalling.back();
        peer.send_to(server.port(), initial.data(), initial.size());
        const auto retry = peer.receive(5000);
        ASSERT_EQ(long_header_type(retry), 3);
        const auto seen = parse_retry(retry);
        const auto again = initial_with_token(initial, seen.scid, seen.token);
        peer.send_to(server.port(), again.data(), again.size());
        ASSERT_EQ(long_header_type(peer.receive(5000)), 0);
    }
    ASSERT_TRUE(eventually([&] { return server.taken == max_connections; }, 5s));
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(details::connection_admission::stale_handshake_ns) + 500ms);
    client_side client(server.port());
    EXPECT_TRUE(client.state.wait([&] { return client.connected || client.closed; }, 6s));
    EXPECT_TRUE(client.connected) << "closed " << client.closed << " code "
                                  << client.reason.error_code;
}

}  // namespace
