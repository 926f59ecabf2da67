// What a hostile peer can make the QUIC layer hold: a flood of handshakes from many ports
// while a real peer connects, streams let go of that the peer never answers, and many
// connections whose queues of received datagrams fill at once.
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
#include "net/quic_relay.hpp"

namespace {

using namespace wyq_quic;
using details::connection_manager_type;
using details::library_type;
using details::peer_bounds;
using details::peer_memory_budget;
using qiv::test::client_side;
using qiv::test::waiter;

constexpr uint64_t protocol_violation = 0xa;
bool is_reset_stream(const qiv::test::frame_in_datagram& frame) {
    return frame.type == 0x04;
}

// Polls a condition that nothing signals, until it holds or the limit runs out.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A UDP socket on loopback that the test reads, or only sends from.
struct udp_socket {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    udp_socket() {
        const sockaddr_in local = loopback(0);
        bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        const int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~udp_socket() { close(fd); }
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;
    uint16_t port() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    void send_to(uint16_t port, const uint8_t* data, size_t length) const {
        const sockaddr_in to = loopback(port);
        sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The next datagram, or an empty one when none arrives within `limit_ms`.
    std::vector<uint8_t> receive(int limit_ms) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, limit_ms) <= 0)
            return {};
        std::vector<uint8_t> datagram(65536);
        const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
        datagram.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return datagram;
    }
};

// The first packet of `count` real client connections, each with a connection ID of its
// own: what a flood of handshakes sends. The connections send to a socket that never
// answers and are closed at once.
std::vector<std::vector<uint8_t>> client_initials(size_t count) {
    udp_socket sink;
    auto library = library_type::create({details::media_protocol});
    std::vector<std::vector<uint8_t>> initials;
    std::set<std::vector<uint8_t>> connection_ids;
    while (initials.size() < count) {
        constexpr int batch = 50;
        for (int i = 0; i < batch; ++i) {
            connection_type::info_type info;
            quic_address_parse(info.remote, "127.0.0.1:" + std::to_string(sink.port()));
            connection_type connection(library.get(), info);
            EXPECT_TRUE(connection.open(nullptr, nullptr, nullptr));
        }
        // Each sent its Initial, then its close with the same connection ID.
        for (auto datagram = sink.receive(1000); !datagram.empty(); datagram = sink.receive(50)) {
            if (datagram.size() < 1200 || (datagram[0] & 0xF0) != 0xC0)
                continue;
            const size_t id_length = datagram[5];
            std::vector<uint8_t> id(datagram.begin() + 6, datagram.begin() + 6 + id_length);
            if (connection_ids.insert(id).second)
                initials.push_back(std::move(datagram));
        }
    }
    initials.resize(count);
    return initials;
}

// Sends the Initials over and over, each from a port of its own, at a steady rate, and
// never more than a few ahead of the connections the server has taken: a server slower
// than the rate (a loaded machine, a sanitizer) gets the flood at its own pace instead of
// a socket buffer full of it, ahead of every other peer's packets.
class handshake_flood {
public:
    handshake_flood(std::vector<std::vector<uint8_t>> initials, uint16_t port, int per_second,
                    const std::atomic<size_t>& taken)
        : initials_(std::move(initials)), thread_([this, port, per_second, &taken] {
              constexpr size_t ahead = 32;
              const auto period = std::chrono::microseconds(1000000 / per_second);
              auto next = std::chrono::steady_clock::now();
              for (size_t i = 0; !stop_; ++i) {
                  while (i >= taken + ahead && !stop_)
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  udp_socket from;
                  const auto& initial = initials_[i % initials_.size()];
                  from.send_to(port, initial.data(), initial.size());
                  next = std::max(next + period, std::chrono::steady_clock::now());
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~handshake_flood() {
        stop_ = true;
        thread_.join();
    }

private:
    const std::vector<std::vector<uint8_t>> initials_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A listener whose connections go to a connection manager, as the receiving side's do;
// it counts the connections it was given.
struct managed_server {
    std::unique_ptr<library_type> library = library_type::create({details::media_protocol}, 4);
    std::shared_ptr<connection_manager_type> manager =
        connection_manager_type::create(library.get());
    listener_type listener;
    std::atomic<size_t> taken{0};
    managed_server() {
        listener_type::config_type config;
        quic_address_parse(config.address, "127.0.0.1:0");
        listener = listener_type(library.get(), config);
        EXPECT_TRUE(listener.start([this](connection_type& connection) {
            ++taken;
            manager->on_new_connection(connection);
        }));
    }
    ~managed_server() {
        listener.stop();
        manager->close_all();
    }
    uint16_t port() const { return quic_address_port(listener.config().address); }
};

TEST(QuicBounds, ANewPeerConnectsDuringAFloodOfHandshakesFromManyPorts) {
    managed_server server;
    // First packets of connections that never answer again: without a bound of their own
    // they hold every slot until their handshake time-out (10 s), and come back as soon as
    // it frees them.
    handshake_flood flood(client_initials(1500), server.port(), 500, server.taken);
    // As many as the server keeps connections for: without a bound of their own, the table
    // is full now.
    ASSERT_TRUE(eventually([&] { return server.taken >= 1024; }));

    const auto start = std::chrono::steady_clock::now();
    client_side client(server.port());
    // A handshake takes a round trip; the bound is that it is not beaten by the flood's
    // time-out, so the wait is long for a loaded machine and short of that time-out.
    EXPECT_TRUE(client.state.wait([&] { return client.connected; }, std::chrono::seconds(6)))
        << "a new peer is locked out by handshakes that never complete";
    const auto took = std::chrono::steady_clock::now() - start;
    RecordProperty(
        "connected_after_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_FALSE(client.closed);
    // The flood held only the handshake slots (256), with some of its newest still coming in.
    EXPECT_LE(server.manager->connection_count(), 320u);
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
