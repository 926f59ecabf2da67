// Tests of the discovery-server feed and its shared server contexts.
#include <gtest/gtest.h>

#include <atomic>

#include <arpa/inet.h>

#include "discovery/finder_context.hpp"
#include "test_servers.hpp"
#include "test_support.hpp"

namespace qiv::reference::mdns {
namespace {

using namespace qiv::test;
using Processing::QIV::tDNS::source;

// The count is atomic because the test polls it while a notice may arrive on another thread.
struct counting_finder : QIV_plugin_interface_v2::find_interface::find_changed_interface {
    void sources_changed() override { ++changes; }
    std::atomic<int> changes{0};
};

uint32_t ip(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

source make_source(const std::string& name, const char* address, uint16_t port,
                   std::vector<std::string> groups = {"public"}) {
    source s;
    s.name = name;
    s.address = asio::ip::make_address(address);
    s.port = port;
    s.groups = std::move(groups);
    return s;
}

std::unique_ptr<finder::tdns> make_context(std::string servers, bool filter = true,
                                           bool show_local = true) {
    return std::make_unique<finder::tdns>(servers, filter, group_list{"public"}, show_local, true,
                                          std::vector<uint32_t>{ip("127.0.0.1"), ip("10.9.9.9")});
}

// Runs one merge into a fresh list and gives "name@address" in the order merge left it; a test
// that compares the whole list sorts it first.
std::vector<std::string> merged(finder::tdns& context) {
    source_list list;
    context.merge(list);
    std::vector<std::string> result;
    for (auto& r : list)
        result.push_back(r.name + "@" + r.address);
    return result;
}

class ServerContext : public ::testing::Test {
protected:
    // Runs ahead of the test body, so the contexts made there start with the short timings already
    // set.
    void SetUp() override { use_fast_discovery_timing(); }
    std::string address() { return "127.0.0.1:" + std::to_string(server.port()); }
    test_discovery_server server;
};

TEST(ServerContextConfig, EndpointsAreDistinctAndUsable) {
    auto endpoints =
        finder::tdns::parse_endpoints("10.0.0.1, 10.0.0.1:5959,0.0.0.0,10.0.0.2:0,10.0.0.3:7");
    std::vector<std::string> got;
    for (auto& e : endpoints)
        got.push_back(e.address().to_string() + ":" + std::to_string(e.port()));
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1:5959", "10.0.0.3:7"}));
    EXPECT_TRUE(finder::tdns::parse_endpoints("").empty());
}

TEST_F(ServerContext, FindersShareOneConnectionPerServerWhileOneLives) {
    server.add_source(make_source("a", "10.0.0.5", 5961));
    counting_finder first_finder, second_finder;
    auto first = make_context(address());
    first->attach(&first_finder);
    // The list may come before the finder is attached: its notice is then gone, not late.
    ASSERT_TRUE(eventually([&] { return first->source_count() == 1; }));

    // The address is given twice on purpose: neither the repeat nor the second context may add a
    // connection, so the accepted count below stays at 1.
    auto second = make_context(address() + "," + address());
    second->attach(&second_finder);
    EXPECT_EQ(second->source_count(), 1u);  // the shared list is there at once
    server.add_source(make_source("b", "10.0.0.6", 5961));
    // Waits for at least one change, not exactly one, as the number of notices for one added
    // source is not what is tested.
    ASSERT_TRUE(eventually([&] { return second_finder.changes.load() >= 1; }));
    EXPECT_EQ(server.accepted_connections(), 1u);

    // The finder is detached before its context goes; the other context still holds the shared
    // connection.
    first->detach(&first_finder);
    first.reset();
    // Gives a wrongly closed connection time to show at the server before the open ones are
    // counted.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.open_connections(), 1u);
    second->detach(&second_finder);
    second.reset();
    // With the last context gone the connection closes. The server notices this a little later,
    // hence the polling.
    ASSERT_TRUE(eventually([&] { return server.open_connections() == 0; }));

    // A later finder opens a new connection; one made while it lives shares it.
    auto third = make_context(address());
    // Made while the third context lives, so it joins that connection. The accepted count covers
    // the server's whole life: one from the first part and one here make 2.
    auto fourth = make_context(address());
    ASSERT_TRUE(eventually([&] { return third->source_count() == 2; }));
    EXPECT_EQ(server.accepted_connections(), 2u);
}

TEST_F(ServerContext, MergeFiltersByLocalityAndGroupsAndListsEachSourceOnce) {
    test_discovery_server other;
    // Both servers hold the same two entries, so a merge meets each of them twice.
    for (auto* s : {&server, &other}) {
        s->add_source(make_source("same", "10.0.0.5", 5961));
        s->add_source(make_source("Same", "10.0.0.5", 5961));  // differs in case: kept
    }
    server.add_source(make_source("same at another address", "10.0.0.6", 5961));
    server.add_source(make_source("local", "10.9.9.9", 5961));
    server.add_source(make_source("loopback", "127.0.0.1", 5961));
    server.add_source(make_source("no groups", "10.0.0.7", 5961, {}));
    server.add_source(make_source("v6", "2001:db8::1", 5961));
    other.add_source(make_source("Studio", "10.0.0.8", 5961, {"STUDIO", "Public"}));
    std::string both = address() + ",127.0.0.1:" + std::to_string(other.port());

    auto shown = make_context(both, true, true);
    // The count is taken before filtering and before equal entries are joined: seven from the
    // first server and three from the second.
    ASSERT_TRUE(eventually([&] { return shown->source_count() == 10; }));
    auto names = merged(*shown);
    std::sort(names.begin(), names.end());
    // Ten entries become six: "same" and "Same" each lose their copy from the other server, and
    // "no groups" and the IPv6 entry drop out. "Studio" stays because its group "Public" matches
    // "public" without regard to case. The sort is by bytes, so capitals come first.
    EXPECT_EQ(names, (std::vector<std::string>{"Same@10.0.0.5:5961", "Studio@10.0.0.8:5961",
                                               "local@10.9.9.9:5961", "loopback@127.0.0.1:5961",
                                               "same at another address@10.0.0.6:5961",
                                               "same@10.0.0.5:5961"}));

    // No wait is needed here or for the next context: the first one is still alive and its server
    // lists are shared.
    auto hidden_local = make_context(both, true, false);
    for (const auto& n : merged(*hidden_local)) {
        EXPECT_EQ(n.find("local@"), std::string::npos) << n;
        EXPECT_EQ(n.find("loopback@"), std::string::npos) << n;
    }
    auto unfiltered = make_context(both, false, true);
    EXPECT_EQ(merged(*unfiltered).size(), 7u);  // "no groups" too; never the IPv6 entry
}

TEST_F(ServerContext, ListSurvivesAClosedConnectionUntilTheServerSendsAnother) {
    server.add_source(make_source("a", "10.0.0.5", 5961));
    auto context = make_context(address());
    ASSERT_TRUE(eventually([&] { return merged(*context).size() == 1; }));
    // Accepting stops before the connections are closed; the other way round the context could
    // reconnect at once and get a new list.
    server.stop_accepting();
    server.close_all();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(merged(*context).size(), 1u);
    // The source goes while no connection is open, so the context can learn of it only from the
    // list it gets after reconnecting. An empty result shows that the new list replaces the old
    // one instead of adding to it.
    server.remove_source("a");
    server.resume_accepting();
    ASSERT_TRUE(eventually([&] { return merged(*context).empty(); }));
}

}  // namespace
}  // namespace qiv::reference::mdns
