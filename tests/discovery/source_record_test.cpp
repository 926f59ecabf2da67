// Tests of the source records and the order of the source list.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "discovery/source_record.hpp"

namespace qiv::reference::mdns {
namespace {

// Checks how source records are sorted, compared and matched by group, using small records built
// by hand. record() turns an address text into the network-order number that a record holds, and
// sorted_names() sorts a list and renders each entry as name@address:port, so one comparison of
// strings shows the whole order. The other tests call the group, equality and address functions
// directly.
uint32_t ip(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

source_record record(std::string name, const char* address = "0.0.0.0", uint16_t port = 0) {
    source_record r;
    r.name = std::move(name);
    r.ipv4 = ip(address);
    r.port = port;
    return r;
}

// The list is taken by value, so sorting does not disturb the table of cases.
std::vector<std::string> sorted_names(source_list list) {
    source_list_sort(list);
    std::vector<std::string> names;
    for (auto& r : list)
        names.push_back(r.name + "@" + ipv4_address_text(r.ipv4, r.port));
    return names;
}

TEST(SourceListOrder, NaturalCaseInsensitiveNamesThenLittleEndianAddressThenPort) {
    struct order_case {
        const char* title;
        source_list input;
        std::vector<std::string> expected;
    };
    const std::vector<order_case> cases = {
        {"digit runs compare as numbers",
         {record("Studio (cam 10)"), record("studio (cam 2)")},
         {"studio (cam 2)@0.0.0.0:0", "Studio (cam 10)@0.0.0.0:0"}},
        {"last octet is most significant",
         {record("a", "10.0.0.2", 1), record("a", "10.0.1.1", 1)},
         {"a@10.0.1.1:1", "a@10.0.0.2:1"}},
        {"octets of 128 and more order as unsigned",
         {record("a", "1.1.1.200", 1), record("a", "200.200.200.100", 1),
          record("a", "0.0.0.128", 1)},
         {"a@200.200.200.100:1", "a@0.0.0.128:1", "a@1.1.1.200:1"}},
        {"port breaks the last tie",
         {record("a", "10.0.0.1", 5961), record("a", "10.0.0.1", 5960)},
         {"a@10.0.0.1:5960", "a@10.0.0.1:5961"}},
        {"empty list", {}, {}},
        {"one record", {record("x")}, {"x@0.0.0.0:0"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sorted_names(c.input), c.expected) << c.title;
}

TEST(SourceListOrder, SameNameDifferentCaseSortsBeforeLargerNumber) {
    source_list list = {record("Studio (cam 10)"), record("STUDIO (Cam 2)"),
                        record("studio (cam 2)")};
    // The two cam 2 names differ only in case and share address and port, so just the last place
    // is checked.
    source_list_sort(list);
    EXPECT_EQ(list.back().name, "Studio (cam 10)");
}

TEST(GroupsIntersect, CaseInsensitiveWholeGroupMatch) {
    struct intersect_case {
        group_list a, b;
        bool expected;
    };
    // One common entry is enough, wherever it stands in either list. "ab" and "a" do not match,
    // and an empty list on either side gives false.
    const std::vector<intersect_case> cases = {
        {{"Public"}, {"public"}, true}, {{"a", "b"}, {"a"}, true},
        {{"ab"}, {"a"}, false},         {{}, {"public"}, false},
        {{"public"}, {}, false},        {{"studio", "x"}, {"y", "STUDIO"}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(groups_intersect(c.a, c.b), c.expected) << c.a.size() << " " << c.b.size();
}

TEST(ParseGroupList, SplitsQuotedListAndUsesDefaultOnlyWhenEmpty) {
    EXPECT_TRUE(parse_group_list("", "").empty());
    // Blank pieces between commas are dropped, so this text yields no groups at all.
    EXPECT_TRUE(parse_group_list(" , ,", "").empty());
    EXPECT_EQ(parse_group_list("studio,public", ""), (group_list{"studio", "public"}));
    // Quotes keep a comma inside one group name.
    EXPECT_EQ(parse_group_list("\"a,b\",c", ""), (group_list{"a,b", "c"}));
    EXPECT_EQ(parse_group_list("", "public"), (group_list{"public"}));
    // The default is not added to groups that were given; it stands in for a missing list.
    EXPECT_EQ(parse_group_list("x", "public"), (group_list{"x"}));
}

TEST(SourceRecordEqual, ComparesIdentityFieldsOnly) {
    source_record a = record("Cam", "10.0.0.1", 5961);
    a.groups = {"public"};
    source_record b = a;
    // These four fields may differ without making the records unequal.
    b.url = "elsewhere";
    b.address = "1.2.3.4:5";
    b.metadata = "<m/>";
    b.service_name = "other";
    EXPECT_TRUE(source_record_equal(a, b));

    // Each change is made to a fresh copy of a, so one field at a time decides the outcome.
    auto differs = [&](auto change) {
        source_record c = a;
        change(c);
        return !source_record_equal(a, c);
    };
    EXPECT_TRUE(differs([](source_record& c) { c.name = "cam"; }));
    EXPECT_TRUE(differs([](source_record& c) { c.service_type = "_x._tcp"; }));
    EXPECT_TRUE(differs([](source_record& c) { c.ipv4 = ip("10.0.0.2"); }));
    EXPECT_TRUE(differs([](source_record& c) { c.port = 1; }));
    EXPECT_TRUE(differs([](source_record& c) { c.routing = true; }));
    EXPECT_TRUE(differs([](source_record& c) { c.routing_server = true; }));
    // Equality compares groups with case, unlike groups_intersect(), so a group that changes only
    // in case makes a different record.
    EXPECT_TRUE(differs([](source_record& c) { c.groups = {"Public"}; }));
    EXPECT_TRUE(differs([](source_record& c) { c.groups.push_back("x"); }));
}

TEST(SourceAddressCopy, OutlivesTheListItWasTakenFrom) {
    source_list list{record("Cam", "10.0.0.1", 5961)};
    list[0].address = "10.0.0.1:5961";
    const std::string copy = source_address_copy(list[0]);
    // The record is destroyed and its storage given up before the check, so the text can survive
    // only in the caller's own string.
    list.clear();
    list.shrink_to_fit();
    EXPECT_EQ(copy, "10.0.0.1:5961");
}

}  // namespace
}  // namespace qiv::reference::mdns
