// Messages of the discovery-server protocol: XML texts, each ended by a zero byte on
// the wire. A party looking for sources sends "<query/>" and receives the server's whole
// list ("sources") followed by single additions ("add_source") and removals
// ("remove_source"); an announcing party sends the "source" element of its source.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Applies one received message to a server's list. A "sources" message with an
// unreadable entry is dropped whole, so the list is never left half replaced.
message_result apply_query_message(std::string_view text, std::vector<source>& sources);

}  // namespace Processing::QIV::tDNS
