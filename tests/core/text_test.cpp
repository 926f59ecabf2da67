// Tests of the text helpers.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"
#include "core/thread_util.hpp"
#include "core/xml_parser_probe.hpp"

using namespace qiv::core;
using strings = std::vector<std::string>;
using namespace std::string_literals;

// Checks the text helpers for lists, ordering, hashing, Base64, formatting and XML, then the
// thread and process helpers, mostly by running tables of inputs against exact results. The XML
// tests work in two stages: a nesting check reads the text first, and the parser runs only on what
// that check accepts, because deep nesting could exhaust its stack. The thread and process tests
// change state shared by the whole process, such as the trace hook and TMPDIR, and put it back
// before they end.
TEST(Text, QuotedListSplitting) {
    // The rows fix the blank and quote rules: a comma inside double quotes does not split, blanks
    // before an item are dropped, and blanks after an unquoted one are kept ("a " in the third
    // row). Empty items vanish, even quoted ones.
    const struct {
        const char* text;
        strings items;
    } rows[] = {
        {" \"x,y\",z", {"x,y", "z"}},
        {",, ", {}},
        {"a , b", {"a ", "b"}},
        {"\"\",a", {"a"}},
        {"one", {"one"}},
        {"a,\"b 'c'\" ,d", {"a", "b 'c'", "d"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(split_quoted_list_str(row.text), row.items) << row.text;
}

TEST(Text, SplitOnCharKeepsEmptyPieces) {
    EXPECT_EQ(split_on_char("a,,b", ','), (strings{"a", "", "b"}));
    // An empty text gives no pieces at all, not one empty piece, although a trailing separator
    // does give an empty last piece.
    EXPECT_EQ(split_on_char("", ','), strings{});
    EXPECT_EQ(split_on_char("abc", ','), strings{"abc"});
    EXPECT_EQ(split_on_char("a,", ','), (strings{"a", ""}));
}

TEST(Text, NaturalCaseInsensitiveOrder) {
    // Case is ignored and digit runs are compared as numbers, so 9 precedes 10 and 007 equals 7.
    // Shared leading digits count as already matched: "item1002" precedes "item105", as 02 against
    // 5 would, although 1002 is larger. The literal with \xC3 is split in two because the hex
    // escape would otherwise swallow the letters b and c.
    const struct {
        const char* a;
        const char* b;
        int order;
    } rows[] = {
        {"Cam 2", "cam 10", -1},
        {"Cam 9", "cam 10", -1},
        {"cam 007", "CAM 7", 0},
        {"a", "a0", -1},
        {"a00", "a", 1},
        {"\xC3"
         "bc",
         "abc", -1},
        {"item1002", "item105", -1},
        {"", "", 0},
        {"b", "A", 1},
        {"x10y2", "x10y10", -1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(natural_compare_nocase(row.a, row.b), row.order) << row.a << " vs " << row.b;
        // Swapping the arguments must flip the sign exactly; a comparison without this symmetry
        // would break any sort that uses it.
        EXPECT_EQ(natural_compare_nocase(row.b, row.a), -row.order) << row.b << " vs " << row.a;
    }
}

TEST(Text, Fnv1aKnownValuesAndChaining) {
    // With no bytes to mix in, the hash is the starting value itself, which is what makes chaining
    // work.
    EXPECT_EQ(fnv1a32("", 0, fnv1a32_offset_basis), 2166136261u);
    EXPECT_EQ(fnv1a32("a", 1, fnv1a32_offset_basis), 0xe40c292cu);
    EXPECT_EQ(fnv1a64_str("a", fnv1a64_offset_basis), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64_str("foobar", fnv1a64_offset_basis), 0x85944171f73967e8ull);
    // The hash of "foo" serves as the starting value for "bar", so a text hashed in parts gives
    // the same result as the whole.
    EXPECT_EQ(fnv1a64_str("bar", fnv1a64_str("foo", fnv1a64_offset_basis)),
              fnv1a64_str("foobar", fnv1a64_offset_basis));
}

TEST(Text, Base64RoundTripAndMalformedInput) {
    // The length is passed because the first byte is NUL, and without it the string would be
    // empty. Lengths 0 to 15 then cover each remainder modulo three, and so each form of padding.
    const std::string bytes("\x00\x01\xfe\xffhello world", 15);
    for (size_t n = 0; n <= bytes.size(); ++n) {
        const std::string encoded = base64_encode(bytes.data(), n);
        const auto decoded = base64_decode(encoded.c_str());
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), bytes.substr(0, n)) << encoded;
    }
    // Padding is optional on input, but an equals sign ends the data wherever it stands, so one at
    // the very start leaves nothing to decode.
    EXPECT_EQ(base64_decode("aGk="), base64_decode("aGk"));
    EXPECT_TRUE(base64_decode("=aGk").empty());
    EXPECT_TRUE(base64_decode(nullptr).empty());
    const auto stopped = base64_decode("aGVs bG8");  // a blank ends the input
    EXPECT_EQ(std::string(stopped.begin(), stopped.end()), "hel");
    // Two characters carry 12 bits: one whole byte and four spare bits that are dropped. A lone
    // fifth character, as on the next line, carries only six bits and cannot make a byte.
    EXPECT_EQ(base64_decode("QQ").size(), 1u);
    EXPECT_EQ(base64_decode("QUFBQ").size(), 3u) << "a single leftover character is ignored";
}

TEST(Text, StringPrintfSizesExactly) {
    EXPECT_EQ(string_printf("%s (%s)", "HOST", "cam"), "HOST (cam)");
    const std::string big(10000, 'x');
    EXPECT_EQ(string_printf("%s", big.c_str()), big);
    EXPECT_EQ(string_printf("%s", ""), "");
}

TEST(Text, XmlEscapingAndWellFormedness) {
    EXPECT_EQ(xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
    // The check is looser than the XML standard: empty or blank text and several top-level
    // elements pass. Text outside an element and unclosed or mismatched tags do not.
    const struct {
        const char* text;
        bool ok;
    } rows[] = {
        {"", true},
        {"   ", true},
        {"<a/>", true},
        {"<a/><b x='1'/>", true},
        {"\xEF\xBB\xBF<qiv_tally on_program=\"true\"/>", true},
        {"<a>", false},
        {"<a></b>", false},
        {"x<a/>", false},
        {"<a x='>'/>", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(xml_is_well_formed(row.text), row.ok) << row.text;
    // A null pointer is refused, unlike the empty text in the first row.
    EXPECT_FALSE(xml_is_well_formed(nullptr));
    std::string text = "<a>";
    EXPECT_FALSE(xml_is_well_formed(text.c_str()));
    EXPECT_EQ(text, "<a>") << "the caller's text stays unchanged";
}

TEST(Text, DeeplyNestedXmlIsRefusedWithoutParsing) {
    // The tags are perfectly balanced, so depth is the only reason to refuse this text.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    for (int i = 0; i < 100000; ++i)
        deep += "</a>";
    EXPECT_FALSE(xml_depth_within(deep.c_str()));
    EXPECT_FALSE(xml_is_well_formed(deep.c_str()));
    std::string fine;
    // Each level carries a false closer in an attribute value, a false opener in a comment and a
    // self-closing element. Miscounting any of them would move the total away from the real 100
    // levels.
    for (int i = 0; i < 100; ++i)
        fine += "<a x=\"</a>\"><!-- <b> --><c/>";
    for (int i = 0; i < 100; ++i)
        fine += "</a>";
    EXPECT_TRUE(xml_depth_within(fine.c_str()));
    EXPECT_TRUE(xml_is_well_formed(fine.c_str()));

    // Closing tags inside a document type's internal subset are skipped by the parser, so
    // they must not lower the count either: 300 real levels hidden behind 200 closers.
    std::string hidden = "<r>";
    for (int i = 0; i < 200; ++i)
        hidden += "<a>";
    // The '>' inside the brackets must not be taken for the end of the document type. If the 200
    // closers that follow were counted, they would cancel the 200 openers and leave about 100
    // levels, which the check accepts.
    hidden += "<!DOCTYPE d [ > ";
    for (int i = 0; i < 200; ++i)
        hidden += "</x>";
    hidden += " ]>";
    for (int i = 0; i < 100; ++i)
        hidden += "<a>";
    EXPECT_FALSE(xml_depth_within(hidden.c_str()));
    EXPECT_FALSE(xml_is_well_formed(hidden.c_str()));
}

// The nesting check reads markup the way the parser does: each row is a prefix, a run of
// "<x>" and a suffix. Whenever the check passes a row, the parser reads it on a stack that
// only fits the allowed depth, so a row the check undercounts crashes the test.
TEST(Text, XmlNestingCheckReadsTagsLikeTheParser) {
    // The bound is inclusive: 64 levels pass and 65 do not. In the last row the <r> in the prefix
    // is itself a level, so 64 more make 65.
    constexpr int allowed = 64;
    // Far more levels than a stack fitted to 64 can hold, so a wrongly accepted row cannot slip
    // through unnoticed.
    constexpr int deep = 300000;
    const struct {
        const char* what;
        std::string prefix;
        int levels;
        std::string suffix;
        // True does not mean well formed, only that the parser never goes deeper than allowed.
        // Many rows with 300000 tags are within the bound because the parser stops before them or
        // reads them as plain data.
        bool within;
    } rows[] = {
        {"at the bound", "", allowed, "", true},
        {"one past the bound", "", allowed + 1, "", false},
        {"self-closing element past the bound", "", allowed, "<y/>", true},
        {"single quote in an element name", "<qiv_version'>", deep, "", false},
        {"double quote in an element name", "<x\">", deep, "", false},
        {"single quote in an attribute name", "<a b'=''>", deep, "", false},
        {"double quote in an attribute name", "<a b\"c=\"v\">", deep, "", false},
        {"'<' in an element name", "<a<b>", deep, "", false},
        {"quote after '=' with no name (the parser stops)", "<a ='x'>", deep, "", true},
        {"value without quotes (the parser stops)", "<a b=x'>", deep, "", true},
        {"value never closed (the parser stops)", "<a b='", deep, "", true},
        {"tags inside a quoted value", "<r a='", deep, "'></r>", true},
        {"tags inside a double-quoted value", "<r a=\"'", deep, "'\"/>", true},
        {"CDATA", "<r><![CDATA[", deep, "]]></r>", true},
        {"CDATA never closed (the parser stops)", "<r><![CDATA[", deep, "]]", true},
        {"comment", "<r><!--", deep, "--></r>", true},
        {"comment with dashes in it", "<!-- -- - -> --", deep, "-->", true},
        {"processing instruction", "<?p ", deep, "?>", true},
        {"declaration ends at its first '?>'", "<r><?xml v='?>'", deep, "", false},
        {"document type's internal subset", "<!DOCTYPE d [ <!ENTITY e '>'>", deep, "]><r/>", true},
        {"']' in a quoted string ends the subset", "<!DOCTYPE d [ <!ENTITY e ']'>", deep, "",
         false},
        {"<!DOCTYPE without a blank is an unknown declaration", "<!DOCTYPEd [ >", deep, "", false},
        {"unknown declaration", "<r><!ELEMENT r ANY>", deep, "", false},
        {"NUL before the nesting (the parser stops)", "<a/>\0"s, deep, "", true},
        {"NUL inside a comment (the parser stops)", "<r><!--\0-->"s, deep, "", true},
        {"NUL after the nesting", "", deep, "\0"s, false},
        {"byte-order mark", "\xEF\xBB\xBF", deep, "", false},
        {"closing tag with more than a name (the parser stops)", "<r><a></a x>", deep, "", true},
        {"a closer at the top level (the parser stops)", "</a>", deep, "", true},
        {"text at the top level (the parser stops)", "x", deep, "", true},
        {"data and entities between levels", "<r>&amp; &#65; &bogus;", allowed, "", false},
    };
    const size_t stack_bytes = qiv::test::parser_stack_bytes(allowed);
    for (const auto& row : rows) {
        std::string text = row.prefix;
        for (int i = 0; i < row.levels; ++i)
            text += "<x>";
        text += row.suffix;
        // The text goes in as a string with its length, so the rows with a NUL reach the check
        // whole.
        EXPECT_EQ(xml_depth_within(text, allowed), row.within) << row.what;
        // Asks the check again instead of using row.within, so that a row it accepts by mistake is
        // still parsed and exposes the undercount.
        if (xml_depth_within(text, allowed))
            qiv::test::parse_on_fitting_stack(text, allowed, stack_bytes);
    }
}

TEST(Threads, NamesPrioritiesAndTraceLines) {
    EXPECT_TRUE(set_thread_name("qivr:video"));
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    EXPECT_STREQ(name, "qivr:video");
    // Linux allows 16 bytes for a thread name including the closing NUL, so these 16 characters
    // are one too many.
    EXPECT_FALSE(set_thread_name("sixteen-bytes-xx"));

    int mapped = 0;
    // Priorities from -100 to 100 are spread evenly over the system's range: 50 lies three
    // quarters of the way up, 1 + 0.75 * 98 = 74.5, and comes out as 75.
    ASSERT_TRUE(map_thread_priority(50, 1, 99, mapped));
    EXPECT_EQ(mapped, 75);
    map_thread_priority(-100, 1, 99, mapped);
    EXPECT_EQ(mapped, 1);
    map_thread_priority(100, 1, 99, mapped);
    EXPECT_EQ(mapped, 99);
    // A range whose ends are equal leaves nothing to map onto, which is reported as failure.
    EXPECT_FALSE(map_thread_priority(0, 0, 0, mapped));

    std::vector<std::string> lines;
    set_trace_hook([&](const std::string& line) { lines.push_back(line); });
    // The mixed line ends at the tail are reduced to a single newline in the traced line.
    trace_print("QIVR", "abc %d\r\n\n", 5);
    set_thread_priority(50);  // the default policy has no range on Linux
    // The hook refers to the local vector, so it must be removed before the test returns. The
    // count of two below also shows that the next trace no longer arrives.
    set_trace_hook({});
    trace_print("QIVR", "dropped");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[QIVR] abc 5\n");
    EXPECT_EQ(lines[1],
              "[THREAD] Can't change thread priority because there is no priority range.\n");
}

TEST(Process, TempDirectoryHostNameProgramAndLibraries) {
    const char* saved = getenv("TMPDIR");
    // Copied before the first setenv, since changing the variable can invalidate the pointer from
    // getenv. The pointer itself is later used only to tell an unset variable from one set to an
    // empty text.
    const std::string keep = saved ? saved : "";
    setenv("TMPDIR", "/var/tmp", 1);
    EXPECT_EQ(temp_directory(), "/var/tmp/");
    setenv("TMPDIR", "/var/tmp/", 1);
    EXPECT_EQ(temp_directory(), "/var/tmp/");
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(temp_directory(), "/tmp/");
    if (saved)
        setenv("TMPDIR", keep.c_str(), 1);
    else
        unsetenv("TMPDIR");

    const std::string host = host_name_upper();
    EXPECT_FALSE(host.empty());
    for (char c : host)
        EXPECT_FALSE(c >= 'a' && c <= 'z');

    // Ties the test to its program's name: renaming the test binary makes this fail.
    EXPECT_EQ(executable_base_name(), "core_tests");

    // A library that cannot be loaded and a null entry are both passed over, and the search ends
    // at the first success, so libc is never reached.
    const char* const paths[] = {"libqiv-missing.so.9", nullptr, "libm.so.6", "libc.so.6"};
    dynamic_library lib;
    dynamic_library_open_first(lib, paths, 4);
    ASSERT_NE(lib.handle, nullptr);
    EXPECT_EQ(lib.path, "libm.so.6");
    EXPECT_NE(dynamic_library_symbol(lib, "cos"), nullptr);
    EXPECT_EQ(dynamic_library_symbol(lib, "no_such_symbol_here"), nullptr);
    dynamic_library none;
    // A count of two limits the search to the missing library and the null entry, so nothing
    // opens.
    dynamic_library_open_first(none, paths, 2);
    EXPECT_EQ(none.handle, nullptr);
    // An unopened library must yield no symbols. In glibc a null handle passed to dlsym means the
    // default search over loaded libraries, which could find cos, so the empty case needs its own
    // answer.
    EXPECT_EQ(dynamic_library_symbol(none, "cos"), nullptr);
}
