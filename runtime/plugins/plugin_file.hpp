#pragma once
// The per-user plugin file "~/.qiv/qiv-plugins.v1.json": where it is looked for and what it
// says. Reading is kept apart from loading, so the parser can be tested and fuzzed alone.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Processing::QIV::plugins {

inline constexpr const char* plugin_file_tail = "/.qiv/qiv-plugins.v1.json";
// Larger files are not read: nothing a plugin file needs comes near this.
inline constexpr std::size_t plugin_file_max_bytes = std::size_t{1} << 20;

struct listed_plugin {
    std::string name;   // the key under "Plugins"
    std::string dylib;  // handed to the dynamic loader unchanged
};

struct listed_source {
    std::string name;
    std::string ip;  // as written
};

struct plugin_file_contents {
    // The file parsed, both versions are numbers and "Plugins" is present; when false the
    // lists are empty and only the built-in plugins are tried.
    bool usable = false;
    // Why the file is not usable (for the log); null when it is.
    const char* problem = nullptr;
    std::vector<listed_plugin> plugins;  // enabled entries with a text "dylib", in file order
    std::vector<listed_source> sources;  // enabled entries with texts "Name" and "IP"
};

// JSON with trailing commas allowed and comments refused; malformed entries are skipped.
plugin_file_contents parse_plugin_file(std::string_view text);

// The user-database seam: the home folder of a user id, or nothing. Tests point it elsewhere
// so that no test reads a real user's home; null restores the system's user database.
using home_lookup_fn = std::optional<std::string> (*)(uid_t uid);
void set_home_lookup(home_lookup_fn lookup);

// Home folders to try, in order: the effective user's, the real user's when it differs,
// the one of the numeric "SUDO_UID" (null: not set). Empty homes are left out.
std::vector<std::string> plugin_home_candidates(uid_t effective, uid_t real, const char* sudo_uid);
// The path of the plugin file under a home folder (its trailing slashes removed).
std::string plugin_file_path(std::string home);

// Reads the first candidate's plugin file that opens as a regular file, within the size
// bound; nothing when none does. `text` is empty for a file over the bound or unreadable.
struct plugin_file_text {
    std::string path;
    std::string text;
};
std::optional<plugin_file_text> read_first_plugin_file(const std::vector<std::string>& homes);

}  // namespace Processing::QIV::plugins
