// Receivers on a machine with two adapters on different hardware, built inside a
// network namespace this test makes (a veth pair, 10.9.0.1/24 and 10.9.1.1/24).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "collecting_destination.hpp"
#include "message_builder.hpp"
#include "namespace_runner.hpp"
#include "net/tcp_receive.hpp"
#include "net/udp_receive.hpp"
#include "tcp_sender.hpp"
#include "udp_sender.hpp"

namespace qiv::net {
namespace {

// Checks the UDP and TCP receivers against two adapters that really exist, since the number of
// sockets and of connections back depends on what the machine has. The one test is entered twice:
// outside the namespace it only asks for a rerun of itself inside, and there it runs the UDP part
// and then the TCP part. Both parts count on the addresses set up here, so the literals in the
// bodies must change together with the setup commands.
constexpr const char* child_marker = "QIV_NET_TWO_ADAPTERS_NAMESPACE";
// A new network namespace starts with its loopback down, so lo is raised first. The && chain stops
// at the first command that fails.
constexpr const char* namespace_setup =
    "ip link set lo up && ip link add v0 type veth peer name v1 && "
    "ip addr add 10.9.0.1/24 dev v0 && ip addr add 10.9.1.1/24 dev v1 && "
    "ip link set v0 up && ip link set v1 up";

void udp_body() {
    const auto adapters = enumerate_adapters();
    // Loopback is up here too, but is not counted: only v0 and v1 are.
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_NE(adapters[0].hardware_address, adapters[1].hardware_address);
    EXPECT_GT(adapters[0].interface_index, 0u);

    test::collecting_destination destination;
    QIV_multicast::receive everywhere(0, 3, {}, &destination);
    ASSERT_FALSE(everywhere.failed());
    EXPECT_EQ(everywhere.socket_count(), 3u);  // 127.0.0.1, then each adapter's address
    for (const char* address : {"127.0.0.1", "10.9.0.1", "10.9.1.1"}) {
        test::udp_sender sender(everywhere.port(), 3, address);
        const size_t before = destination.count();
        // Each pass makes a new sender, while the receiver sees one stream, so the numbering must
        // carry on. With 16 numbers to a message, the three passes start at 0, 16 and 32.
        sender.next_sequence = static_cast<uint16_t>(16 * before);  // one stream, one numbering
        const auto message = test::pattern_payload(5000, before);
        ASSERT_TRUE(sender.send_message(message));
        ASSERT_TRUE(destination.wait_for(before + 1)) << address;
        EXPECT_EQ(destination.snapshot().back(), message);
    }
    everywhere.close();

    // Limited to one network, one adapter is left: one socket for any address.
    QIV_multicast::receive limited(0, 3, parse_network_list("10.9.1.0/24"), &destination);
    ASSERT_FALSE(limited.failed());
    EXPECT_EQ(limited.socket_count(), 1u);
}

void tcp_body() {
    test::collecting_destination destination;
    QIV_tcp::receive receiver(0, {}, &destination);
    ASSERT_FALSE(receiver.failed());

    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    const int listener = test::bound_reusable_tcp_socket("10.9.0.1", 0);
    ASSERT_GE(listener, 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    ASSERT_EQ(listen(listener, 4), 0);
    // The outgoing connection leaves from the listener's own address and port, so the peer address
    // the receiver sees is also where it can connect back to. The listener must be listening
    // before the connect below.
    const int outgoing = test::bound_reusable_tcp_socket("10.9.0.1", ntohs(local.sin_port));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(receiver.port());
    inet_pton(AF_INET, "10.9.0.1", &to.sin_addr);
    ASSERT_EQ(connect(outgoing, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // MSG_WAITALL blocks until all six bytes the receiver sends first are in.
    uint8_t opening[6];
    ASSERT_EQ(recv(outgoing, opening, 6, MSG_WAITALL), 6);

    // Not loopback: the receiver connects back from each of its two adapters.
    std::vector<int> back;
    for (int i = 0; i < 2; ++i) {
        pollfd incoming{listener, POLLIN, 0};
        // The wait is limited to 30 seconds, so a missing connection fails the test instead of
        // blocking in accept.
        ASSERT_EQ(poll(&incoming, 1, 30000), 1) << "connection back " << i;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        back.push_back(accept(listener, reinterpret_cast<sockaddr*>(&from), &from_length));
        ASSERT_GE(back.back(), 0);
    }
    test::multi_tcp_sender packets(0, 0);
    const auto message = test::pattern_payload(3000, 1);
    const auto list = packets.packets_for(message, 1006);
    // The three packets of one message go out over three different connections, so the message
    // comes out whole only if the receiver joins packets across them.
    const int order[3] = {back[1], outgoing, back[0]};
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(send(order[i], list[i].data(), list[i].size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(list[i].size()));
    ASSERT_TRUE(destination.wait_for(1));
    EXPECT_EQ(destination.snapshot()[0], message);
    receiver.close();
    for (int fd : back)
        close(fd);
    close(outgoing);
    close(listener);
}

TEST(TwoAdapters, UdpOpensASocketPerAddressAndTcpConnectsBackFromEach) {
    // The rerun is recognised by the marker and takes this branch. A failed ASSERT leaves only the
    // body it is in, so the TCP part still runs after a failed UDP part.
    if (test::inside_namespace(child_marker)) {
        udp_body();
        tcp_body();
        return;
    }
    test::run_in_namespace(child_marker, namespace_setup, "TwoAdapters.*");
}

}  // namespace
}  // namespace qiv::net
