#pragma once
// Runs tests of this binary again inside a network namespace made for them
// ("unshare -rn"), after a shell set-up of its interfaces. The test body runs only in
// the child, marked by an environment variable; where no namespace can be made, the
// test skips. Nothing joins a group or adds an address in the machine's namespace.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qiv::test {

inline int run_shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool inside_namespace(const char* marker) {
    return std::getenv(marker) != nullptr;
}

// In the parent: checks that the set-up works in a namespace, then runs the tests
// that match `filter` in a fresh one. Returns false when the test was skipped.
inline void run_in_namespace(const char* marker, const std::string& setup,
                             const std::string& filter) {
    if (run_shell("unshare -rn sh -c '" + setup + "' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no network namespace with this set-up here";
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string command = std::string(marker) + "=1 unshare -rn sh -c '" + setup +
                                " && exec \"" + self + "\" --gtest_filter=" + filter + "'";
    EXPECT_EQ(run_shell(command), 0);
}

}  // namespace qiv::test
