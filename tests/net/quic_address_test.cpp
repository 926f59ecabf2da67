// Parsing, printing and comparing the QUIC layer's socket addresses.
#include <gtest/gtest.h>

#include "net/quic/quic_address.hpp"

namespace {

using namespace wyq_quic;

// Runs address texts through quic_address_parse and reads the result back with the port, text and
// comparison helpers. Parsing works on an address that already holds a port, and a text that names
// none leaves that port in place. Both tests rely on this, the table with 1234 and the wildcard
// check with 5960.
TEST(QuicAddress, ParseTable) {
    struct row {
        const char* text;
        bool ok;
        int family;
        uint16_t port;  // the address starts with port 1234
        const char* printed;
    };
    // An IPv6 port needs brackets, since a bare fe80::1 is read wholly as the address. Brackets
    // without a port are refused, as is an octet of 1000.
    const row rows[] = {
        {"10.0.0.1:5960", true, AF_INET, 5960, "10.0.0.1:5960"},
        {"10.0.0.1", true, AF_INET, 1234, "10.0.0.1:1234"},
        {"*", true, AF_UNSPEC, 1234, "::"},
        {"[fe80::1]:7000", true, AF_INET6, 7000, "[fe80::1]:7000"},
        {"[fe80::1]", false, 0, 0, ""},
        {"fe80::1", true, AF_INET6, 1234, "[fe80::1]:1234"},
        {"100.100.100.1000:1", false, 0, 0, ""},
        {"[fe80::1]x7000", false, 0, 0, ""},
        {"not an address", false, 0, 0, ""},
    };
    for (const auto& r : rows) {
        // A fresh address for each row, so nothing parsed earlier carries over.
        quic_addr address{};
        address.ipv4.sin_family = AF_INET;
        quic_address_set_port(address, 1234);
        ASSERT_EQ(quic_address_parse(address, r.text), r.ok) << r.text;
        if (!r.ok)
            continue;
        EXPECT_EQ(address.base.sa_family, r.family) << r.text;
        EXPECT_EQ(quic_address_port(address), r.port) << r.text;
        if (r.family != AF_UNSPEC) {
            EXPECT_EQ(quic_address_text(address), r.printed) << r.text;
        }
    }
}

TEST(QuicAddress, ComparisonsAndAny) {
    quic_addr a{}, b{};
    ASSERT_TRUE(quic_address_parse(a, "[fe80::1]:7000"));
    ASSERT_TRUE(quic_address_parse(b, "[fe80::1]:7001"));
    EXPECT_TRUE(quic_address_same_host(a, b));
    EXPECT_FALSE(quic_address_equal(a, b));
    // Only b gets a scope id. The ports differed before and did not matter to same_host, so the
    // changed answer comes from the scope.
    b.ipv6.sin6_scope_id = 3;
    EXPECT_FALSE(quic_address_same_host(a, b)) << "the scope id counts";

    quic_addr any{};
    quic_address_set_port(any, 5960);
    ASSERT_TRUE(quic_address_parse(any, "*"));
    EXPECT_TRUE(quic_address_is_any(any));
    EXPECT_EQ(quic_address_port(any), 5960);
    quic_addr v4{};
    ASSERT_TRUE(quic_address_parse(v4, "0.0.0.0:1"));
    EXPECT_TRUE(quic_address_is_any(v4));
    EXPECT_FALSE(quic_address_same_host(v4, any)) << "families differ";
    EXPECT_EQ(quic_address_port(quic_address_with_port(v4, 9)), 9);
}

}  // namespace
