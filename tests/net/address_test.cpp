// Tests of address parsing and printing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "net/adapters.hpp"
#include "net/address.hpp"

namespace qiv::net {
namespace {

// Pins down how addresses, ports and network lists are read from text and printed, and how
// adapters are filtered and compared. Most parsing cases are tables of input and expected result,
// with the input text printed on failure to show which row broke. The three address parsers treat
// bad input differently: one refuses it, the other two fall back to zero or default values, and
// the tables record those differences. The adapter tests mostly use made-up adapters, while the
// last one reads the machine it runs on and so checks only what should hold on any host.
TEST(Address, ParseIpv4HostPort) {
    struct row {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
    };
    // Port 0 and a missing port are refused as well. Cut to 16 bits, 65536 would turn into 0,
    // 70000 into 4464 and -1 into 65535.
    const row rows[] = {
        {"10.0.0.5:5960", true, "10.0.0.5", 5960},
        {"10.0.0.5:0", false, "", 0},
        {"10.0.0.5", false, "", 0},
        {"10.0.0.5:65535", true, "10.0.0.5", 65535},
        {"10.0.0.5:65536", false, "", 0},  // refused, not cut to 16 bits
        {"10.0.0.5:70000", false, "", 0},
        {"10.0.0.5:-1", false, "", 0},
        {"localhost:80", true, "127.0.0.1", 80},
    };
    for (const auto& r : rows) {
        asio::ip::address_v4 address;
        uint16_t port = 0;
        EXPECT_EQ(parse_ipv4_host_port(r.text, address, port), r.ok) << r.text;
        // After a refusal the two outputs are not checked, so callers should not rely on them.
        if (r.ok) {
            EXPECT_EQ(address.to_string(), r.address) << r.text;
            EXPECT_EQ(port, r.port) << r.text;
        }
    }
}

TEST(Address, AddressToText) {
    EXPECT_EQ(address_to_text(asio::ip::make_address("192.168.1.2"), 5961), "192.168.1.2:5961");
    auto global = asio::ip::make_address_v6("2001:db8::1");
    // A scope on a global address is printed as its number, while the link-local one below is
    // printed as the interface name.
    global.scope_id(3);
    EXPECT_EQ(address_to_text(global, 7), "[2001:db8::1%3]:7");
    auto link_local = asio::ip::make_address_v6("fe80::1");
    link_local.scope_id(if_nametoindex("lo"));
    EXPECT_EQ(address_to_text(link_local, 7), "[fe80::1%lo]:7");
    // Without a scope there is no % part, but the brackets stay.
    EXPECT_EQ(address_to_text(asio::ip::make_address("::1"), 9), "[::1]:9");
}

TEST(Address, TextToAddress) {
    struct row {
        const char* text;
        const char* want;
    };
    const row rows[] = {
        {"192.168.1.2:5961", "192.168.1.2:5961"},
        {"192.168.1.2", "192.168.1.2:0"},
        {"fe80::1%lo:7", "[fe80::1%lo]:7"},
        {"2001:db8::1%3:7", "[2001:db8::1%3]:7"},
        {"[::1]:5", "0.0.0.0:5"},  // brackets do not parse
        {"garbage:12", "0.0.0.0:12"},
        {"1.2.3.4:99999", "1.2.3.4:0"},
        {"", "0.0.0.0:0"},
    };
    for (const auto& r : rows) {
        const auto e = text_to_address(r.text, strlen(r.text), 42);
        EXPECT_EQ(e.text, r.want) << r.text;
        EXPECT_EQ(e.id_text, "42");
        EXPECT_EQ(e.stream_id, 42u);
    }
}

TEST(Address, ParseSocketAddress) {
    struct row {
        const char* text;
        uint16_t default_port;
        const char* address;
        uint16_t port;
    };
    const row rows[] = {
        {"", 5959, "0.0.0.0", 0},
        {"10.1.2.3", 5959, "10.1.2.3", 5959},
        {"10.1.2.3:abc", 5959, "10.1.2.3", 5959},
        {"10.1.2.3:0", 5959, "0.0.0.0", 0},
        {"10.1.2.3:70000", 5959, "0.0.0.0", 0},
        {"10.1.2.3:99999999999", 5959, "10.1.2.3", 5959},  // out of int range
        {"10.1.2.3:6000", 5959, "10.1.2.3", 6000},
        {"::1:6000", 5959, "::1", 6000},
        {"no.such.host.invalid:6000", 5959, "0.0.0.0", 0},
    };
    for (const auto& r : rows) {
        const auto e = parse_socket_address(r.text, r.default_port);
        EXPECT_EQ(e.address().to_string(), r.address) << r.text;
        EXPECT_EQ(e.port(), r.port) << r.text;
    }
}

TEST(Address, StreamIdDependsOnEngineAndInputs) {
    // Every id is made with an engine of its own, so a draw for one cannot affect the next. Seed 7
    // with equal inputs must repeat the id; changing one input or the seed must change it.
    std::minstd_rand a(7), b(7);
    const uint32_t x = make_stream_id(a, "source", "", 1, 2);
    const uint32_t y = make_stream_id(b, "source", "", 1, 2);
    EXPECT_EQ(x, y);
    std::minstd_rand c(7);
    EXPECT_NE(make_stream_id(c, "source", "x", 1, 2), x);
    std::minstd_rand d(8);
    EXPECT_NE(make_stream_id(d, "source", "", 1, 2), x);
}

TEST(Address, SocketsAreCloseOnExec) {
    const int fd = socket_open(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // With this flag set, a program started through exec does not inherit the socket.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
}

TEST(Adapters, NetworkListParsing) {
    // Two of five entries survive. The one after a space is dropped along with the two malformed
    // ones, so a list must not have spaces after its commas. An entry without a prefix gets a mask
    // for that single address.
    const auto entries = parse_network_list("10.0.0.0/8,192.168.1.5, 10.1.1.1,bad,1.2.3.4/x");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].address.to_string(), "10.0.0.0");
    EXPECT_EQ(entries[0].netmask.to_string(), "255.0.0.0");
    EXPECT_EQ(entries[1].address.to_string(), "192.168.1.5");
    EXPECT_EQ(entries[1].netmask.to_string(), "255.255.255.255");

    struct row {
        const char* text;
        const char* mask;
    };
    // A prefix above 32 is treated as 32. Prefix 0 is a case of its own, because shifting a 32-bit
    // value by 32 bits is undefined in C++.
    for (const row& r : {row{"1.2.3.4/24", "255.255.255.0"}, row{"1.2.3.4/32", "255.255.255.255"},
                         row{"1.2.3.4/40", "255.255.255.255"}, row{"1.2.3.4/0", "0.0.0.0"},
                         row{"1.2.3.4/1", "128.0.0.0"}}) {
        asio::ip::address address, mask;
        ASSERT_TRUE(parse_ipv4_cidr(r.text, address, mask)) << r.text;
        EXPECT_EQ(mask.to_string(), r.mask) << r.text;
    }
    EXPECT_TRUE(parse_network_list("").empty());
}

// Builds an adapter with a /24 mask; without a second argument its hardware address stays empty.
network_adapter adapter(const char* address, std::vector<uint8_t> mac = {}) {
    network_adapter a;
    a.address = asio::ip::make_address(address);
    a.netmask = asio::ip::make_address("255.255.255.0");
    a.hardware_address = std::move(mac);
    return a;
}

TEST(Adapters, FiltersAndTests) {
    // The hardware addresses differ only in the last byte, which must be enough to count as
    // different hardware.
    const std::vector<network_adapter> two{adapter("192.168.1.10", {1, 2, 3, 4, 5, 6}),
                                           adapter("10.1.2.3", {1, 2, 3, 4, 5, 7})};
    const auto in_ten = adapters_in_networks(two, parse_network_list("10.0.0.0/8"));
    ASSERT_EQ(in_ten.size(), 1u);
    EXPECT_EQ(in_ten[0].address.to_string(), "10.1.2.3");
    EXPECT_FALSE(adapters_share_hardware(two));
    // Two of these three adapters have no hardware address, and that counts as sharing.
    EXPECT_TRUE(adapters_share_hardware(
        {adapter("192.168.1.10", {1}), adapter("10.1.2.3"), adapter("10.1.2.4")}));
    EXPECT_EQ(adapters_preferred(two).size(), 2u);
    EXPECT_TRUE(adapter_same_subnet(two[0], asio::ip::make_address("192.168.1.99")));
    EXPECT_FALSE(adapter_same_subnet(two[0], asio::ip::make_address("192.168.2.99")));
    EXPECT_TRUE(address_in_adapters(asio::ip::make_address("10.1.2.3"), two));
    EXPECT_FALSE(address_in_adapters(asio::ip::make_address("10.1.2.4"), two));
    EXPECT_TRUE(address_in_adapters(asio::ip::make_address("10.1.2.4"), {network_adapter_any()}));
    EXPECT_TRUE(is_local_address(asio::ip::make_address("127.3.4.5"), {}));
    EXPECT_TRUE(is_local_address(asio::ip::make_address("::1"), {}));
    EXPECT_TRUE(is_local_address(asio::ip::make_address("10.1.2.3"), two));
    EXPECT_FALSE(is_local_address(asio::ip::make_address("10.9.9.9"), two));
}

TEST(Adapters, EnumerationOfThisMachine) {
    const auto addresses = list_ipv4_addresses();
    // The listed addresses are in network byte order, hence htonl here and in the loop below.
    // Loopback appears in this list but not among the adapters.
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), htonl(INADDR_LOOPBACK)), 1);
    for (const auto& a : enumerate_adapters()) {
        EXPECT_TRUE(a.address.is_v4());
        EXPECT_NE(a.address.to_string(), "127.0.0.1");
        // Kind and rate are expected to be the same for every adapter, whatever the hardware.
        EXPECT_EQ(a.kind, 2u);
        EXPECT_EQ(a.rate_in, 125000000u);
        const uint32_t host = htonl(a.address.to_v4().to_uint());
        EXPECT_EQ(std::count(addresses.begin(), addresses.end(), host), 1);
    }
    EXPECT_TRUE(transport_supported("qiv.tcp.recv.enable"));
    // Repeated calls must give the same result.
    EXPECT_EQ(init_network_get(), init_network_get());
}

}  // namespace
}  // namespace qiv::net
