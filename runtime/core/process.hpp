// Facts about the running process and its machine, and loading shared libraries by name.
#pragma once

#include <string>

namespace qiv::core {

// "TMPDIR" when set and not empty, else "/tmp/"; always ends in "/".
std::string temp_directory();

// The host name with ASCII letters upper-cased; empty when the system reports none.
std::string host_name_upper();

// The running program's file name without folder and last extension; the process id in
// decimal when the program's path cannot be read.
std::string executable_base_name();

// A shared library loaded from the first of a list of candidate paths. A library once loaded
// stays loaded for the rest of the process.
struct dynamic_library {
    void* handle = nullptr;
    std::string path;
};

// Tries each non-null path in order (lazy binding) and keeps the first that loads.
void dynamic_library_open_first(dynamic_library& library, const char* const* paths, size_t count);

// The symbol's address, or null when no library is loaded or the symbol is missing.
void* dynamic_library_symbol(const dynamic_library& library, const char* name);

}  // namespace qiv::core
