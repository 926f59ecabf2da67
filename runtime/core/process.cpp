// Facts about the running process and its machine, and loading shared libraries by name.
#include "core/process.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qiv::core {

std::string temp_directory() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, which also guarantees that back() below has a character to
    // look at.
    if (dir == nullptr || *dir == '\0')
        return "/tmp/";
    std::string out(dir);
    if (out.back() != '/')
        out += '/';
    return out;
}

std::string host_name_upper() {
    char buffer[65] = {};
    if (gethostname(buffer, 64) != 0)
        return {};
    buffer[64] = '\0';  // a name that fills the buffer is cut at 64 bytes
    std::string out(buffer);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string executable_base_name() {
    static const char* const links[] = {"/proc/self/exe", "/proc/curproc/file",
                                        "/proc/curproc/exe"};
    char buffer[4096];
    for (const char* link : links) {
        // readlink writes no terminating NUL, so the string must be built from the returned count.
        // A link that cannot be read moves on to the next candidate.
        const ssize_t n = readlink(link, buffer, sizeof(buffer) - 1);
        if (n < 0)
            continue;
        std::string path(buffer, static_cast<size_t>(n));
        const size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // Only the last extension goes: "/opt/app/tool.v2.bin" gives "tool.v2".
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos)
            name.resize(dot);
        return name;
    }
    return std::to_string(getpid());
}

void dynamic_library_open_first(dynamic_library& library, const char* const* paths, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (paths[i] == nullptr)
            continue;
        // A failed attempt stores null, so when no candidate loads the handle ends null and symbol
        // lookups answer null; path is set only on success.
        library.handle = dlopen(paths[i], RTLD_LAZY);
        if (library.handle != nullptr) {
            library.path = paths[i];
            return;
        }
    }
}

void* dynamic_library_symbol(const dynamic_library& library, const char* name) {
    // The null test has to come before dlsym: with glibc a null handle means RTLD_DEFAULT, and the
    // lookup would search the whole process instead of this library.
    if (library.handle == nullptr || name == nullptr)
        return nullptr;
    return dlsym(library.handle, name);
}

}  // namespace qiv::core
