// Multicast is only ever joined inside a network namespace this test makes: the
// test runs itself again under "unshare -rn" with loopback up and multicast routed
// to it, and skips where that is not possible.
#include <gtest/gtest.h>

#include "collecting_destination.hpp"
#include "message_builder.hpp"
#include "namespace_runner.hpp"
#include "net/udp_receive.hpp"
#include "udp_sender.hpp"

namespace qiv::net {
namespace {

constexpr const char* child_marker = "QIV_NET_MULTICAST_NAMESPACE";
constexpr const char* namespace_setup =
    "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";

void multicast_body() {
    test::collecting_destination destination;
    const auto group = asio::ip::make_address("239.255.42.7");
    QIV_multicast::receive receiver(group, 0, 5, &destination);
    ASSERT_FALSE(receiver.failed());
    ASSERT_EQ(receiver.socket_count(), 1u);
    test::udp_sender sender(receiver.port(), 5, "239.255.42.7");
    std::vector<std::vector<uint8_t>> sent;
    for (int m = 0; m < 5; ++m) {
        sent.push_back(test::pattern_payload(20000 + 1000 * m, m));
        auto list = sender.datagrams_for(sent.back());
        list.erase(list.begin() + 4);  // one lost datagram, rebuilt from parity
        // Sent in batches the receiver acknowledges, so that the small socket buffers
        // of a new namespace never overflow. Only a stall of this thread longer than
        // the receiver's idle time loses the partial message; the list goes again then,
        // never while an earlier copy may still be delivered.
        for (int attempt = 0; attempt < 5 && destination.count() < sent.size(); ++attempt) {
            ASSERT_TRUE(sender.send_acknowledged(list));
            destination.wait_for(sent.size(), std::chrono::seconds(2));
        }
    }
    ASSERT_TRUE(destination.wait_for(sent.size()));
    EXPECT_EQ(destination.snapshot(), sent);
    receiver.close();
}

TEST(UdpMulticast, GroupJoinedInsideOwnNetworkNamespace) {
    if (test::inside_namespace(child_marker)) {
        multicast_body();
        return;
    }
    test::run_in_namespace(child_marker, namespace_setup, "UdpMulticast.*");
}

}  // namespace
}  // namespace qiv::net
