// Probes with spoofed source addresses while a real sender streams, inside a network
// namespace this test makes: a veth pair whose far end answers for no address, so every
// reply to a spoofed source waits for an address resolution that never comes, and the
// replies fill the receiving socket's send buffer. The real stream must go on as before
// and the endpoint must close promptly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "collecting_destination.hpp"
#include "message_builder.hpp"
#include "namespace_runner.hpp"
#include "net/udp_receive.hpp"
#include "udp_sender.hpp"
#include "udp_sockets.hpp"

namespace qiv::net {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr const char* child_marker = "QIV_NET_PROBE_FLOOD_NAMESPACE";
constexpr const char* namespace_setup =
    "ip link set lo up && ip link add v0 type veth peer name v1 && "
    "ip addr add 10.9.0.1/24 dev v0 && ip link set v0 up && ip link set v1 up";
constexpr uint32_t stream_id = 0x5150;

// Sends probes of the stream to 10.9.0.1 from spoofed sources 10.9.0.2 to 10.9.0.251
// (nobody on the link answers for them), through a raw socket, until stopped.
class spoofed_probe_flood {
public:
    explicit spoofed_probe_flood(uint16_t port) : port_(port) {
        fd_ = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        if (fd_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~spoofed_probe_flood() { stop(); }
    bool running() const { return fd_ >= 0; }
    uint64_t sent() const { return sent_.load(); }
    void stop() {
        stopping_.store(true);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    void run() {
        for (uint32_t n = 0; !stopping_.load(); ++n) {
            send_probe(n);
            if (n % 10 == 9)  // about two thousand a second: the buffer stays full
                std::this_thread::sleep_for(5ms);
        }
    }
    void send_probe(uint32_t n) {
        uint8_t packet[sizeof(iphdr) + sizeof(udphdr) + datagram_header_size] = {};
        auto* ip = reinterpret_cast<iphdr*>(packet);
        ip->version = 4;
        ip->ihl = 5;
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        ip->saddr = htonl((10u << 24) | (9u << 16) | (2 + n % 250));
        ip->daddr = htonl((10u << 24) | (9u << 16) | 1);  // length and checksum: the kernel's
        auto* udp = reinterpret_cast<udphdr*>(packet + sizeof(iphdr));
        udp->source = htons(static_cast<uint16_t>(20000 + n % 20000));
        udp->dest = htons(port_);
        udp->len = htons(sizeof(udphdr) + datagram_header_size);
        write_datagram_header(packet + sizeof(iphdr) + sizeof(udphdr), 0, datagram_probe,
                              stream_id);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = ip->daddr;
        if (sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
            sent_.fetch_add(1);
    }

    uint16_t port_;
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// True once a send on `fd` would find no room: replies are stuck in its send buffer.
bool wait_until_send_buffer_full(int fd, std::chrono::seconds limit) {
    int capacity = 0;
    socklen_t length = sizeof capacity;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &capacity, &length);
    for (const auto deadline = clock_type::now() + limit; clock_type::now() < deadline;) {
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued >= capacity - 2048)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Streams messages, one in flight: at least 200 of them for at least a second, but no
// longer than ten seconds. Each is sent again (numbered afresh) when it is not delivered
// within a second, at most five times. Returns the messages delivered per second, or a
// negative value when a message never arrived.
double stream_rate(test::udp_sender& sender, test::collecting_destination& destination) {
    const auto start = clock_type::now();
    int delivered_messages = 0;
    for (;;) {
        const auto elapsed = clock_type::now() - start;
        if ((delivered_messages >= 200 && elapsed >= 1s) || elapsed >= 10s)
            break;
        const auto message = test::pattern_payload(20000, delivered_messages);
        const size_t want = destination.count() + 1;
        bool delivered = false;
        for (int attempt = 0; attempt < 5 && !delivered; ++attempt) {
            sender.send_all(sender.datagrams_for(message));
            delivered = destination.wait_for(want, 1s);
        }
        if (!delivered)
            return -1;
        ++delivered_messages;
    }
    return delivered_messages / std::chrono::duration<double>(clock_type::now() - start).count();
}

void flood_body() {
    test::collecting_destination destination;
    auto receiver = std::make_unique<QIV_multicast::receive>(
        0, stream_id, std::vector<network_entry>{}, &destination);
    ASSERT_FALSE(receiver->failed());
    const auto sockets = test::udp_sockets_on(receiver->port());
    ASSERT_EQ(sockets.size(), 1u);
    test::udp_sender sender(receiver->port(), stream_id);

    const double before = stream_rate(sender, destination);
    ASSERT_GT(before, 0) << "the stream does not get through without probes";

    spoofed_probe_flood flood(receiver->port());
    ASSERT_TRUE(flood.running()) << "no raw socket";
    ASSERT_TRUE(wait_until_send_buffer_full(sockets[0], 20s))
        << "the replies to spoofed probes did not fill the send buffer";
    const uint64_t probes_before = flood.sent();
    const double during = stream_rate(sender, destination);
    std::printf("messages per second: %.0f without probes, %.0f during %llu spoofed probes\n",
                before, during, static_cast<unsigned long long>(flood.sent() - probes_before));
    // The rates are shown, not compared: on a shared machine the two phases may meet
    // different loads. The floor lies far below any rate seen without probes, loaded
    // machine and sanitizers included (hundreds a second and more), and far above a
    // stream whose decode thread waits on probe replies (a message every few seconds).
    EXPECT_GT(during, 20) << "messages stopped arriving during the probe flood";

    const auto close_start = clock_type::now();
    receiver->close();
    const auto close_took = clock_type::now() - close_start;
    EXPECT_LT(close_took, 5s) << "close() waited on the probe replies";
    flood.stop();
}

TEST(UdpProbeFlood, SpoofedProbesDoNotStallTheStream) {
    if (test::inside_namespace(child_marker)) {
        flood_body();
        return;
    }
    test::run_in_namespace(child_marker, namespace_setup, "UdpProbeFlood.*");
}

}  // namespace
}  // namespace qiv::net
