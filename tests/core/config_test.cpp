// Tests of loading the configuration from files and the environment.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>

#include "core/config.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "temp_dir.hpp"

using namespace qiv::core;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// caller loads it.
void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Environment variables for one scope, named like the keys.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // had_ tells a variable that was set to empty text from one that was not set, so the
        // destructor can put back either state.
        if (const char* old = getenv(name))
            old_ = old, had_ = true;
        setenv(name, value, 1);
    }
    ~scoped_env() {
        had_ ? (void)setenv(name_.c_str(), old_.c_str(), 1) : (void)unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// Passes no object, so the answer can come only from the environment, the loaded file or the key's
// default.
std::string text_of(const config_store& store, const char* key) {
    return config_lookup_in(nullptr, store, key).text;
}

std::string flattened(const std::string& json, const char* key) {
    config_store store;
    store.parse_text(json.data(), json.size());
    const config_entry* e = store.find(key);
    return e ? e->text : "<none>";
}

}  // namespace

TEST(Config, KeyTableHasEveryKeyWithItsDefault) {
    const auto& table = config_key_table();
    EXPECT_EQ(table.size(), 36u);
    EXPECT_EQ(config_get_default("qiv.plugins.sources.key").text.size(), 53u);
    EXPECT_EQ(config_get_default("qiv.multicast.send.ttl").text, "1");
    EXPECT_EQ(config_get_default("qiv.multicast.send.netprefix").text, "239.255.0.0");
    EXPECT_EQ(config_get_default("qiv.log.level").text, "info");
    EXPECT_EQ(config_get_default("qiv.codec.qvx.mode").text, "auto");
    EXPECT_EQ(config_get_default("qiv.recv.max_picture_pixels").text, "35389440");  // 8192x4320
    EXPECT_EQ(config_get_default("qiv.networks.apps").type, config_value_type::object_list);
    EXPECT_EQ(config_get_default("no.such.key").text, "");
}

// Names match in any case, but values must be exact: 5.0 and "5" are no integers, 3000000000 does
// not fit an int, and "Debug" is no level. A syntax error, such as trailing text, a trailing comma
// or a byte order mark, discards the whole document, including a good member read before it. When
// a key is given twice, the full name at the root beats the nested spelling, while "log.level"
// inside "qiv" loses to it.
TEST(Config, FlatteningAcceptsOnlyValuesOfTheKeysType) {
    const struct {
        const char* json;
        const char* key;
        // The flattened text expected for the key. A list becomes one comma-separated text: of
        // "a", "b,c", 7 and "", the number and the empty string are dropped and the element
        // holding a comma is quoted, which leaves a,"b,c".
        const char* text;
    } rows[] = {
        {R"({"qiv":{"multicast":{"send":{"ttl":5}}}})", "qiv.multicast.send.ttl", "5"},
        {R"({"qiv.multicast.send.ttl":"5"})", "qiv.multicast.send.ttl", "<none>"},
        {R"({"qiv.multicast.send.ttl":5.0})", "qiv.multicast.send.ttl", "<none>"},
        {R"({"qiv.multicast.send.ttl":3000000000})", "qiv.multicast.send.ttl", "<none>"},
        {R"({"qiv.log.enable":"true"})", "qiv.log.enable", "<none>"},
        {R"({"QIV.Log.Enable":true})", "qiv.log.enable", "true"},
        {R"({"qiv.log.dir":""})", "qiv.log.dir", "<none>"},
        {R"({"qiv.log.dir":7})", "qiv.log.dir", "<none>"},
        {R"({"qiv.networks.ips":["a","b,c",7,""]})", "qiv.networks.ips", "a,\"b,c\""},
        {R"({"qiv.groups.send":[]})", "qiv.groups.send", "<none>"},
        {R"({"qiv.log.dir":["a"]})", "qiv.log.dir", "<none>"},
        {R"({"qiv":{"log":{"level":"debug"}},"qiv.log.level":"error"})", "qiv.log.level", "error"},
        {R"({"qiv":{"log":{"level":"debug"},"log.level":"error"}})", "qiv.log.level", "debug"},
        {R"({"qiv.log.level":"Debug"})", "qiv.log.level", "<none>"},
        {R"({"qiv.log.level":"off"})", "qiv.log.level", "<none>"},
        {R"({"qiv.log.level":"print"})", "qiv.log.level", "<none>"},
        {R"({"qiv.machinename":"  studio (a) "})", "qiv.machinename", "studio (a)"},
        {R"({"unknown.key":"x"})", "unknown.key", "<none>"},
        {R"(["qiv.log.dir"])", "qiv.log.dir", "<none>"},
        {R"({"qiv.log.dir":"/x"} trailing)", "qiv.log.dir", "<none>"},
        {R"({"qiv.log.dir":"/x",})", "qiv.log.dir", "<none>"},
        {"\xEF\xBB\xBF{\"qiv.log.dir\":\"/x\"}", "qiv.log.dir", "<none>"},
        // Keys are found however their parts are split over names, below any number of
        // members named "" (they add nothing to the key), and after members that are not.
        {R"({"qiv.multicast":{"send.ttl":5}})", "qiv.multicast.send.ttl", "5"},
        {R"({"":{"":{"":{"":{"qiv":{"multicast":{"send":{"ttl":5}}}}}}}})",
         "qiv.multicast.send.ttl", "5"},
        {R"({"a":{"b":{"c":{"d":{"e":1}}}},"qiv":{"log":{"dir":"/x"}}})", "qiv.log.dir", "/x"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(flattened(row.json, row.key), row.text) << row.json;
}

// A parser that recursed once per bracket would need 200,000 stack frames here. The depth sits
// under an unknown key, and since a malformed document yields nothing, finding "/x" also shows
// that the whole text was read and accepted.
TEST(Config, DeeplyNestedDocumentDoesNotExhaustTheStack) {
    std::string json = "{\"qiv.log.dir\":\"/x\",\"deep\":";
    for (int i = 0; i < 200000; ++i)
        json += '[';
    for (int i = 0; i < 200000; ++i)
        json += ']';
    json += '}';
    EXPECT_EQ(flattened(json, "qiv.log.dir"), "/x");
}

TEST(Config, CandidateFolders) {
    {
        // Trailing slashes collapse into one, so a file name can be appended directly to any
        // candidate.
        scoped_env dir("QIV_CONFIG_DIR", "/etc/qiv///");
        const auto c = config_file_candidates();
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c[0], "/etc/qiv/");
    }
    {
        // An empty override counts as not set and must not turn into the root folder. With an
        // unusable SUDO_UID as well, each remaining candidate must still end in "/.qiv/", the six
        // characters compared below.
        scoped_env dir("QIV_CONFIG_DIR", "");
        scoped_env sudo("SUDO_UID", "not-a-number");
        for (const auto& folder : config_file_candidates()) {
            EXPECT_NE(folder, "/");
            EXPECT_EQ(folder.substr(folder.size() - 6), "/.qiv/");
        }
    }
}

// Each key is given by a different set of sources, so the table shows which one wins. The
// variables are set before the load and live through the lookups, so the result does not depend on
// which of the two steps reads them.
TEST(Config, PrecedenceObjectThenEnvironmentThenFileThenDefault) {
    qiv::test::temp_dir dir;
    write_file(dir.file(config_file_name),
               R"({"qiv":{"log":{"level":"warning","dir":"/from/file"},
                   "multicast":{"send":{"ttl":7}}, "groups":{"recv":"file-group"},
                   "tcp":{"recv":{"enable":false}}}})");
    scoped_env env_level("qiv.log.level", "error");
    // Only the leading integer counts: the space is skipped and reading stops at 'x', so 12
    // replaces the file's 7.
    scoped_env env_ttl("qiv.multicast.send.ttl", " 12xyz");
    // The file does not set this key, so the "false" expected below is its default.
    scoped_env env_bool("qiv.tcp.recv.loopback", "TRUE");  // only exact true/false count
    scoped_env env_dir("qiv.log.dir", "/from/env");
    config_store global;
    config_load_store(global, {dir.path() + "/"});

    // Stands for the settings of one object, which are asked before the global store. It sets only
    // the folder, so the other keys must fall through to the global sources.
    config_store instance;
    const std::string object_json = R"({"qiv.log.dir":"/from/object"})";
    instance.parse_text(object_json.data(), object_json.size());

    const struct {
        const char* key;
        const char* text;
    } rows[] = {
        {"qiv.log.dir", "/from/object"},  {"qiv.log.level", "error"},
        {"qiv.multicast.send.ttl", "12"}, {"qiv.groups.recv", "file-group"},
        {"qiv.tcp.recv.enable", "false"}, {"qiv.tcp.recv.loopback", "false"},
        {"qiv.codec.qvx.quality", "100"}, {"not.a.key", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(config_lookup_in(&instance, global, row.key).text, row.text) << row.key;
    }
    // Without the object the environment's folder is next in line, ahead of the file's
    // "/from/file".
    EXPECT_EQ(text_of(global, "qiv.log.dir"), "/from/env");
}

// A folder without the file is passed over, but a file that opens ends the search whether or not
// it parses. The broken file therefore leaves the key at its empty default and "/good" is not
// reached; the second store, without the broken folder, does reach it.
TEST(Config, FirstFileThatOpensWinsEvenWhenMalformed) {
    qiv::test::temp_dir broken, good;
    write_file(broken.file(config_file_name), R"({"qiv.log.dir": )");
    write_file(good.file(config_file_name), R"({"qiv.log.dir":"/good"})");
    config_store store;
    config_load_store(store, {"/nonexistent-qiv/", broken.path() + "/", good.path() + "/"});
    EXPECT_EQ(text_of(store, "qiv.log.dir"), "");
    config_store second;
    config_load_store(second, {"/nonexistent-qiv/", good.path() + "/"});
    EXPECT_EQ(text_of(second, "qiv.log.dir"), "/good");
}

// Integer parsing skips leading spaces, takes a sign and stops at the first other character, so "
// -42abc" gives -42. It fails when there are no digits or the value leaves the range of int, whose
// two ends are both accepted.
TEST(Config, TypedGetters) {
    int n = -1;
    EXPECT_TRUE(config_parse_int("  -42abc", n));
    EXPECT_EQ(n, -42);
    EXPECT_TRUE(config_parse_int("2147483647", n));
    EXPECT_FALSE(config_parse_int("2147483648", n));
    EXPECT_TRUE(config_parse_int("-2147483648", n));
    EXPECT_FALSE(config_parse_int("abc", n));
    EXPECT_FALSE(config_parse_int("99999999999999999999999", n));
    // An unknown key has empty text, which reads as true for a bool, 0 for an int and an empty
    // string.
    EXPECT_TRUE(config_get_bool(nullptr, "no.such.key"));
    EXPECT_EQ(config_get_int(nullptr, "no.such.key"), 0);
    EXPECT_EQ(config_get_string(nullptr, "no.such.key"), "");
    auto store = config_store_from_json(R"({"qiv.multicast.send.ttl":9,"qiv.tcp.recv.enable":false,
                                           "qiv.machinename":" studio (a) "})");
    EXPECT_EQ(config_get_int(store.get(), "qiv.multicast.send.ttl"), 9);
    EXPECT_FALSE(config_get_bool(store.get(), "qiv.tcp.recv.enable"));
    // The name is trimmed and upper-cased and loses its brackets: " studio (a) " becomes "STUDIO
    // A".
    EXPECT_EQ(config_machine_name(store.get()), "STUDIO A");
    // Null text is accepted, and lookups through the result end at the key's default.
    auto empty = config_store_from_json(nullptr);
    EXPECT_EQ(config_get_string(empty.get(), "qiv.codec.qvx.mode"), "auto");
}

// The list is rewritten in place, without spaces. A port that is 0, above 65535 or not a number is
// dropped while its address stays. An entry with no host, a name that does not resolve or an IPv6
// address goes entirely. The .invalid domain is reserved, so that name cannot exist.
TEST(Config, EndpointValidatorResolvesAndNormalises) {
    std::string text =
        "192.168.0.10:5959, localhost, 10.0.0.1:0, 10.0.0.2:70000, 10.0.0.3:x,"
        " :5960, no-such-host.invalid:5959, ::1";
    EXPECT_TRUE(config_validate_endpoints(text, nullptr));
    EXPECT_EQ(text, "192.168.0.10:5959,127.0.0.1,10.0.0.1,10.0.0.2,10.0.0.3");
}

// Only "second" passes every test: "first" is disabled by the text "false", "third" has a path
// that does not exist, the fourth has an empty name, and the last two are a string and an empty
// object. Path and args arrive in base64 and are returned decoded, "Name" is found as "name", and
// the numeric member "n" is left out of the entry.
TEST(Config, ApplicationListKeepsEnabledEntriesWithExistingPaths) {
    qiv::test::temp_dir dir;
    const std::string program = dir.file("app");
    write_file(program, "#!/bin/sh\n");
    const std::string path64 = base64_encode(program.data(), program.size());
    const std::string json = R"({"qiv":{"networks":{"apps":[
        {"name":"first","path":")" +
                             path64 + R"(","enable":"false"},
        {"Name":"second","path":")" +
                             path64 + R"(","args":")" + base64_encode("-x", 2) + R"(","n":7},
        {"name":"third","path":")" +
                             base64_encode("/no/such/file", 13) + R"("},
        {"name":"","path":")" +
                             path64 + R"("},
        "not an object", {}
    ]}}})";
    auto store = config_store_from_json(json.c_str());
    const auto& list = config_get_object_list(store.get(), "qiv.networks.apps");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("name"), "second");
    EXPECT_EQ(list[0].at("path"), program);
    EXPECT_EQ(list[0].at("args"), "-x");
    EXPECT_EQ(list[0].count("n"), 0u);

    auto none = config_store_from_json(R"({"qiv.networks.apps":[{"name":"x","enable":"false"}]})");
    EXPECT_TRUE(config_get_object_list(none.get(), "qiv.networks.apps").empty());
}
