// Tests of building and reading the discovery-server messages.
#include <gtest/gtest.h>

#include <net/if.h>

#include "discovery/tdns_protocol.hpp"

namespace Processing::QIV::tDNS {
namespace {

// Builds discovery-server messages as text, applies them to a server_list and checks both the
// result and the list that is left, then checks reading and writing single source elements.
// element() and nested() put the text together, and apply_message() serves the tests that do not
// look at refusals. A handled result says that the message could be read, not that the list
// changed; an entry turned away is reported through a separate flag. The limits are tested by
// filling a list and then updating, removing and adding.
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

std::vector<std::string> names(const server_list& list) {
    std::vector<std::string> result;
    for (const auto& s : list.entries())
        result.push_back(s.name);
    return result;
}

// Applies a message, with whether the list's bound refused a name left aside.
message_result apply_message(std::string_view text, server_list& list) {
    bool refused = false;
    return apply_query_message(text, list, refused);
}

// The start names are in the list before the message is applied. The expected names are compared
// in order, because a new or updated entry goes to the end.
struct message_case {
    const char* title;
    std::vector<std::string> start;
    std::string message;
    message_result expected_result;
    std::vector<std::string> expected_names;
};

// Root names are matched loosely: case is ignored and a leading part of a keyword is enough, so
// source acts as a sources message without entries and empties the list. Child elements have to be
// named source exactly, which is why Source is passed over.
TEST(QueryMessage, RootsChildrenAndListEffects) {
    // Dropped does not always mean unchanged. Text that does not parse leaves the list alone, but
    // a sources message takes effect entry by entry, so an unreadable second entry leaves "a" and
    // loses "x". A port that wraps to 0 only costs its own entry: 131072 is 2 * 65536 and is
    // passed over, while 70000 becomes 4464 and stays.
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
        {"sources with an unreadable address keeps the entries before it",
         {"x"},
         "<sources>" + element("a") + element("b", "<address>studio.local</address>") +
             element("c") + "</sources>",
         message_result::dropped,
         {"a"}},
        {"add with an unreadable port is dropped",
         {"x"},
         "<add_source>" + element("b", "<port>x1</port>") + "</add_source>",
         message_result::dropped,
         {"x"}},
        {"add with a port that wraps to 0 is no source",
         {"x"},
         "<add_source>" + element("b", "<port>65536</port>") + "</add_source>",
         message_result::handled,
         {"x"}},
        {"sources passes over an entry whose port wraps to 0",
         {"x"},
         "<sources>" + element("a", "<port>131072</port>") + element("b", "<port>70000</port>") +
             "</sources>",
         message_result::handled,
         {"b"}},
        {"too deep to parse is dropped",
         {"x"},
         "<sources>" + nested("g", 100) + "</sources>",
         message_result::dropped,
         {"x"}},
    };
    for (const auto& c : cases) {
        server_list list;
        // The starting entries are put in directly, so the message under test is the only one that
        // gets parsed.
        for (const auto& n : c.start)
            list.append(source{n, {}, 0, {}, {}});
        EXPECT_EQ(apply_message(c.message, list), c.expected_result) << c.title;
        EXPECT_EQ(names(list), c.expected_names) << c.title;
    }
}

TEST(SourceElement, ReadsFieldsByExactChildNames) {
    // Entities are decoded in both name and metadata. Only the first groups element is read, its
    // empty group is skipped, and Name with a capital does not replace name.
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

    // A failed read shows only as an empty name, for broken XML and for a wrong root alike, so
    // that is what a caller has to test.
    EXPECT_TRUE(parse_source_text("not xml").name.empty());
    EXPECT_TRUE(parse_source_text("<other><name>n</name></other>").name.empty());
}

TEST(SourceElement, PortTextsFollowIntegerConversionAndKeepTheLow16Bits) {
    // Listed means the entry was taken, passed_over that it was left out of a message that still
    // counts as handled, and unreadable that the message was dropped.
    enum outcome { listed, passed_over, unreadable };
    struct port_case {
        const char* text;
        outcome expected;
        uint16_t port;
    };
    // The text is converted to a 32-bit signed integer and then cut to 16 bits: 70000 gives 4464,
    // and both -1 and 2147483647 (0x7FFFFFFF) give 0xFFFF, or 65535. A plain 0 is listed, but a
    // non-zero number whose low 16 bits are 0, such as 65536 or -2147483648, is passed over.
    // Numbers one step outside the 32-bit range are unreadable.
    const std::vector<port_case> cases = {
        {"5961", listed, 5961},        {" 5961x", listed, 5961},
        {"+80", listed, 80},           {"65535", listed, 65535},
        {"70000", listed, 4464},       {"0", listed, 0},
        {"-1", listed, 65535},         {"2147483647", listed, 65535},
        {"65536", passed_over, 0},     {"-2147483648", passed_over, 0},
        {"2147483648", unreadable, 0}, {"-2147483649", unreadable, 0},
        {"x5961", unreadable, 0},      {"99999999999999999999", unreadable, 0},
    };
    for (const auto& c : cases) {
        server_list list;
        auto result = apply_message(
            "<sources>" + element("a", std::string("<port>") + c.text + "</port>") + "</sources>",
            list);
        // The result alone cannot tell listed from passed_over, as both are handled; the list size
        // below does that.
        EXPECT_EQ(result == message_result::handled, c.expected != unreadable) << c.text;
        ASSERT_EQ(list.size(), c.expected == listed ? 1u : 0u) << c.text;
        if (c.expected == listed) {
            EXPECT_EQ(list.entries()[0].port, c.port) << c.text;
        }
    }
}

TEST(QueryMessage, TheListStopsTakingNewNamesAtItsBound) {
    server_list list;
    bool refused = false;
    // Shares the refused flag with the test, so after each call it describes the message just
    // applied.
    auto add = [&](const std::string& name) {
        return apply_query_message("<add_source>" + element(name) + "</add_source>", list, refused);
    };
    for (std::size_t i = 0; i < max_sources_per_server; ++i) {
        add("S" + std::to_string(i));
        ASSERT_FALSE(refused);
    }
    // Having no room is not an error in the message: it is still handled, and only the flag tells
    // of the refusal.
    EXPECT_EQ(add("one too many"), message_result::handled);
    EXPECT_TRUE(refused);
    EXPECT_EQ(list.size(), max_sources_per_server);
    EXPECT_FALSE(list.contains("one too many"));
    // A known name is still updated, and a removal makes room again.
    add("S0");
    // The flag was true after the refused name, so each call has to write it anew and not just set
    // it.
    EXPECT_FALSE(refused);
    EXPECT_EQ(list.entries().back().name, "S0");
    apply_message("<remove_source>" + element("S1") + "</remove_source>", list);
    add("new");
    EXPECT_FALSE(refused);
    EXPECT_TRUE(list.contains("new"));
    // A whole list past the bound keeps its first entries.
    std::string whole = "<sources>";
    // The loop includes the bound itself and so writes one entry too many.
    for (std::size_t i = 0; i <= max_sources_per_server; ++i)
        whole += element("T" + std::to_string(i));
    whole += "</sources>";
    EXPECT_EQ(apply_query_message(whole, list, refused), message_result::handled);
    EXPECT_TRUE(refused);
    EXPECT_EQ(list.size(), max_sources_per_server);
    // The list was still full of S entries; T0 in front shows that they were replaced and did not
    // use up the room of the new ones.
    EXPECT_EQ(list.entries().front().name, "T0");
    EXPECT_FALSE(list.contains("T65536"));
}

// Each entry's fields are cut to their caps: a name too long is not taken, metadata too
// long is left out, and groups are kept up to their count and length.
TEST(QueryMessage, EntryFieldsAreCutToTheirCaps) {
    // The number in front makes each group differ and also adds to its length. With a length of
    // max_source_group_bytes each group is one byte over its cap, so that row expects none of its
    // three groups.
    const auto groups_text = [](std::size_t count, std::size_t length) {
        std::string text = "<groups>";
        for (std::size_t i = 0; i < count; ++i)
            text += "<group>" + std::to_string(i) + std::string(length, 'g') + "</group>";
        return text + "</groups>";
    };
    // The metadata and groups columns hold what should be stored. Metadata one byte over its cap
    // is expected as 0 and not as the cap, since it is left out whole and not shortened.
    const struct {
        const char* what;
        std::string name;
        std::string extra;
        bool taken;
        std::size_t metadata;
        std::size_t groups;
    } rows[] = {
        {"name at its cap", std::string(max_source_name_bytes, 'n'), "", true, 0, 0},
        {"name over its cap", std::string(max_source_name_bytes + 1, 'n'), "", false, 0, 0},
        {"metadata at its cap", "a",
         "<metadata>" + std::string(max_source_metadata_bytes, 'm') + "</metadata>", true,
         max_source_metadata_bytes, 0},
        {"metadata over its cap", "b",
         "<metadata>" + std::string(max_source_metadata_bytes + 1, 'm') + "</metadata>", true, 0,
         0},
        {"groups past their count", "c", groups_text(max_source_groups + 10, 4), true, 0,
         max_source_groups},
        {"groups over their length", "d", groups_text(3, max_source_group_bytes), true, 0, 0},
    };
    for (const auto& row : rows) {
        server_list list;
        bool refused = false;
        apply_query_message("<add_source>" + element(row.name, row.extra) + "</add_source>", list,
                            refused);
        // A name that is too long is reported through the same flag as a full list, but losing
        // metadata or groups is not reported.
        EXPECT_EQ(refused, !row.taken) << row.what;
        ASSERT_EQ(list.size(), row.taken ? 1u : 0u) << row.what;
        // Without an entry there is nothing to index below.
        if (!row.taken)
            continue;
        EXPECT_EQ(list.entries()[0].metadata.size(), row.metadata) << row.what;
        EXPECT_EQ(list.entries()[0].groups.size(), row.groups) << row.what;
        // The list's byte total has to match the entry as it was stored, after the cuts, and not
        // the text that arrived; otherwise removing the entry later would give back the wrong
        // amount.
        EXPECT_EQ(list.bytes(), source_bytes(list.entries()[0])) << row.what;
    }
}

// Past the byte budget new names are not taken; a known name is still updated when its new
// fields fit, and a removal makes room.
TEST(QueryMessage, TheListStopsTakingNewNamesAtItsByteBudget) {
    server_list list;
    bool refused = false;
    // Entries this large are meant to use up the bytes before the number of names reaches its own
    // bound.
    const std::string metadata = "<metadata>" + std::string(60000, 'm') + "</metadata>";
    auto add = [&](const std::string& name, const std::string& extra) {
        return apply_query_message("<add_source>" + element(name, extra) + "</add_source>", list,
                                   refused);
    };
    std::size_t taken = 0;
    // The bound on names only keeps the loop finite. If it ended the loop, refused would be false
    // and the assertion after it would fail.
    for (; taken < max_sources_per_server; ++taken) {
        add("S" + std::to_string(taken), metadata);
        if (refused)
            break;
        ASSERT_LE(list.bytes(), max_source_bytes_per_server);
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(list.size(), taken);
    // An entry costs little more than its 60,000 bytes of metadata, so a refusal with 70,000 or
    // more bytes still free would have come too early.
    EXPECT_GT(list.bytes(), max_source_bytes_per_server - 70000);
    // Replacing S0 has to give back its old 60,000 bytes as well as count the new ones.
    add("S0", "<metadata>smaller</metadata>");
    EXPECT_FALSE(refused);
    EXPECT_EQ(list.entries().back().metadata, "smaller");
    // S1 needs as many bytes as its old entry gives back, so the total does not grow.
    add("S1", metadata);  // the same size again
    EXPECT_FALSE(refused);
    apply_message("<remove_source>" + element("S2") + "</remove_source>", list);
    add("new", metadata);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(list.contains("new"));
    EXPECT_LE(list.bytes(), max_source_bytes_per_server);
    // A whole list past the budget keeps its first entries.
    std::string whole = "<sources>";
    // Runs from 0 to taken inclusive, which is one entry more than fitted before, with names as
    // long as the S names. At least the last one must therefore be refused.
    for (std::size_t i = 0; i <= taken; ++i)
        whole += element("T" + std::to_string(i), metadata);
    whole += "</sources>";
    apply_query_message(whole, list, refused);
    EXPECT_TRUE(refused);
    EXPECT_EQ(list.entries().front().name, "T0");
    EXPECT_LT(list.size(), taken + 1);
    EXPECT_LE(list.bytes(), max_source_bytes_per_server);
}

TEST(SourceElement, AddressScopes) {
    asio::ip::address address;
    // The part after the percent sign may be an interface name, which is looked up, or a number,
    // which is used as it stands.
    ASSERT_TRUE(parse_source_address("fe80::1%lo", address));
    EXPECT_EQ(address.to_v6().scope_id(), if_nametoindex("lo"));
    ASSERT_TRUE(parse_source_address("2001:db8::1%3", address));
    EXPECT_EQ(address.to_v6().scope_id(), 3u);
    ASSERT_TRUE(parse_source_address("fe80::1%nosuchinterface", address));
    // An unknown interface does not make the address unreadable; it only leaves the scope at 0.
    EXPECT_EQ(address.to_v6().scope_id(), 0u);
    // Host names are not looked up: only literal addresses are accepted, and a scope does not help
    // a text that is no address.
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
    // The elements come in a fixed order without line breaks. The ampersand is escaped, and empty
    // metadata is still written as an empty element.
    EXPECT_EQ(write_source_element(s),
              "<source><name>A&amp;B</name><metadata/><address>10.0.0.5</address>"
              "<port>5961</port><groups><group>public</group></groups></source>");

    source bare;
    std::string text = write_source_element(bare);
    EXPECT_NE(text.find("<name/>"), std::string::npos);
    // An empty name is still written, but an empty group list leaves its element out. The search
    // text has no closing bracket, so it would find a self-closing form too.
    EXPECT_EQ(text.find("<groups"), std::string::npos);

    source quoted;
    quoted.name = "it's \"x\" <y>";
    quoted.metadata = "<meta a='1'/>";
    // Comparing what is read back, and not the text, leaves open how quotes are escaped as long as
    // both directions agree.
    source back = parse_source_text(write_source_element(quoted));
    EXPECT_EQ(back.name, quoted.name);
    EXPECT_EQ(back.metadata, quoted.metadata);
}

// A root selects a keyword when it is a non-empty leading part of it, whatever its case: "source"
// is the first six letters of "sources", while "sourcesx" runs past its end. The empty name needs
// its own rule, since it is a leading part of any keyword.
TEST(RootName, LeadingPartsSelectKeywordsLongerNamesDoNot) {
    EXPECT_TRUE(root_name_selects("source", "sources"));
    EXPECT_TRUE(root_name_selects("ADD", "add_source"));
    EXPECT_FALSE(root_name_selects("sourcesx", "sources"));
    EXPECT_FALSE(root_name_selects("", "sources"));
}

}  // namespace
}  // namespace Processing::QIV::tDNS
