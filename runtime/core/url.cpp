// Parses URL texts into their parts and builds the text back from the parts.
#include "core/url.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace Processing::QIV::Plugins::Lib::URL {

namespace {

// Splits a URL into decoded, normalised parts and writes the parts back as escaped text. A parser
// object holds both forms, and two flags tell which is up to date: parsed_ for the parts,
// text_current_ for the text. Getters parse and text() builds at the first need, while setters
// make sure the parts are loaded before they change one and then mark the text as outdated.
// Getters and text() store a parse error in last_error_; setters let it reach the caller.
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// strchr also finds the terminating zero of its list; in_set sorts that byte out before it calls
// here.
bool is_plain(char c) {
    return is_alpha(c) || is_digit(c) || std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

// Character sets made of the classes.
enum : unsigned {
    // Bits, so that callers can join classes with |. The percent bit lets raw text keep its
    // escapes during parsing; build does not pass it, so a literal % is written as %25.
    plain = 1,
    at = 2,
    colon = 4,
    slash = 8,
    question = 16,
    percent = 32,
};

// Bytes above 127 belong to no class: parsing refuses them raw and building escapes them.
bool in_set(char c, unsigned set) {
    if (c == '\0')
        return false;
    if ((set & plain) && is_plain(c))
        return true;
    if ((set & at) && c == '@')
        return true;
    if ((set & colon) && c == ':')
        return true;
    if ((set & slash) && c == '/')
        return true;
    if ((set & question) && c == '?')
        return true;
    if ((set & percent) && c == '%')
        return true;
    return false;
}

bool all_in_set(const std::string& text, unsigned set) {
    for (const char c : text) {
        if (!in_set(c, set))
            return false;
    }
    return true;
}

int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Decodes in one pass, so %2541 becomes %41 and is not decoded again. Only query parts are read
// with + as a blank.
std::string percent_decode(const std::string& text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) {
                throw parser::parse_error("Invalid percent encoding");
            }
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else if (plus_is_blank && c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void append_escaped_byte(std::string& out, char c) {
    // Room for %, two digits and the terminating zero. The cast below keeps a negative char from
    // printing as eight digits: byte 0xE9 gives %E9.
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
    out += hex;
}

std::string percent_encode(const std::string& text, unsigned keep) {
    std::string out;
    for (const char c : text) {
        if (in_set(c, keep)) {
            out.push_back(c);
        } else {
            append_escaped_byte(out, c);
        }
    }
    return out;
}

// Mirrors the query reading in parse, which splits at & and ; and takes + as a blank. An = stays
// bare in values because parse splits an entry at its first one: the value a=b+c d is written as
// a=b%2Bc+d.
std::string encode_query_part(const std::string& text, bool is_key) {
    std::string out;
    for (const char c : text) {
        if (c == ' ') {
            out.push_back('+');
        } else if (c == '+') {
            out += "%2B";
        } else if (c == '&') {
            out += "%26";
        } else if (c == ';') {
            out += "%3B";
        } else if (is_key && c == '=') {
            out += "%3D";
        } else if (in_set(c, plain | at | colon | slash | question)) {
            out.push_back(c);
        } else {
            append_escaped_byte(out, c);
        }
    }
    return out;
}

void lower_ascii(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
}

bool valid_scheme(const std::string& scheme) {
    if (scheme.empty() || !is_alpha(scheme[0]))
        return false;
    for (const char c : scheme) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// At most five digits reach stoul, so it cannot throw. 0 and 65535 pass; 080, 65536 and an empty
// port do not.
bool valid_port(const std::string& port) {
    if (port.empty() || port.size() > 5)
        return false;
    for (const char c : port) {
        if (!is_digit(c))
            return false;
    }
    if (port.size() > 1 && port[0] == '0')
        return false;
    return std::stoul(port) <= 65535;
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

}  // namespace

// Nothing is checked here; a malformed text shows up at the first access to a part or to the text.
parser::parser(std::string text) : text_(std::move(text)), parsed_(false), text_current_(false) {}

parser& parser::copy_assign(const parser& other) {
    if (this == &other)
        return *this;
    parsed_ = other.parsed_;
    text_current_ = other.text_current_;
    if (parsed_) {
        scheme_ = other.scheme_;
        user_info_ = other.user_info_;
        host_ = other.host_;
        port_ = other.port_;
        path_ = other.path_;
        query_ = other.query_;
        fragment_ = other.fragment_;
        host_kind_ = other.host_kind_;
        future_literal_ = other.future_literal_;
    }
    // Text that is outdated next to valid parts is not copied, since text() rebuilds it from the
    // parts before returning it.
    if (!(parsed_ && !text_current_))
        text_ = other.text_;
    return *this;
}

parser& parser::move_assign(parser& other) noexcept {
    if (this == &other)
        return *this;
    parsed_ = other.parsed_;
    text_current_ = other.text_current_;
    if (parsed_) {
        scheme_ = std::move(other.scheme_);
        user_info_ = std::move(other.user_info_);
        host_ = std::move(other.host_);
        port_ = std::move(other.port_);
        path_ = std::move(other.path_);
        query_ = std::move(other.query_);
        fragment_ = std::move(other.fragment_);
        host_kind_ = other.host_kind_;
        future_literal_ = other.future_literal_;
    }
    if (!(parsed_ && !text_current_))
        text_ = std::move(other.text_);
    return *this;
}

// /a/./b/../c becomes /a/c. Empty segments inside the path vanish as well, so //a becomes /a, and
// a .. at the top has nothing to remove.
std::string parser::remove_dot_segments(const std::string& path) {
    if (path.empty())
        return {};
    std::vector<std::string> segments;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        segments.push_back(
            path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::vector<std::string> kept;
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        const std::string& s = segments[i];
        if (s.empty() || s == ".")
            continue;
        if (s == "..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(s);
    }
    // The last segment is kept even when empty, since it carries the trailing slash: /a/b/ stays
    // /a/b/ and /a/. becomes /a/.
    const std::string& last = segments.back();
    if (last == ".") {
        kept.emplace_back();
    } else if (last == "..") {
        if (!kept.empty())
            kept.pop_back();
    } else {
        kept.push_back(last);
    }
    // Splitting turned a leading slash into an empty segment that was dropped, so the slash is put
    // back here.
    std::string out = path[0] == '/' ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            out += '/';
        out += kept[i];
    }
    return out;
}

std::string parser::canonical_ipv6(const std::string& address) {
    const std::string error = "IPv6 [" + address + "] is invalid";
    size_t groups = 1;
    for (const char c : address)
        groups += c == ':';
    if (groups > 9)
        throw parse_error(error);  // "::" adds one separator to eight groups
    in6_addr bytes{};
    // inet_pton does the full syntax check; the code below only rewrites the address from the
    // bytes it delivers.
    if (inet_pton(AF_INET6, address.c_str(), &bytes) != 1)
        throw parse_error(error);
    // A dotted IPv4 tail is written back unchanged after six groups.
    const size_t last_colon = address.rfind(':');
    const std::string tail = address.substr(last_colon + 1);
    const bool ipv4_tail = tail.find('.') != std::string::npos;
    const int hex_groups = ipv4_tail ? 6 : 8;
    uint16_t g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = static_cast<uint16_t>(bytes.s6_addr[2 * i] << 8 | bytes.s6_addr[2 * i + 1]);
    int best_start = -1, best_length = 0;
    for (int i = 0; i < hex_groups;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < hex_groups && g[j] == 0)
            ++j;
        // Only runs of two or more zero groups are shortened, and the strict comparison keeps the
        // first of equal runs. 1:0:0:2:0:0:0:3 gives start 4 and length 3, so the result is
        // 1:0:0:2::3.
        if (j - i >= 2 && j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < hex_groups; ++i) {
        if (i == best_start) {
            out += "::";
            // One less than the run, because the loop adds the last step itself.
            i += best_length - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':')
            out += ':';
        char hex[8];
        std::snprintf(hex, sizeof(hex), "%x", g[i]);
        out += hex;
    }
    if (ipv4_tail) {
        if (!out.empty() && out.back() != ':')
            out += ':';
        out += tail;
    }
    return out;
}

// Non-empty text is taken apart into local variables, and the members are assigned at the very
// end, so a parse error leaves the object unchanged.
void parser::parse() {
    const std::string& text = text_;
    if (text.empty()) {
        scheme_.clear();
        user_info_.clear();
        host_.clear();
        port_.clear();
        path_.clear();
        query_.clear();
        fragment_.clear();
        host_kind_ = no_authority;
        future_literal_ = false;
        parsed_ = true;
        text_current_ = true;
        return;
    }
    if (text.size() > max_length)
        throw parse_error("URI is longer than 8000 characters");

    std::string scheme, user_info, host, port, path, fragment;
    query_list query;
    uint8_t host_kind = no_authority;
    bool future_literal = false;

    // Scheme.
    size_t pos = 0;
    // A colon ends a scheme only if it comes before any /, ? or #: a/b:c has no scheme, while
    // host:80 reads as scheme host and path 80.
    const size_t first = text.find_first_of(":/?#");
    if (first != std::string::npos && text[first] == ':') {
        scheme = text.substr(0, first);
        if (!valid_scheme(scheme))
            throw parse_error("Scheme in " + quoted(text) + " is invalid");
        pos = first + 1;
    }

    // Authority.
    if (text.compare(pos, 2, "//") == 0) {
        pos += 2;
        const size_t end = std::min(text.find_first_of("/?#", pos), text.size());
        const std::string authority = text.substr(pos, end - pos);
        pos = end;
        size_t host_start = 0;
        // The first @ ends the user info; a second one lands in the host or port, whose checks
        // refuse it.
        const size_t at_sign = authority.find('@');
        if (at_sign != std::string::npos) {
            user_info = authority.substr(0, at_sign);
            if (!all_in_set(user_info, plain | colon | percent)) {
                throw parse_error("User info in " + quoted(text) + " is invalid");
            }
            host_start = at_sign + 1;
        }
        const std::string host_error = "Host address in " + quoted(text) + " is invalid";
        size_t after_host = 0;
        if (host_start < authority.size() && authority[host_start] == '[') {
            const size_t close = authority.find(']', host_start);
            if (close == std::string::npos)
                throw parse_error("Missing ] in " + quoted(text));
            const std::string literal = authority.substr(host_start + 1, close - host_start - 1);
            after_host = close + 1;
            // A future-version literal has one hex digit, a dot and at least one character:
            // [v7.a:b] gives kind 7 and host a:b. future_literal tells such a digit from the
            // built-in kind codes.
            if (!literal.empty() && (literal[0] == 'v' || literal[0] == 'V')) {
                if (literal.size() < 4 || !is_hex(literal[1]) || literal[2] != '.' ||
                    !all_in_set(literal.substr(3), plain | colon)) {
                    throw parse_error(host_error);
                }
                host_kind = static_cast<uint8_t>(hex_value(literal[1]));
                future_literal = true;
                host = literal.substr(3);
            } else {
                // A rough filter by length and characters; canonical_ipv6 makes the full check
                // further down.
                if (literal.size() < 2 || literal.size() > 254)
                    throw parse_error(host_error);
                for (const char c : literal) {
                    if (!is_hex(c) && c != ':' && c != '.')
                        throw parse_error(host_error);
                }
                host_kind = kind_ipv6;
                host = literal;
            }
            if (after_host < authority.size() && authority[after_host] != ':') {
                throw parse_error(host_error);
            }
        } else {
            after_host = std::min(authority.find(':', host_start), authority.size());
            host = authority.substr(host_start, after_host - host_start);
            bool dotted = host.size() >= 7 && host.size() <= 254;
            for (const char c : host)
                dotted = dotted && (is_digit(c) || c == '.');
            if (dotted) {
                host_kind = kind_ipv4;
            } else {
                if (!all_in_set(host, plain))
                    throw parse_error(host_error);
                host_kind = kind_name;
            }
        }
        // Here after_host stands on a colon in both cases, so a colon with nothing after it yields
        // an empty port, which is refused.
        if (after_host < authority.size()) {
            port = authority.substr(after_host + 1);
            if (!valid_port(port)) {
                throw parse_error("Port " + quoted(port) + " in " + quoted(text) + " is invalid");
            }
        }
    }

    // Path, query and fragment.
    const size_t path_end = std::min(text.find_first_of("?#", pos), text.size());
    path = text.substr(pos, path_end - pos);
    if (!all_in_set(path, plain | at | colon | slash | percent)) {
        throw parse_error("Path " + quoted(path) + " in " + quoted(text) + " is invalid");
    }
    pos = path_end;
    std::string raw_query;
    if (pos < text.size() && text[pos] == '?') {
        const size_t query_end = std::min(text.find('#', pos), text.size());
        raw_query = text.substr(pos + 1, query_end - pos - 1);
        pos = query_end;
    }
    if (pos < text.size() && text[pos] == '#') {
        fragment = text.substr(pos + 1);
        if (!all_in_set(fragment, plain | at | colon | slash | question | percent)) {
            throw parse_error("Fragment " + quoted(fragment) + " in " + quoted(text) +
                              " is invalid");
        }
    }
    if (!raw_query.empty()) {
        const unsigned query_chars = plain | at | colon | slash | question | percent;
        size_t start = 0;
        for (;;) {
            // a=1&b;c=x=y gives the entries (a, 1), (b, empty) and (c, x=y).
            const size_t end = std::min(raw_query.find_first_of("&;", start), raw_query.size());
            const std::string entry = raw_query.substr(start, end - start);
            const size_t equals = entry.find('=');
            const std::string key = entry.substr(0, equals);
            const std::string value =
                equals == std::string::npos ? std::string() : entry.substr(equals + 1);
            if (!all_in_set(key, query_chars)) {
                throw parse_error("Query key " + quoted(key) + " in " + quoted(text) +
                                  " is invalid");
            }
            if (!all_in_set(value, query_chars)) {
                throw parse_error("Query value " + quoted(value) + " in " + quoted(text) +
                                  " is invalid");
            }
            // Decoded only after splitting, so %26 and %3D stay inside their key or value.
            query.emplace_back(percent_decode(key, true), percent_decode(value, true));
            if (end == raw_query.size())
                break;
            start = end + 1;
        }
    }

    // Decoding follows the split and the character checks, so an escaped delimiter such as %40
    // can't shift the borders between parts.
    user_info = percent_decode(user_info, false);
    host = percent_decode(host, false);
    path = percent_decode(path, false);
    fragment = percent_decode(fragment, false);

    lower_ascii(scheme);
    // Names are folded to lower case unless keep_host_case_ is set; future-version literals keep
    // their spelling.
    if (host_kind == kind_name && !future_literal && !keep_host_case_)
        lower_ascii(host);
    if (host_kind == kind_ipv6 && !future_literal)
        host = canonical_ipv6(host);
    // Runs on the decoded path, so %2E%2E counts as .. too: /a/%2E%2E/b becomes /b.
    path = remove_dot_segments(path);

    scheme_ = std::move(scheme);
    user_info_ = std::move(user_info);
    host_ = std::move(host);
    port_ = std::move(port);
    path_ = std::move(path);
    query_ = std::move(query);
    fragment_ = std::move(fragment);
    host_kind_ = host_kind;
    future_literal_ = future_literal;
    parsed_ = true;
    text_current_ = false;
}

// Rebuilds text_ from the parts, parsing first when that has not happened yet. A text that does
// not parse stays as it is, with the reason in last_error_; parts that cannot form a URL yield an
// empty text.
void parser::build() {
    if (!parsed_) {
        try {
            parse();
            last_error_.clear();
        } catch (const parse_error& e) {
            // The parts do not reflect the text: keep the text as it is.
            last_error_ = e.what();
            return;
        }
    } else {
        last_error_.clear();
    }
    std::string out;
    try {
        if (!scheme_.empty())
            out += scheme_ + ":";
        if (!host_.empty()) {
            out += "//";
            if (!user_info_.empty())
                out += percent_encode(user_info_, plain | colon) + "@";
            // A future-version literal keeps its brackets even when its version digit
            // equals one of the other kinds' codes (v0, v4, v6), or the built text would
            // no longer parse.
            const bool plain_host =
                host_kind_ == kind_name || host_kind_ == kind_ipv4 || host_kind_ == no_authority;
            if (future_literal_ || (!plain_host && host_kind_ != kind_ipv6)) {
                char kind[4];
                std::snprintf(kind, sizeof(kind), "%X", host_kind_);
                out += std::string("[v") + kind + "." + host_ + "]";
            } else if (host_kind_ == kind_ipv6) {
                out += "[" + host_ + "]";
            } else {
                out += host_;
            }
            const bool default_port =
                (scheme_ == "http" && port_ == "80") || (scheme_ == "https" && port_ == "443");
            if (!port_.empty() && !default_port)
                out += ":" + port_;
            // Without the slash the path would run into the host: host and a/b would read as
            // hosta/b.
            if (!path_.empty() && path_[0] != '/') {
                throw build_error("Path must start with '/' when host is not empty");
            }
        } else {
            if (!user_info_.empty())
                throw build_error("User info defined, but host is empty");
            if (!port_.empty())
                throw build_error("Port defined, but host is empty");
            if (!path_.empty() && path_[0] != '/') {
                // Read back without a scheme, a:b would be scheme a and path b; x/a:b is fine
                // because the slash comes first.
                const size_t colon_at = path_.find(':');
                if (colon_at != std::string::npos && colon_at < path_.find('/')) {
                    throw build_error("The first segment of the relative path can't contain ':'");
                }
            }
        }
        // The parts hold decoded text, so ?, # and % in the path are escaped here; otherwise parse
        // would cut the path or decode it again.
        out += percent_encode(path_, plain | at | colon | slash);
        if (!query_.empty()) {
            out += '?';
            for (size_t i = 0; i < query_.size(); ++i) {
                const auto& [key, value] = query_[i];
                if (key.empty()) {
                    throw build_error(i == 0 ? "First query entry has no key"
                                             : "A query entry has no key");
                }
                if (i > 0)
                    out += '&';
                out += encode_query_part(key, true);
                // An empty value drops its =, so a= comes back as a.
                if (!value.empty())
                    out += "=" + encode_query_part(value, false);
            }
        }
        if (!fragment_.empty()) {
            out += "#" + percent_encode(fragment_, plain | at | colon | slash | question);
        }
    } catch (const build_error&) {
        // Discards the half-built text; with text_current_ set below, text() returns the empty
        // text without building again.
        out.clear();
    }
    text_ = std::move(out);
    text_current_ = true;
}

void parser::set_scheme(const std::string& scheme) {
    if (!valid_scheme(scheme))
        throw parse_error("Invalid scheme " + quoted(scheme));
    // The parts must be loaded first, or a later parse would overwrite the new scheme. A parse
    // error passes to the caller here.
    if (!parsed_)
        parse();
    last_error_.clear();
    std::string lowered = scheme;
    lower_ascii(lowered);
    if (lowered == scheme_)
        return;
    scheme_ = lowered;
    text_current_ = false;
    // A port that is the default of the new scheme is dropped from the parts: changing to https
    // with port 443 leaves port_ empty.
    if ((scheme_ == "http" && port_ == "80") || (scheme_ == "https" && port_ == "443")) {
        port_.clear();
    }
}

// Takes a decoded path: a % in it is a plain character and is escaped when the text is built.
void parser::set_path(const std::string& path) {
    if (path.size() > max_length) {
        throw parse_error("Path is longer than 8000 characters " + quoted(path));
    }
    if (!parsed_)
        parse();
    last_error_.clear();
    std::string cleaned = remove_dot_segments(path);
    if (cleaned == path_)
        return;
    path_ = std::move(cleaned);
    text_current_ = false;
}

void parser::ensure_parsed() {
    if (parsed_)
        return;
    try {
        parse();
        last_error_.clear();
    } catch (const parse_error& e) {
        // parsed_ stays false, so the getter returns the member as it stands and the next access
        // parses again.
        last_error_ = e.what();
    }
}

// Not const, since the first call may parse. The reference is to the member itself, so it shows
// later changes of the part.
const std::string& parser::scheme() {
    ensure_parsed();
    return scheme_;
}
const std::string& parser::user_info() {
    ensure_parsed();
    return user_info_;
}
const std::string& parser::host() {
    ensure_parsed();
    return host_;
}
const std::string& parser::port() {
    ensure_parsed();
    return port_;
}
const std::string& parser::path() {
    ensure_parsed();
    return path_;
}
const parser::query_list& parser::query() {
    ensure_parsed();
    return query_;
}
const std::string& parser::fragment() {
    ensure_parsed();
    return fragment_;
}
uint8_t parser::host_kind() {
    ensure_parsed();
    return host_kind_;
}

// Building also loads the parts when needed, so even an object whose parts were never read returns
// its normalised text.
const std::string& parser::text() {
    if (!text_current_)
        build();
    return text_;
}

}  // namespace Processing::QIV::Plugins::Lib::URL
