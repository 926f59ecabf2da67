// Tests of the discovery-server client against a test discovery server.
#include <gtest/gtest.h>

#include <atomic>

#include "discovery/tdns_client.hpp"
#include "test_servers.hpp"
#include "test_support.hpp"

namespace Processing::QIV::tDNS::client {
namespace {

using namespace qiv::test;

// Runs the query client and the registration against a discovery server inside the test process
// and watches what they do over real loopback connections. The server sends messages, the client
// applies them to its list and then calls back, and the callback raises a counter. Tests wait on
// that counter or on the list with eventually(), because the work happens in the background.
// Messages are separated by a zero byte, so raw text sent by a test has to carry its own
// terminators.
asio::ip::tcp::endpoint loopback(uint16_t port) {
    return {asio::ip::make_address_v4("127.0.0.1"), port};
}

source make_source(const std::string& name, uint16_t port = 5961) {
    source s;
    s.name = name;
    s.address = asio::ip::make_address("10.0.0.5");
    s.port = port;
    s.groups = {"public"};
    return s;
}

class QueryClient : public ::testing::Test {
protected:
    // The timing is set before start() builds the client, so the client works with it from its
    // first connect.
    void SetUp() override { use_fast_discovery_timing(); }

    // Copies the names out between lock_sources() and unlock_sources(), so callers can compare
    // them without holding the list. Each lock needs its unlock before the next look at the list.
    std::vector<std::string> names() {
        std::vector<std::string> result;
        for (const auto& s : client->lock_sources())
            result.push_back(s.name);
        client->unlock_sources();
        return result;
    }
    void start() {
        client = std::make_unique<query>(loopback(server.port()), [this] { ++changes; });
    }

    test_discovery_server server;
    // Atomic because the callback raises it in the background while the test reads it.
    std::atomic<int> changes{0};
    // Declared last and so destroyed first: the callback uses changes, which must still exist
    // while the client shuts down.
    std::unique_ptr<query> client;
};

TEST_F(QueryClient, SendsQueryAndTakesListThenAdditionsAndRemovals) {
    server.add_source(make_source("a"));
    start();
    ASSERT_TRUE(eventually([&] { return names() == std::vector<std::string>{"a"}; }));
    EXPECT_EQ(server.messages(), std::vector<std::string>{"<query/>"});
    server.add_source(make_source("b"));
    ASSERT_TRUE(eventually([&] { return names().size() == 2; }));
    server.remove_source("a");
    // One call each for the first list, the addition and the removal.
    ASSERT_TRUE(eventually([&] { return changes.load() == 3; }));
    EXPECT_EQ(names(), std::vector<std::string>{"b"});
}

TEST_F(QueryClient, FramingTwoMessagesInOneReadAndOneMessageOverThreeReads) {
    start();
    ASSERT_TRUE(eventually([&] { return changes.load() == 1; }));  // the empty list

    // Both messages go out in one send, each with its zero byte, so the count goes from 1 to 3.
    std::string two = test_discovery_server::sources_message({make_source("x")}) + '\0' +
                      test_discovery_server::add_message(make_source("y")) + '\0';
    server.send_raw_to_all(two);
    ASSERT_TRUE(eventually([&] { return changes.load() == 3; }));
    EXPECT_EQ(names(), (std::vector<std::string>{"x", "y"}));

    // A 3000-byte message in three pieces counts once its zero byte arrives.
    source big = make_source("big");
    big.metadata = std::string(2800, 'm');
    std::string message = test_discovery_server::add_message(big);
    // Makes sure that something is left for the third piece after two cuts of 1000 bytes.
    ASSERT_GT(message.size(), 2900u);
    server.send_raw_to_all(message.substr(0, 1000));
    // TCP may join sends that follow closely, so the pauses give the client time to read each
    // piece by itself.
    std::this_thread::sleep_for(20ms);
    server.send_raw_to_all(message.substr(1000, 1000));
    std::this_thread::sleep_for(20ms);
    // 2000 bytes have gone out without a terminator, so nothing may have been applied yet.
    EXPECT_EQ(changes.load(), 3);
    // This send finishes the big message and also carries the first half of a removal, which must
    // be kept and not lost with the finished message.
    server.send_raw_to_all(message.substr(2000) + '\0' + "<remove_source><source><name>x");
    ASSERT_TRUE(eventually([&] { return changes.load() == 4; }));
    EXPECT_EQ(names(), (std::vector<std::string>{"x", "y", "big"}));
    // The bytes after that zero byte begin the next message.
    server.send_raw_to_all(std::string("</name></source></remove_source>") + '\0');
    ASSERT_TRUE(eventually([&] { return changes.load() == 5; }));
    EXPECT_EQ(names(), (std::vector<std::string>{"y", "big"}));
}

TEST_F(QueryClient, UnreadableMessagesChangeNothingAndTellNobody) {
    server.add_source(make_source("a"));
    start();
    ASSERT_TRUE(eventually([&] { return changes.load() == 1; }));
    // Four messages go out: plain text, an empty one, a list whose only entry has a host name for
    // an address, and a good addition. Only the last one raises the count, although the third has
    // already emptied the list without a callback.
    server.send_raw_to_all(std::string("not xml") + '\0' + '\0' +
                           "<sources><source><name>b</name><address>host.example</address>"
                           "</source></sources>" +
                           '\0' + test_discovery_server::add_message(make_source("c")) + '\0');
    ASSERT_TRUE(eventually([&] { return changes.load() == 2; }));
    // The unreadable list replaced the earlier one with the entries before its bad one.
    EXPECT_EQ(names(), (std::vector<std::string>{"c"}));
}

TEST_F(QueryClient, AServerAnnouncingEndlessNewNamesFillsTheListOnlyToItsBound) {
    start();
    ASSERT_TRUE(eventually([&] { return changes.load() == 1; }));
    constexpr int announced = 100000;
    std::string flood;
    for (int i = 0; i < announced; ++i)
        flood += test_discovery_server::add_message(make_source("S" + std::to_string(i))) + '\0';
    server.send_raw_to_all(flood);
    // A refused name still counts as a handled message and triggers the callback, so 100,000
    // additions plus the first list show that the whole flood was read.
    ASSERT_TRUE(eventually([&] { return changes.load() == announced + 1; }, 120s));
    const auto listed = names();
    ASSERT_EQ(listed.size(), max_sources_per_server);
    EXPECT_EQ(listed.front(), "S0");
    // Names past the bound are refused and do not push out older ones, so the list is the unbroken
    // run from S0.
    EXPECT_EQ(listed.back(), "S" + std::to_string(max_sources_per_server - 1));
}

// A server announcing endless new names, each with metadata and groups at their caps: the
// list stays within its byte budget, known names are still updated, and a removal makes
// room for a new name.
TEST_F(QueryClient, AServerAnnouncingLargeEntriesFillsTheListOnlyToItsByteBudget) {
    start();
    ASSERT_TRUE(eventually([&] { return changes.load() == 1; }));
    source large = make_source("");
    large.metadata = std::string(max_source_metadata_bytes, 'm');
    large.groups.clear();
    // The number in front makes the groups differ from each other.
    for (std::size_t i = 0; i < max_source_groups; ++i)
        large.groups.push_back(std::to_string(i) + std::string(200, 'g'));
    // Twice as many entries as the budget could hold, measured with an empty name, so the names to
    // come only make it tighter and refusals are certain.
    const int announced = static_cast<int>(2 * max_source_bytes_per_server / source_bytes(large));
    // Waiting after each batch lets the budget be checked while the list grows and not just at the
    // end. With 120 entries the batches would end at 50, 100 and 120 and the count would be
    // awaited at 51, 101 and 121.
    for (int i = 0; i < announced; i += 50) {
        std::string batch;
        for (int j = i; j < std::min(announced, i + 50); ++j) {
            large.name = "N" + std::to_string(j);
            batch += test_discovery_server::add_message(large) + '\0';
        }
        server.send_raw_to_all(batch);
        ASSERT_TRUE(
            eventually([&] { return changes.load() == std::min(announced, i + 50) + 1; }, 60s));
        ASSERT_LE(client->held_bytes(), max_source_bytes_per_server);
    }
    // Adds up the sizes from the entries themselves, as a check that does not depend on
    // held_bytes(). A group has at least one digit and 200 letters, so 201 per group never
    // overstates the total.
    const auto held_by_entries = [&] {
        std::size_t bytes = 0;
        for (const auto& s : client->lock_sources())
            bytes += s.name.size() + s.metadata.size() + s.groups.size() * 201;
        client->unlock_sources();
        return bytes;
    };
    EXPECT_LE(held_by_entries(), max_source_bytes_per_server);
    const auto listed = names();
    ASSERT_LT(listed.size(), static_cast<std::size_t>(announced));
    EXPECT_EQ(listed.front(), "N0");

    // An update moves its entry to the end of the list, which is how the test sees that it was
    // applied even though the list is full.
    source update = make_source("N0");
    update.metadata = "<updated/>";
    server.send_raw_to_all(test_discovery_server::add_message(update) + '\0');
    ASSERT_TRUE(eventually([&] { return names().back() == "N0"; }));
    // Removing N1 gives back the bytes of one large entry before another of nearly the same size
    // is announced.
    server.send_raw_to_all(test_discovery_server::remove_message("N1") + '\0');
    large.name = "late";
    server.send_raw_to_all(test_discovery_server::add_message(large) + '\0');
    ASSERT_TRUE(eventually([&] { return names().back() == "late"; }));
    EXPECT_LE(client->held_bytes(), max_source_bytes_per_server);
}

TEST_F(QueryClient, ReconnectSendsQueryAgainAndKeepsListUntilANewOneArrives) {
    server.add_source(make_source("a"));
    start();
    ASSERT_TRUE(eventually([&] { return names().size() == 1; }));
    // Accepting stops before the connections are closed; otherwise the client could be back at
    // once and the gap would not be tested.
    server.stop_accepting();
    server.close_all();
    std::this_thread::sleep_for(100ms);  // several failed connects meanwhile
    EXPECT_EQ(names(), std::vector<std::string>{"a"});
    // The server's sources change while the client is away, so "fresh" can reach it only through
    // the list sent after the second query.
    server.remove_source("a");
    server.add_source(make_source("fresh"));
    server.resume_accepting();
    ASSERT_TRUE(eventually([&] { return server.query_count() == 2; }));
    ASSERT_TRUE(eventually([&] { return names() == std::vector<std::string>{"fresh"}; }));
}

TEST_F(QueryClient, MessageThatNeverEndsDropsTheConnection) {
    start();
    ASSERT_TRUE(eventually([&] { return server.query_count() == 1; }));
    // Five sends of 256 KiB make 1,310,720 bytes without a single zero byte, so the client can
    // never complete a message from them.
    std::string flood(256 * 1024, 'x');
    flood[0] = '<';
    for (int i = 0; i < 5; ++i)
        server.send_raw_to_all(flood);
    // Past the cap the client hangs up and connects again, asking anew.
    ASSERT_TRUE(eventually([&] { return server.query_count() >= 2; }));
}

TEST(Registration, AnnouncesItsSourceAfterEveryConnect) {
    use_fast_discovery_timing();
    test_discovery_server server;
    {
        // The inner scope ends the registration while the server is still running, so that its
        // withdrawal can be observed.
        registration announce(loopback(server.port()), make_source("Studio (cam 1)"));
        ASSERT_TRUE(eventually(
            [&] { return server.source_names() == std::vector<std::string>{"Studio (cam 1)"}; }));
        server.close_all();
        // The second connection is awaited first, since the server could still hold the entry from
        // the first one at this point.
        ASSERT_TRUE(eventually([&] { return server.accepted_connections() == 2; }));
        ASSERT_TRUE(eventually([&] { return server.source_names().size() == 1; }));
    }
    // Closing the registration withdraws the source at this server.
    ASSERT_TRUE(eventually([&] { return server.source_names().empty(); }));
}

}  // namespace
}  // namespace Processing::QIV::tDNS::client
