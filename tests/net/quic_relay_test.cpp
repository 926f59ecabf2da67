// The test relay's delayed path: every datagram is held for the delay of its direction and
// arrives in the order sent, a paused direction lets go of what it kept as one burst, and a
// QUIC handshake through it takes at least the round trip.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/quic_fixtures.hpp"
#include "net/quic_relay.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A UDP socket on loopback that sends numbered datagrams and takes them in.
struct udp_end {
    uint16_t port = 0;
    int fd = qiv::test::loopback_udp_socket(port);
    ~udp_end() { close(fd); }
    void send(uint16_t to, uint32_t number) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(to);
        sendto(fd, &number, sizeof number, 0, reinterpret_cast<sockaddr*>(&address),
               sizeof address);
    }
    // The next datagram's number, or nothing within `limit`.
    std::optional<uint32_t> receive(std::chrono::milliseconds limit) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return std::nullopt;
        uint32_t number = 0;
        if (recv(fd, &number, sizeof number, 0) != sizeof number)
            return std::nullopt;
        return number;
    }
};

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

TEST(QuicRelay, DelayHoldsEachDirectionInOrder) {
    udp_end server, client;
    qiv::test::quic_relay relay(server.port, 0);
    relay.set_delay(120ms, 60ms);

    // Toward the server: no datagram before its delay, all of them in order.
    const auto sent = clock_type::now();
    for (uint32_t i = 0; i < 50; ++i)
        client.send(relay.port(), i);
    for (uint32_t i = 0; i < 50; ++i) {
        const auto number = server.receive(5000ms);
        ASSERT_TRUE(number.has_value()) << "datagram " << i << " lost";
        EXPECT_EQ(*number, i);
        if (i == 0) {
            EXPECT_GE(seconds_since(sent), 0.115);
        }
    }

    // Back toward the client: the answer completes the round trip of both delays.
    const auto answered = clock_type::now();
    for (uint32_t i = 0; i < 50; ++i)
        server.send(relay.upstream_port(), 1000 + i);
    for (uint32_t i = 0; i < 50; ++i) {
        const auto number = client.receive(5000ms);
        ASSERT_TRUE(number.has_value()) << "answer " << i << " lost";
        EXPECT_EQ(*number, 1000 + i);
        if (i == 0) {
            EXPECT_GE(seconds_since(answered), 0.055);
        }
    }
    EXPECT_GE(seconds_since(sent), 0.175);
    EXPECT_EQ(relay.dropped(), 0u);
}

TEST(QuicRelay, PausedDirectionKeepsDatagramsAndLetsThemGoAsOneBurst) {
    udp_end server, client;
    qiv::test::quic_relay relay(server.port, 0);
    relay.set_delay(50ms, 50ms);
    client.send(relay.port(), 0);  // the relay learns where the client is
    ASSERT_EQ(server.receive(5000ms), 0u);

    relay.pause_to_client(true);
    for (uint32_t i = 1; i <= 20; ++i)
        server.send(relay.upstream_port(), i);
    EXPECT_FALSE(client.receive(300ms).has_value()) << "a paused direction sends nothing";

    // A shorter delay set meanwhile lets nothing overtake what is held.
    relay.set_delay(0ms, 0ms);
    server.send(relay.upstream_port(), 21);
    relay.pause_to_client(false);
    const auto resumed = clock_type::now();
    for (uint32_t i = 1; i <= 21; ++i) {
        const auto number = client.receive(5000ms);
        ASSERT_TRUE(number.has_value()) << "datagram " << i << " lost";
        EXPECT_EQ(*number, i);
    }
    // The burst comes at once, not spread over the delay again.
    EXPECT_LT(seconds_since(resumed), 2.0);
}

TEST(QuicRelay, HandshakeThroughDelayedPathTakesTheRoundTrip) {
    qiv::test::recording_server server;
    qiv::test::quic_relay relay(server.port(), 0);
    relay.set_delay(100ms, 100ms);
    const auto started = clock_type::now();
    qiv::test::client_side client(relay.port());
    ASSERT_TRUE(client.state.wait([&] { return client.connected || client.closed; }));
    ASSERT_TRUE(client.connected) << client.reason.kind << " " << client.reason.status;
    EXPECT_GE(seconds_since(started), 0.195) << "connected sooner than one round trip";
}

}  // namespace
