// Discovered source records and the order of the sorted list a finder hands out.
#include "discovery/source_record.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

#include "core/text.hpp"

namespace qiv::reference::mdns {

bool text_equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

namespace {

// The stored address bytes (first octet lowest in memory) read as a little-endian
// number: the last octet is the most significant. Peers sort lists this way.
uint32_t address_order_key(uint32_t ipv4) {
    unsigned char bytes[4];
    std::memcpy(bytes, &ipv4, sizeof bytes);
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

}  // namespace

bool source_record_equal(const source_record& a, const source_record& b) {
    return a.name == b.name && a.service_type == b.service_type && a.ipv4 == b.ipv4 &&
           a.port == b.port && a.routing == b.routing && a.routing_server == b.routing_server &&
           a.groups == b.groups;
}

bool groups_intersect(const group_list& a, const group_list& b) {
    for (const auto& x : a)
        for (const auto& y : b)
            if (text_equal_nocase(x, y))
                return true;
    return false;
}

group_list parse_group_list(std::string_view text, std::string_view default_item) {
    group_list groups = qiv::core::split_quoted_list(text.data(), text.size());
    if (groups.empty() && !default_item.empty())
        groups.emplace_back(default_item);
    return groups;
}

bool source_list_before(const source_record& a, const source_record& b) {
    int by_name = qiv::core::natural_compare_nocase(a.name.c_str(), b.name.c_str());
    if (by_name != 0)
        return by_name < 0;
    uint32_t ka = address_order_key(a.ipv4), kb = address_order_key(b.ipv4);
    if (ka != kb)
        return ka < kb;
    return a.port < b.port;
}

void source_list_sort(source_list& list) {
    // Names come from the network. A merge sort stays inside the list whatever the
    // comparison does, where an introsort may run past the end on a comparison that is
    // not a strict weak order.
    std::stable_sort(list.begin(), list.end(), source_list_before);
}

std::string source_address_copy(const source_record& record) {
    return record.address;
}

std::string ipv4_address_text(uint32_t ipv4, uint16_t port) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = ipv4;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

}  // namespace qiv::reference::mdns
