// Finders list the plugins' sources and the plugin file's sources, and wake on a plugin's
// change notice.
#include <qivlib.h>

#include <chrono>
#include <future>

#include "plugins/plugin_test_support.hpp"

namespace {

using namespace qiv::test;

std::vector<std::pair<std::string, std::string>> current_sources(finder_handle finder) {
    uint32_t count = 0;
    const QIVlib_source_t* sources = QIVlib_find_get_current_sources(finder, &count);
    std::vector<std::pair<std::string, std::string>> out;
    for (uint32_t i = 0; i < count; ++i)
        out.emplace_back(sources[i].name, sources[i].url ? sources[i].url : "");
    return out;
}

TEST(PluginFinder, ListsPluginAndListedSourcesAndWakesOnAPluginsNotice) {
    loaded_test_plugin builtin{"libqivkz.so"};
    ASSERT_TRUE(builtin.loaded());
    builtin.hub().set_sources({{"Plugin Cam", "kz://cam:1"}, {"Twin", "kz://listed:7"}});
    plugin_home home;
    home.write_plugin_file(plugin_file("", source_entry("s", "Listed Cam", "kz://listed:9")));
    ASSERT_TRUE(QIVlib_initialize());

    QIVlib_find_create_t settings{true, "public", nullptr};
    finder_handle finder = QIVlib_find_create_v2(&settings);
    ASSERT_NE(finder, nullptr);
    // "Twin" has the scheme and host of a listed source: only the listed form remains.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Listed Cam", "kz://listed:9"}, {"Plugin Cam", "kz://cam:1"}};
    EXPECT_EQ(current_sources(finder), expected);

    QIVlib_find_wait_for_sources(finder, 0);  // the change the plugins made at start
    auto woken = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        const bool changed = QIVlib_find_wait_for_sources(finder, 60000);
        return std::make_pair(changed, std::chrono::steady_clock::now() - start);
    });
    builtin.hub().set_sources({{"Another Cam", "kz://another"}});
    builtin.hub().notify_changed();
    const auto [changed, waited] = woken.get();
    EXPECT_TRUE(changed);
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_EQ(current_sources(finder),
              (std::vector<std::pair<std::string, std::string>>{{"Another Cam", "kz://another"},
                                                                {"Listed Cam", "kz://listed:9"}}));
    QIVlib_find_destroy(finder);
    QIVlib_destroy();
    // The finder removed its observer: the host had nothing left to report when it went.
    EXPECT_EQ(builtin.hub().live_plugins(), 0);
}

TEST(PluginFinder, OtherGroupsListNoPluginSources) {
    loaded_test_plugin builtin{"libqivkz.so"};
    ASSERT_TRUE(builtin.loaded());
    builtin.hub().set_sources({{"Plugin Cam", "kz://cam:1"}});
    fake_user_database nobody;
    ASSERT_TRUE(QIVlib_initialize());
    QIVlib_find_create_t settings{true, "studio", nullptr};
    finder_handle finder = QIVlib_find_create_v2(&settings);
    EXPECT_TRUE(current_sources(finder).empty());
    EXPECT_EQ(builtin.hub().get_sources_calls(), 0);
    QIVlib_find_destroy(finder);
    QIVlib_destroy();
}

}  // namespace
