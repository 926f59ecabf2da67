// Linked into every test program: what the program and the programs it starts put into the
// temporary folder (the lock files that keep names unique, log files, the tests' own folders)
// goes into a folder of the program's own, removed with everything in it when the program ends.
// The system's temporary folder is left as it was found.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// Names the folder that an ancestor test program made, so that a test program started by
// another (a death test's child) shares its folder instead of making one of its own.
constexpr const char* own_folder_variable = "QIV_TEST_OWN_TMPDIR";

class own_temp_folder {
public:
    own_temp_folder() {
        const char* inherited = std::getenv(own_folder_variable);
        const char* current = std::getenv("TMPDIR");
        if (inherited != nullptr && current != nullptr && std::string(inherited) == current)
            return;
        std::string pattern =
            std::string(current != nullptr && *current != '\0' ? current : "/tmp") +
            "/qiv-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return;
        path_ = pattern;
        owner_ = getpid();
        setenv("TMPDIR", path_.c_str(), 1);
        setenv(own_folder_variable, path_.c_str(), 1);
    }
    ~own_temp_folder() {
        // A forked child (a death test) ends through exit() too; only the maker removes it.
        if (path_.empty() || getpid() != owner_)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    own_temp_folder(const own_temp_folder&) = delete;
    own_temp_folder& operator=(const own_temp_folder&) = delete;

private:
    std::string path_;
    pid_t owner_ = 0;
};

const own_temp_folder folder;

}  // namespace
