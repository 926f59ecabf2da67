#pragma once
// Runs a check in a child process that cannot start threads: the child drops to the user
// "nobody" and sets its process limit to 0, so every thread creation fails with EAGAIN.
// The check's return value becomes the child's exit status; a crash or abort shows as a
// status other than 0..255.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qiv::test {

// True when the process may act as another user (the limit binds no one else).
inline bool can_limit_threads() {
    return geteuid() == 0;
}

// The child's exit status, or -1 when it did not exit normally.
inline int run_without_new_threads(const std::function<int()>& check) {
    const pid_t child = fork();
    if (child == 0) {
        const rlimit none{0, 0};
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(200);
        _exit(check());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

}  // namespace qiv::test
