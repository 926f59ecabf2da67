// One finder of the exported API over all three network feeds at once: an mDNS service
// published through the namespace's Avahi daemon, a discovery server named by the
// configuration, and a listed machine given in extra_addresses. Runs inside
// avahi_namespace.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "avahi_publisher.hpp"
#include "qivlib.h"
#include "test_servers.hpp"
#include "test_support.hpp"

namespace {

using namespace qiv::test;

// No count is asked for, so the walk ends at the entry whose name is null; a null array gives an
// empty result. The strings are copied, so the result stays valid whatever later happens to the
// array.
std::vector<std::string> listed(finder_handle finder) {
    std::vector<std::string> result;
    for (const QIVlib_source_t* s = QIVlib_find_get_current_sources(finder, nullptr); s && s->name;
         ++s)
        result.push_back(std::string(s->name) + "@" + s->url);
    return result;
}

Processing::QIV::tDNS::source server_source(const std::string& name, uint16_t port) {
    Processing::QIV::tDNS::source s;
    s.name = name;
    s.address = asio::ip::make_address("127.0.0.1");
    s.port = port;
    s.groups = {"public"};
    return s;
}

TEST(FinderEndToEnd, OneSourceFromEachFeedInNaturalOrderAndEveryChangeSignalled) {
    if (avahi_control().empty())
        GTEST_SKIP() << "needs the Avahi namespace wrapper";
    // Set before the finder is created, so that its feeds start with the short timings.
    use_fast_discovery_timing();
    test_discovery_server server;
    test_service_list_server machine;
    // The discovery server comes from the process configuration, read on first use.
    std::string server_text = "127.0.0.1:" + std::to_string(server.port());
    setenv("qiv.networks.discovery", server_text.c_str(), 1);

    server.add_source(server_source("STUDIO (cam 10)", 7010));
    machine.set_services({{"STUDIO (cam 2)", "7002", {"public"}, false}});
    // Held in an optional so that the test can withdraw the service with reset and publish another
    // with emplace.
    std::optional<avahi_publisher> published;
    // The instance is called "mdns-cam", but the list is expected to show the name given by the
    // "n" key.
    published.emplace(std::vector<std::string>{"-s", "mdns-cam", "_qiv._tcp", "7001",
                                               "n=STUDIO (cam 1)", "groups=public"});

    std::string machines = "127.0.0.1:" + std::to_string(machine.port());
    QIVlib_find_create_t settings(true, nullptr, machines.c_str());
    finder_handle finder = QIVlib_find_create_v2(&settings);
    ASSERT_NE(finder, nullptr);
    // Each round waits up to 100 ms for a change and then compares the whole list, order included.
    // The wait's own result is ignored, since only the list decides; the rounds go on for at most
    // 15 s.
    auto wait_for = [&](const std::vector<std::string>& expected) {
        return eventually(
            [&] {
                QIVlib_find_wait_for_sources(finder, 100);
                return listed(finder) == expected;
            },
            15s);
    };
    // Numbers in names compare by value: cam 2 comes before cam 10, where a comparison by
    // characters would put "10" before "2".
    ASSERT_TRUE(wait_for({"STUDIO (cam 1)@127.0.0.1:7001", "STUDIO (cam 2)@127.0.0.1:7002",
                          "STUDIO (cam 10)@127.0.0.1:7010"}))
        << ::testing::PrintToString(listed(finder));

    // Every feed's change wakes the waiter and shows in the next list.
    while (QIVlib_find_wait_for_sources(finder, 0)) {
    }
    // The flag was drained just above, so a signal left from the start cannot satisfy the next
    // wait in place of this one.
    server.add_source(server_source("STUDIO (cam 11)", 7011));
    EXPECT_TRUE(QIVlib_find_wait_for_sources(finder, 10000));
    EXPECT_TRUE(wait_for({"STUDIO (cam 1)@127.0.0.1:7001", "STUDIO (cam 2)@127.0.0.1:7002",
                          "STUDIO (cam 10)@127.0.0.1:7010", "STUDIO (cam 11)@127.0.0.1:7011"}));

    while (QIVlib_find_wait_for_sources(finder, 0)) {
    }
    // The machine keeps answering, now with an empty list, which takes away cam 2 while the other
    // two feeds keep their sources.
    machine.set_services({});
    EXPECT_TRUE(QIVlib_find_wait_for_sources(finder, 10000));
    EXPECT_TRUE(wait_for({"STUDIO (cam 1)@127.0.0.1:7001", "STUDIO (cam 10)@127.0.0.1:7010",
                          "STUDIO (cam 11)@127.0.0.1:7011"}));

    // Drained again, because the steps before may have left a signal behind.
    while (QIVlib_find_wait_for_sources(finder, 0)) {
    }
    // Ends the publisher, which withdraws the service; cam 1 goes and the two server sources stay.
    published.reset();
    EXPECT_TRUE(QIVlib_find_wait_for_sources(finder, 10000));
    EXPECT_TRUE(wait_for({"STUDIO (cam 10)@127.0.0.1:7010", "STUDIO (cam 11)@127.0.0.1:7011"}));

    while (QIVlib_find_wait_for_sources(finder, 0)) {
    }
    // A new instance name and port keep this service apart from the one just withdrawn. By number,
    // cam 3 comes ahead of cam 10.
    published.emplace(std::vector<std::string>{"-s", "mdns-cam-3", "_qiv._tcp", "7003",
                                               "n=STUDIO (cam 3)", "groups=public"});
    EXPECT_TRUE(QIVlib_find_wait_for_sources(finder, 10000));
    EXPECT_TRUE(wait_for({"STUDIO (cam 3)@127.0.0.1:7003", "STUDIO (cam 10)@127.0.0.1:7010",
                          "STUDIO (cam 11)@127.0.0.1:7011"}));
    // Destroyed by hand while the servers and the publisher still exist; those go at the end of
    // the scope.
    QIVlib_find_destroy(finder);
}

}  // namespace
