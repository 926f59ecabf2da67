// Messages of the discovery-server protocol: XML texts, each ended by a zero byte on
// the wire. A party looking for sources sends "<query/>" and receives the server's whole
// list ("sources") followed by single additions ("add_source") and removals
// ("remove_source"); an announcing party sends the "source" element of its source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>
#include <rapidxml/rapidxml.hpp>

namespace Processing::QIV::tDNS {

// One announced source. A source with an empty name counts as no source.
struct source {
    std::string name;
    asio::ip::address address = asio::ip::address_v4();
    uint16_t port = 0;
    std::vector<std::string> groups;
    std::string metadata;
};

// A "source" element whose address or port cannot be read.
struct source_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True when `name` selects `keyword`: equal without regard to ASCII case over the
// name's own length, and no longer than the keyword. Peers rely on the short forms.
bool root_name_selects(std::string_view name, std::string_view keyword);

// Reads one "source" element; an element of another name gives an empty source.
// Throws source_error for an address or port that cannot be read.
source parse_source_element(const rapidxml::xml_node<char>* element);

// Parses a whole text and reads its first top-level element; any failure gives an
// empty source.
source parse_source_text(std::string_view text);

// The source element on one line, without indentation.
std::string write_source_element(const source& announced);

// Address text of an announced source: dotted IPv4, or IPv6 with "%" and the scope
// (interface name for link-local addresses when such an interface exists).
std::string source_address_text(const asio::ip::address& address);

// Reads an address text with an optional "%scope" (interface name or number); false for
// anything else, host names included.
bool parse_source_address(std::string_view text, asio::ip::address& address);

// What a received message does to a query client's list.
enum class message_result {
    dropped,  // not readable: list unchanged, owner not told
    handled,  // a root element was found: owner is told, whether or not the list changed
};

// One server's list as a query client keeps it: the entries in the server's order
// (entries of one name are not merged), the number of entries of each name, so that a
// new name is known without a walk through the list, and the bytes the entries hold.
class server_list {
public:
    const std::vector<source>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }
    bool contains(const std::string& name) const { return name_counts_.count(name) != 0; }
    void clear();
    void append(source entry);
    // A name denotes the first entry that holds it; false when there is none.
    bool erase_first_named(const std::string& name);
    const source* first_named(const std::string& name) const;

private:
    std::vector<source> entries_;
    std::unordered_map<std::string, std::size_t> name_counts_;
    std::size_t bytes_ = 0;
};

// What one server's list holds at most: a server cannot grow every finder's list (and
// every snapshot of it) without end, neither with many names nor with large entries.
inline constexpr std::size_t max_sources_per_server = 65536;
inline constexpr std::size_t max_source_bytes_per_server = std::size_t(32) << 20;  // 32 MiB
// Each entry's fields: a longer name is not taken; longer metadata is left out (the entry
// is taken without it); groups past the count, or longer, are left out.
inline constexpr std::size_t max_source_name_bytes = 1024;
inline constexpr std::size_t max_source_metadata_bytes = 64 * 1024;
inline constexpr std::size_t max_source_groups = 64;
inline constexpr std::size_t max_source_group_bytes = 256;

// The bytes an entry holds in a list, its own size included.
std::size_t source_bytes(const source& entry);

// Applies one received message to a server's list. A "sources" message with an
// unreadable entry replaces the list with the entries before it and counts as dropped.
// An entry's fields are cut to their caps first. A new name that would take the list past
// `max_sources_per_server` entries or `max_source_bytes_per_server` bytes, or whose name
// is over its cap, is not taken, and `refused` tells so.
message_result apply_query_message(std::string_view text, server_list& sources, bool& refused);

}  // namespace Processing::QIV::tDNS
