// Tests of building and reading the discovery-server messages.
#include <gtest/gtest.h>

#include <net/if.h>

#include "discovery/tdns_protocol.hpp"

namespace Processing::QIV::tDNS {
namespace {

std::string element(const std::string& name, const std::string& extra = "") {
    return "<source><name>" + name + "</name>" + extra + "</source>";
}

std::string nested(const std::string& tag, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<" + tag + ">";
    for (int i = 0; i < depth; ++i)
        text += "</" + tag + ">";
    return text;
}

std::vector<std::string> names(const std::vector<source>& list) {
    std::vector<std::string> result;
    for (const auto& s : list)
        result.push_back(s.name);
    return result;
}

struct message_case {
    const char* title;
    std::vector<std::string> start;
    std::string message;
    message_result expected_result;
    std::vector<std::string> expected_names;
};

TEST(QueryMessage, RootsChildrenAndListEffects) {
    const std::vector<message_case> cases = {
        {"sources replaces the list",
         {"old"},
         "<sources>" + element("a") + element("b") + "</sources>",
         message_result::handled,
         {"a", "b"}},
        {"capital SOURCES counts as sources",
         {"old"},
         "<SOURCES>" + element("a") + "</SOURCES>",
         message_result::handled,
         {"a"}},
        {"root source is a leading part of sources: empties",
         {"old"},
         "<source/>",
         message_result::handled,
         {}},
        {"child Source is passed over",
         {"old"},
         "<sources><Source><name>x</name></Source>" + element("a") + "</sources>",
         message_result::handled,
         {"a"}},
        {"source without a name is no source",
         {},
         "<sources><source/>" + element("a") + "</sources>",
         message_result::handled,
         {"a"}},
        {"add appends",
         {"a"},
         "<add_source>" + element("b") + "</add_source>",
         message_result::handled,
         {"a", "b"}},
        {"add replaces and moves to the end",
         {"a", "b"},
         "<add_source>" + element("a") + "</add_source>",
         message_result::handled,
         {"b", "a"}},
        {"add of a name differing in case adds",
         {"a"},
         "<add_source>" + element("A") + "</add_source>",
         message_result::handled,
         {"a", "A"}},
        {"root add counts as add_source",
         {},
         "<add>" + element("x") + "</add>",
         message_result::handled,
         {"x"}},
        {"root remove counts as remove_source",
         {"x", "y"},
         "<remove>" + element("x") + "</remove>",
         message_result::handled,
         {"y"}},
        {"remove of an unknown name still handled",
         {"x"},
         "<remove_source>" + element("zz") + "</remove_source>",
         message_result::handled,
         {"x"}},
        {"add without a source child changes nothing",
         {"x"},
         "<add_source/>",
         message_result::handled,
         {"x"}},
        {"unknown root: no change but handled",
         {"x"},
         "<sourcesx/>",
         message_result::handled,
         {"x"}},
        {"not XML is dropped", {"x"}, "hello", message_result::dropped, {"x"}},
        {"broken XML is dropped", {"x"}, "<sources><source>", message_result::dropped, {"x"}},
        {"empty message is dropped", {"x"}, "", message_result::dropped, {"x"}},
        {"sources with an unreadable address is dropped whole",
         {"x"},
         "<sources>" + element("a") + element("b", "<address>studio.local</address>") +
             element("c") + "</sources>",
         message_result::dropped,
         {"x"}},
        {"add with a port out of range is dropped",
         {"x"},
         "<add_source>" + element("b", "<port>70000</port>") + "</add_source>",
         message_result::dropped,
         {"x"}},
        {"too deep to parse is dropped",
         {"x"},
         "<sources>" + nested("g", 100) + "</sources>",
         message_result::dropped,
         {"x"}},
    };
    for (const auto& c : cases) {
        std::vector<source> list;
        for (const auto& n : c.start)
            list.push_back(source{n, {}, 0, {}, {}});
        EXPECT_EQ(apply_query_message(c.message, list), c.expected_result) << c.title;
        EXPECT_EQ(names(list), c.expected_names) << c.title;
    }
}

TEST(SourceElement, ReadsFieldsByExactChildNames) {
    source s = parse_source_text(
        "<source><name>A&amp;B</name><metadata>&lt;x/&gt;</metadata><address>10.0.0.5</address>"
        "<port>5961</port><groups><group>public</group><group/><group>Studio</group></groups>"
        "<groups><group>ignored</group></groups><Name>no</Name></source>");
    EXPECT_EQ(s.name, "A&B");
    EXPECT_EQ(s.metadata, "<x/>");
    EXPECT_EQ(s.address, asio::ip::make_address("10.0.0.5"));
    EXPECT_EQ(s.port, 5961);
    EXPECT_EQ(s.groups, (std::vector<std::string>{"public", "Studio"}));

    source defaults = parse_source_text("<source><name>n</name></source>");
    EXPECT_EQ(defaults.address, asio::ip::make_address("0.0.0.0"));
    EXPECT_EQ(defaults.port, 0);
    EXPECT_TRUE(defaults.groups.empty());

    EXPECT_TRUE(parse_source_text("not xml").name.empty());
    EXPECT_TRUE(parse_source_text("<other><name>n</name></other>").name.empty());
}

TEST(SourceElement, PortTextsFollowIntegerConversionAndStayInRange) {
    struct port_case {
        const char* text;
        bool readable;
        uint16_t port;
    };
    const std::vector<port_case> cases = {
        {"5961", true, 5961},   {" 5961x", true, 5961}, {"+80", true, 80},
        {"65535", true, 65535}, {"70000", false, 0},    {"0", true, 0},
        {"-1", false, 0},       {"x5961", false, 0},    {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        std::vector<source> list;
        auto result = apply_query_message(
            "<sources>" + element("a", std::string("<port>") + c.text + "</port>") + "</sources>",
            list);
        EXPECT_EQ(result == message_result::handled, c.readable) << c.text;
        if (c.readable) {
            ASSERT_EQ(list.size(), 1u) << c.text;
            EXPECT_EQ(list[0].port, c.port) << c.text;
        }
    }
}

TEST(SourceElement, AddressScopes) {
    asio::ip::address address;
    ASSERT_TRUE(parse_source_address("fe80::1%lo", address));
    EXPECT_EQ(address.to_v6().scope_id(), if_nametoindex("lo"));
    ASSERT_TRUE(parse_source_address("2001:db8::1%3", address));
    EXPECT_EQ(address.to_v6().scope_id(), 3u);
    ASSERT_TRUE(parse_source_address("fe80::1%nosuchinterface", address));
    EXPECT_EQ(address.to_v6().scope_id(), 0u);
    EXPECT_FALSE(parse_source_address("studio.local", address));
    EXPECT_FALSE(parse_source_address(std::string(64, 'a') + "%1", address));
    EXPECT_FALSE(parse_source_address("1.2.3.4.5", address));
}

TEST(SourceElement, WritesOneLineThatReadsBack) {
    source s;
    s.name = "A&B";
    s.address = asio::ip::make_address("10.0.0.5");
    s.port = 5961;
    s.groups = {"public"};
    EXPECT_EQ(write_source_element(s),
              "<source><name>A&amp;B</name><metadata/><address>10.0.0.5</address>"
              "<port>5961</port><groups><group>public</group></groups></source>");

    source bare;
    std::string text = write_source_element(bare);
    EXPECT_NE(text.find("<name/>"), std::string::npos);
    EXPECT_EQ(text.find("<groups"), std::string::npos);

    source quoted;
    quoted.name = "it's \"x\" <y>";
    quoted.metadata = "<meta a='1'/>";
    source back = parse_source_text(write_source_element(quoted));
    EXPECT_EQ(back.name, quoted.name);
    EXPECT_EQ(back.metadata, quoted.metadata);
}

TEST(RootName, LeadingPartsSelectKeywordsLongerNamesDoNot) {
    EXPECT_TRUE(root_name_selects("source", "sources"));
    EXPECT_TRUE(root_name_selects("ADD", "add_source"));
    EXPECT_FALSE(root_name_selects("sourcesx", "sources"));
    EXPECT_FALSE(root_name_selects("", "sources"));
}

}  // namespace
}  // namespace Processing::QIV::tDNS
