// Tests of the per-machine source list client against a test service-list server.
#include <gtest/gtest.h>

#include <atomic>

#include "discovery/discovery_client.hpp"
#include "test_servers.hpp"
#include "test_support.hpp"

namespace qiv::reference::mdns {
namespace {

using namespace qiv::test;

// The count is atomic because updates arrive while the test thread is polling it.
struct counting_target : i_discovery_update {
    void discovery_updated(discovery_client*) override { ++updates; }
    std::atomic<int> updates{0};
};

class ListClient : public ::testing::Test {
protected:
    // The shortened timing has to be in place before start() creates a client.
    void SetUp() override { use_fast_discovery_timing(); }
    void start(bool filter = false, group_list groups = {}) {
        client = std::make_unique<discovery_client>(
            target, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server.port()),
            filter, std::move(groups));
    }
    // append_sources adds to the list it is given, so a fresh list for every call shows just the
    // current state.
    source_list sources() {
        source_list list;
        client->append_sources(list);
        return list;
    }
    std::vector<std::string> names() {
        std::vector<std::string> result;
        for (auto& r : sources())
            result.push_back(r.name);
        return result;
    }

    // The client is declared last and therefore destroyed first, while the target it reports to
    // and the server it talks to still exist.
    test_service_list_server server;
    counting_target target;
    std::unique_ptr<discovery_client> client;
};

TEST_F(ListClient, TakesTheMachinesListAndSignalsOnlyRealChanges) {
    server.set_services({{"Cam 2", "5961", {"public"}, true}});
    start();
    ASSERT_TRUE(eventually([&] { return target.updates.load() == 1; }));
    source_list list = sources();
    ASSERT_EQ(list.size(), 1u);
    // The service entry carries only a port; the address part is that of the machine the list came
    // from.
    EXPECT_EQ(list[0].address, "127.0.0.1:5961");
    EXPECT_EQ(list[0].url, "127.0.0.1:5961");
    EXPECT_EQ(list[0].service_name, "Cam 2._qiv._tcp");
    EXPECT_TRUE(list[0].routing);

    // The same list again signals nothing; a changed one signals once.
    server.set_services({{"Cam 2", "5961", {"public"}, true}});
    // Two lists are sent but only the second differs, so the count must go from 1 to 2 and not to
    // 3.
    server.set_services({{"Cam 2", "5961", {"public"}, true}, {"Cam 10", "5962", {}, false}});
    ASSERT_TRUE(eventually([&] { return target.updates.load() == 2; }));
    // Leaves time for a surplus signal to arrive, which the check right after the wait would
    // otherwise miss.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(target.updates.load(), 2);
    EXPECT_EQ(names(), (std::vector<std::string>{"Cam 2", "Cam 10"}));
}

TEST_F(ListClient, FramingAndForeignRoots) {
    start();
    // Raw bytes are written to the connections that exist at that moment, so the client has to be
    // connected first.
    ASSERT_TRUE(eventually([&] { return server.open_connections() == 1; }));
    std::string a = test_service_list_server::list_message({{"a", "1", {}, false}});
    std::string ab =
        test_service_list_server::list_message({{"a", "1", {}, false}, {"b", "2", {}, false}});
    // Two messages in one read: both handled, in order.
    server.send_raw_to_all(a + '\0' + ab + '\0');
    // Two updates show that the first message was applied by itself and not skipped in favour of
    // the later one.
    ASSERT_TRUE(eventually([&] { return target.updates.load() == 2; }));
    ASSERT_EQ(names().size(), 2u);
    int before = target.updates.load();
    // One message over three reads: handled once its zero byte arrives.
    server.send_raw_to_all(a.substr(0, 10));
    std::this_thread::sleep_for(20ms);
    server.send_raw_to_all(a.substr(10, 10));
    std::this_thread::sleep_for(20ms);
    // Twenty bytes have arrived without the closing zero byte, so the list of two from the
    // previous message still stands.
    EXPECT_EQ(names().size(), 2u);
    server.send_raw_to_all(a.substr(20) + '\0');
    ASSERT_TRUE(eventually([&] { return target.updates.load() == before + 1; }));
    EXPECT_EQ(names().size(), 1u);
    // Ignored: not starting with "<", not well formed. A foreign root empties the list.
    server.send_raw_to_all(std::string(" <x/>") + '\0' + "<qiv_service_list>" + '\0' + '\0');
    // Ignored messages give no signal to wait for, so a short pause has to stand in for one.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(names().size(), 1u);
    server.send_raw_to_all(std::string("<something/>") + '\0');
    // Counted from before, one update came from the split message and one from the foreign root,
    // so the ignored messages added none.
    ASSERT_TRUE(eventually([&] { return target.updates.load() == before + 2; }));
    EXPECT_TRUE(names().empty());
}

TEST_F(ListClient, GroupFilterKeepsOnlySharedGroups) {
    server.set_services({{"grouped", "1", {"public"}, false}, {"bare", "2", {}, false}});
    // The filter asks for "Public" while the service says "public", so groups compare without
    // regard to case. A source without groups is dropped here.
    start(true, {"Public"});
    ASSERT_TRUE(eventually([&] { return target.updates.load() == 1; }));
    EXPECT_EQ(names(), std::vector<std::string>{"grouped"});
}

TEST_F(ListClient, ConnectionLossEmptiesTheListAndReconnects) {
    server.set_services({{"a", "1", {}, false}});
    start();
    ASSERT_TRUE(eventually([&] { return names().size() == 1; }));
    // Accepting stops before the connections are closed; otherwise the client could reconnect and
    // refill the list before the test sees it empty.
    server.stop_accepting();
    server.close_all();
    // The first update was the list arriving, the second is its loss.
    ASSERT_TRUE(eventually([&] { return target.updates.load() == 2; }));
    EXPECT_TRUE(names().empty());
    server.resume_accepting();
    ASSERT_TRUE(eventually([&] { return names().size() == 1; }));
    EXPECT_EQ(server.accepted_connections(), 2u);
}

TEST_F(ListClient, OversizedMessageDropsTheConnection) {
    start();
    ASSERT_TRUE(eventually([&] { return server.open_connections() == 1; }));
    // No zero byte is ever sent, so the three blocks add up to 1.5 MiB of one unfinished message.
    // The leading '<' makes it look like the start of a real list.
    std::string flood(512 * 1024, 'x');
    flood[0] = '<';
    for (int i = 0; i < 3; ++i)
        server.send_raw_to_all(flood);
    // A second accepted connection shows that the client gave up the first one and connected
    // again.
    ASSERT_TRUE(eventually([&] { return server.accepted_connections() >= 2; }));
}

TEST_F(ListClient, DestroyWhileOperationsArePendingWaitsForThem) {
    // Connecting, reading and waiting on timers: destruction returns only after every
    // handler ran, whatever state the client is in.
    for (int i = 0; i < 20; ++i) {
        start();
        // Even rounds destroy the client at once, odd ones after 1 to 19 ms, so destruction meets
        // it at different stages of connecting and reading.
        if (i % 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(i));
        client.reset();
    }
    server.stop_accepting();
    start();
    std::this_thread::sleep_for(30ms);  // refused, waiting to reconnect
    client.reset();
}

TEST(ListClientConfig, EndpointsOfMachineLists) {
    struct endpoints_case {
        const char* text;
        std::vector<std::string> expected;
    };
    const std::vector<endpoints_case> cases = {
        {"", {}},
        {"10.0.0.5", {"10.0.0.5:5960"}},
        {"10.0.0.5:7000", {"10.0.0.5:7000"}},
        {"10.0.0.5,,10.0.0.6", {"10.0.0.5:5960", "10.0.0.6:5960"}},
        {"10.0.0.5:0,0.0.0.0,10.0.0.7:70000", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (auto& e : discovery_client::parse_endpoints(c.text))
            got.push_back(e.address().to_string() + ":" + std::to_string(e.port()));
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

}  // namespace
}  // namespace qiv::reference::mdns
