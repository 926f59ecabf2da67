#pragma once
// Guards for XML texts that arrive from the network before they reach rapidxml.

#include <cstddef>
#include <string_view>

namespace qiv::reference::recv {

// rapidxml descends one stack frame per element level; a sender could crash the
// process with a deeply nested text. Texts nested deeper than this are dropped.
inline constexpr int max_xml_depth = 64;

// True when the text's element nesting stays within `limit` levels. The scan is
// deliberately rough (it never underestimates), so a text it accepts is safe to parse.
bool xml_depth_within(std::string_view text, int limit = max_xml_depth);

}  // namespace qiv::reference::recv
