// Multicast is only ever joined inside a network namespace this test makes: the
// test runs itself again under "unshare -rn" with loopback up and multicast routed
// to it, and skips where that is not possible.
#include <gtest/gtest.h>

#include <algorithm>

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

bool holds(test::collecting_destination& destination, const std::vector<uint8_t>& message) {
    const auto messages = destination.snapshot();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// Sends `message` until `destination` holds it (acknowledged batches; see multicast_body).
void send_until_delivered(test::udp_sender& sender, const std::vector<uint8_t>& message,
                          test::collecting_destination& destination) {
    const auto list = sender.datagrams_for(message);
    for (int attempt = 0; attempt < 5 && !holds(destination, message); ++attempt) {
        ASSERT_TRUE(sender.send_acknowledged(list));
        for (int wait = 0; wait < 20 && !holds(destination, message); ++wait)
            destination.wait_for(destination.count() + 1, std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(holds(destination, message));
}

// Two streams with the same stream id on one port, in two groups: each endpoint gets its
// own group's datagrams only, although both sockets are bound to the port on every
// address.
void other_group_body() {
    test::collecting_destination joined, beside;
    QIV_multicast::receive receiver(asio::ip::make_address("239.255.42.7"), 0, 5, &joined);
    ASSERT_FALSE(receiver.failed());
    QIV_multicast::receive neighbour(asio::ip::make_address("239.255.42.8"), receiver.port(), 5,
                                     &beside);
    ASSERT_FALSE(neighbour.failed());
    test::udp_sender to_group(receiver.port(), 5, "239.255.42.7");
    test::udp_sender to_neighbour(receiver.port(), 5, "239.255.42.8");
    to_neighbour.next_sequence = 4096;

    const auto ours = test::pattern_payload(4000, 1), theirs = test::pattern_payload(3000, 2);
    send_until_delivered(to_group, ours, joined);
    send_until_delivered(to_neighbour, theirs, beside);
    // Everything that reached an endpoint before its group's probe has been decoded.
    ASSERT_TRUE(to_group.wait_until_received());
    ASSERT_TRUE(to_neighbour.wait_until_received());
    EXPECT_EQ(joined.count(), 1u) << "the other group's message reached this endpoint";
    EXPECT_EQ(beside.count(), 1u) << "this group's message reached the other endpoint";
    receiver.close();
    neighbour.close();
}

TEST(UdpMulticast, GroupJoinedInsideOwnNetworkNamespace) {
    if (test::inside_namespace(child_marker)) {
        multicast_body();
        return;
    }
    test::run_in_namespace(child_marker, namespace_setup,
                           "UdpMulticast.GroupJoinedInsideOwnNetworkNamespace");
}

TEST(UdpMulticast, OtherGroupsOnThePortStayOut) {
    if (test::inside_namespace(child_marker)) {
        other_group_body();
        return;
    }
    test::run_in_namespace(child_marker, namespace_setup,
                           "UdpMulticast.OtherGroupsOnThePortStayOut");
}

}  // namespace
}  // namespace qiv::net
