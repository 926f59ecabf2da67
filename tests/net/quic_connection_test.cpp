// QUIC connections and streams at their edges: a close that loses nothing, sends on
// streams that cannot send, refused connections, a NAT rebinding mid-stream, statistics
// measured through a lossy relay, callbacks that throw, and the connection manager.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "net/quic/connection_impl.hpp"
#include "net/quic/connection_manager.hpp"
#include "net/quic_fixtures.hpp"
#include "net/quic_relay.hpp"

namespace {

using namespace wyq_quic;
using details::connection_manager_type;
using details::library_type;
using qiv::test::client_side;
using qiv::test::pattern;
using qiv::test::recording_server;
using qiv::test::waiter;

constexpr uint64_t connection_refused = 0x2;

// Sends `count` messages on `stream`, counting completions into `done` / `ok`.
struct send_counter {
    waiter state;
    int done = 0;
    int ok = 0;
    std::vector<std::vector<uint8_t>> messages;
    std::vector<uint8_t> expected;

    void send(stream_type& stream, int count, size_t size) {
        for (int i = 0; i < count; ++i) {
            messages.push_back(pattern(size + static_cast<size_t>(i), static_cast<uint32_t>(i)));
            expected.insert(expected.end(), messages.back().begin(), messages.back().end());
        }
        for (auto& message : messages) {
            const uint8_t* pieces[] = {message.data()};
            const uint32_t lengths[] = {static_cast<uint32_t>(message.size())};
            stream.quic_stream_send(1, pieces, lengths, [this](bool sent) {
                state.change([&] {
                    ++done;
                    ok += sent ? 1 : 0;
                });
            });
        }
    }
};

TEST(QuicStreamClose, CloseFromAnotherThreadWithDataInFlightLosesNothing) {
    recording_server server;
    client_side client(server.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    stream_type stream(client.connection);
    bool closed_called = false;
    ASSERT_TRUE(stream.open([&] { closed_called = true; }, nullptr));
    send_counter sends;
    sends.send(stream, 64, 64 * 1024);
    // Sends are still queued and in flight: close shuts down gracefully and waits.
    ASSERT_TRUE(stream.close());
    EXPECT_TRUE(closed_called) << "the stream ended before close returned";
    {
        std::lock_guard lock(sends.state.mutex);
        EXPECT_EQ(sends.done, 64) << "every send completed before close returned";
        EXPECT_EQ(sends.ok, 64) << "and each one as sent";
    }
    ASSERT_TRUE(server.state.wait([&] { return server.received.size() >= sends.expected.size(); }));
    EXPECT_EQ(server.received, sends.expected);
    ASSERT_TRUE(server.state.wait([&] { return server.streams_ended == 1; }))
        << "the peer sees the stream end";

    // The stream has ended: a send fails at once, after its completion said so.
    std::vector<uint8_t> late(100, 1);
    const uint8_t* pieces[] = {late.data()};
    const uint32_t lengths[] = {100};
    int outcome = -1;
    EXPECT_FALSE(stream.quic_stream_send(1, pieces, lengths, [&](bool sent) { outcome = sent; }));
    EXPECT_EQ(outcome, 0);
}

TEST(QuicStreamClose, SendsOnStreamsThatCannotSendFailAtOnce) {
    recording_server server;
    client_side client(server.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    std::vector<uint8_t> data(100, 1);
    const uint8_t* pieces[] = {data.data()};
    const uint32_t lengths[] = {100};
    struct case_type {
        const char* name;
        std::function<void(stream_type&)> prepare;
    };
    const case_type cases[] = {
        {"not opened", [](stream_type&) {}},
        {"shut down",
         [](stream_type& s) {
             EXPECT_TRUE(s.open(nullptr, nullptr));
             s.shutdown();
         }},
        {"empty", [](stream_type& s) { s = stream_type(); }},
    };
    for (const auto& c : cases) {
        stream_type stream(client.connection);
        c.prepare(stream);
        int outcome = -1;
        EXPECT_FALSE(stream.quic_stream_send(1, pieces, lengths, [&](bool sent) {
            outcome = sent;
        })) << c.name;
        EXPECT_EQ(outcome, 0) << c.name << ": the completion said false before the result";
    }
}

TEST(QuicStreamOpen, ThePeerLearnsOfANewStreamBeforeItsDataAndOfItsEndAlone) {
    std::atomic<int> empty_offers{0};
    recording_server server(true, 1024, [&](stream_type&, uint32_t length) {
        if (length == 0)
            ++empty_offers;
    });
    client_side client(server.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    stream_type stream(client.connection);
    ASSERT_TRUE(stream.open(nullptr, nullptr));
    ASSERT_TRUE(server.state.wait([&] { return server.streams.size() == 1; }))
        << "the server took the stream though nothing was sent on it";
    const int before_end = empty_offers.load();
    // A FIN with no data is offered to the receive callback as an empty buffer.
    stream.shutdown();
    ASSERT_TRUE(server.state.wait([&] { return server.streams_ended == 1; }));
    EXPECT_EQ(empty_offers.load(), before_end + 1);
    std::lock_guard lock(server.state.mutex);
    EXPECT_TRUE(server.received.empty());
}

// The peer's stream count bounds the streams open at once, not those a connection ever
// carries: each stream that ended gives the peer room for another.
TEST(QuicStreamOpen, StreamsThatEndedGiveThePeerRoomForNewOnes) {
    recording_server server(false);  // refuses every stream: each ends at once
    client_side client(server.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    const auto& impl = client.connection.impl();
    auto streams_left = [&] {
        return details::run_on(impl->strand(),
                               [&] { return ngtcp2_conn_get_streams_bidi_left(impl->native()); });
    };
    const uint64_t at_start = streams_left();
    constexpr int count = 64;
    waiter ended;
    int ended_count = 0;
    std::vector<std::unique_ptr<stream_type>> streams;
    for (int i = 0; i < count; ++i) {
        streams.push_back(std::make_unique<stream_type>(client.connection));
        ASSERT_TRUE(streams.back()->open([&] { ended.change([&] { ++ended_count; }); }, nullptr));
    }
    ASSERT_TRUE(ended.wait([&] { return ended_count == count; }));
    // The room comes back with the server's next packets.
    bool restored = false;
    for (int i = 0; i < 1000 && !restored; ++i) {
        restored = streams_left() == at_start;
        if (!restored)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(restored) << streams_left() << " of " << at_start
                          << " streams left after every stream ended";
}

// A peer that resets only its sending direction (QUIC lets it go on receiving) has
// ended the stream for its owner here; the stream then ends in the other direction too,
// rather than staying half open, and holding its place, for the connection's life.
TEST(QuicStreamClose, APeerThatResetsItsSendingDirectionGetsTheStreamEnded) {
    recording_server server;
    client_side client(server.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    const auto& connection = client.connection.impl();
    auto impl = std::make_shared<details::stream_impl>(connection, -1, nullptr);
    stream_type stream(impl);
    waiter ended;
    bool closed = false;
    ASSERT_TRUE(stream.open([&] { ended.change([&] { closed = true; }); }, nullptr));
    ASSERT_TRUE(server.state.wait([&] { return server.streams.size() == 1; }));
    details::run_on(connection->strand(), [&] {
        ngtcp2_conn_shutdown_stream_write(connection->native(), impl->id(), 0);
        connection->flush();
    });
    ASSERT_TRUE(server.state.wait([&] { return server.streams_ended == 1; }));
    EXPECT_TRUE(ended.wait([&] { return closed; }, std::chrono::seconds(10)))
        << "the server left its direction of the stream open";
}

TEST(QuicStreamClose, CloseFromOwnCallbackEndsThePeersStream) {
    recording_server server(true, 1024,
                            [](stream_type& stream, uint32_t) { EXPECT_TRUE(stream.close()); });
    client_side client(server.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    waiter ended;
    bool closed = false;
    stream_type stream(client.connection);
    ASSERT_TRUE(stream.open([&] { ended.change([&] { closed = true; }); }, nullptr));
    send_counter sends;
    sends.send(stream, 4, 10000);
    ASSERT_TRUE(ended.wait([&] { return closed; })) << "the server abandoned the stream";
    ASSERT_TRUE(sends.state.wait([&] { return sends.done == 4; }));
}

TEST(QuicStreamClose, ExceptionFromAStreamCallbackEndsTheConnectionNotTheProcess) {
    recording_server server(
        true, 1024, [](stream_type&, uint32_t) { throw std::runtime_error("receiver failed"); });
    client_side client(server.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    stream_type stream(client.connection);
    ASSERT_TRUE(stream.open(nullptr, nullptr));
    send_counter sends;
    sends.send(stream, 1, 1000);
    ASSERT_TRUE(client.state.wait([&] { return client.closed; }));
    EXPECT_EQ(client.reason.kind, 2u) << "the server ended the connection";
    EXPECT_NE(client.reason.error_code, 0u);
    ASSERT_TRUE(server.state.wait([&] { return server.streams_ended == 1; }))
        << "the throwing stream still ended";
}

// A listener whose handler refuses every connection (or that has none), counting calls by the
// peer's port. Other test programs run beside this one, and a peer of theirs that still sends to
// a port they closed reaches whoever has that port now: only the calls for our own client's
// path count.
struct refusing_server {
    std::unique_ptr<library_type> library = library_type::create({details::media_protocol});
    listener_type listener;
    std::mutex mutex;
    std::vector<uint16_t> caller_ports;

    explicit refusing_server(bool with_handler) {
        listener_type::config_type config;
        quic_address_parse(config.address, "127.0.0.1:0");
        listener = listener_type(library.get(), config);
        listener_type::new_connection_fn handler;
        if (with_handler)
            handler = [this](connection_type& connection) {
                std::lock_guard lock(mutex);
                caller_ports.push_back(quic_address_port(connection.info().remote));
            };
        EXPECT_TRUE(listener.start(std::move(handler)));
    }
    uint16_t port() const { return quic_address_port(listener.config().address); }
    long calls_from(uint16_t peer_port) {
        std::lock_guard lock(mutex);
        return std::count(caller_ports.begin(), caller_ports.end(), peer_port);
    }
};

TEST(QuicRefusal, RefusedConnectionsAreToldAtOnceAndTheHandlerRunsOnce) {
    for (const bool with_handler : {true, false}) {
        refusing_server server(with_handler);
        qiv::test::quic_relay path(server.port(), 0);  // gives our client's path a known port
        const auto start = std::chrono::steady_clock::now();
        client_side client(path.port());
        ASSERT_TRUE(client.state.wait([&] { return client.closed; }));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_FALSE(client.connected);
        EXPECT_EQ(client.reason.kind, 2u);
        EXPECT_EQ(client.reason.error_code, connection_refused);
        EXPECT_EQ(server.calls_from(path.upstream_port()), with_handler ? 1 : 0);
    }
}

TEST(QuicRefusal, RepeatedInitialsAfterALostCloseDoNotCallTheHandlerAgain) {
    refusing_server server(true);
    // The first answer of the server is lost: the client sends its Initial again.
    qiv::test::quic_relay relay(server.port(), 0, 1);
    client_side client(relay.port());
    ASSERT_TRUE(client.state.wait([&] { return client.closed; }));
    EXPECT_EQ(client.reason.error_code, connection_refused);
    EXPECT_EQ(relay.dropped(), 1u);
    EXPECT_EQ(server.calls_from(relay.upstream_port()), 1);
}

TEST(QuicPath, NatRebindingMidStreamKeepsTheMediaFlowing) {
    recording_server server;
    qiv::test::quic_relay relay(server.port(), 0);
    client_side client(relay.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    ASSERT_TRUE(server.state.wait([&] { return !server.connections.empty(); }));
    auto remote_port = [&] {
        std::lock_guard lock(server.state.mutex);
        return quic_address_port(server.connections.front().info().remote);
    };
    EXPECT_EQ(remote_port(), relay.upstream_port());

    stream_type stream(client.connection);
    ASSERT_TRUE(stream.open(nullptr, nullptr));
    send_counter first;
    first.send(stream, 20, 20000);
    ASSERT_TRUE(first.state.wait([&] { return first.done == 20; }));
    const uint16_t old_port = relay.upstream_port();
    relay.rebind();
    send_counter second;
    second.send(stream, 20, 20000);
    ASSERT_TRUE(second.state.wait([&] { return second.done == 20; }));
    EXPECT_EQ(second.ok, 20);
    auto expected = first.expected;
    expected.insert(expected.end(), second.expected.begin(), second.expected.end());
    ASSERT_TRUE(server.state.wait([&] { return server.received.size() >= expected.size(); }));
    EXPECT_EQ(server.received, expected);
    EXPECT_NE(relay.upstream_port(), old_port);
    EXPECT_EQ(remote_port(), relay.upstream_port()) << "the server follows the new address";
}

TEST(QuicStatistics, MeasuredThroughALossyRelay) {
    recording_server server;
    qiv::test::quic_relay relay(server.port(), 5);
    client_side client(relay.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    stream_type stream(client.connection);
    ASSERT_TRUE(stream.open(nullptr, nullptr));
    send_counter sends;
    sends.send(stream, 40, 30000);
    ASSERT_TRUE(sends.state.wait([&] { return sends.done == 40; }));

    connection_type::statistics_type stats;
    ASSERT_TRUE(client.connection.statistics(stats));
    EXPECT_GT(stats.rtt_us, 0u);
    EXPECT_GT(stats.min_rtt_us, 0u);
    EXPECT_LE(stats.min_rtt_us, stats.max_rtt_us);
    EXPECT_LT(stats.max_rtt_us, 5'000'000u) << "loopback round trips take far less than 5 s";
    EXPECT_GT(stats.congestion_events, 0u) << "every fifth datagram was lost";
    EXPECT_GT(stats.congestion_window, 0u);
    EXPECT_EQ(stats.lost_packets, connection_type::statistics_type::not_measured);
    EXPECT_EQ(stats.received_dropped, connection_type::statistics_type::not_measured);

    stream_type::statistics_type stream_stats;
    ASSERT_TRUE(stream.statistics(stream_stats));
    EXPECT_EQ(stream_stats.conn_blocked_by_pacing_us, 0u);
    EXPECT_EQ(stream_stats.stream_blocked_by_app_us, stream_type::statistics_type::not_measured);
    stream_type never_opened(client.connection);
    EXPECT_FALSE(never_opened.statistics(stream_stats));
}

TEST(QuicConnection, NeverOpenedCloseAndOpenAfterTheEnd) {
    recording_server server;
    auto library = library_type::create({details::media_protocol});
    connection_type::info_type info;
    quic_address_parse(info.remote, "127.0.0.1:" + std::to_string(server.port()));
    connection_type connection(library.get(), info);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(connection.close());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

    waiter state;
    int connected = 0, closed = 0;
    auto open = [&] {
        return connection.open(
            [&] { state.change([&] { ++connected; }); },
            [&](const connection_type::closed_reason_type&) { state.change([&] { ++closed; }); },
            nullptr);
    };
    ASSERT_TRUE(open()) << "a connection closed before it was opened can be opened";
    ASSERT_TRUE(state.wait([&] { return connected == 1; }));
    EXPECT_NE(quic_address_port(connection.info().local), 0) << "the chosen local port";
    EXPECT_EQ(connection.client_credential(), library->client_credential());
    EXPECT_EQ(connection.server_credential(), library->server_credential());
    const auto certificate = connection.peer_certificate();
    ASSERT_TRUE(certificate) << "the handshake told of the peer's certificate";
    EXPECT_TRUE(certificate->flags().server_role);
    EXPECT_FALSE(connection_type().peer_certificate());
    EXPECT_EQ(connection_type().client_credential(), nullptr);
    EXPECT_TRUE(connection.close());
    EXPECT_EQ(closed, 1);
    ASSERT_TRUE(open()) << "an ended connection opens a new one";
    ASSERT_TRUE(state.wait([&] { return connected == 2; }));
}

// A peer that vanishes leaves the end of the connection to the client's idle clock. The
// clock restarts at every packet heard and at the first ack-eliciting packet sent after
// one (RFC 9000, 10.1): with data unacknowledged when the peer goes, the end comes 30 s
// after that data went out; on a connection with nothing unacknowledged the first such
// packet may be the keep-alive PING, 20 s after the last packet heard, and then the end
// comes 50 s after that packet. Which of the two a test sees must not depend on how soon
// after the handshake its thread runs, when the handshake's last packets may or may not
// have been acknowledged.
TEST(QuicConnection, IdleTimeOutEndsTheConnectionFromTheTransport) {
    using clock = std::chrono::steady_clock;
    constexpr auto idle = std::chrono::seconds(30);
    constexpr auto keep_alive = std::chrono::seconds(20);
    // What a loaded machine may add before the client's timer and its callback run.
    constexpr auto slack = std::chrono::seconds(15);
    struct ending {
        const bool quiet;
        recording_server server;
        std::unique_ptr<qiv::test::quic_relay> relay =
            std::make_unique<qiv::test::quic_relay>(server.port(), 0);
        // Before every packet that can restart the idle clock.
        const clock::time_point started = clock::now();
        client_side client{relay->port()};
        send_counter data;
        stream_type stream{client.connection};
        // The end comes no sooner than `earliest` and no later than `latest`.
        clock::time_point earliest, latest;

        explicit ending(bool quiet_when_the_peer_goes) : quiet(quiet_when_the_peer_goes) {}
    };
    // Both at once: the test takes as long as the slower one.
    ending quiet(true), unanswered(false);
    for (ending* e : {&quiet, &unanswered}) {
        ASSERT_TRUE(e->client.state.wait([&] { return e->client.connected; }));
        ASSERT_TRUE(e->stream.open(nullptr, nullptr));
    }

    // Everything sent is acknowledged before the peer goes, the last packet heard after
    // `before_data`. The transport may still send an ack-eliciting packet after it (a PING
    // with an acknowledgement, say), so the end comes 30 to 50 s after the last packet heard.
    const auto before_data = clock::now();
    quiet.data.send(quiet.stream, 1, 100);
    ASSERT_TRUE(quiet.data.state.wait([&] { return quiet.data.ok == 1; }));
    quiet.relay.reset();
    quiet.earliest = before_data + idle;
    quiet.latest = clock::now() + keep_alive + idle + slack;

    unanswered.relay.reset();
    unanswered.data.send(unanswered.stream, 1, 100);
    unanswered.earliest = unanswered.started + idle;
    unanswered.latest = clock::now() + idle + slack;

    // Seconds from `limit` to `at`: negative when `at` comes first.
    auto seconds_after = [](clock::time_point at, clock::time_point limit) {
        return std::chrono::duration<double>(at - limit).count();
    };
    for (ending* e : {&quiet, &unanswered}) {
        SCOPED_TRACE(e->quiet ? "quiet" : "data unacknowledged");
        const auto left = std::chrono::ceil<std::chrono::seconds>(e->latest - clock::now());
        ASSERT_TRUE(e->client.state.wait([&] { return e->client.closed; }, left));
        EXPECT_GE(seconds_after(e->client.closed_at, e->earliest), 0.0)
            << "never before the idle time-out";
        EXPECT_LE(seconds_after(e->client.closed_at, e->latest), 0.0);
        EXPECT_EQ(e->client.reason.kind, 1u);
        EXPECT_EQ(e->client.reason.status, static_cast<uint64_t>(-NGTCP2_ERR_IDLE_CLOSE));
    }
}

struct manager_fixture {
    recording_server server;
    std::unique_ptr<library_type> library = library_type::create({details::media_protocol});
    std::shared_ptr<connection_manager_type> manager =
        connection_manager_type::create(library.get());

    connection_type::info_type to_server(uint16_t port) const {
        connection_type::info_type info;
        quic_address_parse(info.remote, "127.0.0.1:" + std::to_string(port));
        return info;
    }
};

TEST(QuicConnectionManager, SharingByRemoteEndAndSettings) {
    manager_fixture f;
    const auto wanted = f.to_server(f.server.port());
    auto first = f.manager->open_stream(wanted);
    auto second = f.manager->open_stream(wanted);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(f.manager->connection_count(), 1u) << "the same remote end shares a connection";
    auto any_port = wanted;
    quic_address_set_port(any_port.remote, 0);
    auto third = f.manager->open_stream(any_port);
    ASSERT_TRUE(third) << "port 0 takes the live connection to the host";
    EXPECT_EQ(f.manager->connection_count(), 1u);
    auto unencrypted = wanted;
    unencrypted.encrypted = false;
    auto fourth = f.manager->open_stream(unencrypted);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(f.manager->connection_count(), 2u) << "another encrypted flag, another connection";

    // Port 0 with nothing to the host, and an address no socket can reach, give none and
    // leave no entry.
    auto elsewhere = f.to_server(0);
    quic_address_parse(elsewhere.remote, "127.0.0.2");
    EXPECT_FALSE(f.manager->open_stream(elsewhere));
    connection_type::info_type unusable;
    quic_address_set_port(unusable.remote, 5000);
    EXPECT_FALSE(f.manager->open_stream(unusable));
    EXPECT_EQ(f.manager->connection_count(), 2u);
}

TEST(QuicConnectionManager, StreamHandlerInstalledAfterARefusalServesTheNextStream) {
    auto library = library_type::create({details::media_protocol});
    auto manager = connection_manager_type::create(library.get());
    listener_type::config_type config;
    quic_address_parse(config.address, "127.0.0.1:0");
    listener_type listener(library.get(), config);
    ASSERT_TRUE(listener.start(*manager));
    client_side client(quic_address_port(listener.config().address));
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));

    waiter state;
    bool refused_ended = false;
    stream_type refused(client.connection);
    ASSERT_TRUE(refused.open([&] { state.change([&] { refused_ended = true; }); }, nullptr));
    send_counter first;
    first.send(refused, 1, 100);
    ASSERT_TRUE(state.wait([&] { return refused_ended; })) << "no handler: refused";

    std::vector<std::unique_ptr<stream_type>> taken;
    manager->set_stream_handler([&](stream_type& stream) {
        auto kept = std::make_unique<stream_type>(std::move(stream));
        kept->open(nullptr, [](const uint8_t*, uint32_t length) { return length; });
        state.change([&] { taken.push_back(std::move(kept)); });
    });
    stream_type accepted(client.connection);
    ASSERT_TRUE(accepted.open(nullptr, nullptr));
    send_counter second;
    second.send(accepted, 1, 100);
    ASSERT_TRUE(state.wait([&] { return taken.size() == 1; }));
    ASSERT_TRUE(second.state.wait([&] { return second.done == 1; }));
    EXPECT_EQ(second.ok, 1);
    manager->clear_stream_handler();
    std::vector<std::unique_ptr<stream_type>> gone;
    state.change([&] { gone = std::move(taken); });
}

}  // namespace

namespace {

using qiv::test::stream_frames_of;

// Whether a client datagram carries a FIN, alone or with the stream's last bytes.
bool carries_fin(const std::vector<uint8_t>& datagram, bool alone) {
    for (const auto& frame : stream_frames_of(datagram)) {
        if (frame.fin && (!alone || frame.length == 0))
            return true;
    }
    return false;
}

// Whether the relay saw the client write the stream's bytes up to `end`, with the FIN
// when `fin`.
bool client_wrote_up_to(qiv::test::quic_relay& relay, uint64_t end, bool fin = false) {
    for (const auto& datagram : relay.recorded()) {
        for (const auto& frame : stream_frames_of(datagram)) {
            if (frame.offset + frame.length == end && (frame.fin || !fin))
                return true;
        }
    }
    return false;
}

template <class Predicate>
bool soon(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A client connected to a recording server through a relay, with one stream the server took.
struct relayed_stream {
    recording_server server;
    qiv::test::quic_relay relay{server.port(), 0};
    client_side client{relay.port()};
    stream_type stream;

    explicit relayed_stream(recording_server::bytes_hook hook = nullptr)
        : server(true, 1024, std::move(hook)) {}
    bool open() {
        if (!client.state.wait([&] { return client.connected; }))
            return false;
        stream = stream_type(client.connection);
        return stream.open(nullptr, nullptr) &&
               server.state.wait([&] { return server.streams.size() == 1; });
    }
};

// The stream ends when the peer acknowledged the FIN: a FIN that goes alone, once the
// stream's bytes were written, is acknowledged apart from them.
TEST(QuicStreamClose, CloseWaitsForTheAcknowledgementOfAFinThatWentAlone) {
    for (const bool data_acknowledged_first : {true, false}) {
        SCOPED_TRACE(data_acknowledged_first ? "data acknowledged before the FIN went"
                                             : "data acknowledged after the FIN went");
        std::atomic<int> fins_received{0};
        relayed_stream f([&](stream_type&, uint32_t length) {
            if (length == 0)
                ++fins_received;
        });
        ASSERT_TRUE(f.open());
        auto& relay = f.relay;
        auto& stream = f.stream;
        // Every FIN is lost until `dropping` ends.
        std::atomic<bool> dropping{true};
        std::atomic<int> fins_dropped{0};
        relay.drop_from_client_if([&](const std::vector<uint8_t>& datagram) {
            if (!dropping || !carries_fin(datagram, false))
                return false;
            ++fins_dropped;
            return true;
        });
        if (!data_acknowledged_first)
            relay.hold_from_server(true);
        send_counter sends;
        sends.send(stream, 4, 10000);
        const uint64_t total = 4 * 10000 + 6;
        if (data_acknowledged_first) {
            ASSERT_TRUE(sends.state.wait([&] { return sends.done == 4; }));
        } else {
            ASSERT_TRUE(soon([&] { return client_wrote_up_to(relay, total); }));
        }
        auto closed = std::async(std::launch::async, [&] { return stream.close(); });
        ASSERT_TRUE(soon([&] { return fins_dropped.load() > 0; }));
        relay.hold_from_server(false);
        ASSERT_TRUE(sends.state.wait([&] { return sends.done == 4; }));
        EXPECT_EQ(sends.ok, 4);
        EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << "close returned with the data acknowledged and every FIN lost";
        dropping = false;
        ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(closed.get());
        EXPECT_EQ(fins_received.load(), 1) << "close returned before the peer had the FIN";
    }
}

// A stream queued behind a busy one with a lower number sends nothing until that one is
// done; the peer acknowledges all along, so a close of the queued stream waits for it.
TEST(QuicStreamClose, AStreamQueuedBehindABusyOneOnALivePeerClosesWithEverySendCompleted) {
    recording_server server;
    qiv::test::quic_relay relay(server.port(), 0);
    client_side client(relay.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    // 24 MiB at 4 MiB/s: the busy stream holds the other one back for six seconds, twice
    // the time a close waits for a peer that acknowledges nothing.
    relay.limit_from_client(4u << 20);
    stream_type busy(client.connection);
    stream_type queued(client.connection);
    ASSERT_TRUE(busy.open(nullptr, nullptr));
    ASSERT_TRUE(queued.open(nullptr, nullptr));
    const auto chunk = pattern(1u << 20, 3);
    waiter busy_state;
    int busy_done = 0, busy_ok = 0;
    for (int i = 0; i < 24; ++i) {
        const uint8_t* pieces[] = {chunk.data()};
        const uint32_t lengths[] = {static_cast<uint32_t>(chunk.size())};
        busy.quic_stream_send(1, pieces, lengths, [&](bool sent) {
            busy_state.change([&] {
                ++busy_done;
                busy_ok += sent ? 1 : 0;
            });
        });
    }
    send_counter sends;
    sends.send(queued, 4, 1000);
    EXPECT_TRUE(queued.close());
    {
        std::lock_guard lock(sends.state.mutex);
        EXPECT_EQ(sends.done, 4);
        EXPECT_EQ(sends.ok, 4) << "the queued stream was abandoned on a live peer";
    }
    ASSERT_TRUE(busy_state.wait([&] { return busy_done == 24; }, std::chrono::seconds(60)));
    EXPECT_EQ(busy_ok, 24);
}

TEST(QuicStreamClose, APeerThatStopsAcknowledgingIsGivenUpOnWithinSeconds) {
    relayed_stream f;
    ASSERT_TRUE(f.open());
    f.relay.hold_from_server(true);
    send_counter sends;
    sends.send(f.stream, 4, 100000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(f.stream.close());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2500)) << "given up on a peer still in time";
    EXPECT_LT(took, std::chrono::seconds(8));
    std::lock_guard lock(sends.state.mutex);
    EXPECT_EQ(sends.done, 4);
    EXPECT_EQ(sends.ok, 0) << "nothing was acknowledged";
}

// A stream closed and dropped on a thread that is not its connection's: a worker thread of
// another library of the process, or that of another connection of its own library. The
// close cannot wait there, and what was queued still reaches the peer with the FIN, also
// when the stream was the last one of a manager's connection.
TEST(QuicStreamClose, CloseFromAnotherConnectionsThreadDeliversWhatWasQueuedAndTheFin) {
    struct case_type {
        const char* what;
        bool own_library;
        bool managed;
    };
    const case_type cases[] = {
        {"on a worker thread of another library", false, false},
        {"on the thread of another connection of its library", true, false},
        {"on a worker thread of another library, the last stream of a manager's connection", false,
         true},
    };
    const auto data = pattern(4u << 20, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recording_server server;
        qiv::test::quic_relay relay(server.port(), 0);
        relay.set_delay(std::chrono::milliseconds(25), std::chrono::milliseconds(25));
        auto library = library_type::create({details::media_protocol});
        auto manager = connection_manager_type::create(library.get());
        auto elsewhere = library_type::create({details::media_protocol});
        connection_type::info_type info;
        quic_address_parse(info.remote, "127.0.0.1:" + std::to_string(relay.port()));
        waiter state;
        int connected = 0;
        connection_type own(library.get(), info);
        auto other_info = info;
        quic_address_set_port(other_info.remote, server.port());
        connection_type other(library.get(), other_info);
        const auto count_connected = [&] { state.change([&] { ++connected; }); };
        ASSERT_TRUE(other.open(count_connected, nullptr, nullptr));
        std::unique_ptr<stream_type> stream;
        if (c.managed) {
            stream = std::make_unique<stream_type>(manager.get(), info);
            count_connected();
        } else {
            ASSERT_TRUE(own.open(count_connected, nullptr, nullptr));
            stream = std::make_unique<stream_type>(own);
        }
        ASSERT_TRUE(state.wait([&] { return connected == 2; }));
        ASSERT_TRUE(stream->valid());
        ASSERT_TRUE(stream->open(nullptr, nullptr));
        int completions = 0, sent_ok = 0;
        const uint8_t* pieces[] = {data.data()};
        const uint32_t lengths[] = {static_cast<uint32_t>(data.size())};
        stream->quic_stream_send(1, pieces, lengths, [&](bool sent) {
            state.change([&] {
                ++completions;
                sent_ok += sent ? 1 : 0;
            });
        });
        std::promise<void> dropped;
        auto drop = [&] {
            stream.reset();
            dropped.set_value();
        };
        if (c.own_library)
            asio::post(other.impl()->strand(), drop);
        else
            asio::post(elsewhere->context(), drop);
        ASSERT_EQ(dropped.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "the close waited there";

        ASSERT_TRUE(server.state.wait([&] { return server.streams_ended == 1; }));
        {
            std::lock_guard lock(server.state.mutex);
            EXPECT_EQ(server.received.size(), data.size());
            EXPECT_TRUE(server.received == data) << "the bytes that arrived differ";
        }
        EXPECT_TRUE(client_wrote_up_to(relay, data.size(), true)) << "no FIN after the last byte";
        EXPECT_TRUE(state.wait([&] { return completions == 1; }));
        EXPECT_EQ(sent_ok, 1);
        if (c.managed) {
            EXPECT_TRUE(soon([&] { return manager->connection_count() == 0; }))
                << "the manager's connection stays after its last stream ended";
        }
    }
}

// Calls that write from inside an ngtcp2 callback of the connection's own (a completion
// runs in one) are written once the callback has returned; the test build ends the process
// when a write runs inside one.
TEST(QuicCallbacks, OpenAndShutdownFromInsideACallbackOfTheConnection) {
    recording_server server;
    client_side client(server.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected; }));
    stream_type first(client.connection);
    ASSERT_TRUE(first.open(nullptr, nullptr));
    std::unique_ptr<stream_type> second;
    waiter state;
    bool opened = false;
    std::vector<uint8_t> data(1000, 5);
    const uint8_t* pieces[] = {data.data()};
    const uint32_t lengths[] = {1000};
    first.quic_stream_send(1, pieces, lengths, [&](bool) {
        auto made = std::make_unique<stream_type>(client.connection);
        const bool ok = made->open(nullptr, nullptr);
        // The second stream's send completes inside a callback too; it ends the connection.
        made->quic_stream_send(1, pieces, lengths, [&](bool) { client.connection.shutdown(); });
        state.change([&] {
            second = std::move(made);
            opened = ok;
        });
    });
    ASSERT_TRUE(state.wait([&] { return second != nullptr; }));
    EXPECT_TRUE(opened);
    ASSERT_TRUE(client.state.wait([&] { return client.closed; }));
    EXPECT_EQ(client.reason.kind, 0u) << "ended locally";
    ASSERT_TRUE(server.state.wait([&] { return server.streams.size() == 2; }));
    ASSERT_TRUE(server.state.wait([&] { return server.received.size() == 2000; }));
}

TEST(QuicCallbacksDeathTest, AnNgtcp2CallInsideItsCallbacksEndsTheTestBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    details::expect_outside_ngtcp2_callback("ngtcp2_conn_writev_stream");
    EXPECT_DEATH(details::ngtcp2_callback([] {
                     details::expect_outside_ngtcp2_callback("ngtcp2_conn_writev_stream");
                     return 0;
                 }),
                 "ngtcp2_conn_writev_stream called inside an ngtcp2 callback");
}

// Callbacks that throw while a connection ends stop nothing: every stream ends, the
// connection's closed callback runs, and a close from a destructor leaves the process alive.
TEST(QuicCallbacks, ThrowingClosedCallbacksDoNotStopTheEndOfAConnection) {
    for (const bool from_destructor : {false, true}) {
        SCOPED_TRACE(from_destructor ? "closed by its destructor" : "closed from another thread");
        recording_server server;
        auto library = library_type::create({details::media_protocol});
        connection_type::info_type info;
        quic_address_parse(info.remote, "127.0.0.1:" + std::to_string(server.port()));
        auto connection = std::make_unique<connection_type>(library.get(), info);
        waiter state;
        bool connected = false;
        int closed = 0;
        ASSERT_TRUE(connection->open([&] { state.change([&] { connected = true; }); },
                                     [&](const connection_type::closed_reason_type&) {
                                         ++closed;
                                         throw std::runtime_error("closed callback failed");
                                     },
                                     nullptr));
        ASSERT_TRUE(state.wait([&] { return connected; }));
        int first_ended = 0, second_ended = 0;
        stream_type first(*connection), second(*connection);
        ASSERT_TRUE(first.open(
            [&] {
                ++first_ended;
                throw std::runtime_error("closed callback failed");
            },
            nullptr));
        ASSERT_TRUE(second.open([&] { ++second_ended; }, nullptr));
        send_counter sends;
        sends.send(first, 2, 1000);
        ASSERT_TRUE(sends.state.wait([&] { return sends.done == 2; }));
        if (from_destructor)
            connection.reset();
        else
            EXPECT_NO_THROW(connection->close());
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(first_ended + second_ended, 2) << "a stream was left open";
        ASSERT_TRUE(server.state.wait([&] { return server.streams_ended == 2; }));
    }
}

// A stream callback that throws while the peer ends the connection leaves no dead
// connection in the manager: the next stream to that peer opens a new one.
TEST(QuicConnectionManager, AThrowingStreamCallbackAtTheEndLeavesNoDeadConnection) {
    manager_fixture f;
    const auto wanted = f.to_server(f.server.port());
    waiter state;
    int ended = 0;
    stream_type throwing(f.manager->open_stream(wanted));
    stream_type other(f.manager->open_stream(wanted));
    ASSERT_TRUE(throwing.open(
        [&] {
            state.change([&] { ++ended; });
            throw std::runtime_error("closed callback failed");
        },
        nullptr));
    ASSERT_TRUE(other.open([&] { state.change([&] { ++ended; }); }, nullptr));
    ASSERT_EQ(f.manager->connection_count(), 1u);
    ASSERT_TRUE(f.server.state.wait([&] { return f.server.streams.size() == 2; }));
    // The peer ends the connection: its end runs on one of the manager's worker threads.
    f.server.state.change([&] { f.server.connections.front().shutdown(); });
    ASSERT_TRUE(state.wait([&] { return ended == 2; })) << "the other stream was left open";
    ASSERT_TRUE(soon([&] { return f.manager->connection_count() == 0; }))
        << "the manager kept the connection that ended";
    stream_type next(f.manager->open_stream(wanted));
    ASSERT_TRUE(next.open(nullptr, nullptr));
    send_counter sends;
    sends.send(next, 1, 1000);
    ASSERT_TRUE(sends.state.wait([&] { return sends.done == 1; }));
    EXPECT_EQ(sends.ok, 1) << "the new stream went out on a connection that works";
}

// Two connections whose send completions run at the same time, each doing something to the
// other connection from there: neither may wait for the other's thread.
struct crossed_connections {
    recording_server server;
    client_side a{server.port()}, b{server.port()};
    stream_type a_stream, b_stream;
    waiter state;
    int arrived = 0, done = 0;
    std::vector<uint8_t> data = std::vector<uint8_t>(1000, 9);

    using action = std::function<void(client_side& other, stream_type& other_stream)>;
    void run(const action& act) {
        ASSERT_TRUE(a.state.wait([&] { return a.connected; }));
        ASSERT_TRUE(b.state.wait([&] { return b.connected; }));
        a_stream = stream_type(a.connection);
        b_stream = stream_type(b.connection);
        ASSERT_TRUE(a_stream.open(nullptr, nullptr));
        ASSERT_TRUE(b_stream.open(nullptr, nullptr));
        auto crossed = [this, &act](client_side& other, stream_type& other_stream) {
            // Both callbacks run at once, or this one gives up waiting for the other.
            state.change([&] { ++arrived; });
            state.wait([&] { return arrived == 2; }, std::chrono::seconds(5));
            act(other, other_stream);
            state.change([&] { ++done; });
        };
        const uint8_t* pieces[] = {data.data()};
        const uint32_t lengths[] = {static_cast<uint32_t>(data.size())};
        a_stream.quic_stream_send(1, pieces, lengths, [&](bool) { crossed(b, b_stream); });
        b_stream.quic_stream_send(1, pieces, lengths, [&](bool) { crossed(a, a_stream); });
        if (!state.wait([&] { return done == 2; }, std::chrono::seconds(30))) {
            std::fprintf(stderr, "the callbacks of two connections wait for each other\n");
            std::abort();  // their threads cannot be got back
        }
    }
};

TEST(QuicCallbacks, StatisticsAndStreamsOfEachOtherFromCallbacksDoNotHang) {
    crossed_connections f;
    std::mutex mutex;
    std::vector<std::unique_ptr<stream_type>> opened;
    f.run([&](client_side& other, stream_type& other_stream) {
        connection_type::statistics_type connection_stats;
        stream_type::statistics_type stream_stats;
        other.connection.statistics(connection_stats);
        other_stream.statistics(stream_stats);
        auto stream = std::make_unique<stream_type>(other.connection);
        if (stream->open(nullptr, nullptr)) {
            std::lock_guard lock(mutex);
            opened.push_back(std::move(stream));
        }
    });
    ASSERT_EQ(opened.size(), 2u) << "a stream opened from the other connection's callback";
    for (auto& stream : opened) {
        send_counter sends;
        sends.send(*stream, 1, 500);
        ASSERT_TRUE(sends.state.wait([&] { return sends.done == 1; }));
        EXPECT_EQ(sends.ok, 1);
    }
}

TEST(QuicCallbacks, ClosingEachOtherFromCallbacksDoesNotHang) {
    crossed_connections f;
    f.run([](client_side& other, stream_type&) { other.connection.close(); });
    EXPECT_TRUE(f.a.state.wait([&] { return f.a.closed; }));
    EXPECT_TRUE(f.b.state.wait([&] { return f.b.closed; }));
}

}  // namespace
