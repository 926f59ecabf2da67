// One discovered source, as every feed of a finder reports it, and the sorted list of
// them that a finder hands out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::reference::mdns {

using group_list = std::vector<std::string>;

struct source_record {
    std::string name;          // full name shown to users and matched by name look-ups
    std::string service_type;  // DNS-SD type the source was found under, or empty
    std::string service_name;  // DNS-SD full name (mDNS) or "name.type" (per-machine lists)
    std::string address;       // "a.b.c.d:port", or a plugin's URL
    std::string url;           // what the API hands out as the source's URL
    std::string metadata;      // discovery-server metadata, empty for other feeds
    uint32_t ipv4 = 0;         // network byte order; 0 when unknown
    uint16_t port = 0;         // host byte order; 0 when unknown
    group_list groups;
    bool routing = false;
    bool routing_server = false;
};

using source_list = std::vector<source_record>;

// Equal in name, service_type, ipv4, port, routing flags and groups (in order, byte for
// byte). Address, url, service_name and metadata do not take part.
bool source_record_equal(const source_record& a, const source_record& b);

// Equal without regard to ASCII case.
bool text_equal_nocase(std::string_view a, std::string_view b);

// True when some group of `a` equals some group of `b` without regard to ASCII case.
bool groups_intersect(const group_list& a, const group_list& b);

// Splits a comma-separated group text (quotes allowed); an empty result becomes the
// single default item when that is not empty.
group_list parse_group_list(std::string_view text, std::string_view default_item);

// Source-list order: natural case-insensitive name, then the stored IPv4 bytes read as a
// little-endian number, then the port.
bool source_list_before(const source_record& a, const source_record& b);
void source_list_sort(source_list& list);

// A copy of the record's address text, which the caller keeps after the list changes.
std::string source_address_copy(const source_record& record);

// "a.b.c.d:port" for an IPv4 address in network byte order.
std::string ipv4_address_text(uint32_t ipv4, uint16_t port);

}  // namespace qiv::reference::mdns
