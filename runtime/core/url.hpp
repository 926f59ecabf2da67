// One URL held both as text and as its parts (RFC 3986 generic syntax), converting between
// the two: parse takes the text apart, build writes the text from the parts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Processing::QIV::Plugins::Lib::URL {

class parser {
public:
    // Malformed input.
    class parse_error : public std::invalid_argument {
    public:
        using std::invalid_argument::invalid_argument;
    };
    // Parts that do not fit together.
    class build_error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    static constexpr size_t max_length = 8000;
    static constexpr uint8_t no_authority = 255;
    static constexpr uint8_t kind_name = 0;
    static constexpr uint8_t kind_ipv4 = 4;
    static constexpr uint8_t kind_ipv6 = 6;

    using query_list = std::vector<std::pair<std::string, std::string>>;

    // A record to be built from parts.
    parser() = default;
    // A record that parses the text when a part is first read.
    explicit parser(std::string text);

    parser(const parser& other) { copy_assign(other); }
    parser(parser&& other) noexcept { move_assign(other); }
    parser& operator=(const parser& other) { return copy_assign(other); }
    parser& operator=(parser&& other) noexcept { return move_assign(other); }
    parser& copy_assign(const parser& other);
    parser& move_assign(parser& other) noexcept;

    // Parses the text into the parts; throws parse_error and then leaves the parts as they
    // were.
    void parse();
    // Writes the text from the parts; never throws (parts that do not fit give "").
    void build();

    void set_scheme(const std::string& scheme);
    void set_path(const std::string& path);

    // Readers parse first when needed, keeping a parse failure in last_error().
    const std::string& scheme();
    const std::string& user_info();
    const std::string& host();
    const std::string& port();
    const std::string& path();
    const query_list& query();
    const std::string& fragment();
    uint8_t host_kind();
    // The text, built from the parts when they changed.
    const std::string& text();

    const std::string& last_error() const { return last_error_; }
    bool parsed() const { return parsed_; }
    void set_keep_host_case(bool keep) { keep_host_case_ = keep; }

    // Removes "." and ".." segments as the parser does for paths.
    static std::string remove_dot_segments(const std::string& path);
    // The canonical text of an IPv6 address (lower case, zeros compressed); throws
    // parse_error for a malformed address.
    static std::string canonical_ipv6(const std::string& address);

private:
    void ensure_parsed();

    std::string last_error_;
    std::string scheme_;
    std::string user_info_;
    std::string host_;
    std::string port_;
    std::string path_;
    query_list query_;
    std::string fragment_;
    std::string text_;
    bool parsed_ = true;
    bool text_current_ = true;
    uint8_t host_kind_ = no_authority;
    bool future_literal_ = false;  // the host came from a "[vX.…]" literal
    bool keep_host_case_ = false;
};

}  // namespace Processing::QIV::Plugins::Lib::URL
