// Receiver parts: message rebuilding in stream endpoints, reconnect pacing, the key-frame
// gate and multicast eligibility.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "message_builder.hpp"
#include "net/namespace_runner.hpp"
#include "net/network_message.hpp"
#include "recv/connection.hpp"
#include "recv/key_frame_gate.hpp"
#include "recv/receiver.hpp"
#include "recv/stream_endpoint.hpp"
#include "tcp_sender.hpp"

namespace qr = qiv::reference::recv;

namespace {

struct collector {
    std::vector<std::vector<uint8_t>> payloads;
    std::unique_ptr<qr::tcp_udp_stream> stream(uint32_t kind) {
        return qr::tcp_udp_stream::create_detached(
            kind, 32, [this](qiv::net::network_message* m, uint32_t) {
                const uint8_t* p = qiv::net::message_payload_chunk(m, 0);
                payloads.emplace_back(p, p + qiv::net::message_payload_chunk_size(m, 0));
            });
    }
};

// Offers the bytes in pieces of at most `piece`, as a transport does.
void offer(qr::tcp_udp_stream& stream, const std::vector<uint8_t>& bytes, std::size_t piece,
           uint64_t total, bool complete = true) {
    ASSERT_TRUE(stream.begin(total));
    std::size_t at = 0;
    while (at < bytes.size()) {
        const uint64_t n = std::min(piece, bytes.size() - at);
        const uint64_t taken = stream.write(bytes.data() + at, n);
        ASSERT_GE(taken, 1u);
        ASSERT_LE(taken, n);
        at += taken;
    }
    stream.end(complete);
}

std::vector<uint8_t> audio_message(std::size_t payload, bool scrambled) {
    qiv::test::message_spec spec;
    spec.type = 1;
    spec.version = 4;
    spec.extension.assign(33, 1);
    spec.payload = qiv::test::pattern_payload(payload, 3);
    spec.scrambled = scrambled;
    return qiv::test::build_message(spec);
}

}  // namespace

TEST(StreamEndpoint, RebuildsWholeMessagesWhateverThePieces) {
    collector c;
    auto stream = c.stream(qr::transport_unicast_udp);
    EXPECT_FALSE(stream->begin(11));
    const auto message = audio_message(5000, true);
    for (std::size_t piece : {1, 7, 12, 100, 100000})
        offer(*stream, message, piece, message.size());
    ASSERT_EQ(c.payloads.size(), 5u);
    for (const auto& p : c.payloads)
        EXPECT_EQ(p, qiv::test::pattern_payload(5000, 3));
}

TEST(StreamEndpoint, DropsWhatMustNotBeDelivered) {
    collector c;
    auto unicast = c.stream(qr::transport_unicast_udp);
    const auto plain = audio_message(100, false);
    offer(*unicast, plain, 64, plain.size());  // unscrambled on a unicast transport
    const auto scrambled = audio_message(100, true);
    offer(*unicast, scrambled, 64, scrambled.size(), false);  // abandoned
    EXPECT_TRUE(c.payloads.empty());
    auto multicast = c.stream(qr::transport_multicast_udp);
    offer(*multicast, plain, 64, plain.size());  // multicast takes plain media
    EXPECT_EQ(c.payloads.size(), 1u);

    // An extension beyond the control reader's limits: consumed and dropped.
    std::vector<uint8_t> huge(12 + 5000, 0);
    const uint16_t version = 0x8003, type = 2;
    const uint32_t ext = 5000, payload = 0;
    std::memcpy(huge.data(), &version, 2);
    std::memcpy(huge.data() + 2, &type, 2);
    std::memcpy(huge.data() + 4, &ext, 4);
    std::memcpy(huge.data() + 8, &payload, 4);
    offer(*unicast, huge, 7, huge.size() + 0);
    EXPECT_EQ(c.payloads.size(), 1u);
}

TEST(StreamEndpoint, TransportSizeWinsOverTheHeader) {
    collector c;
    auto stream = c.stream(qr::transport_multicast_udp);
    auto message = audio_message(100, false);
    // Ten more bytes than the header announces: the payload grows to take them.
    message.resize(message.size() + 10, 0xAB);
    offer(*stream, message, 50, message.size());
    ASSERT_EQ(c.payloads.size(), 1u);
    EXPECT_EQ(c.payloads[0].size(), 110u);
}

// The ports of unicast UDP and multi-TCP endpoints, in a network namespace of their own so
// that no other program holds them and the counters start where a process starts them.
TEST(StreamEndpointPorts, CountFrom6960SkipZeroAndReuseAFreedPort) {
    constexpr const char* marker = "QIV_ENDPOINT_PORTS_NAMESPACE";
    if (!qiv::test::inside_namespace(marker)) {
        qiv::test::run_in_namespace(marker, "ip link set lo up",
                                    "StreamEndpointPorts.CountFrom6960SkipZeroAndReuseAFreedPort");
        return;
    }
    for (const uint32_t kind : {qr::transport_unicast_udp, qr::transport_multi_tcp}) {
        SCOPED_TRACE(kind);
        auto make = [kind] {
            return qr::tcp_udp_stream::create(
                kind, "7", {}, 0, [](qiv::net::network_message*, uint32_t) {}, nullptr);
        };
        auto first = make();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->port(), 6960u);
        auto second = make();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->port(), 6961u);
        first.reset();  // its port is tried first again
        auto reused = make();
        ASSERT_TRUE(reused);
        EXPECT_EQ(reused->port(), 6960u);
        // 6961 is the second endpoint's and 6962 another socket's: both are passed over.
        const int held =
            ::socket(AF_INET, kind == qr::transport_multi_tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(6962);
        ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        if (kind == qr::transport_multi_tcp) {
            ASSERT_EQ(::listen(held, 1), 0);
        }
        auto third = make();
        ASSERT_TRUE(third);
        EXPECT_EQ(third->port(), 6963u);
        ::close(held);
        // The counter runs modulo 65535 and never hands out port 0.
        qr::tcp_udp_stream::set_next_port_for_testing(kind, 65534);
        auto last = make();
        ASSERT_TRUE(last);
        EXPECT_EQ(last->port(), 65534u);
        auto wrapped = make();
        ASSERT_TRUE(wrapped);
        EXPECT_EQ(wrapped->port(), 1u);
    }
}

TEST(StreamEndpointPorts, StreamIdsThatAreNoNumbersMakeNoEndpoint) {
    const auto nothing = [](qiv::net::network_message*, uint32_t) {};
    for (const char* id : {"", "x", "-", "99999999999999999999"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(
            qr::tcp_udp_stream::create(qr::transport_unicast_udp, id, {}, 0, nothing, nullptr));
        EXPECT_FALSE(qr::tcp_udp_stream::create(qr::transport_quic, id, {}, 0, nothing, nullptr));
        EXPECT_FALSE(
            qr::tcp_udp_stream::create_multicast("239.255.1.1:5000", id, 0, nothing, nullptr));
    }
    EXPECT_FALSE(qr::tcp_udp_stream::create(2, "7", {}, 0, nothing, nullptr));  // no such kind
}

// The control connection's local port is a multiple of 3. In a network namespace whose
// ephemeral ports are 40000 and 40001, the socket moves to 39999; when that port is taken
// the attempts run out, the connection has no socket, and the ports it held are free again.
TEST(ControlConnection, TheLocalPortIsAMultipleOfThreeOrThereIsNoSocket) {
    constexpr const char* marker = "QIV_CONTROL_PORT_NAMESPACE";
    if (!qiv::test::inside_namespace(marker)) {
        qiv::test::run_in_namespace(
            marker,
            "ip link set lo up && echo 40000 40001 > /proc/sys/net/ipv4/ip_local_port_range",
            "ControlConnection.TheLocalPortIsAMultipleOfThreeOrThereIsNoSocket");
        return;
    }
    const auto nothing = [](qiv::net::network_message*) {};
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    {
        qr::connection control(nothing, loopback, 5961, 0);
        EXPECT_EQ(control.local_port(), 39999);
    }
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(39999);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    {
        qr::connection control(nothing, loopback, 5961, 0);
        EXPECT_EQ(control.local_port(), 0);
        bool timed_out = true;
        EXPECT_FALSE(control.connect(timed_out));
        EXPECT_FALSE(timed_out);
    }
    // The sockets held while searching were closed: an ephemeral port is free again.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ::close(probe);
    ::close(taken);
}

// A reader that ends by an exception (here: no memory while a message is handed over)
// still reports the loss, which is what wakes the receiver to reconnect.
TEST(ControlConnection, AReaderEndedByAnExceptionReportsTheLoss) {
    const int listener = qiv::test::bound_reusable_tcp_socket("127.0.0.1", 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);

    std::mutex mutex;
    std::condition_variable reported;
    int messages = 0;
    bool lost = false;
    qr::connection control(
        [&](qiv::net::network_message* message) {
            std::lock_guard lock(mutex);
            if (message) {
                ++messages;
                throw std::bad_alloc();
            }
            lost = true;
            reported.notify_all();
        },
        htonl(INADDR_LOOPBACK), ntohs(bound.sin_port), 0);
    bool timed_out = false;
    ASSERT_TRUE(control.connect(timed_out));
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const auto bytes = audio_message(64, true);
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(reported.wait_for(lock, std::chrono::seconds(30), [&] { return lost; }));
        EXPECT_EQ(messages, 1);
    }
    EXPECT_FALSE(control.is_connected());
    control.close();
    ::close(peer);
    ::close(listener);
}

TEST(RetryPacing, RefusedAtOnceIsRetriedOnceThenPaused) {
    qr::retry_pacing pacing;
    // (had address, connected, timed out) -> pause
    struct step {
        bool address, connected, timed_out, pause;
    };
    const step steps[] = {
        {false, false, false, true},  // no address: pause
        {true, false, false, false},  // refused at once: retried at once
        {true, false, false, true},   // refused again: pause
        {true, false, false, false},  // the count starts over after a pause
        {true, false, true, true},    // timed out: pause
        {true, false, false, false}, {true, true, false, false},  // connected
        {true, false, false, false},  // a refusal after a connection is retried at once
    };
    for (const auto& s : steps) {
        EXPECT_EQ(pacing.should_pause(s.address, s.connected, s.timed_out), s.pause);
    }
}

TEST(KeyFrameGate, OneRequestPerRunOfDrops) {
    qr::key_frame_gate gate;
    // Two long-GOP drops in a row (a full queue): one request.
    EXPECT_TRUE(gate.dropped(true));
    EXPECT_FALSE(gate.dropped(true));
    // Non-key packets stay out even with room; a key frame passes and clears the wait.
    EXPECT_FALSE(gate.may_pass(true, false));
    EXPECT_TRUE(gate.may_pass(true, true));
    gate.taken();
    EXPECT_TRUE(gate.may_pass(true, false));
    // Intra-only streams are never held back and never ask.
    EXPECT_FALSE(gate.dropped(false));
    EXPECT_TRUE(gate.may_pass(false, false));
    EXPECT_TRUE(gate.dropped(true));
    EXPECT_TRUE(gate.may_pass(false, false));
}

TEST(MulticastEligibility, LocalSubnetsAndConfiguredSubnets) {
    auto ip = [](const char* text) { return asio::ip::make_address(text); };
    auto nbo = [](const char* text) { return htonl(asio::ip::make_address_v4(text).to_uint()); };
    qiv::net::network_adapter adapter;
    adapter.address = ip("192.168.1.10");
    adapter.netmask = ip("255.255.255.0");
    const std::vector<qiv::net::network_adapter> adapters{adapter};
    const auto subnets = qiv::net::parse_network_list("10.1.0.0/16");
    struct row {
        const char* source;
        bool eligible;
    };
    const row rows[] = {
        {"127.0.0.1", false},     // loopback
        {"192.168.1.10", false},  // this machine
        {"192.168.1.20", true},   // an adapter's subnet
        {"10.1.7.7", true},       // a configured subnet
        {"10.2.7.7", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(qr::multicast_eligible(nbo(r.source), adapters, subnets), r.eligible) << r.source;
    }
    EXPECT_FALSE(qr::multicast_eligible(nbo("10.1.7.7"), adapters, {}));
}
