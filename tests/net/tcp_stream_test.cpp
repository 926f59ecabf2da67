// Tests of multi-TCP stream assembly, without sockets.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "collecting_destination.hpp"
#include "message_builder.hpp"
#include "net/tcp_receive.hpp"
#include "net/tcp_stream.hpp"
#include "net/udp_receive.hpp"
#include "tcp_sender.hpp"

namespace qiv::net {
namespace {

class fake_connection : public tcp_connection_state {
public:
    void read_more() override { ++reads; }
    void drop() override { dropped = true; }
    void arrive(const std::vector<uint8_t>& bytes) {
        std::memcpy(buffer.data() + end, bytes.data(), bytes.size());
        end += static_cast<uint32_t>(bytes.size());
    }
    int reads = 0;
    bool dropped = false;
};

// Runs a hook the first time a message begins: packets that arrive while the
// joining side is delivering.
class hooked_destination : public test::collecting_destination {
public:
    bool begin(uint64_t total) override {
        if (hook)
            std::exchange(hook, nullptr)();
        return collecting_destination::begin(total);
    }
    std::function<void()> hook;
};

std::vector<uint8_t> single_packet_messages(uint16_t first, int count) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
        const auto payload = test::pattern_payload(20, first + i);
        const auto p = test::multi_tcp_sender::packet(static_cast<uint16_t>(first + i),
                                                      tcp_flag_first | tcp_flag_last,
                                                      payload.data(), payload.size());
        bytes.insert(bytes.end(), p.begin(), p.end());
    }
    return bytes;
}

// Sends `first` and then full-size packets of one message that never ends, counters from
// `counter` on, over `c` until the stream closes it at the message-size limit; `each_round`
// runs after every buffer of packets is consumed.
void flood_until_dropped(tcp_stream& stream, const std::shared_ptr<fake_connection>& c,
                         uint16_t counter, std::vector<uint8_t> first,
                         const std::function<void()>& each_round) {
    const auto chunk = test::pattern_payload(16378, 3);
    std::vector<uint8_t> bytes = std::move(first);
    while (!c->dropped) {
        while (bytes.size() + 16384 <= tcp_buffer_size - c->end) {
            const auto p = test::multi_tcp_sender::packet(counter++, 0, chunk.data(), chunk.size());
            bytes.insert(bytes.end(), p.begin(), p.end());
        }
        c->arrive(bytes);
        bytes.clear();
        stream.consume(c);
        each_round();
    }
}

// A message that completes while 64 or more packets wait behind it is dropped; the
// ones after it go through once the backlog is taken.
TEST(TcpStream, BacklogOf64DropsTheMessageAndRecovers) {
    hooked_destination destination;
    tcp_stream stream(&destination);
    auto first = std::make_shared<fake_connection>();
    auto second = std::make_shared<fake_connection>();
    stream.consume(first);
    stream.consume(second);
    first->arrive(single_packet_messages(0, 2));
    stream.consume(first);
    destination.hook = [&] {
        second->arrive(single_packet_messages(2, 64));
        stream.consume(second);
    };
    EXPECT_TRUE(stream.join(false));
    EXPECT_EQ(destination.count(), 1u);  // counter 1 found 64 packets waiting
    EXPECT_TRUE(stream.join(false));
    EXPECT_EQ(destination.count(), 65u);
    EXPECT_EQ(destination.snapshot()[1], test::pattern_payload(20, 2));
    stream.stop();
    EXPECT_FALSE(stream.join(false));
    stream.clear();
}

// The connection that carries the expected counter is gone: later packets stay
// parked and nothing more is delivered (the sender's loss stalls its stream).
TEST(TcpStream, LostExpectedPacketStallsTheStream) {
    test::collecting_destination destination;
    tcp_stream stream(&destination);
    auto later = std::make_shared<fake_connection>();
    stream.consume(later);
    later->arrive(single_packet_messages(1, 3));
    stream.consume(later);
    EXPECT_EQ(stream.parked_count(), 1u);
    EXPECT_TRUE(stream.join(false));
    EXPECT_EQ(destination.count(), 0u);
    stream.clear();
    EXPECT_EQ(stream.parked_count(), 0u);
}

// The same limit with the joining side taking part of the message before it is dropped:
// what the joiner holds goes at its next pass, the memory held falls back to nothing, the
// drop is counted, and the next message from another connection arrives whole.
TEST(TcpStream, OverLimitMessageIsDroppedOnBothSidesAndItsMemoryGivenBack) {
    test::collecting_destination destination;
    tcp_stream stream(&destination);
    auto flood = std::make_shared<fake_connection>();
    stream.consume(flood);
    const auto chunk = test::pattern_payload(16378, 3);
    int rounds = 0;
    flood_until_dropped(stream, flood, 0, {}, [&] {
        if (++rounds % 16 == 0) {
            EXPECT_TRUE(stream.join(false));  // the joiner takes part of it
        }
        // Each buffer here carries 15 packets of 16 KiB: whole, the buffers weigh 1/17 more.
        EXPECT_LE(stream.held_bytes(),
                  tcp_max_message_wire_bytes + tcp_max_message_wire_bytes / 16);
    });
    EXPECT_EQ(stream.dropped_messages(), 1u);
    EXPECT_TRUE(stream.join(false));
    EXPECT_EQ(stream.held_bytes(), 0u);

    const uint16_t next = static_cast<uint16_t>(tcp_max_message_wire_bytes / 16384 + 1);
    auto honest = std::make_shared<fake_connection>();
    stream.consume(honest);
    auto end = test::multi_tcp_sender::packet(next, tcp_flag_last, chunk.data(), 8);
    const auto message = single_packet_messages(static_cast<uint16_t>(next + 1), 1);
    end.insert(end.end(), message.begin(), message.end());
    honest->arrive(end);
    stream.consume(honest);
    EXPECT_FALSE(honest->dropped);
    EXPECT_TRUE(stream.join(false));
    ASSERT_EQ(destination.count(), 1u);
    EXPECT_EQ(destination.snapshot()[0], test::pattern_payload(20, next + 1));
    EXPECT_EQ(stream.held_bytes(), 0u);
    stream.clear();
}

// A message the joiner has half taken ends in the queue, and the message after it goes over
// the limit before the joiner's next pass: only the dropped message is let go, and the
// joiner delivers the earlier one whole.
TEST(TcpStream, DropOfTheNextMessageKeepsTheOneTheJoinerHolds) {
    const auto head = test::pattern_payload(100, 1);
    const auto tail = test::pattern_payload(60, 2);
    test::collecting_destination destination;
    tcp_stream stream(&destination);
    auto c = std::make_shared<fake_connection>();
    stream.consume(c);
    c->arrive(test::multi_tcp_sender::packet(0, tcp_flag_first, head.data(), head.size()));
    stream.consume(c);
    EXPECT_TRUE(stream.join(false));  // the joiner holds the message's first packet
    ASSERT_EQ(destination.count(), 0u);

    flood_until_dropped(stream, c, 2,
                        test::multi_tcp_sender::packet(1, tcp_flag_last, tail.data(), tail.size()),
                        [] {});
    EXPECT_EQ(stream.dropped_messages(), 1u);
    EXPECT_TRUE(stream.join(false));
    std::vector<uint8_t> whole = head;
    whole.insert(whole.end(), tail.begin(), tail.end());
    ASSERT_EQ(destination.count(), 1u);
    EXPECT_EQ(destination.snapshot()[0], whole);
    EXPECT_EQ(stream.held_bytes(), 0u);
    stream.clear();
}

// Packets held for joining pin the receive buffers they lie in, and the bound counts those
// buffers whole: a peer cannot keep a buffer alive for each few bytes it sends, whether it
// fills the buffers with control packets after one header-only data packet of a message
// that never ends, or sends that packet on connections that close at once. Live buffers
// stay within the bound plus one per live connection, and the stream recovers.
TEST(TcpStream, SmallPacketsCannotPinMoreBuffersThanTheBound) {
    constexpr size_t rounds = 2 * (tcp_max_held_bytes / tcp_buffer_size);
    constexpr size_t bound_buffers = tcp_max_held_bytes / tcp_buffer_size;
    const auto header_only = [](uint16_t counter) {
        return test::multi_tcp_sender::packet(counter, 0, nullptr, 0);
    };
    std::vector<uint8_t> controls;
    const std::vector<uint8_t> filler(16000);
    const auto control =
        test::multi_tcp_sender::packet(0, tcp_flag_control, filler.data(), filler.size());
    while (controls.size() + control.size() + 6 <= tcp_buffer_size)
        controls.insert(controls.end(), control.begin(), control.end());
    const auto check_within = [&](const tcp_stream& stream, size_t before, size_t connections) {
        EXPECT_LE(stream.held_bytes(), tcp_max_held_bytes);
        EXPECT_LE(tcp_buffer_ref::live() - before, bound_buffers + connections);
        return tcp_buffer_ref::live() - before <= bound_buffers + connections;
    };
    const auto finish = [&](tcp_stream& stream, test::collecting_destination& destination,
                            uint16_t next) {
        auto honest = std::make_shared<fake_connection>();
        stream.consume(honest);
        auto end = test::multi_tcp_sender::packet(next, tcp_flag_last, nullptr, 0);
        const auto message = single_packet_messages(static_cast<uint16_t>(next + 1), 1);
        end.insert(end.end(), message.begin(), message.end());
        honest->arrive(end);
        stream.consume(honest);
        EXPECT_TRUE(stream.join(false));
        ASSERT_EQ(destination.count(), 1u);
        EXPECT_EQ(destination.snapshot()[0], test::pattern_payload(20, next + 1));
    };

    {
        const size_t before = tcp_buffer_ref::live();
        test::collecting_destination destination;
        tcp_stream stream(&destination);
        auto c = std::make_shared<fake_connection>();
        stream.consume(c);
        uint16_t counter = 0;
        for (size_t i = 0; i < rounds; ++i) {
            std::vector<uint8_t> bytes = header_only(counter++);
            bytes.insert(bytes.end(), controls.begin(), controls.end());
            c->arrive(bytes);
            stream.consume(c);
            ASSERT_FALSE(c->dropped);
            if (i % 64 == 0) {
                EXPECT_TRUE(stream.join(false));
            }
            if (!check_within(stream, before, 1))
                break;
        }
        EXPECT_GE(stream.dropped_messages(), 1u);
        finish(stream, destination, counter);
        stream.clear();
    }
    {
        const size_t before = tcp_buffer_ref::live();
        test::collecting_destination destination;
        tcp_stream stream(&destination);
        uint16_t counter = 0;
        for (size_t i = 0; i < rounds; ++i) {
            auto c = std::make_shared<fake_connection>();
            stream.consume(c);
            c->arrive(header_only(counter++));
            stream.consume(c);
            c.reset();  // the connection closes
            if (!check_within(stream, before, 0))
                break;
        }
        EXPECT_GE(stream.dropped_messages(), 1u);
        finish(stream, destination, counter);
        stream.clear();
    }
}

// Connections that wait parked for a counter are limited: one more is closed.
TEST(TcpStream, ParkedConnectionsAreBounded) {
    test::collecting_destination destination;
    tcp_stream stream(&destination);
    std::vector<std::shared_ptr<fake_connection>> waiting;
    for (size_t i = 0; i <= tcp_parked_limit; ++i) {
        auto c = std::make_shared<fake_connection>();
        stream.consume(c);
        c->arrive(single_packet_messages(static_cast<uint16_t>(100 + i), 1));
        stream.consume(c);
        waiting.push_back(c);
    }
    EXPECT_EQ(stream.parked_count(), tcp_parked_limit);
    EXPECT_TRUE(waiting.back()->dropped);
    EXPECT_FALSE(waiting.front()->dropped);
    stream.clear();
}

// Every descriptor a receiver opens must be close-on-exec: the worker starts the
// encoder, which must not inherit the receiver's ports.
TEST(CloseOnExec, EveryReceiverDescriptor) {
    test::collecting_destination destination;
    QIV_tcp::receive tcp(0, {}, &destination);
    QIV_multicast::receive udp(0, 1, {}, &destination);
    ASSERT_FALSE(tcp.failed());
    ASSERT_FALSE(udp.failed());
    test::multi_tcp_sender sender(tcp.port(), 2);
    ASSERT_TRUE(sender.connected());
    int sockets = 0;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::stoi(entry->d_name);
        if (fd == dirfd(fds) || fd <= 2)
            continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0)
            continue;
        const std::string what = target;
        if (what.rfind("socket:", 0) != 0 && what.find("eventfd") == std::string::npos &&
            what.find("eventpoll") == std::string::npos)
            continue;
        ++sockets;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << what;
    }
    closedir(fds);
    EXPECT_GE(sockets, 5);  // listener, two accepted, two sender ends, UDP
}

// The transports' threads name themselves: two I/O threads per receiver, the
// joining thread of multi-TCP and the decode thread of UDP.
TEST(ThreadNames, ReceiversNameTheirThreads) {
    test::collecting_destination destination;
    QIV_tcp::receive tcp(0, {}, &destination);
    QIV_multicast::receive udp(0, 1, {}, &destination);
    ASSERT_FALSE(tcp.failed());
    ASSERT_FALSE(udp.failed());
    std::map<std::string, int> names;
    for (int attempt = 0; attempt < 100; ++attempt) {
        names.clear();
        DIR* tasks = opendir("/proc/self/task");
        ASSERT_NE(tasks, nullptr);
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            ++names[name];
        }
        closedir(tasks);
        if (names["qiv:io"] == 4 && names["qiv:tcp"] == 1 && names["qiv:udp-dec"] == 1)
            break;
        usleep(10000);  // threads name themselves once they run
    }
    EXPECT_EQ(names["qiv:io"], 4);
    EXPECT_EQ(names["qiv:tcp"], 1);
    EXPECT_EQ(names["qiv:udp-dec"], 1);
}

}  // namespace
}  // namespace qiv::net
