// How an operator sees what became of the plugins: a log line per plugin loaded or refused,
// with the reason, and one for a plugin file that is ignored. Each case runs in a process of
// its own whose configuration turns the log on; the lines are read back from the log file.
#include <gtest/gtest.h>

#include <string>

#include "plugins/plugin_test_support.hpp"
#include "plugins/qiv_plugin_handler.hpp"
#include "support/log_reading.hpp"

namespace {

using namespace qiv::test;

// Exactly one line holds `needle`, and it holds `expected` too.
bool one_line(const std::string& log, const std::string& needle, const std::string& expected) {
    const auto lines = log_lines_with(log, needle);
    return lines.size() == 1 && lines[0].find(expected) != std::string::npos;
}

int every_plugin_is_said_loaded_or_refused() {
    const std::string log = log_this_process();
    loaded_test_plugin refusing{TEST_PLUGIN_PATH};
    if (!refusing.loaded())
        return 10;
    auto wanted = refusing.hub().current();
    wanted.mode = entry_mode::refuse;
    refusing.hub().configure(wanted);
    plugin_home home;
    home.write_plugin_file(plugin_file(dylib_entry("NoEntry", NO_ENTRY_PLUGIN_PATH) + ", " +
                                       dylib_entry("Missing", "/nonexistent/libmissing.so") + ", " +
                                       dylib_entry("Refusing", TEST_PLUGIN_PATH)));
    { qiv::reference::qiv_plugin_handler handler; }
    if (!one_line(log, "plugin QIV-KZ-1 ",
                  "[qiv:plugins] [info] plugin QIV-KZ-1 loaded from libqivkz.so"))
        return 11;
    if (!one_line(log, "plugin NoEntry ",
                  std::string("[warning] plugin NoEntry not loaded from ") + NO_ENTRY_PLUGIN_PATH +
                      ": the library has no \"qiv_plugin_v2\" entry point"))
        return 12;
    if (!one_line(log, "plugin Missing ",
                  "[warning] plugin Missing not loaded from /nonexistent/libmissing.so: "
                  "/nonexistent/libmissing.so: cannot open shared object file"))
        return 13;
    if (!one_line(log, "plugin Refusing ",
                  std::string("[warning] plugin Refusing not loaded from ") + TEST_PLUGIN_PATH +
                      ": its entry point refused"))
        return 14;
    return 0;
}

int an_ignored_plugin_file_is_said() {
    const std::string log = log_this_process();
    plugin_home home;
    home.write_plugin_file(R"({"QIV_MAJOR_VERSION": 1, "Plugins": {}})");
    { qiv::reference::qiv_plugin_handler handler; }
    if (!one_line(log, "plugin file ",
                  "[qiv:plugins] [warning] plugin file " + home.path() +
                      "/.qiv/qiv-plugins.v1.json ignored: \"QIV_MAJOR_VERSION\" and "
                      "\"QIV_MINOR_VERSION\" must both be numbers"))
        return 10;
    return 0;
}

TEST(PluginLog, EveryPluginIsSaidLoadedOrRefusedWithTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(every_plugin_is_said_loaded_or_refused()), ::testing::ExitedWithCode(0), "");
}

TEST(PluginLog, AnIgnoredPluginFileIsSaid) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(an_ignored_plugin_file_is_said()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
