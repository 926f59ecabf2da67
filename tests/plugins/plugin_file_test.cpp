// The plugin file: its parser, where it is looked for and how it is read.
#include <sys/stat.h>
#include <unistd.h>

#include "plugins/plugin_test_support.hpp"

namespace Processing::QIV::plugins {
namespace {

using qiv::test::fake_user_database;
using qiv::test::temp_dir;

// One row of the parser table: a file's text and what must come out of it. Entries are flattened
// to "name=value" strings so that whole vectors can be compared at once, which checks number and
// order as well as content.
struct parse_case {
    const char* what;
    const char* text;
    // Rows that expect false also expect both lists empty, even where the text holds a well-formed
    // plugin entry, as in the row without a major version.
    bool usable;
    std::vector<std::string> plugins;  // "name=dylib"
    std::vector<std::string> sources;  // "name=ip"
};

// Keeps the parser's order, which the repeated-key row relies on: "A=1" has to come before "A=2".
std::vector<std::string> plugin_pairs(const plugin_file_contents& c) {
    std::vector<std::string> out;
    for (const auto& p : c.plugins)
        out.push_back(p.name + "=" + p.dylib);
    return out;
}
std::vector<std::string> source_pairs(const plugin_file_contents& c) {
    std::vector<std::string> out;
    for (const auto& s : c.sources)
        out.push_back(s.name + "=" + s.ip);
    return out;
}

// Faults act on two levels. A syntax error, a version that is missing or not a number, or an
// absent "Plugins" key makes the whole file unusable; a bad entry costs only itself. "Plugins" has
// to be present but may have the wrong type: with an array there the file stays usable and lists
// nothing.
TEST(PluginFile, ParsesTheFormatAndSkipsWhatItCannotUse) {
    const parse_case cases[] = {
        {"plain",
         R"({"QIV_MAJOR_VERSION":1,"QIV_MINOR_VERSION":2,"Plugins":{"A":{"dylib":"a.so"}}})",
         true,
         {"A=a.so"},
         {}},
        {"trailing commas everywhere",
         R"({"QIV_MAJOR_VERSION":1,"QIV_MINOR_VERSION":2,"Plugins":{"A":{"dylib":"a.so",},},
             "Sources":{"s":{"Name":"N","IP":"x://h",},},})",
         true,
         {"A=a.so"},
         {"N=x://h"}},
        {"a comment fails the whole file",
         "{\"QIV_MAJOR_VERSION\":1,\"QIV_MINOR_VERSION\":2,/* c "
         "*/\"Plugins\":{\"A\":{\"dylib\":\"a\"}}}",
         false,
         {},
         {}},
        {"a line comment too",
         "{\"QIV_MAJOR_VERSION\":1,\"QIV_MINOR_VERSION\":2,\"Plugins\":{}} // c",
         false,
         {},
         {}},
        {"empty file", "", false, {}, {}},
        {"text after the value",
         R"({"QIV_MAJOR_VERSION":1,"QIV_MINOR_VERSION":2,"Plugins":{}} {})",
         false,
         {},
         {}},
        {"major version missing",
         R"({"QIV_MINOR_VERSION":2,"Plugins":{"A":{"dylib":"a"}}})",
         false,
         {},
         {}},
        {"minor version a text",
         R"({"QIV_MAJOR_VERSION":1,"QIV_MINOR_VERSION":"2","Plugins":{}})",
         false,
         {},
         {}},
        {"any numbers are versions",
         R"({"QIV_MAJOR_VERSION":-3,"QIV_MINOR_VERSION":2.5,"Plugins":{}})",
         true,
         {},
         {}},
        {"no Plugins: Sources not read",
         R"({"QIV_MAJOR_VERSION":1,"QIV_MINOR_VERSION":0,"Sources":{"s":{"Name":"N","IP":"i"}}})",
         false,
         {},
         {}},
        {"empty Plugins: Sources read",
         R"({"QIV_MAJOR_VERSION":1,"QIV_MINOR_VERSION":0,"Plugins":{},"Sources":{"s":{"Name":"N","IP":"i"}}})",
         true,
         {},
         {"N=i"}},
        {"only the boolean false disables",
         R"({"QIV_MAJOR_VERSION":1,"QIV_MINOR_VERSION":0,"Plugins":{
              "off":{"Enabled":false,"dylib":"off.so"},"text":{"Enabled":"false","dylib":"t.so"},
              "on":{"Enabled":true,"dylib":"on.so"},"odd":{"Enabled":0,"dylib":"o.so"}},
            "Sources":{"a":{"Enabled":false,"Name":"A","IP":"a"},"b":{"Enabled":"false","Name":"B","IP":"b"}}})",
         true,
         {"text=t.so", "on=on.so", "odd=o.so"},
         {"B=b"}},
        {"malformed entries are skipped",
         R"({"QIV_MAJOR_VERSION":1,"QIV_MINOR_VERSION":0,"Plugins":{
              "nodylib":{},"numdylib":{"dylib":5},"array":[1],"str":"x","ok":{"dylib":"ok.so"}},
            "Sources":{"noname":{"IP":"a"},"noip":{"Name":"A"},"numname":{"Name":1,"IP":"b"},
                       "list":[],"ok":{"Name":"C","IP":"c"}}})",
         true,
         {"ok=ok.so"},
         {"C=c"}},
        {"repeated keys all load",
         R"({"QIV_MAJOR_VERSION":1,"QIV_MINOR_VERSION":0,"Plugins":{"A":{"dylib":"1"},"A":{"dylib":"2"}}})",
         true,
         {"A=1", "A=2"},
         {}},
        {"a top level that is no object", "[1,2,3]", false, {}, {}},
        {"Plugins and Sources that are no objects",
         R"({"QIV_MAJOR_VERSION":1,"QIV_MINOR_VERSION":0,"Plugins":[],"Sources":"x"})",
         true,
         {},
         {}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message. The checks below are EXPECTs, so one failing row
        // does not hide the rows after it.
        SCOPED_TRACE(c.what);
        const auto contents = parse_plugin_file(c.text);
        EXPECT_EQ(contents.usable, c.usable);
        EXPECT_EQ(plugin_pairs(contents), c.plugins);
        EXPECT_EQ(source_pairs(contents), c.sources);
    }
}

// The nesting sits under a key the format does not use, behind the versions and "Plugins", and the
// file must still count as usable. A parser that recursed once per bracket would need 200000
// nested calls here.
TEST(PluginFile, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    std::string text = R"({"QIV_MAJOR_VERSION":1,"QIV_MINOR_VERSION":0,"Plugins":{},"x":)";
    text += std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_TRUE(parse_plugin_file(text).usable);
}

TEST(PluginFile, HomeCandidatesComeFromEffectiveRealAndSudoUsers) {
    fake_user_database users;
    users.set_home(10, "/home/effective");
    users.set_home(20, "/home/real");
    users.set_home(30, "/home/sudo");
    // User 40 has an entry with an empty home, while 50 and 60 have no entry at all; the last
    // check covers both kinds.
    users.set_home(40, "");
    using list = std::vector<std::string>;
    // Effective and real user are the same here, so the home is listed once.
    EXPECT_EQ(plugin_home_candidates(10, 10, nullptr), list{"/home/effective"});
    EXPECT_EQ(plugin_home_candidates(10, 20, "30"),
              (list{"/home/effective", "/home/real", "/home/sudo"}));
    // Only the real user is compared with the effective one. A sudo user equal to it is listed
    // again, so the same home appears twice.
    EXPECT_EQ(plugin_home_candidates(10, 10, "10"), (list{"/home/effective", "/home/effective"}));
    // Read the way strtoul reads it.
    EXPECT_EQ(plugin_home_candidates(10, 10, " +30junk"), (list{"/home/effective", "/home/sudo"}));
    // The first two hold no digits and the third overflows strtoul. strtoul accepts "-1" and wraps
    // it to the largest unsigned long, and 4294967296 is 2^32, one more than 32 bits can hold.
    for (const char* ignored : {"", "abc", "99999999999999999999999", "-1", "4294967296"}) {
        SCOPED_TRACE(ignored);
        EXPECT_EQ(plugin_home_candidates(10, 10, ignored), list{"/home/effective"});
    }
    // Users without an entry, or with an empty home, are left out.
    EXPECT_EQ(plugin_home_candidates(40, 50, "60"), list{});
}

TEST(PluginFile, PathLosesTrailingSlashesOfTheHome) {
    // The root loses its only slash too, leaving an empty prefix, so the path starts with one
    // slash instead of two.
    EXPECT_EQ(plugin_file_path("/"), "/.qiv/qiv-plugins.v1.json");
    EXPECT_EQ(plugin_file_path("x//"), "x/.qiv/qiv-plugins.v1.json");
    EXPECT_EQ(plugin_file_path("/home/a"), "/home/a/.qiv/qiv-plugins.v1.json");
}

TEST(PluginFile, FirstRegularFileThatOpensIsTheOneRead) {
    temp_dir missing, fifo, folder, invalid, valid, big;
    // The home called missing is left out on purpose: it has no .qiv folder, so opening its file
    // fails.
    for (const auto* home : {&fifo, &folder, &invalid, &valid, &big})
        std::filesystem::create_directories(home->path() + "/.qiv");
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo(plugin_file_path(fifo.path()).c_str(), 0600), 0);
    // A folder can be opened read-only on POSIX systems, so a successful open alone does not show
    // that a regular file was found.
    std::filesystem::create_directories(plugin_file_path(folder.path()));
    // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(plugin_file_path(invalid.path())) << "not json";
    std::ofstream(plugin_file_path(valid.path())) << "{}";
    // One byte above the limit, the smallest size that is too big.
    std::ofstream(plugin_file_path(big.path())) << std::string(plugin_file_max_bytes + 1, ' ');

    // A FIFO or a folder in the file's place is passed over; an invalid file still ends the
    // search.
    auto read = read_first_plugin_file(
        {missing.path(), fifo.path(), folder.path(), invalid.path(), valid.path()});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->path, plugin_file_path(invalid.path()));
    EXPECT_EQ(read->text, "not json");

    // An oversized file also ends the search: its path is reported with an empty text, and the
    // valid file behind it is not tried. The parser table has empty text as unusable, so such a
    // file yields no plugins.
    read = read_first_plugin_file({big.path(), valid.path()});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->path, plugin_file_path(big.path()));
    EXPECT_TRUE(read->text.empty());

    EXPECT_FALSE(read_first_plugin_file({missing.path()}));
}

}  // namespace
}  // namespace Processing::QIV::plugins
