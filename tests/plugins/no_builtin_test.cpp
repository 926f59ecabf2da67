// A host in a process whose loader cannot find the built-in plugin library: the normal case.
#include "plugins/plugin_detection.hpp"
#include "plugins/plugin_test_support.hpp"

namespace Processing::QIV::plugins {
namespace {

TEST(PluginHostWithoutBuiltIn, NoFileAndNoLibraryIsAHostWithoutPluginsOrSources) {
    qiv::test::fake_user_database nobody;
    auto host = plugin_detection::p_get();
    EXPECT_TRUE(host->plugin_names().empty());
    uint32_t count = 99;
    EXPECT_EQ(host->get_find_interface()->get_sources(&count), nullptr);
    EXPECT_EQ(count, 0u);
    // Nothing was handed out, so nothing is held: asking again does not wait.
    EXPECT_EQ(host->get_find_interface()->get_sources(nullptr), nullptr);
}

TEST(PluginHostWithoutBuiltIn, ListedSourcesAloneNeedNoPlugin) {
    qiv::test::plugin_home home;
    home.write_plugin_file(qiv::test::plugin_file(
        "", qiv::test::source_entry("1", "Cam One", "kz://one:1") + "," +
                qiv::test::source_entry("2", "Cam Two", "not a url at all")));
    auto host = plugin_detection::p_get();
    EXPECT_TRUE(host->plugin_names().empty());
    uint32_t count = 0;
    const plugin_source_record* table = host->get_find_interface()->get_sources(&count);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(table[0].name, "Cam One");
    EXPECT_STREQ(table[0].url, "kz://one:1");
    EXPECT_STREQ(table[1].url, "not a url at all");
    host->get_find_interface()->free_sources();
}

}  // namespace
}  // namespace Processing::QIV::plugins
