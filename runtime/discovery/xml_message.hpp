// Guards for the XML messages that discovery peers send: a size cap and a nesting
// bound checked before the recursive parser ever sees the text.
#pragma once

#include "core/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qiv::reference::mdns {

// Largest message a discovery peer may send; a connection whose unfinished message
// grows past it is dropped as a read error.
inline constexpr size_t max_message_bytes = size_t(1) << 20;

// Deepest element nesting accepted; deeper messages are dropped unparsed, since the
// parser recurses once per level.
inline constexpr int max_xml_depth = 64;

// The runtime's one nesting check, read the way the parser reads.
using qiv::core::xml_depth_within;

// A zero-terminated, writable copy of one message for the in-place parser, or an empty
// vector when the message is too deep to parse safely.
std::vector<char> xml_parse_buffer(std::string_view text);

}  // namespace qiv::reference::mdns

namespace qiv::reference::mdns {

// Reads a port text the way a standard string-to-integer conversion does (leading
// blanks and a sign allowed, text after the digits ignored). False when there are no
// digits or the value lies outside the signed 32-bit range.
bool parse_port_number(std::string_view text, int64_t& value);
// As parse_port_number, keeping the low 16 bits of the value (70000 gives 4464). A
// nonzero value whose low bits are 0 gives port 0, which callers treat as unusable.
bool parse_port_text(std::string_view text, uint16_t& port);

}  // namespace qiv::reference::mdns
