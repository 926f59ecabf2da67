// Messages of a listed machine's service-list server (TCP, port 5960): XML texts, each
// ended by a zero byte, each holding the machine's whole list of services.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "discovery/source_record.hpp"

namespace qiv::reference::mdns {

inline constexpr const char* listed_service_type = "_qiv._tcp";

// Turns one message from the machine at `ipv4` (network byte order) into its sorted
// source list. No value when the message is to be ignored (it does not start with "<",
// is not well-formed or is nested too deep); an empty list when it holds neither a
// "qiv" nor a "qiv_service_list" root. Services without a usable name or port are
// skipped, and with `filter_groups` so are services sharing no group with `groups`.
std::optional<source_list> parse_service_list(std::string_view text, uint32_t ipv4,
                                              bool filter_groups, const group_list& groups);

}  // namespace qiv::reference::mdns
