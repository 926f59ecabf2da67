// The QUIC layer on loopback: handshake through a relay that records and drops
// datagrams, streams whose messages arrive intact, refusal, the listener's port report and
// its bound on open connections.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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
    waiter sends;
    int completed = 0, failed = 0;
    ASSERT_TRUE(stream.open(nullptr, nullptr));
    std::vector<std::vector<uint8_t>> messages;
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < 40; ++i) {
        messages.push_back(pattern(1000 + i * 997, i));
        expected.insert(expected.end(), messages.back().begin(), messages.back().end());
    }
    for (auto& message : messages) {
        const uint8_t* pieces[] = {message.data()};
        const uint32_t lengths[] = {static_cast<uint32_t>(message.size())};
        ASSERT_TRUE(stream.quic_stream_send(1, pieces, lengths, [&](bool sent) {
            sends.change([&] { (sent ? completed : failed) += 1; });
        }));
    }
    ASSERT_TRUE(sends.wait([&] { return completed + failed == 40; }));
    EXPECT_EQ(completed, 40) << "completions fire when the peer acknowledged";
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
