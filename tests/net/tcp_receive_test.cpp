// Tests of the multi-TCP receiving end against the test TCP sender.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "collecting_destination.hpp"
#include "message_builder.hpp"
#include "net/tcp_receive.hpp"
#include "tcp_sender.hpp"

namespace qiv::net {
namespace {

using namespace std::chrono_literals;
using test::multi_tcp_sender;

class TcpReceive : public ::testing::Test {
protected:
    void SetUp() override {
        receiver =
            std::make_unique<QIV_tcp::receive>(0, std::vector<network_entry>{}, &destination);
        ASSERT_FALSE(receiver->failed());
        ASSERT_NE(receiver->port(), 0);
    }
    void TearDown() override {
        receiver->close();
        EXPECT_EQ(destination.protocol_errors, 0);
    }
    test::collecting_destination destination;
    std::unique_ptr<QIV_tcp::receive> receiver;
};

TEST_F(TcpReceive, SingleAndMultiPacketMessages) {
    multi_tcp_sender sender(receiver->port(), 2);
    ASSERT_TRUE(sender.connected());
    const auto big = test::pattern_payload(3 * 16378 + 94, 1);  // 3 x 16384 + one of 100
    const auto small = test::pattern_payload(40, 2);
    ASSERT_TRUE(sender.send_message(big));
    ASSERT_TRUE(sender.send_message(small));
    ASSERT_TRUE(destination.wait_for(2));
    const auto got = destination.snapshot();
    EXPECT_EQ(got[0], big);
    EXPECT_EQ(got[1], small);
    EXPECT_EQ(destination.begins[0], 49228u);
}

TEST_F(TcpReceive, BackToBackMessagesInOneWriteAndAHeaderSplitAcrossReads) {
    multi_tcp_sender sender(receiver->port(), 1);
    ASSERT_TRUE(sender.connected());
    const auto a = test::pattern_payload(100, 3), b = test::pattern_payload(200, 4);
    std::vector<uint8_t> both;
    for (const auto& message : {a, b})
        for (const auto& p : sender.packets_for(message))
            both.insert(both.end(), p.begin(), p.end());
    ASSERT_TRUE(sender.send_raw(0, both));
    ASSERT_TRUE(destination.wait_for(2));

    const auto c = test::pattern_payload(5000, 5);
    const auto packet = sender.packets_for(c)[0];
    ASSERT_TRUE(sender.send_raw(0, packet.data(), 3));  // half a header
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(sender.send_raw(0, packet.data() + 3, 1000));  // rest of header, part of payload
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(sender.send_raw(0, packet.data() + 1003, packet.size() - 1003));
    ASSERT_TRUE(destination.wait_for(3));
    const auto got = destination.snapshot();
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    EXPECT_EQ(got[2], c);
}

TEST_F(TcpReceive, OutOfOrderCountersParkAndResume) {
    multi_tcp_sender sender(receiver->port(), 2);
    ASSERT_TRUE(sender.connected());
    const auto message = test::pattern_payload(3 * 1000, 6);
    const auto packets = sender.packets_for(message, 1006);
    ASSERT_EQ(packets.size(), 3u);
    ASSERT_TRUE(sender.send_raw(0, packets[0]));
    ASSERT_TRUE(sender.send_raw(1, packets[2]));  // counter 2: parked
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(destination.count(), 0u);
    // A control packet is skipped and takes no place in the counter order.
    const uint8_t control[10] = {10, 0, 1, 0, 0, 4, 9, 9, 9, 9};
    ASSERT_TRUE(sender.send_raw(0, control, sizeof control));
    ASSERT_TRUE(sender.send_raw(0, packets[1]));  // counter 1 resumes the parked read
    ASSERT_TRUE(destination.wait_for(1));
    EXPECT_EQ(destination.snapshot()[0], message);
    const auto next = test::pattern_payload(64, 7);
    ASSERT_TRUE(sender.send_message(next));
    ASSERT_TRUE(destination.wait_for(2));
    EXPECT_EQ(destination.snapshot()[1], next);
}

TEST_F(TcpReceive, BadPacketSizeClosesOnlyThatConnection) {
    for (uint16_t bad_size : {0, 5, 65025, 65535}) {
        multi_tcp_sender sender(receiver->port(), 2);
        ASSERT_TRUE(sender.connected());
        uint8_t header[6] = {
            static_cast<uint8_t>(bad_size), static_cast<uint8_t>(bad_size >> 8), 0, 0, 0, 2};
        const size_t before = destination.count();
        sender.next_counter = static_cast<uint16_t>(before * 2);
        ASSERT_TRUE(sender.send_raw(1, header, sizeof header));
        ASSERT_TRUE(sender.closed_by_peer(1, 30000)) << bad_size;
        const auto message = test::pattern_payload(1000, bad_size);
        const auto packets = sender.packets_for(message, 506);
        for (const auto& p : packets)
            ASSERT_TRUE(sender.send_raw(0, p));
        ASSERT_TRUE(destination.wait_for(before + 1)) << bad_size;
        EXPECT_EQ(destination.snapshot().back(), message);
    }
}

TEST_F(TcpReceive, RefusedAndPartialDestinationsKeepTheStreamInStep) {
    destination.take_at_most = 7;
    destination.refuse_above = 5000;
    multi_tcp_sender sender(receiver->port(), 2);
    ASSERT_TRUE(sender.connected());
    const auto refused = test::pattern_payload(6000, 8), taken = test::pattern_payload(4000, 9);
    ASSERT_TRUE(sender.send_message(refused, 1000));
    ASSERT_TRUE(sender.send_message(taken, 1000));
    ASSERT_TRUE(destination.wait_for(1));
    EXPECT_EQ(destination.snapshot()[0], taken);
}

TEST_F(TcpReceive, AThrowingDestinationDoesNotEndTheJoiningThread) {
    destination.throw_next_begins = 1;
    multi_tcp_sender sender(receiver->port(), 2);
    ASSERT_TRUE(sender.connected());
    const auto lost = test::pattern_payload(3000, 5), kept = test::pattern_payload(4000, 6);
    ASSERT_TRUE(sender.send_message(lost, 1000));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(sender.send_message(kept, 1000));
    ASSERT_TRUE(destination.wait_for(1));
    EXPECT_EQ(destination.snapshot()[0], kept);
}

// A message that never ends is dropped as its packets pass the size limit, not when it is
// joined: the connection that sent the packet over the limit is closed there and then, and
// the sender's stream goes on over its other connection, the rest of the dropped message
// passed over up to its end.
TEST_F(TcpReceive, AMessageOverTheLimitIsDroppedAsItArrivesAndItsConnectionClosed) {
    multi_tcp_sender sender(receiver->port(), 2);
    ASSERT_TRUE(sender.connected());
    const auto chunk = test::pattern_payload(16378, 10);
    const uint64_t wire = chunk.size() + tcp_packet_header_size;
    // The packet that passes the limit is the last one the receiver takes.
    const uint16_t first_after_close = static_cast<uint16_t>(tcp_max_message_wire_bytes / wire + 1);
    uint64_t sent = 0;
    while (sent < 2 * tcp_max_message_wire_bytes &&
           sender.send_raw(
               0, multi_tcp_sender::packet(sender.next_counter++, 0, chunk.data(), chunk.size())))
        sent += wire;
    EXPECT_TRUE(sender.closed_by_peer(0, 10000));
    EXPECT_LT(sent, tcp_max_message_wire_bytes + (16u << 20)) << "closed at the limit";

    sender.next_counter = first_after_close;
    ASSERT_TRUE(
        sender.send_raw(1, multi_tcp_sender::packet(sender.next_counter++, 2, chunk.data(), 10)));
    const auto after = test::pattern_payload(300, 11);
    ASSERT_TRUE(sender.send_raw(
        1, multi_tcp_sender::packet(sender.next_counter++, tcp_flag_first | tcp_flag_last,
                                    after.data(), after.size())));
    ASSERT_TRUE(destination.wait_for(1, 30s));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(destination.count(), 1u);
    EXPECT_EQ(destination.snapshot()[0], after);
}

TEST_F(TcpReceive, RandomBytesOnAConnectionNeitherCrashNorHang) {
    std::mt19937 random(12);
    for (int round = 0; round < 20; ++round) {
        multi_tcp_sender sender(receiver->port(), 1);
        ASSERT_TRUE(sender.connected());
        std::vector<uint8_t> junk(1 + random() % 70000);
        for (auto& b : junk)
            b = static_cast<uint8_t>(random());
        sender.send_raw(0, junk);
    }
}

TEST(TcpReceiveStart, APortInUseFailsTheStart) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof local;
    getsockname(holder, reinterpret_cast<sockaddr*>(&local), &length);
    test::collecting_destination destination;
    QIV_tcp::receive receiver(ntohs(local.sin_port), {}, &destination);
    EXPECT_TRUE(receiver.failed());
    receiver.close();
    close(holder);
}

}  // namespace
}  // namespace qiv::net

namespace qiv::net {
namespace {

bool send_all(int fd, const std::vector<uint8_t>& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A sender that listens on the port it connects from gets the receiver's connection
// back, and the stream runs over both connections.
TEST(TcpReceiveConnectBack, TheReceiverConnectsBackAndReadsBothConnections) {
    test::collecting_destination destination;
    QIV_tcp::receive receiver(0, {}, &destination);
    ASSERT_FALSE(receiver.failed());

    const int listener = test::bound_reusable_tcp_socket("127.0.0.1", 0);
    ASSERT_GE(listener, 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    ASSERT_EQ(listen(listener, 4), 0);
    const int outgoing = test::bound_reusable_tcp_socket("127.0.0.1", ntohs(local.sin_port));
    ASSERT_GE(outgoing, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(receiver.port());
    ASSERT_EQ(connect(outgoing, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    uint8_t opening[6];
    ASSERT_EQ(recv(outgoing, opening, 6, MSG_WAITALL), 6);
    EXPECT_EQ(0, memcmp(opening, tcp_opening_packet, 6));

    pollfd incoming{listener, POLLIN, 0};
    ASSERT_EQ(poll(&incoming, 1, 30000), 1) << "no connection back from the receiver";
    const int back = accept(listener, nullptr, nullptr);
    ASSERT_GE(back, 0);

    multi_tcp_sender packets(0, 0);
    const auto message = test::pattern_payload(3000, 13);
    const auto list = packets.packets_for(message, 1006);
    ASSERT_EQ(list.size(), 3u);
    ASSERT_TRUE(send_all(back, list[1]));  // counter 1 first, on the connection back
    ASSERT_TRUE(send_all(outgoing, list[0]));
    ASSERT_TRUE(send_all(back, list[2]));
    ASSERT_TRUE(destination.wait_for(1));
    EXPECT_EQ(destination.snapshot()[0], message);
    receiver.close();
    close(back);
    close(outgoing);
    close(listener);
}

// An accept that fails for want of descriptors does not end accepting: it is logged and
// tried again after a pause, and a sender that connected meanwhile is taken once there are
// descriptors again.
TEST(TcpReceiveAccept, AnAcceptThatFailsIsTriedAgain) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker opens a pipe of its own to look at type information, so
    // with no descriptor to spare it reports every virtual call as one on an invalid object.
    GTEST_SKIP() << "runs on the release tree: the sanitizer runtime needs descriptors too";
#endif
    test::collecting_destination destination;
    QIV_tcp::receive receiver(0, {}, &destination);
    ASSERT_FALSE(receiver.failed());
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    // The lowest free descriptor becomes the limit: no new descriptor can be had.
    const int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit none = original;
    none.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(receiver.port());
    const int connected = connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd opening_ready{client, POLLIN, 0};
    const int early = poll(&opening_ready, 1, 300);  // accepts fail meanwhile
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
    ASSERT_EQ(connected, 0);
    EXPECT_EQ(early, 0) << "accepted without a descriptor to spare";
    ASSERT_EQ(poll(&opening_ready, 1, 10000), 1) << "accepting ended for good";
    uint8_t opening[6];
    ASSERT_EQ(recv(client, opening, 6, MSG_WAITALL), 6);
    EXPECT_EQ(0, memcmp(opening, tcp_opening_packet, 6));
    receiver.close();
    close(client);
}

}  // namespace
}  // namespace qiv::net
