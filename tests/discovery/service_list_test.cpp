// Tests of reading the service-list server's messages.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "discovery/service_list.hpp"
#include "discovery/xml_message.hpp"

namespace qiv::reference::mdns {
namespace {

const uint32_t machine = [] {
    in_addr address{};
    inet_pton(AF_INET, "192.168.0.10", &address);
    return address.s_addr;
}();

std::optional<source_list> parse(const std::string& text, bool filter = false,
                                 group_list groups = {}) {
    return parse_service_list(text, machine, filter, groups);
}

TEST(ServiceList, BuildsRecordsFromTheMachineAddressAndServiceAttributes) {
    auto list = parse(
        "<qiv_service_list><service name=\"Cam 10\" port=\"5962\"/>"
        "<service name=\"Cam 2\" port=\"5961\"><groups><group>public</group><group/>"
        "</groups></service></qiv_service_list>");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Cam 10 comes first in the message but Cam 2 in the result, because the records are sorted
    // with digit runs compared as numbers.
    const source_record& first = (*list)[0];
    EXPECT_EQ(first.name, "Cam 2");
    EXPECT_EQ(first.address, "192.168.0.10:5961");
    EXPECT_EQ(first.url, first.address);
    EXPECT_EQ(first.service_type, "_qiv._tcp");
    EXPECT_EQ(first.service_name, "Cam 2._qiv._tcp");
    EXPECT_EQ(first.ipv4, machine);
    // The empty group element adds no entry, so one group is left.
    EXPECT_EQ(first.groups, (group_list{"public"}));
    EXPECT_EQ((*list)[1].name, "Cam 10");
}

TEST(ServiceList, RootsAndIgnoredMessages) {
    struct root_case {
        const char* text;
        std::optional<size_t> count;  // none: message ignored
    };
    // An unknown root still gives a list, only an empty one. Under a qiv root the services have to
    // sit inside a services element, and under qiv_service_list an element named services is not
    // taken for a service.
    const std::vector<root_case> cases = {
        {"<qiv><addresses><address>10.0.0.1</address></addresses><services>"
         "<service name=\"a\" port=\"1\"/></services></qiv>",
         1},
        {"<qiv><service name=\"a\" port=\"1\"/></qiv>", 0},  // qiv without services
        {"<other><service name=\"a\" port=\"1\"/></other>", 0},
        {"<qiv_service_list><services name=\"a\" port=\"1\"/></qiv_service_list>", 0},
        {" <qiv_service_list/>", std::nullopt},  // must start with "<"
        {"<qiv_service_list>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto list = parse(c.text);
        ASSERT_EQ(list.has_value(), c.count.has_value()) << c.text;
        if (list) {
            EXPECT_EQ(list->size(), *c.count) << c.text;
        }
    }
}

TEST(ServiceList, SkipsServicesWithoutUsableNameOrPort) {
    // Eight of the ten entries are dropped. The port is read as an integer: " 7x" gives 7, since
    // leading blanks and trailing text are tolerated, while "x1" has no number at its start and
    // 2147483648 is one past the largest 32-bit signed value.
    auto list = parse(
        "<qiv_service_list><service port=\"1\"/><service name=\"\" port=\"1\"/>"
        "<service name=\"a\"/><service name=\"b\" port=\"\"/><service name=\"c\" port=\"x1\"/>"
        "<service name=\"d\" port=\"65536\"/><service name=\"e\" port=\"0\"/>"
        "<service name=\"f\" port=\"2147483648\"/>"
        "<service name=\"ok\" port=\" 7x\"/><service name=\"wraps\" port=\"70000\"/>"
        "</qiv_service_list>");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].name, "ok");
    EXPECT_EQ((*list)[0].port, 7);
    // The low 16 bits of the port count; one that becomes 0 (65536 above) is unusable.
    EXPECT_EQ((*list)[1].name, "wraps");
    // 70000 - 65536 = 4464, and the address text carries the same wrapped port.
    EXPECT_EQ((*list)[1].port, 4464);
    EXPECT_EQ((*list)[1].address, "192.168.0.10:4464");
}

TEST(ServiceList, RoutingAttributeIsTrueForLeadingPartsOfTrue) {
    struct flag_case {
        const char* attribute;
        bool expected;
    };
    // An attribute that is present but empty counts as true, unlike an absent one. Case matters,
    // and a value longer than "true" does not count.
    const std::vector<flag_case> cases = {
        {"", false},  // absent
        {" routing=\"true\"", true},
        {" routing=\"\"", true},
        {" routing=\"tr\"", true},
        {" routing=\"false\"", false},
        {" routing=\"True\"", false},
        {" routing=\"truex\"", false},
    };
    for (const auto& c : cases) {
        // routing_server is true in each row, so reading one attribute in place of the other would
        // show up in the rows that expect routing to be false.
        auto list = parse(std::string("<qiv_service_list><service name=\"a\" port=\"1\"") +
                          c.attribute + " routing_server=\"true\"/></qiv_service_list>");
        ASSERT_TRUE(list && list->size() == 1) << c.attribute;
        EXPECT_EQ((*list)[0].routing, c.expected) << c.attribute;
        EXPECT_TRUE((*list)[0].routing_server);
    }
}

TEST(ServiceList, GroupFilter) {
    const std::string text =
        "<qiv_service_list><service name=\"grouped\" port=\"1\"><groups><group>public</group>"
        "</groups></service><service name=\"bare\" port=\"2\"/></qiv_service_list>";
    // Group case is ignored, so Public lets the service in public through. A service without
    // groups is left out while the filter is on.
    auto filtered = parse(text, true, {"Public"});
    ASSERT_TRUE(filtered);
    ASSERT_EQ(filtered->size(), 1u);
    EXPECT_EQ((*filtered)[0].name, "grouped");
    EXPECT_EQ(parse(text, false)->size(), 2u);
}

// Each opening tag is three characters long, which the substr() call in the depth test below
// relies on.
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text;
}

TEST(XmlDepth, BoundsNestingTheWayTheParserReadsIt) {
    EXPECT_TRUE(xml_depth_within(nested(64), 64));
    EXPECT_FALSE(xml_depth_within(nested(65), 64));
    // The self-closing siblings bring the depth back to zero before the 64 levels start. The
    // quoted angle bracket must not end its tag early, or that element would count as an open
    // level and make 65.
    EXPECT_TRUE(xml_depth_within("<a/><a/><a x='>'/>" + nested(64), 64));
    // Markup that the parser steps over does not count...
    EXPECT_TRUE(xml_depth_within("<!-- <a><a><a> --><a/>", 2));
    EXPECT_TRUE(xml_depth_within("<a><![CDATA[<a><a><a>]]></a>", 1));
    // ...and closing tags inside a document type's internal subset do not hide depth.
    std::string closers;
    for (int i = 0; i < 40; ++i)
        closers += "</x>";
    // The first 120 characters of nested(40) are its 40 opening tags, so the real depth reaches 1
    // + 40 + 40 = 81. A counter that ended the document type at its first angle bracket would let
    // the 40 closers bring 41 down to 1 and would then see a peak of only 41.
    std::string tricky = "<a>" + nested(40).substr(0, 120) + "<!DOCTYPE d [ > " + closers + " ]>" +
                         nested(40) + "</a>";
    EXPECT_FALSE(xml_depth_within(tricky, 64));
}

// A parser that recurses once per level could run out of stack on 100,000 levels, so the message
// has to end as an ignored one and not as a crash.
TEST(XmlDepth, DeeplyNestedMessagesAreIgnoredNotParsed) {
    std::string deep = "<qiv_service_list>";
    for (int i = 0; i < 100000; ++i)
        deep += "<g>";
    EXPECT_FALSE(parse(deep).has_value());
}

}  // namespace
}  // namespace qiv::reference::mdns
