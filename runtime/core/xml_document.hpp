// rapidxml documents kept on the heap: each holds a 64 KiB node pool, and a few of them in
// one stack frame would take more stack than the parser's whole allowed nesting.
#pragma once

#include <memory>
#include <rapidxml/rapidxml.hpp>

namespace qiv::core {

using xml_document_ptr = std::unique_ptr<rapidxml::xml_document<>>;

inline xml_document_ptr new_xml_document() {
    return std::make_unique<rapidxml::xml_document<>>();
}

}  // namespace qiv::core
