// Linked into every test program: the plugin host finds no user home unless a test declares
// one, so no test reads a plugin file from the home folder of the user running it.
#include <optional>
#include <string>

#include "plugins/plugin_file.hpp"

namespace {

std::optional<std::string> no_home(uid_t) {
    return std::nullopt;
}

// The seam is a constant-initialised atomic, so setting it here does not depend on the order in
// which the linker runs static initialisers.
[[maybe_unused]] const bool home_lookup_pointed = [] {
    Processing::QIV::plugins::set_home_lookup(&no_home);
    return true;
}();

}  // namespace
