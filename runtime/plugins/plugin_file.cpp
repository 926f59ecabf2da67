// Finding, reading and parsing the per-user plugin file.
#include "plugins/plugin_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <rapidjson/document.h>

namespace Processing::QIV::plugins {
namespace {

using json_value = rapidjson::Value;

// Trailing commas are part of the file's format; comments are not. Iterative parsing keeps
// deep nesting off the stack.
constexpr unsigned plugin_file_parse_flags =
    rapidjson::kParseTrailingCommasFlag | rapidjson::kParseIterativeFlag;

std::optional<std::string> system_home_of(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return std::nullopt;
    return std::string(found->pw_dir);
}

std::atomic<home_lookup_fn> home_lookup{nullptr};

void add_home(std::vector<std::string>& homes, uid_t uid) {
    const home_lookup_fn lookup = home_lookup.load();
    std::optional<std::string> home = lookup ? lookup(uid) : system_home_of(uid);
    if (home && !home->empty())
        homes.push_back(std::move(*home));
}

// The value of an object's member, or null.
const json_value* member_of(const json_value& object, const char* name) {
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? nullptr : &found->value;
}

// Only the boolean false disables an entry.
bool entry_enabled(const json_value& entry) {
    const json_value* enabled = member_of(entry, "Enabled");
    return !enabled || !enabled->IsFalse();
}

std::optional<std::string> text_member(const json_value& entry, const char* name) {
    const json_value* value = member_of(entry, name);
    if (!value || !value->IsString())
        return std::nullopt;
    return std::string(value->GetString(), value->GetStringLength());
}

bool number_member(const json_value& object, const char* name) {
    const json_value* value = member_of(object, name);
    return value && value->IsNumber();
}

void read_plugins(const json_value& plugins, plugin_file_contents& out) {
    if (!plugins.IsObject())
        return;
    for (auto it = plugins.MemberBegin(); it != plugins.MemberEnd(); ++it) {
        if (!it->value.IsObject() || !entry_enabled(it->value))
            continue;
        auto dylib = text_member(it->value, "dylib");
        if (!dylib)
            continue;
        out.plugins.push_back(
            {std::string(it->name.GetString(), it->name.GetStringLength()), std::move(*dylib)});
    }
}

void read_sources(const json_value& sources, plugin_file_contents& out) {
    if (!sources.IsObject())
        return;
    for (auto it = sources.MemberBegin(); it != sources.MemberEnd(); ++it) {
        if (!it->value.IsObject() || !entry_enabled(it->value))
            continue;
        auto name = text_member(it->value, "Name");
        auto ip = text_member(it->value, "IP");
        if (!name || !ip)
            continue;
        out.sources.push_back({std::move(*name), std::move(*ip)});
    }
}

}  // namespace

plugin_file_contents parse_plugin_file(std::string_view text) {
    plugin_file_contents out;
    rapidjson::Document document;
    document.Parse<plugin_file_parse_flags>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        out.problem = "not a JSON object";
        return out;
    }
    if (!number_member(document, "QIV_MAJOR_VERSION") ||
        !number_member(document, "QIV_MINOR_VERSION")) {
        out.problem = "\"QIV_MAJOR_VERSION\" and \"QIV_MINOR_VERSION\" must both be numbers";
        return out;
    }
    const json_value& top = document;
    const json_value* plugins = member_of(top, "Plugins");
    if (!plugins) {
        out.problem = "no \"Plugins\" member";
        return out;
    }
    out.usable = true;
    read_plugins(*plugins, out);
    if (const json_value* sources = member_of(top, "Sources"))
        read_sources(*sources, out);
    return out;
}

void set_home_lookup(home_lookup_fn lookup) {
    home_lookup.store(lookup);
}

std::vector<std::string> plugin_home_candidates(uid_t effective, uid_t real, const char* sudo_uid) {
    std::vector<std::string> homes;
    add_home(homes, effective);
    if (real != effective)
        add_home(homes, real);
    if (sudo_uid != nullptr) {
        // Read the way strtoul reads it: leading blanks and a sign are taken, trailing text
        // is ignored; no digits, or a value beyond a user id, leaves the candidate out.
        char* end = nullptr;
        errno = 0;
        const unsigned long uid = std::strtoul(sudo_uid, &end, 10);
        if (end != sudo_uid && errno != ERANGE && uid <= UINT32_MAX)
            add_home(homes, static_cast<uid_t>(uid));
    }
    return homes;
}

std::string plugin_file_path(std::string home) {
    while (!home.empty() && home.back() == '/')
        home.pop_back();
    return home + plugin_file_tail;
}

std::optional<plugin_file_text> read_first_plugin_file(const std::vector<std::string>& homes) {
    for (const auto& home : homes) {
        plugin_file_text file{plugin_file_path(home), {}};
        // Only a regular file counts as the plugin file: anything else in its place (a FIFO,
        // a device, a folder) is not even opened. The open is non-blocking and the type is
        // checked again on what was opened, in case the path changed in between.
        struct stat before {};
        if (::stat(file.path.c_str(), &before) != 0 || !S_ISREG(before.st_mode))
            continue;
        const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            continue;
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(fd);
            continue;
        }
        bool within_bound = true;
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                within_bound = n == 0;
                break;
            }
            if (file.text.size() + static_cast<size_t>(n) > plugin_file_max_bytes) {
                within_bound = false;
                break;
            }
            file.text.append(chunk, static_cast<size_t>(n));
        }
        ::close(fd);
        if (!within_bound)
            file.text.clear();
        return file;
    }
    return std::nullopt;
}

}  // namespace Processing::QIV::plugins
