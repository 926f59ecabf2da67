// Multicast is only ever joined inside a network namespace this test makes: the
// test runs itself again under "unshare -rn" with loopback up and multicast routed
// to it, and skips where that is not possible.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "collecting_destination.hpp"
#include "message_builder.hpp"
#include "net/udp_receive.hpp"
#include "udp_sender.hpp"

namespace qiv::net {
namespace {

constexpr const char* child_marker = "QIV_NET_MULTICAST_NAMESPACE";
constexpr const char* namespace_setup =
    "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo";

int run_shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
        ASSERT_TRUE(sender.send_all(list));
    }
    ASSERT_TRUE(destination.wait_for(sent.size()));
    EXPECT_EQ(destination.snapshot(), sent);
    receiver.close();
}

TEST(UdpMulticast, GroupJoinedInsideOwnNetworkNamespace) {
    if (std::getenv(child_marker) != nullptr) {
        multicast_body();
        return;
    }
    if (run_shell(std::string("unshare -rn sh -c '") + namespace_setup + "' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no network namespace with multicast on loopback here";
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string command = std::string(child_marker) + "=1 unshare -rn sh -c '" +
                                namespace_setup + " && exec \"" + self +
                                "\" --gtest_filter=UdpMulticast.*'";
    EXPECT_EQ(run_shell(command), 0);
}

}  // namespace
}  // namespace qiv::net
