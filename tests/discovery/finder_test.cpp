// Tests of the finder: groups, feeds and the snapshots it hands out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/config.hpp"
#include "core/text.hpp"
#include "discovery/finder.hpp"
#include "test_servers.hpp"
#include "test_support.hpp"

namespace qiv::reference::mdns {
namespace {

using namespace qiv::test;
using Processing::QIV::tDNS::source;

// Plugins and apps are turned off so that a list holds just what the test's own feeds deliver and
// its exact size can be checked.
finder_settings quiet_settings() {
    finder_settings settings;
    settings.use_plugins = false;
    settings.list_apps = false;
    return settings;
}

// The finder is given the store as a raw pointer. The tests therefore keep the store in a local
// declared before the finder, which is destroyed after it.
std::unique_ptr<qiv::core::config_store> store_from(const std::string& json) {
    return qiv::core::config_store_from_json(json.c_str());
}

TEST(FinderGroups, CallerTextThenConfiguredThenPublic) {
    auto configured = store_from(R"({"qiv":{"groups":{"recv":"studio,Cams"}}})");
    // The caller's text wins over the configured groups; it is split at commas and the blank
    // before "b" is trimmed.
    EXPECT_EQ(finder_groups(configured.get(), "a, b"), (group_list{"a", "b"}));
    EXPECT_EQ(finder_groups(configured.get(), ""), (group_list{"studio", "Cams"}));
    // This text is not empty, so the configured groups are not used, yet it names no group once
    // split and trimmed. The result is "public", not "studio" and "Cams".
    EXPECT_EQ(finder_groups(configured.get(), " , ,"), (group_list{"public"}));
    EXPECT_EQ(finder_groups(nullptr, ""), (group_list{"public"}));
}

TEST(FinderWait, OneChangeFlagClearedByTheWaitThatSeesIt) {
    // Neither a store nor a feed is needed here: the test raises the flag itself through the
    // finder's notice methods.
    finder f(nullptr, quiet_settings());
    EXPECT_FALSE(f.wait_for_change(0));
    EXPECT_TRUE(f.get_sources().empty());
    for (int i = 0; i < 10; ++i)
        f.sources_changed();
    f.get_sources();  // a snapshot leaves the flag alone
    // Ten notices raised one flag, not a count: this wait clears it, and the next one runs out
    // after 20 ms.
    EXPECT_TRUE(f.wait_for_change(0));
    EXPECT_FALSE(f.wait_for_change(20));

    std::thread later([&] {
        // The delay lets the main thread enter its wait first, so the change has to wake a blocked
        // waiter instead of being found on entry.
        std::this_thread::sleep_for(30ms);
        f.discovery_updated(nullptr);
    });
    // The largest timeout must work as a very long wait; added to the current time without care it
    // would overflow and could end at once. The notice from the other thread ends it after about
    // 30 ms.
    EXPECT_TRUE(f.wait_for_change(INT64_MAX));
    later.join();
}

TEST(FinderWait, OneChangeWakesExactlyOneOfTwoWaiters) {
    finder f(nullptr, quiet_settings());
    std::atomic<int> woken{0};
    // Each waiter adds 1 if it saw the change and 0 if its 400 ms ran out.
    auto wait = [&] { woken += f.wait_for_change(400) ? 1 : 0; };
    std::thread a(wait), b(wait);
    // Gives both threads time to block before the single change is raised.
    std::this_thread::sleep_for(50ms);
    f.sources_changed();
    a.join();
    b.join();
    // The waiter that wakes clears the flag, so the other one finds nothing and times out: 1 + 0.
    EXPECT_EQ(woken.load(), 1);
}

// Both servers are fixture members, so they outlive a finder that a test body holds as a local.
class FinderFeeds : public ::testing::Test {
protected:
    void SetUp() override { use_fast_discovery_timing(); }
    test_discovery_server server;
    test_service_list_server machine;
};

TEST_F(FinderFeeds, SnapshotMergesFeedsSortedAndLooksUpByName) {
    source listed;
    listed.name = "Studio (cam 10)";
    listed.address = asio::ip::make_address("10.0.0.5");
    listed.port = 5961;
    listed.groups = {"public"};
    server.add_source(listed);
    // One name differs from the server's source and one equals it, which gives three entries over
    // two feeds.
    machine.set_services({{"studio (CAM 2)", "5962", {"public"}, false},
                          {"Studio (cam 10)", "5963", {"public"}, false}});
    // The first raw string ends right after the colon, so that the port can be put in; the second
    // supplies the closing quote and braces of the JSON.
    auto store = store_from(R"({"qiv":{"networks":{"discovery":"127.0.0.1:)" +
                            std::to_string(server.port()) + R"("}}})");
    finder_settings settings = quiet_settings();
    settings.extra_addresses = "127.0.0.1:" + std::to_string(machine.port());
    finder f(store.get(), settings);
    ASSERT_TRUE(eventually([&] { return f.get_sources().size() == 3; }));
    // The snapshots taken while polling left the flag up, so a wait of 0 ms finds it and clears it
    // for the checks further down.
    EXPECT_TRUE(f.wait_for_change(0));
    source_list list = f.get_sources();
    // Case is ignored and numbers compare by value, so "studio (CAM 2)" comes before "Studio (cam
    // 10)".
    EXPECT_EQ(list[0].name, "studio (CAM 2)");
    EXPECT_EQ(list[0].url, "127.0.0.1:5962");
    // The same name from two feeds is listed twice, in address order (last octet first).
    EXPECT_EQ(list[1].url, "127.0.0.1:5963");
    EXPECT_EQ(list[2].url, "10.0.0.5:5961");
    EXPECT_EQ(list[1].metadata, "");

    source_record found;
    // The lookup ignores case. Two entries match, and the first in snapshot order is returned, the
    // one on port 5963.
    ASSERT_TRUE(f.find_source("STUDIO (cam 10)", found));
    EXPECT_EQ(found.url, "127.0.0.1:5963");
    // A failed lookup must leave the caller's record as it was, so it is filled in beforehand.
    source_record untouched;
    untouched.name = "before";
    EXPECT_FALSE(f.find_source("nobody", untouched));
    EXPECT_EQ(untouched.name, "before");

    // A change on either feed raises the flag and shows in the next snapshot.
    server.remove_source(listed.name);
    // The earlier flag was taken above, so this wait is there for the removal. The list is polled
    // separately, as the flag does not say what changed.
    EXPECT_TRUE(f.wait_for_change(5000));
    ASSERT_TRUE(eventually([&] { return f.get_sources().size() == 2; }));
    machine.set_services({});
    EXPECT_TRUE(f.wait_for_change(5000));
    ASSERT_TRUE(eventually([&] { return f.get_sources().empty(); }));
}

// A server that announces new names without end: the finder lists the first ones, as many
// as one server's list holds.
TEST_F(FinderFeeds, AFloodOfNewNamesFromOneServerListsItsFirstSources) {
    auto store = store_from(R"({"qiv":{"networks":{"discovery":"127.0.0.1:)" +
                            std::to_string(server.port()) + R"("}}})");
    finder f(store.get(), quiet_settings());
    // The query shows that the finder is connected; a flood sent earlier would reach no
    // connection.
    ASSERT_TRUE(eventually([&] { return server.query_count() == 1; }));
    std::string flood;
    for (int i = 0; i < 100000; ++i) {
        source announced;
        announced.name = "S" + std::to_string(i);
        announced.address = asio::ip::make_address("10.0.0.5");
        announced.port = 5961;
        announced.groups = {"public"};
        // The zero byte ends a message, so the whole flood goes out as one block and is split
        // again by the reader.
        flood += test_discovery_server::add_message(announced) + '\0';
    }
    // Then one removal makes room for one more name, which shows the flood was read.
    source late;
    late.name = "Late";
    late.groups = {"public"};
    // S1 is removed because the checks below look at S0 and S65535, which have to stay.
    flood += test_discovery_server::remove_message("S1") + '\0' +
             test_discovery_server::add_message(late) + '\0';
    server.send_raw_to_all(flood);
    ASSERT_TRUE(eventually(
        [&] {
            // Messages are handled in the order sent, so once "Late" is listed the 100000 before
            // it have been dealt with.
            source_record found;
            return f.find_source("Late", found);
        },
        120s));
    // The list filled up with S0 to S65535, which is 65536 entries; one removal and one addition
    // bring it back to that size.
    EXPECT_EQ(f.get_sources().size(), Processing::QIV::tDNS::max_sources_per_server);
    source_record first, last, past;
    EXPECT_TRUE(f.find_source("S0", first));
    EXPECT_TRUE(f.find_source("S65535", last));
    // S65536 came when the list was full and was not kept for later: the place freed by S1 went to
    // "Late".
    EXPECT_FALSE(f.find_source("S65536", past));
    EXPECT_FALSE(f.find_source("S99999", past));
}

// Every look at the finder's sources shares one snapshot until a feed reports a change;
// the change gives a new snapshot, and the one handed out before stays as it was.
TEST_F(FinderFeeds, SnapshotsAreSharedUntilAFeedChanges) {
    source first;
    first.name = "first";
    first.groups = {"public"};
    // Long enough to need storage of its own, which the old snapshot must still hold intact at the
    // end of the test.
    first.metadata = std::string(10000, 'm');
    server.add_source(first);
    auto store = store_from(R"({"qiv":{"networks":{"discovery":"127.0.0.1:)" +
                            std::to_string(server.port()) + R"("}}})");
    finder f(store.get(), quiet_settings());
    ASSERT_TRUE(eventually([&] { return f.snapshot()->size() == 1; }));
    // Holding this pointer keeps the old snapshot alive, so a new one cannot get the same address
    // and the pointer comparison below is meaningful.
    const std::shared_ptr<const source_list> before = f.snapshot();
    EXPECT_EQ(f.snapshot().get(), before.get());
    source_record found;
    EXPECT_TRUE(f.find_source("first", found));
    // The lookup used the current snapshot and did not build another one.
    EXPECT_EQ(f.snapshot().get(), before.get());

    source second = first;
    second.name = "second";
    server.add_source(second);
    ASSERT_TRUE(eventually([&] { return f.snapshot()->size() == 2; }));
    EXPECT_NE(f.snapshot().get(), before.get());
    // Checked with ASSERT because the next lines index the list.
    ASSERT_EQ(before->size(), 1u);
    EXPECT_EQ((*before)[0].name, "first");
    EXPECT_EQ((*before)[0].metadata, first.metadata);
}

TEST_F(FinderFeeds, GroupFilterAppliesToEveryFeed) {
    source studio, open;
    studio.name = "studio only";
    // Written with a capital while the finder asks for "studio": group names match without regard
    // to case.
    studio.groups = {"Studio"};
    open.name = "public only";
    open.groups = {"public"};
    server.add_source(studio);
    server.add_source(open);
    machine.set_services(
        {{"listed studio", "1", {"studio"}, false}, {"listed public", "2", {"public"}, false}});
    auto store = store_from(R"({"qiv":{"networks":{"discovery":"127.0.0.1:)" +
                            std::to_string(server.port()) + R"("}}})");
    finder_settings settings = quiet_settings();
    // Replaces the default group, so sources in "public" alone drop out on both feeds and one from
    // each is left.
    settings.groups = "studio";
    settings.extra_addresses = "127.0.0.1:" + std::to_string(machine.port());
    finder f(store.get(), settings);
    ASSERT_TRUE(eventually([&] { return f.get_sources().size() == 2; }));
    // A public source let through by mistake may arrive later than the two expected ones; the
    // pause gives it time to show.
    std::this_thread::sleep_for(50ms);
    for (auto& r : f.get_sources())
        EXPECT_NE(r.name.find("studio"), std::string::npos) << r.name;
}

TEST(FinderApps, ConfiguredAppsListedUnlessAnotherFeedHasTheirName) {
    // An app must point at an existing file; its path is given in base64.
    std::string path = ::testing::TempDir() + "finder_app_" + std::to_string(getpid());
    // The unnamed stream closes at the end of this statement, so the file is complete before a
    // finder looks for it.
    std::ofstream(path) << "#!/bin/sh\n";
    std::string encoded = qiv::core::base64_encode(path.data(), path.size());
    // Two of the three apps have the same name, which shows whether apps are checked against each
    // other.
    auto store = store_from(R"({"qiv":{"machinename":"studio","networks":{"apps":[)"
                            R"({"name":"Cam","path":")" +
                            encoded +
                            R"("},)"
                            R"({"name":"Cam","path":")" +
                            encoded +
                            R"("},)"
                            R"({"name":"Cam 1","path":")" +
                            encoded + R"("}]}}})");
    finder_settings settings = quiet_settings();
    settings.list_apps = true;
    finder f(store.get(), settings);
    EXPECT_TRUE(f.wait_for_change(0));  // apps count as a change at once
    source_list list = f.get_sources();
    ASSERT_EQ(list.size(), 3u);
    // The machine name is put in capitals and the app name in brackets. "Cam 1" comes first
    // because the blank after "Cam" sorts before the closing bracket.
    EXPECT_EQ(list[0].name, "STUDIO (Cam 1)");
    EXPECT_EQ(list[1].name, "STUDIO (Cam)");
    // In the app's url the blank is written as %20 while the brackets stay as they are.
    EXPECT_EQ(list[1].url, "qiv-app:STUDIO%20(Cam)");
    EXPECT_EQ(list[2].name, "STUDIO (Cam)");  // apps are not compared with each other

    // An app gives way to a source of its name on another feed, in any mix of case.
    test_service_list_server machine;
    machine.set_services({{"studio (cam)", "5961", {"public"}, false}});
    settings.extra_addresses = "127.0.0.1:" + std::to_string(machine.port());
    finder with_source(store.get(), settings);
    // The apps alone make three entries. When the machine's source arrives, both apps called "Cam"
    // go and "Cam 1" stays, which makes two.
    ASSERT_TRUE(eventually([&] { return with_source.get_sources().size() == 2; }));
    EXPECT_EQ(with_source.get_sources()[0].name, "STUDIO (Cam 1)");
    for (auto& r : with_source.get_sources())
        EXPECT_NE(r.name, "STUDIO (Cam)");
    // Cleared so that the next finder does not query the machine, whose source has nothing to do
    // with the group check.
    settings.extra_addresses.clear();

    // A receive group this machine does not send to hides the apps.
    settings.groups = "elsewhere";
    finder other(store.get(), settings);
    EXPECT_TRUE(other.get_sources().empty());
    // Removed after the last finder is made, since an app is listed only if its file exists.
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace qiv::reference::mdns

namespace qiv::reference::mdns {
namespace {

using namespace qiv::test;

TEST(FinderConfig, ConfiguredMachinesAreQueriedOnlyWithoutExtraAddresses) {
    use_fast_discovery_timing();
    test_service_list_server configured, extra;
    configured.set_services({{"configured", "1", {"public"}, false}});
    extra.set_services({{"extra", "2", {"public"}, false}});
    // The "ips" entry names the machine to ask, in the same address:port form as extra_addresses.
    auto store = qiv::core::config_store_from_json(
        (R"({"qiv":{"networks":{"ips":"127.0.0.1:)" + std::to_string(configured.port()) + R"("}}})")
            .c_str());
    finder_settings settings = quiet_settings();
    finder from_config(store.get(), settings);
    ASSERT_TRUE(eventually([&] { return from_config.get_sources().size() == 1; }));
    EXPECT_EQ(from_config.get_sources()[0].name, "configured");

    // The same store is used again, so the configured machine is still named there; the caller's
    // address must replace it, not join it.
    settings.extra_addresses = "127.0.0.1:" + std::to_string(extra.port());
    finder from_caller(store.get(), settings);
    ASSERT_TRUE(eventually([&] { return from_caller.get_sources().size() == 1; }));
    // Leaves time for an answer from the configured machine, which would raise the count to 2 if
    // it were queried.
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(from_caller.get_sources().size(), 1u);
    EXPECT_EQ(from_caller.get_sources()[0].name, "extra");
}

}  // namespace
}  // namespace qiv::reference::mdns
