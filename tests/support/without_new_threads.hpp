#pragma once
// Runs a check in a child process that cannot start threads: the child drops to the user
// "nobody" and sets its process limit to 0, so every thread creation fails with EAGAIN.
// The check's return value becomes the child's exit status; a crash or abort shows as a
// status other than 0..255.

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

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

// Runs a check in a child process as the user "nobody", whose threads the check takes away
// and gives back through the two functions it is passed, while this process runs
// `meanwhile`. Exit status as above.
inline int run_with_threads_taken_away(
    const std::function<int(const std::function<void()>& take_away,
                            const std::function<void()>& give_back)>& check,
    const std::function<void()>& meanwhile) {
    const pid_t child = fork();
    if (child == 0) {
        // The hard limit stays as it is: the soft one goes to 0 and back up to it.
        rlimit limit{};
        if (getrlimit(RLIMIT_NPROC, &limit) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(200);
        const auto take_away = [limit] {
            const rlimit none{0, limit.rlim_max};
            setrlimit(RLIMIT_NPROC, &none);
        };
        const auto give_back = [limit] {
            const rlimit all{limit.rlim_max, limit.rlim_max};
            setrlimit(RLIMIT_NPROC, &all);
        };
        _exit(check(take_away, give_back));
    }
    if (child > 0)
        meanwhile();
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// One byte through a pipe between the two processes, for steps they take in turn.
class step_pipe {
public:
    step_pipe() {
        if (pipe(fds_) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~step_pipe() {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    step_pipe(const step_pipe&) = delete;
    step_pipe& operator=(const step_pipe&) = delete;
    void signal(char step) { (void)!write(fds_[1], &step, 1); }
    // The next step, or 0 when none came within the time-out.
    char wait(int timeout_ms) {
        pollfd p{fds_[0], POLLIN, 0};
        char step = 0;
        if (poll(&p, 1, timeout_ms) == 1 && read(fds_[0], &step, 1) == 1)
            return step;
        return 0;
    }
    // A short text (up to 255 bytes), as its length and its bytes.
    void send_text(const std::string& text) {
        signal(static_cast<char>(text.size()));
        for (char c : text)
            signal(c);
    }
    // The text, or an empty one when it did not come within the time-out.
    std::string wait_text(int timeout_ms) {
        const auto size = static_cast<unsigned char>(wait(timeout_ms));
        std::string text;
        for (unsigned i = 0; i < size; ++i) {
            const char c = wait(timeout_ms);
            if (c == 0)
                return {};
            text.push_back(c);
        }
        return text;
    }

private:
    int fds_[2];
};

}  // namespace qiv::test
