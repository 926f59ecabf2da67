// The exported finder calls. The configuration of this program filters source names
// with "Studio.*" (set before the configuration is first read).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qivlib.h"
#include "test_servers.hpp"
#include "test_support.hpp"

namespace {

using namespace qiv::test;

// A namespace-scope initialiser runs before the tests do, so the filter is in the environment
// before any finder is created.
const bool filter_configured = [] {
    setenv("qiv.sourcefilter.regex", "Studio.*", 1);
    return true;
}();

// The array has no length of its own: it ends at the entry whose name is null. A null array gives
// an empty result.
std::vector<std::string> listed(const QIVlib_source_t* sources) {
    std::vector<std::string> result;
    for (; sources && sources->name; ++sources)
        result.push_back(std::string(sources->name) + "@" + sources->url);
    return result;
}

TEST(FinderApi, NullHandlesAreAcceptedByEveryCall) {
    // Starting from 7 shows that the call really writes 0 to the count and does not leave it
    // untouched.
    uint32_t count = 7;
    EXPECT_FALSE(QIVlib_find_wait_for_sources(nullptr, 0));
    EXPECT_EQ(QIVlib_find_get_current_sources(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
    count = 7;
    EXPECT_EQ(QIVlib_find_get_sources(nullptr, &count, 10), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(QIVlib_find_get_current_sources(nullptr, nullptr), nullptr);
    QIVlib_find_destroy(nullptr);
}

TEST(FinderApi, AFinderWithoutSourcesListsAnEndedEmptyArray) {
    ASSERT_TRUE(filter_configured);
    finder_handle finder = QIVlib_find_create_v2(nullptr);
    ASSERT_NE(finder, nullptr);
    uint32_t count = 7;
    // An empty list is still an array, with the end entry at index 0; null is what a null handle
    // gives.
    const QIVlib_source_t* sources = QIVlib_find_get_current_sources(finder, &count);
    ASSERT_NE(sources, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sources[0].name, nullptr);
    EXPECT_EQ(sources[0].url, nullptr);
    EXPECT_NE(QIVlib_find_get_current_sources(finder, nullptr), nullptr);
    EXPECT_NE(QIVlib_find_get_sources(finder, &count, 0), nullptr);
    count = 7;
    // With a timeout, the call waits for a change and returns null when none comes; with the
    // timeout 0 just above, it returns the current array at once.
    EXPECT_EQ(QIVlib_find_get_sources(finder, &count, 20), nullptr);
    EXPECT_EQ(count, 0u);
    QIVlib_find_destroy(finder);

    QIVlib_find_create_v1_t old_settings(false, "studio");
    finder_handle old = QIVlib_find_create(&old_settings);
    ASSERT_NE(old, nullptr);
    EXPECT_NE(QIVlib_find_get_current_sources(old, nullptr), nullptr);
    QIVlib_find_destroy(old);
    // These calls only need to come through with null settings; their results go straight to the
    // destroy call, which accepts null too.
    QIVlib_find_destroy(QIVlib_find_create(nullptr));
    QIVlib_find_destroy(QIVlib_find_create2(nullptr));
}

TEST(FinderApi, ListsMatchingSourcesOfListedMachinesAndFollowsChanges) {
    use_fast_discovery_timing();
    test_service_list_server machine;
    // Only the first name is expected. The second differs in case, the third has "Studio" but not
    // at its start, and the fourth is left out although it fits the pattern, with 2007 characters.
    machine.set_services({{"Studio (cam 1)", "5961", {"public"}, false},
                          {"studio (cam 1)", "5962", {"public"}, false},
                          {"My Studio (x)", "5963", {"public"}, false},
                          {"Studio " + std::string(2000, 'y'), "5964", {"public"}, false}});
    std::string machines = "127.0.0.1:" + std::to_string(machine.port());
    QIVlib_find_create_t settings(true, nullptr, machines.c_str());
    finder_handle finder = QIVlib_find_create_v2(&settings);
    ASSERT_TRUE(QIVlib_find_wait_for_sources(finder, 5000));
    uint32_t count = 0;
    // This pointer is kept and read again further down, after calls that return no new array.
    const QIVlib_source_t* first = QIVlib_find_get_current_sources(finder, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(listed(first), std::vector<std::string>{"Studio (cam 1)@127.0.0.1:5961"});

    // Texts stay readable across waits and a list call that returns nothing.
    EXPECT_FALSE(QIVlib_find_wait_for_sources(finder, 10));
    EXPECT_EQ(QIVlib_find_get_sources(finder, &count, 10), nullptr);
    EXPECT_EQ(std::string(first[0].name), "Studio (cam 1)");

    machine.set_services({{"Studio (cam 2)", "5970", {"public"}, false},
                          {"Studio (cam 10)", "5971", {"public"}, false}});
    // The largest timeout a uint32_t can hold must not overflow into an immediate return; the
    // changed list is what ends this wait.
    ASSERT_TRUE(QIVlib_find_wait_for_sources(finder, 0xFFFFFFFFu));
    ASSERT_TRUE(
        eventually([&] { return QIVlib_find_get_current_sources(finder, &count) && count == 2; }));
    // "cam 2" comes before "cam 10", which plain character order would reverse.
    EXPECT_EQ(listed(QIVlib_find_get_current_sources(finder, nullptr)),
              (std::vector<std::string>{"Studio (cam 2)@127.0.0.1:5970",
                                        "Studio (cam 10)@127.0.0.1:5971"}));
    QIVlib_find_destroy(finder);
}

}  // namespace
