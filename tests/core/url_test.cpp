// Tests of URL parsing and building.
#include <gtest/gtest.h>

#include <string>

#include "core/url.hpp"

using Processing::QIV::Plugins::Lib::URL::parser;

namespace {

// Calls parse() itself because that throws, whereas the accessors used in other tests keep the
// failure for last_error(). An empty result means the text parsed.
std::string parse_error_of(const std::string& text) {
    parser url(text);
    try {
        url.parse();
    } catch (const parser::parse_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Url, ParsesAndBuildsTheNormalisedForm) {
    // Scheme and host are lowercased, and "%7Euser/.." cancels out, leaving /a/b. Port 80 stays in
    // the text because the scheme x has no default port to match it.
    parser url("X://u@Studio-PC:80/a/%7Euser/../b?x=1&y=a+b#top");
    EXPECT_EQ(url.scheme(), "x");
    EXPECT_EQ(url.user_info(), "u");
    EXPECT_EQ(url.host(), "studio-pc");
    EXPECT_EQ(url.host_kind(), parser::kind_name);
    EXPECT_EQ(url.port(), "80");
    EXPECT_EQ(url.path(), "/a/b");
    EXPECT_EQ(url.query(), (parser::query_list{{"x", "1"}, {"y", "a b"}}));
    EXPECT_EQ(url.fragment(), "top");
    EXPECT_EQ(url.text(), "x://u@studio-pc:80/a/b?x=1&y=a+b#top");
    url.set_scheme("HTTP");
    EXPECT_EQ(url.text(), "http://u@studio-pc/a/b?x=1&y=a+b#top") << "default port left out";
}

TEST(Url, HostKindsAndPorts) {
    const struct {
        const char* text;
        const char* host;
        // The code is 4 or 6 for IP addresses, the digit after v for a future-version literal, 0
        // for an empty host and 255 when the URL has no "//" part. Four dotted numbers count as 4
        // even when out of range, as in 999.1.1.1.
        int kind;
        const char* port;
        // IPv6 text is shortened at the longest run of zeros, and at the first of equal runs:
        // 1:0:0:2:0:0:0:3 becomes 1:0:0:2::3, but 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4. An empty
        // string means the parts cannot be built, as with a port but no host.
        const char* built;
    } rows[] = {
        {"qiv://[2001:0DB8:0:0:0:0:0:1]:554", "2001:db8::1", 6, "554", "qiv://[2001:db8::1]:554"},
        {"qiv://[::]:0", "::", 6, "0", "qiv://[::]:0"},
        {"qiv://[1:0:0:2:0:0:0:3]", "1:0:0:2::3", 6, "", "qiv://[1:0:0:2::3]"},
        {"qiv://[1:0:0:2:0:0:3:4]", "1::2:0:0:3:4", 6, "", "qiv://[1::2:0:0:3:4]"},
        {"qiv://[::ffff:10.0.0.1]", "::ffff:10.0.0.1", 6, "", "qiv://[::ffff:10.0.0.1]"},
        {"qiv://[v7.Host:x]", "Host:x", 7, "", "qiv://[v7.Host:x]"},
        // Future-version literals whose digit equals another kind's code keep their brackets.
        {"x://[v4.Host:x]", "Host:x", 4, "", "x://[v4.Host:x]"},
        {"x://[v6.a:b]:7", "a:b", 6, "7", "x://[v6.a:b]:7"},
        {"x://[v0.name]", "name", 0, "", "x://[v0.name]"},
        {"qiv://192.168.0.10:5961", "192.168.0.10", 4, "5961", "qiv://192.168.0.10:5961"},
        {"qiv://999.1.1.1", "999.1.1.1", 4, "", "qiv://999.1.1.1"},
        {"qiv://:5960", "", 0, "5960", ""},
        {"x:///etc", "", 0, "", "x:/etc"},
        {"mailto:someone", "", 255, "", "mailto:someone"},
        {"host:5960", "", 255, "", "host:5960"},
    };
    for (const auto& row : rows) {
        parser url(row.text);
        EXPECT_EQ(url.host(), row.host) << row.text;
        EXPECT_EQ(url.host_kind(), row.kind) << row.text;
        EXPECT_EQ(url.port(), row.port) << row.text;
        EXPECT_EQ(url.last_error(), "") << row.text;
        EXPECT_EQ(url.text(), row.built) << row.text;
    }
    // Without "//" the text before the first colon is the scheme, so what looks like a host and
    // port is split into scheme and path.
    parser numeric_scheme("host:5960");
    EXPECT_EQ(numeric_scheme.scheme(), "host");
    EXPECT_EQ(numeric_scheme.path(), "5960");
}

TEST(Url, ErrorTexts) {
    // Two characters plus 7998 make exactly 8000, the longest text accepted; the first row adds
    // one more.
    const std::string long_text = "a:" + std::string(7998, 'b');
    EXPECT_EQ(parse_error_of(long_text), "");
    const struct {
        std::string text;
        std::string error;
    } rows[] = {
        {long_text + "c", "URI is longer than 8000 characters"},
        {"1.2.3.4:5960", "Scheme in '1.2.3.4:5960' is invalid"},
        {":x", "Scheme in ':x' is invalid"},
        {"x://a b@h", "User info in 'x://a b@h' is invalid"},
        {"x://[::1", "Missing ] in 'x://[::1'"},
        {"x://[vz.a]", "Host address in 'x://[vz.a]' is invalid"},
        {"x://[g::1]", "Host address in 'x://[g::1]' is invalid"},
        {"x://ho%41st", "Host address in 'x://ho%41st' is invalid"},
        {"x://[1:2:3:4:5:6:7:8:9]", "IPv6 [1:2:3:4:5:6:7:8:9] is invalid"},
        {"x://[1::2::3]", "IPv6 [1::2::3] is invalid"},
        {"x://h:65536", "Port '65536' in 'x://h:65536' is invalid"},
        {"x://h:", "Port '' in 'x://h:' is invalid"},
        {"x://h:080", "Port '080' in 'x://h:080' is invalid"},
        {"x://h/a b", "Path '/a b' in 'x://h/a b' is invalid"},
        {"x://h/?k^=1", "Query key 'k^' in 'x://h/?k^=1' is invalid"},
        {"x://h/?k=v^", "Query value 'v^' in 'x://h/?k=v^' is invalid"},
        {"x://h/#a#b", "Fragment 'a#b' in 'x://h/#a#b' is invalid"},
        {"x://%zz@h", "Invalid percent encoding"},
        {"x:/a%2", "Invalid percent encoding"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(parse_error_of(row.text), row.error) << row.text;
    // Port 0 is valid, while 65536, an empty port and a leading zero are refused in the rows
    // above.
    EXPECT_EQ(parse_error_of("x://h:0"), "");

    // There is no call to parse() here: reading path() sets it off, and the failure is recorded
    // instead of thrown.
    parser failed("x://h:99999/p");
    EXPECT_EQ(failed.path(), "") << "a failed parse leaves the parts as they were";
    EXPECT_EQ(failed.last_error(), "Port '99999' in 'x://h:99999/p' is invalid");
    EXPECT_EQ(failed.text(), "x://h:99999/p") << "the text of an unparsable URL is kept";
}

TEST(Url, QueryEntriesAndBuildErrors) {
    // Splitting at each '&' gives "a", "=v" and, after the last one, an empty entry, so three
    // pairs come out.
    parser url("x://h/p?a&=v&");
    EXPECT_EQ(url.query(), (parser::query_list{{"a", ""}, {"", "v"}, {"", ""}}));
    EXPECT_EQ(url.text(), "") << "an entry without a key cannot be built";
    // A ';' separates entries just as '&' does, and both %20 and '+' decode to a space. Building
    // settles on '&' and '+', so a real plus has to be written as %2B.
    parser coded("x://h/?a%20b=c+d;e=%2B");
    EXPECT_EQ(coded.query(), (parser::query_list{{"a b", "c d"}, {"e", "+"}}));
    EXPECT_EQ(coded.text(), "x://h/?a+b=c+d&e=%2B");
}

TEST(Url, BuildingFromParts) {
    // Nothing is parsed here; the text comes from the parts alone. In a path a space becomes %20,
    // not the '+' used in queries.
    parser app;
    app.set_scheme("qiv-app");
    app.set_path("CAM 1 (Studio)");
    EXPECT_EQ(app.text(), "qiv-app:CAM%201%20(Studio)");
    parser colon_first;
    // Without a scheme, a:b/c would be read back as the scheme a with the path b/c.
    colon_first.set_path("a:b/c");
    EXPECT_EQ(colon_first.text(), "") << "the first relative segment cannot hold ':'";
    parser percent;
    // set_path takes plain text, so a lone '%' is a character to encode and not a broken escape.
    percent.set_path("/100%");
    EXPECT_EQ(percent.text(), "/100%25");
    // Setters check their value at once and throw. A scheme cannot begin with a digit, and 8001
    // characters are one over the limit.
    EXPECT_THROW(app.set_scheme("1x"), parser::parse_error);
    EXPECT_THROW(app.set_path(std::string(8001, 'a')), parser::parse_error);
}

TEST(Url, DotSegments) {
    const struct {
        const char* in;
        // Empty segments collapse and a surplus ".." is dropped: in a/../../b the first one
        // removes a, the second finds nothing, and b remains. A final "." keeps the trailing
        // slash, while a final ".." does not.
        const char* out;
    } rows[] = {{"/a/./b/../c", "/a/c"},
                {"//a//b", "/a/b"},
                {"/a/b/", "/a/b/"},
                {"/a/b/..", "/a"},
                {"a/../../b", "b"},
                {"/a/b/.", "/a/b/"},
                {"/..", "/"},
                {"", ""},
                {"/", "/"}};
    for (const auto& row : rows)
        EXPECT_EQ(parser::remove_dot_segments(row.in), row.out) << row.in;
}

TEST(Url, AssignmentKeepsTheTargetsOwnError) {
    parser bad("x://h:99999");
    // Parsing happens on first use, so this call makes the error exist before the assignment.
    bad.host();
    parser good("x://H/p");
    good.host();
    bad = good;
    EXPECT_FALSE(bad.last_error().empty());
    // The parts come from good, so the text is built from them although the old error is still
    // reported.
    EXPECT_EQ(bad.host(), "h");
    EXPECT_EQ(bad.text(), "x://h/p");
    parser moved;
    moved = std::move(good);
    EXPECT_EQ(moved.path(), "/p");
}
