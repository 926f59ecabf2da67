// Tests of the UDP receiving end against the test UDP sender.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "collecting_destination.hpp"
#include "message_builder.hpp"
#include "net/block_pool.hpp"
#include "net/scrambler.hpp"
#include "net/udp_receive.hpp"
#include "support/without_new_threads.hpp"
#include "udp_sender.hpp"
#include "udp_sockets.hpp"

namespace qiv::net {
namespace {

using namespace std::chrono_literals;
using test::datagram;

constexpr uint32_t stream_id = 0x12345678;

class UdpReceive : public ::testing::Test {
protected:
    void SetUp() override {
        receiver = std::make_unique<QIV_multicast::receive>(
            0, stream_id, std::vector<network_entry>{}, &destination);
        ASSERT_FALSE(receiver->failed());
        ASSERT_NE(receiver->port(), 0);
        sender = std::make_unique<test::udp_sender>(receiver->port(), stream_id);
    }
    void TearDown() override {
        receiver->close();
        EXPECT_EQ(destination.protocol_errors, 0);
    }
    // Sends in batches the receiver acknowledges, so that no socket buffer overflows.
    void send_paced(const std::vector<datagram>& list) {
        ASSERT_TRUE(sender->send_acknowledged(list));
    }
    // Once the receiver acknowledged the last datagram it has delivered the message,
    // unless a stall of the sending thread longer than the receiver's idle time reset
    // the partial groups (a loaded machine). Only then is the list sent again: it is
    // never resent while an earlier copy may still be delivered.
    void send_until_delivered(const std::vector<datagram>& list, size_t messages_after) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            send_paced(list);
            if (destination.wait_for(messages_after, 2s))
                return;
        }
    }
    test::collecting_destination destination;
    std::unique_ptr<QIV_multicast::receive> receiver;
    std::unique_ptr<test::udp_sender> sender;
};

TEST_F(UdpReceive, LossReorderingAndDuplicatesPerGroup) {
    std::mt19937 random(3);
    std::vector<std::vector<uint8_t>> sent;
    for (int m = 0; m < 20; ++m) {
        sent.push_back(test::pattern_payload(1 + random() % 100000, m));
        auto list = sender->datagrams_for(sent.back());
        for (size_t group = 0; group < list.size() / 16; ++group)  // one loss per group
            list.erase(list.begin() + static_cast<long>(group * 15 + random() % 16));
        list.push_back(list[random() % list.size()]);
        std::shuffle(list.begin(), list.end(), random);
        send_until_delivered(list, sent.size());
    }
    ASSERT_TRUE(destination.wait_for(sent.size()));
    EXPECT_EQ(destination.snapshot(), sent);
}

TEST_F(UdpReceive, SequenceWrapsAt65535) {
    sender->next_sequence = 65008;  // group-aligned, 33 groups before the wrap
    std::vector<std::vector<uint8_t>> sent;
    for (int m = 0; m < 6; ++m) {
        sent.push_back(test::pattern_payload(3 * 15 * 1440, m));
        send_until_delivered(sender->datagrams_for(sent.back()), sent.size());
    }
    ASSERT_TRUE(destination.wait_for(sent.size()));
    EXPECT_EQ(destination.snapshot(), sent);
}

TEST_F(UdpReceive, ProbesAreAnsweredFromEverySocket) {
    const auto replies = sender->probe(30000, receiver->socket_count());
    ASSERT_EQ(replies.size(), receiver->socket_count());
    for (auto reply : replies) {
        ASSERT_EQ(reply.size(), 7u);
        mixing_unscramble(reply.data(), reply.size(), sender->local_port());
        const uint8_t want[7] = {0x00, 0x80, 0x04, 0x78, 0x56, 0x34, 0x12};
        EXPECT_EQ(0, std::memcmp(reply.data(), want, 7));
    }
    EXPECT_EQ(destination.count(), 0u);  // a probe never reaches the reassembly
}

TEST_F(UdpReceive, WindowReanchorsAfterAPause) {
    sender->next_sequence = 1008;
    const auto first = test::pattern_payload(500, 1);
    send_until_delivered(sender->datagrams_for(first), 1);
    ASSERT_TRUE(destination.wait_for(1));
    // Behind the window base now: late, unless a pause re-anchored the window. A
    // loaded machine may wake the receiver only after the datagrams came, which then
    // are late and dropped; the wait before the next attempt is a pause again.
    std::this_thread::sleep_for(700ms);
    sender->next_sequence = 960;
    const auto second = test::pattern_payload(600, 2);
    send_until_delivered(sender->datagrams_for(second), 2);
    ASSERT_TRUE(destination.wait_for(2));
    ASSERT_EQ(destination.count(), 2u);
    EXPECT_EQ(destination.snapshot()[1], second);
}

// A probe that comes first after a pause carries no stream position: the window must
// re-anchor on the data that follows, so that a message whose last group arrives first
// still finds its earlier groups inside the window. (Had the decode thread not seen the
// pause yet, the jump only shifts the window forward and the message gets through too.)
TEST_F(UdpReceive, AProbeAfterAPauseLeavesTheAnchorToTheData) {
    sender->next_sequence = 1008;
    send_until_delivered(sender->datagrams_for(test::pattern_payload(500, 1)), 1);
    ASSERT_TRUE(destination.wait_for(1));
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(sender->wait_until_received());

    sender->next_sequence = 16384;
    const auto message = test::pattern_payload(3 * 15 * 1440, 2);
    auto list = sender->datagrams_for(message);
    ASSERT_EQ(list.size(), 48u);
    std::rotate(list.begin(), list.begin() + 32, list.end());  // the last group first
    send_paced(list);
    ASSERT_TRUE(destination.wait_for(2));
    EXPECT_EQ(destination.snapshot()[1], message);
}

TEST_F(UdpReceive, ForeignShortOversizedAndRandomDatagramsAreDropped) {
    std::mt19937 random(9);
    test::udp_sender foreign(receiver->port(), stream_id + 1);
    foreign.send_message(test::pattern_payload(3000, 3));
    for (size_t size : {0, 1, 6, 1459, 1500, 9000}) {
        datagram d(size, 0);
        if (size >= 7)
            write_datagram_header(d.data(), 0, 3, stream_id);
        sender->send(d);
    }
    // A data datagram with more than 1440 payload bytes is dropped on arrival.
    datagram wide(7 + 1441, 1);
    write_datagram_header(wide.data(), 0, 3, stream_id);
    sender->send(wide);
    for (int i = 0; i < 2000; ++i) {
        datagram junk(random() % 1600);
        for (auto& b : junk)
            b = static_cast<uint8_t>(random());
        if (junk.size() >= 7 && i % 2 == 0)
            std::memcpy(junk.data() + 3, &stream_id, 4);
        sender->send(junk);
        if (i % 64 == 63)
            std::this_thread::sleep_for(1ms);
    }
    // Junk may have moved the window anywhere; after a pause it re-anchors on the
    // next datagram, so a good message gets through whatever came before.
    std::this_thread::sleep_for(700ms);
    const size_t before = destination.count();
    sender->next_sequence = 40000;
    const auto good = test::pattern_payload(2000, 4);
    send_until_delivered(sender->datagrams_for(good), before + 1);
    ASSERT_TRUE(destination.wait_for(before + 1));
    EXPECT_EQ(destination.snapshot().back(), good);
}

TEST_F(UdpReceive, AThrowingDestinationDoesNotEndTheDecodeThread) {
    destination.throw_next_begins = 1;
    const auto lost = test::pattern_payload(3000, 5), kept = test::pattern_payload(4000, 6);
    send_paced(sender->datagrams_for(lost));
    send_until_delivered(sender->datagrams_for(kept), 1);
    ASSERT_TRUE(destination.wait_for(1));
    EXPECT_EQ(destination.snapshot()[0], kept);
}

// Holds the decode thread in begin() until a message is let through.
class gated_destination : public test::collecting_destination {
public:
    bool begin(uint64_t total) override {
        {
            std::unique_lock lock(gate_mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return permits_ > 0; });
            --permits_;
        }
        return collecting_destination::begin(total);
    }
    // Waits until `messages` have reached begin() in all.
    bool wait_until_entered(int messages, std::chrono::milliseconds limit) {
        std::unique_lock lock(gate_mutex_);
        return changed_.wait_for(lock, limit, [&] { return entered_ >= messages; });
    }
    void let_through(int messages) {
        std::lock_guard lock(gate_mutex_);
        permits_ += messages;
        changed_.notify_all();
    }

private:
    std::mutex gate_mutex_;
    std::condition_variable changed_;
    int entered_ = 0, permits_ = 0;
};

// Probes from ports that are closed by the time they are answered: with errors reported on
// the receiver's sockets, each answer comes back as "port unreachable", which fails a
// pending receive, as a network error would. Each failed receive is logged and started
// again, so the endpoint keeps receiving instead of going deaf.
TEST(UdpReceiveErrors, FailedReceivesAreStartedAgain) {
    gated_destination destination;
    QIV_multicast::receive receiver(0, stream_id, {}, &destination);
    ASSERT_FALSE(receiver.failed());
    const auto sockets = test::udp_sockets_on(receiver.port());
    ASSERT_FALSE(sockets.empty());
    for (const int fd : sockets) {
        const int on = 1;
        ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    }
    // Whatever happens, the decode thread is let go before the receiver closes.
    struct release_at_end {
        gated_destination& gate;
        ~release_at_end() { gate.let_through(1 << 20); }
    } release{destination};
    test::udp_sender sender(receiver.port(), stream_id);
    const size_t rounds = 2 * sockets.size() + 2;  // more than there are receives
    for (size_t round = 0; round < rounds; ++round) {
        ASSERT_TRUE(sender.send_all(sender.datagrams_for(test::pattern_payload(500, 6))));
        // Received (the endpoint is not deaf) and held: the probe queues behind it.
        ASSERT_TRUE(destination.wait_until_entered(static_cast<int>(round) + 1, 10s))
            << "round " << round;
        {
            test::udp_sender gone(receiver.port(), stream_id);
            gone.probe(0, 0);
        }
        destination.let_through(1);
        // Each error is reported once, to the receive pending when it comes: space them.
        std::this_thread::sleep_for(20ms);
    }
    destination.let_through(1000);
    ASSERT_TRUE(destination.wait_for(rounds));
    const auto after = test::pattern_payload(3000, 7);
    for (int attempt = 0; attempt < 5 && destination.count() <= rounds; ++attempt) {
        ASSERT_TRUE(sender.send_acknowledged(sender.datagrams_for(after)));
        destination.wait_for(rounds + 1, 2s);
    }
    ASSERT_EQ(destination.count(), rounds + 1);
    EXPECT_EQ(destination.snapshot().back(), after);
    receiver.close();
}

TEST(UdpReceiveOpen, MulticastNeedsAGroupAndUnicastPortsAreExclusive) {
    test::collecting_destination destination;
    QIV_multicast::receive v6(asio::ip::make_address("ff02::1"), 5000, 1, &destination);
    EXPECT_TRUE(v6.failed());
    v6.close();

    QIV_multicast::receive first(0, 1, {}, &destination);
    ASSERT_FALSE(first.failed());
    QIV_multicast::receive second(first.port(), 1, {}, &destination);
    EXPECT_TRUE(second.failed());
}

// A start whose threads cannot be made throws and leaves the datagram pool's user count
// as it was, so the last receiver still drains it.
TEST(UdpReceiveOpen, AStartWithoutThreadsLeavesThePoolAsFound) {
    if (!test::can_limit_threads())
        GTEST_SKIP() << "needs to act as another user";
    const int status = test::run_without_new_threads([] {
        test::collecting_destination destination;
        const int32_t users = udp_packet_pool().users.load();
        try {
            QIV_multicast::receive receiver(0, 1, {}, &destination);
            return 2;  // started without a thread
        } catch (const std::system_error&) {
        }
        return udp_packet_pool().users.load() == users ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qiv::net
