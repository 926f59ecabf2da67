// The README's configuration table against the runtime's key table: a key added to the runtime
// cannot go undocumented, a documented key must exist, and a documented default must be the
// runtime's. Keys the README leaves out on purpose are listed here with the reason.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/config.hpp"

namespace {

// Keys an operator of this system has no use for, and why.
const std::map<std::string, std::string>& left_out_on_purpose() {
    static const std::map<std::string, std::string> keys = {
        {"qiv.networks.apps",
         "lists local applications by enciphered, base64 paths that the "
         "product's own tools write; not written by hand"},
        {"qiv.groups.send", "the groups the configured apps (qiv.networks.apps) are listed in"},
        {"qiv.send.metadata", "sending: this system only receives"},
        {"qiv.multicast.send.enable", "sending: this system only receives"},
        {"qiv.multicast.send.netprefix", "sending: this system only receives"},
        {"qiv.multicast.send.netmask", "sending: this system only receives"},
        {"qiv.multicast.send.ttl", "sending: this system only receives"},
        {"qiv.multicast.send.congestion_control", "sending: this system only receives"},
        {"qiv.unicast.send.enable", "sending: this system only receives"},
        {"qiv.unicast.send.congestion_control", "sending: this system only receives"},
        {"qiv.tcp.send.enable", "sending: this system only receives"},
        {"qiv.tcp.send.congestion_control", "sending: this system only receives"},
        {"qiv.rudp.send.enable", "sending: this system only receives"},
        {"qiv.embedded.send.always_copy", "sending: this system only receives"},
        {"qiv.embedded.send.max_copy_size", "sending: this system only receives"},
        {"qiv.codec.qvx.quality", "encoding: nothing in this system reads it"},
        {"qiv.codec.qvx.mode", "encoding: nothing in this system reads it"},
    };
    return keys;
}

// Documented keys whose default the README does not print, and why.
const std::set<std::string>& default_not_printed() {
    // A key text that deciphers listed plugin sources: a secret.
    static const std::set<std::string> keys = {"qiv.plugins.sources.key"};
    return keys;
}

// The rows of the table under "## Configuration": every key in a row's first cell, with the
// row's last cell (the default).
std::map<std::string, std::string> documented_keys() {
    std::ifstream in(README_PATH);
    std::map<std::string, std::string> keys;
    bool in_section = false;
    const std::regex key_form("`(qiv\\.[a-z0-9_.]+)`");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0)
            in_section = line == "## Configuration";
        if (!in_section || line.rfind("| `qiv.", 0) != 0)
            continue;
        const auto first_end = line.find(" | ");
        const auto last_start = line.rfind(" | ");
        const std::string first = line.substr(0, first_end);
        const std::string last = line.substr(last_start + 3);
        for (std::sregex_iterator it(first.begin(), first.end(), key_form), end; it != end; ++it)
            keys[(*it)[1]] = last;
    }
    return keys;
}

TEST(ReadmeConfiguration, EveryKeyIsDocumentedOrLeftOutWithAReason) {
    const auto documented = documented_keys();
    ASSERT_FALSE(documented.empty()) << "no configuration table in " << README_PATH;
    const auto& table = qiv::core::config_key_table();
    for (const auto& [key, entry] : table) {
        const bool in_readme = documented.count(key) != 0;
        const bool left_out = left_out_on_purpose().count(key) != 0;
        EXPECT_TRUE(in_readme || left_out) << key << " is neither documented nor left out";
        EXPECT_FALSE(in_readme && left_out) << key << " is documented and listed as left out";
    }
    for (const auto& [key, reason] : left_out_on_purpose())
        EXPECT_EQ(table.count(key), 1u) << key << " is left out but the runtime has no such key";
    for (const auto& [key, default_cell] : documented) {
        const auto row = table.find(key);
        ASSERT_NE(row, table.end()) << key << " is documented but the runtime has no such key";
        if (row->second.text.empty() || default_not_printed().count(key))
            continue;
        EXPECT_NE(default_cell.find("`" + row->second.text + "`"), std::string::npos)
            << key << ": the README's default \"" << default_cell << "\" is not `"
            << row->second.text << "`";
    }
}

}  // namespace
