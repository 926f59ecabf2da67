#pragma once
// The front's own finder as the directory through which it and its receivers look
// sources up by name.

#include <memory>

#include "recv/front_context.hpp"

namespace qiv::core {
class config_store;
}

namespace qiv::reference::recv {

// A finder for "_qiv._tcp" that keeps sources of every group, shows local sources, and
// lists neither extra addresses' sources, plugin sources nor configured apps; null when it
// cannot be made.
std::unique_ptr<source_directory> make_finder_directory(const core::config_store* store);

}  // namespace qiv::reference::recv
