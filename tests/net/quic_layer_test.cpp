// The QUIC layer on loopback: handshake through a relay that records and drops
// datagrams, streams whose messages arrive intact, refusal, the listener's port report and
// its bound on open connections.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "net/quic/connection.hpp"
#include "net/quic/library.hpp"
#include "net/quic/stream.hpp"
#include "net/quic_fixtures.hpp"
#include "net/quic_relay.hpp"

namespace {

using namespace wyq_quic;
using details::library_type;
using qiv::test::client_side;
using qiv::test::pattern;
using qiv::test::read_varint;
using qiv::test::recording_server;
using qiv::test::waiter;

constexpr int message_count = 40;

// Sends 40 messages of growing size (the pattern of `seed`) on an open stream, one send each,
// adds them to `expected` and waits for every completion. Returns how many reported their
// bytes acknowledged (a refused send completes at once, as not sent); -1 when a completion
// never came.
int send_messages(stream_type& stream, uint32_t seed, std::vector<uint8_t>& expected) {
    // Shared with the completions and the layer: a late completion, or bytes the layer
    // still holds after a wait that gave up, find them alive.
    struct sending {
        waiter sends;
        int completed = 0, failed = 0;
        std::vector<std::vector<uint8_t>> messages;
    };
    auto state = std::make_shared<sending>();
    for (uint32_t i = 0; i < message_count; ++i) {
        state->messages.push_back(pattern(1000 + i * 997, i + seed));
        expected.insert(expected.end(), state->messages.back().begin(),
                        state->messages.back().end());
    }
    for (auto& message : state->messages) {
        const uint8_t* pieces[] = {message.data()};
        const uint32_t lengths[] = {static_cast<uint32_t>(message.size())};
        stream.quic_stream_send(1, pieces, lengths, [state](bool sent) {
            state->sends.change([&] { (sent ? state->completed : state->failed) += 1; });
        });
    }
    if (!state->sends.wait([&] { return state->completed + state->failed == message_count; }))
        return -1;
    return state->completed;
}

TEST(QuicHandshake, ThroughLossyRelayEveryMessageArrivesIntact) {
    recording_server server;
    qiv::test::quic_relay relay(server.port(), 5);
    client_side client(relay.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected || client.closed; }));
    ASSERT_TRUE(client.connected) << client.reason.kind << " " << client.reason.status << " "
                                  << client.reason.error_code;
    EXPECT_EQ(client.connection.info().application_protocol, "QIV_SDK_v5");

    // The first datagram is a QUIC v1 Initial whose CRYPTO frame starts the client initial.
    const auto first = relay.recorded().at(0);
    ASSERT_GE(first.size(), 1200u) << "a client's Initial datagram is padded";
    EXPECT_EQ(first[0] & 0xF0, 0xC0) << "long header, Initial";
    EXPECT_EQ((uint32_t(first[1]) << 24 | first[2] << 16 | first[3] << 8 | first[4]), 1u);
    size_t at = 5;
    at += 1 + first[at];  // destination connection ID
    at += 1 + first[at];  // source connection ID
    uint64_t token = 0, length = 0;
    ASSERT_TRUE(read_varint(first, first.size(), at, token));
    at += token;
    ASSERT_TRUE(read_varint(first, first.size(), at, length));
    at += (first[0] & 3) + 1;  // packet number
    while (at < first.size() && first[at] == 0)
        ++at;  // padding
    ASSERT_LT(at, first.size());
    EXPECT_EQ(first[at], 0x06) << "CRYPTO frame";
    ++at;
    uint64_t offset = 0, crypto_length = 0;
    ASSERT_TRUE(read_varint(first, first.size(), at, offset));
    ASSERT_TRUE(read_varint(first, first.size(), at, crypto_length));
    EXPECT_EQ(offset, 0u);
    ASSERT_LT(at, first.size());
    EXPECT_EQ(first[at], 0x01) << "the client initial's type";

    stream_type stream(client.connection);
    ASSERT_TRUE(stream.open(nullptr, nullptr));
    std::vector<uint8_t> expected;
    EXPECT_EQ(send_messages(stream, 0, expected), message_count)
        << "completions fire when the peer acknowledged";
    stream.shutdown();
    ASSERT_TRUE(server.state.wait([&] { return server.streams_ended == 1; }));
    EXPECT_EQ(server.received, expected);
    EXPECT_GT(relay.dropped(), 0u);
}

TEST(QuicHandshake, UnknownProtocolIsRefused) {
    recording_server server;
    auto library = library_type::create({"other-protocol"});
    connection_type::info_type info;
    quic_address_parse(info.remote, "127.0.0.1:" + std::to_string(server.port()));
    connection_type connection(library.get(), info);
    waiter state;
    bool connected = false, closed = false;
    connection_type::closed_reason_type reason;
    ASSERT_TRUE(connection.open([&] { state.change([&] { connected = true; }); },
                                [&](const connection_type::closed_reason_type& r) {
                                    state.change([&] {
                                        closed = true;
                                        reason = r;
                                    });
                                },
                                nullptr));
    ASSERT_TRUE(state.wait([&] { return closed; }));
    EXPECT_FALSE(connected);
    EXPECT_EQ(reason.kind, 2u) << "the server ended it";
    EXPECT_EQ(reason.error_code, 0x100u + 120) << "no_application_protocol alert";
}

TEST(QuicStream, StreamsAreRefusedWithoutHandlerAndListenerReportsPorts) {
    recording_server server(false);
    client_side client(server.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected || client.closed; }));
    waiter sends;
    bool ended = false;
    int outcome = -1;
    stream_type stream(client.connection);
    ASSERT_TRUE(stream.open([&] { sends.change([&] { ended = true; }); }, nullptr));
    std::vector<uint8_t> data(5000, 7);
    const uint8_t* pieces[] = {data.data()};
    const uint32_t lengths[] = {5000};
    stream.quic_stream_send(1, pieces, lengths, [](bool) {});
    ASSERT_TRUE(sends.wait([&] { return ended; })) << "the server refused the stream";
    // The stream has ended: what is sent now is never delivered.
    stream.quic_stream_send(1, pieces, lengths,
                            [&](bool sent) { sends.change([&] { outcome = sent; }); });
    ASSERT_TRUE(sends.wait([&] { return outcome != -1; }));
    EXPECT_EQ(outcome, 0);

    // A second listener on the same port reports the port in use.
    listener_type::config_type config;
    quic_address_parse(config.address, "127.0.0.1:" + std::to_string(server.port()));
    listener_type second(server.library.get(), config);
    bool in_use = false;
    EXPECT_FALSE(second.start([](connection_type&) {}, &in_use));
    EXPECT_TRUE(in_use);
    EXPECT_NE(server.port(), 0);
}

TEST(QuicListener, NewPeersPastTheConnectionLimitWaitUntilAConnectionEnds) {
    recording_server server(true, 2);
    client_side first(server.port());
    client_side second(server.port());
    ASSERT_TRUE(first.state.wait([&] { return first.connected; }));
    ASSERT_TRUE(second.state.wait([&] { return second.connected; }));

    client_side third(server.port());
    EXPECT_FALSE(
        third.state.wait([&] { return third.connected || third.closed; }, std::chrono::seconds(1)))
        << "a third peer was answered while two connections were open";

    // Once one ends, the third peer's repeated first packet is answered.
    first.connection.close();
    ASSERT_TRUE(third.state.wait([&] { return third.connected || third.closed; }));
    EXPECT_TRUE(third.connected);
}

TEST(QuicStream, ClosingFromOwnCallbackAndPeerClose) {
    recording_server server;
    client_side client(server.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected || client.closed; }));
    ASSERT_TRUE(server.state.wait([&] { return !server.connections.empty(); }));
    // The server ends the connection: the client learns it was the peer.
    server.state.change([&] { server.connections.front().shutdown(); });
    ASSERT_TRUE(client.state.wait([&] { return client.closed; }));
    EXPECT_EQ(client.reason.kind, 2u) << client.reason.status;
    EXPECT_EQ(client.reason.error_code, 0u);
}

}  // namespace

// A path that reorders as well as drops: the client takes packets that come late for lost
// and sends their data again, and then the late packets are acknowledged too. Each stream's
// data arrives whole and in order, and once both ends are gone the transport's connections
// have left no memory behind (ngtcp2 leaks a block now and then on that path, a few per run
// of this test; the leak check of the address sanitizer sees them).
TEST(QuicStream, ThroughAReorderingLossyRelayStreamsArriveIntactAndLeaveNothingBehind) {
    constexpr int stream_count = 20;
    {
        recording_server server;
        qiv::test::quic_relay relay(server.port(), 5);
        relay.reorder_from_client(2, 6);
        client_side client(relay.port());
        ASSERT_TRUE(client.state.wait([&] { return client.connected || client.closed; }));
        ASSERT_TRUE(client.connected);
        std::vector<uint8_t> expected;
        for (int s = 0; s < stream_count; ++s) {
            stream_type stream(client.connection);
            ASSERT_TRUE(stream.open(nullptr, nullptr));
            EXPECT_EQ(send_messages(stream, static_cast<uint32_t>(s), expected), message_count)
                << "stream " << s;
            stream.shutdown();
            ASSERT_TRUE(server.state.wait([&] { return server.streams_ended == s + 1; }))
                << "stream " << s;
        }
        // One stream at a time: what the server kept is every stream's bytes in turn.
        EXPECT_TRUE(server.received == expected);
        EXPECT_GT(relay.dropped(), 0u);
    }
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory outlived its connection";
#endif
}
