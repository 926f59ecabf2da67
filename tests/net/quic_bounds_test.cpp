// What a hostile peer can make the QUIC layer hold: streams let go of that the peer never
// answers, and many connections whose queues of received datagrams fill at once. Floods of
// handshakes are in quic_admission_test.cpp.
#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "net/quic/connection_impl.hpp"
#include "net/quic/connection_manager.hpp"
#include "net/quic_fixtures.hpp"
#include "net/quic_flood.hpp"
#include "net/quic_relay.hpp"

namespace {

using namespace wyq_quic;
using details::connection_manager_type;
using details::library_type;
using details::peer_bounds;
using details::peer_memory_budget;
using qiv::test::client_side;
using qiv::test::eventually;
using qiv::test::udp_socket;
using qiv::test::waiter;

constexpr uint64_t protocol_violation = 0xa;
bool is_reset_stream(const qiv::test::frame_in_datagram& frame) {
    return frame.type == 0x04;
}

// A server that refuses every stream: each is let go of at once, and waits for the
// peer's answer. Its connections report how they ended.
struct refusing_server {
    std::unique_ptr<library_type> library;
    listener_type listener;
    waiter state;
    std::vector<connection_type> connections;
    int closed = 0;
    connection_type::closed_reason_type reason;

    explicit refusing_server(const peer_bounds& bounds)
        : library(library_type::create({details::media_protocol}, 2, bounds)) {
        listener_type::config_type config;
        quic_address_parse(config.address, "127.0.0.1:0");
        listener = listener_type(library.get(), config);
        EXPECT_TRUE(listener.start([this](connection_type& incoming) {
            connection_type taken(incoming.release());
            taken.open(
                nullptr,
                [this](const connection_type::closed_reason_type& r) {
                    state.change([&] {
                        ++closed;
                        reason = r;
                    });
                },
                nullptr);
            state.change([&] { connections.push_back(std::move(taken)); });
        }));
    }
    ~refusing_server() {
        std::vector<connection_type> c;
        state.change([&] { c = std::move(connections); });
        c.clear();
        listener.stop();
    }
    uint16_t port() const { return quic_address_port(listener.config().address); }
};

// Opens `count` streams on the client's connection with one byte each; they end when the
// server's refusal reaches the client.
struct one_byte_streams {
    waiter state;
    int ended = 0;
    std::vector<std::unique_ptr<stream_type>> streams;
    const uint8_t byte = 1;

    void open(const connection_type& connection, int count) {
        for (int i = 0; i < count; ++i) {
            auto stream = std::make_unique<stream_type>(connection);
            ASSERT_TRUE(stream->open([this] { state.change([this] { ++ended; }); }, nullptr));
            const uint8_t* pieces[] = {&byte};
            const uint32_t lengths[] = {1};
            stream->quic_stream_send(1, pieces, lengths, nullptr);
            streams.push_back(std::move(stream));
        }
    }
};

// Streams a peer leaves unanswered end its connection: many of them at the cap (64), even
// while the peer hears nothing, and a few at the deadline, when the peer acknowledges every
// packet but never answers, long before the idle time-out (30 s).
TEST(QuicBounds, StreamsThePeerNeverAnswersEndItsConnectionAtTheCapOrTheDeadline) {
    struct unanswered_case {
        const char* what;
        uint32_t deadline_ms;
        int streams;
        bool peer_hears;
    };
    const unanswered_case cases[] = {
        {"well over the cap, before the default deadline, the peer hearing nothing",
         peer_bounds{}.abandoned_stream_deadline_ms, 2000, false},
        {"well under the cap, past the deadline, the peer acknowledging all", 500, 3, true},
    };
    for (const auto& c : cases) {
        peer_bounds bounds;
        bounds.abandoned_stream_deadline_ms = c.deadline_ms;
        refusing_server server(bounds);
        qiv::test::quic_relay relay(server.port(), 0);
        client_side client(relay.port());
        ASSERT_TRUE(client.state.wait([&] { return client.connected; })) << c.what;
        // From here the client never answers the server's STOP_SENDING: either it hears
        // nothing, or its answers (RESET_STREAM) are taken out of what it sends. Each of its
        // one-byte streams would stay in the server for the connection's life.
        if (c.peer_hears) {
            relay.drop_from_client_if([](std::vector<uint8_t>& datagram) {
                qiv::test::blank_frames(datagram, is_reset_stream);
                return false;
            });
        } else {
            relay.hold_from_server(true);
        }
        one_byte_streams opened;
        opened.open(client.connection, c.streams);
        ASSERT_TRUE(server.state.wait([&] { return server.closed == 1; }, std::chrono::seconds(20)))
            << c.what << ": the server keeps every stream the peer leaves unanswered";
        EXPECT_EQ(server.reason.kind, 1u) << c.what;
        EXPECT_EQ(server.reason.error_code, protocol_violation) << c.what;
        // Its streams end with it, without waiting for a peer that hears nothing.
        client.connection.close();
    }
}

TEST(QuicBounds, StreamsThePeerAnswersDoNotCountAgainstTheCap) {
    peer_bounds bounds;
    bounds.abandoned_stream_deadline_ms = 500;
    refusing_server server(bounds);
    client_side client(server.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    // Many more streams than the cap (64), in waves well within it, each answered by the
    // client's transport.
    one_byte_streams opened;
    for (int wave = 1; wave <= 20; ++wave) {
        opened.open(client.connection, 30);
        ASSERT_TRUE(opened.state.wait([&] { return opened.ended == 30 * wave; }))
            << "wave " << wave;
    }
    // Past the deadline, nothing ends the connection.
    EXPECT_FALSE(server.state.wait([&] { return server.closed > 0; }, std::chrono::seconds(2)));
    EXPECT_FALSE(client.closed);
}

// A path with a round trip of 50 ms: what one way of it holds each datagram for.
constexpr auto one_way = std::chrono::milliseconds(25);

// An honest peer that has hundreds of streams refused within one round trip answers every
// STOP_SENDING at once; its answers are still on their way while the server lets go of the
// later streams, and none of that makes it a peer that does not answer.
TEST(QuicBounds, HundredsOfStreamsRefusedWithinARoundTripKeepTheConnection) {
    refusing_server server(peer_bounds{});
    qiv::test::quic_relay relay(server.port(), 0);
    relay.set_delay(one_way, one_way);
    client_side client(relay.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    constexpr int count = 300;
    one_byte_streams opened;
    opened.open(client.connection, count);
    ASSERT_TRUE(opened.state.wait([&] { return opened.ended == count; }))
        << opened.ended << " of " << count << " refusals reached the client"
        << (client.closed ? ", and then the server's close" : "");
    // Long enough for every answer to be overdue had it not come, and for a close the
    // server sent to reach the client.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(server.closed, 0) << "the server ended the connection with error code "
                                << server.reason.error_code;
    EXPECT_FALSE(client.closed);
    // And the connection still carries streams.
    opened.open(client.connection, 1);
    EXPECT_TRUE(opened.state.wait([&] { return opened.ended == count + 1; }));
}

// The path from the server goes silent for longer than the deadline of a stream it lets go
// of (10 s), and shorter than the idle time-out (30 s): the peer cannot answer, and is not
// told to; the connection carries data once the path is back.
TEST(QuicBounds, AnOutageLongerThanTheDeadlineLeavesTheConnection) {
    qiv::test::recording_server server;
    qiv::test::quic_relay relay(server.port(), 0);
    relay.set_delay(one_way, one_way);
    client_side client(relay.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    waiter ended;
    bool first_ended = false;
    stream_type first(client.connection);
    ASSERT_TRUE(first.open([&] { ended.change([&] { first_ended = true; }); }, nullptr));
    const auto bytes = qiv::test::pattern(10000, 1);
    const uint8_t* pieces[] = {bytes.data()};
    const uint32_t lengths[] = {static_cast<uint32_t>(bytes.size())};
    waiter sent;
    int completed = 0;
    first.quic_stream_send(1, pieces, lengths, [&](bool) { sent.change([&] { ++completed; }); });
    ASSERT_TRUE(sent.wait([&] { return completed == 1; }));

    const auto outage_start = std::chrono::steady_clock::now();
    relay.hold_from_server(true);
    // The server lets go of its stream: its close finds a peer that acknowledges nothing
    // and gives the stream up after 3 s, which starts no deadline while the peer is silent.
    std::unique_ptr<stream_type> let_go;
    server.state.change([&] { let_go = std::move(server.streams.front()); });
    let_go.reset();
    std::this_thread::sleep_until(outage_start + std::chrono::seconds(15));
    relay.hold_from_server(false);

    stream_type second(client.connection);
    ASSERT_TRUE(second.open(nullptr, nullptr));
    second.quic_stream_send(1, pieces, lengths, [&](bool) { sent.change([&] { ++completed; }); });
    EXPECT_TRUE(server.state.wait([&] { return server.received.size() == 2 * bytes.size(); }))
        << "nothing arrived after the outage";
    EXPECT_TRUE(sent.wait([&] { return completed == 2; })) << "nothing was acknowledged";
    EXPECT_TRUE(ended.wait([&] { return first_ended; }))
        << "the server's end of the stream never reached the client";
    // A close sent at the end of the outage would reach the client by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server.connections_closed, 0);
    EXPECT_FALSE(client.closed) << "ended with error code " << client.reason.error_code;
}

// The deadline stands still only while the peer is not heard: a peer that acknowledges
// again after an outage, and still never answers, is ended by it.
TEST(QuicBounds, APeerHeardAgainAfterAnOutageIsHeldToTheDeadline) {
    peer_bounds bounds;
    bounds.abandoned_stream_deadline_ms = 1000;
    refusing_server server(bounds);
    qiv::test::quic_relay relay(server.port(), 0);
    relay.set_delay(one_way, one_way);
    client_side client(relay.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    relay.hold_from_server(true);
    one_byte_streams opened;
    opened.open(client.connection, 1);
    // Four times the deadline without hearing the peer.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(server.closed, 0) << "the deadline ran while the peer could not be heard";
    // From now on the peer hears and acknowledges everything, and its answers are lost.
    relay.drop_from_client_if([](std::vector<uint8_t>& datagram) {
        qiv::test::blank_frames(datagram, is_reset_stream);
        return false;
    });
    relay.hold_from_server(false);
    ASSERT_TRUE(server.state.wait([&] { return server.closed == 1; }, std::chrono::seconds(20)))
        << "a peer heard again keeps a stream it never answers";
    EXPECT_EQ(server.reason.error_code, protocol_violation);
}

// A stream closed here ends once the peer acknowledged its FIN; nobody reads the peer's
// direction after that, and a peer that never finishes it (nor answers the STOP_SENDING
// that follows) is held to the same deadline as any stream let go of.
TEST(QuicBounds, APeerThatNeverFinishesAStreamClosedHereIsHeldToTheDeadline) {
    peer_bounds bounds;
    bounds.abandoned_stream_deadline_ms = 500;
    qiv::test::recording_server server(true, 1024, nullptr, bounds);
    qiv::test::quic_relay relay(server.port(), 0);
    relay.set_delay(one_way, one_way);
    client_side client(relay.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    one_byte_streams opened;
    opened.open(client.connection, 1);
    ASSERT_TRUE(server.state.wait([&] { return server.received.size() == 1; }));
    // The client's end of the stream (a FIN alone) and its answers never arrive.
    relay.drop_from_client_if([](std::vector<uint8_t>& datagram) {
        qiv::test::blank_frames(datagram, [](const qiv::test::frame_in_datagram& frame) {
            const bool stream = frame.type >= 0x08 && frame.type <= 0x0f;
            return is_reset_stream(frame) || (stream && frame.stream.fin);
        });
        return false;
    });
    std::unique_ptr<stream_type> closed;
    server.state.change([&] { closed = std::move(server.streams.front()); });
    EXPECT_TRUE(closed->close());
    ASSERT_TRUE(
        server.state.wait([&] { return server.connections_closed == 1; }, std::chrono::seconds(20)))
        << "the server keeps a stream whose peer never ends its direction";
    EXPECT_TRUE(client.state.wait([&] { return client.closed; }));
    EXPECT_EQ(client.reason.error_code, protocol_violation);
}

// The bytes the allocator has handed out and not taken back.
size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(QuicBounds, ManyConnectionsFillingTheirInboxesStayWithinTheProcessBudget) {
    constexpr size_t budget_limit = 8u << 20;
    constexpr int connections = 3;
    // Room for the shares of the few connections of the test.
    peer_memory_budget budget(budget_limit, 8 * peer_memory_budget::connection_share);
    peer_bounds bounds;
    bounds.budget = &budget;
    // Worker threads for the connections held up below and for the socket's reader.
    auto library = library_type::create({details::media_protocol}, connections + 3, bounds);
    listener_type::config_type config;
    quic_address_parse(config.address, "127.0.0.1:0");
    listener_type listener(library.get(), config);
    waiter state;
    std::vector<connection_type> accepted;
    ASSERT_TRUE(listener.start([&](connection_type& incoming) {
        connection_type taken(incoming.release());
        taken.open(nullptr, nullptr, nullptr);
        state.change([&] { accepted.push_back(std::move(taken)); });
    }));
    const uint16_t port = quic_address_port(listener.config().address);

    std::vector<std::unique_ptr<client_side>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<client_side>(port));
        ASSERT_TRUE(clients.back()->state.wait([&] { return clients.back()->connected; }));
    }
    ASSERT_TRUE(state.wait([&] { return accepted.size() == connections; }));

    // Each server connection's strand is held up, so nothing it receives is read: its
    // queue fills to its own bound (16 MiB) unless the process's budget stops it first.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> held{0};
    for (auto& connection : accepted) {
        asio::post(connection.impl()->strand(), [released, &held] {
            ++held;
            released.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return held == connections; }));
    const size_t heap_before = heap_in_use();

    // Tiny datagrams for each connection's ID, each costing a whole receive buffer.
    udp_socket flooder;
    for (auto& client : clients) {
        auto* impl = client->connection.impl().get();
        const ngtcp2_cid id = details::run_on(
            impl->strand(), [impl] { return *ngtcp2_conn_get_dcid(impl->native()); });
        std::vector<uint8_t> datagram(1 + id.datalen);
        datagram[0] = 0x40;
        std::memcpy(datagram.data() + 1, id.data, id.datalen);
        for (int i = 0; i < 400; ++i)
            flooder.send_to(port, datagram.data(), datagram.size());
    }
    // The socket's reader has read them all once a later datagram of a connection that is
    // not held up has been read: a new client's handshake.
    client_side last(port);
    ASSERT_TRUE(last.state.wait([&] { return last.connected; }));

    EXPECT_LE(budget.peak(), budget_limit);
    EXPECT_GT(budget.held(), budget_limit / 2) << "the held-up connections' queues count";
    const size_t grown = heap_in_use() - heap_before;
    EXPECT_LT(grown, budget_limit + (4u << 20))
        << "three full queues would hold " << 3 * 16 << " MiB";

    release.set_value();
    clients.clear();
    std::vector<connection_type> ended;
    state.change([&] { ended = std::move(accepted); });
    ended.clear();
    listener.stop();
    EXPECT_TRUE(eventually([&] { return budget.held() == 0; }))
        << budget.held() << " bytes are still counted after every connection ended";
}

}  // namespace
