// The POSIX encoder process: fork/exec with two pipes and non-blocking writes.
#include "process_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "events.hpp"

extern char** environ;

namespace tolvrane {

namespace {

constexpr int kStallPollMs = 200;
constexpr int kStallsPerReport = 10;  // one "pipe-stall" every 2 s of stall
constexpr int kStopChecks = 50;
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Everything the child needs, prepared before fork: between fork and exec the child of
// a multi-threaded process may only make async-signal-safe calls, so it allocates
// nothing, formats nothing and searches the path from this plan.
struct ChildPlan {
    std::vector<std::string> candidates;  // executable paths to try, in order
    std::vector<char*> argv;              // null-terminated
    // For a file without an interpreter line: "/bin/sh", the file, argv[1...]; the
    // child puts the candidate's path in slot 1.
    std::vector<char*> shell_argv;
    char** envp = nullptr;
    int video_read = -1;
    int video_write = -1;
    int audio_read = -1;
    int audio_write = -1;
    long fd_limit = 0;  // descriptors below this may be open
    pid_t parent = -1;  // the worker
};

// The candidates the search path gives for a program name, as execvp tries them.
std::vector<std::string> exec_candidates(const std::string& program) {
    if (program.empty()) {
        return {};
    }
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    const char* path = std::getenv("PATH");
    const std::string_view search = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = search.find(':', begin);
        std::string_view dir = search.substr(begin, end - begin);
        if (dir.empty()) {
            dir = ".";  // an empty entry names the current folder
        }
        candidates.push_back(std::string(dir) + "/" + program);
        if (end == std::string_view::npos) {
            break;
        }
        begin = end + 1;
    }
    return candidates;
}

void write_stderr(const char* text) {
    const std::size_t length = std::strlen(text);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(STDERR_FILENO, text + done, length - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Async-signal-safe: strerrordesc_np reads a static table, unlike strerror.
[[noreturn]] void child_fail(const char* what, int error) {
    const char* description = strerrordesc_np(error);
    write_stderr(what);
    write_stderr(": ");
    write_stderr(description != nullptr ? description : "Unknown error");
    write_stderr("\n");
    ::_exit(127);
}

// Puts a pipe's read end on the wanted descriptor without close-on-exec.
bool move_to(int fd, int target) {
    if (fd == target) {
        return ::fcntl(fd, F_SETFD, 0) == 0;  // the pipe was made close-on-exec
    }
    if (::dup2(fd, target) < 0) {  // dup2 leaves the new descriptor inheritable
        return false;
    }
    ::close(fd);
    return true;
}

// Marks every descriptor from `first` up close-on-exec, so the encoder inherits only
// its inputs and the worker's stdout/stderr.
void mark_close_on_exec_from(int first, long fd_limit) {
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    for (long fd = first; fd < fd_limit; ++fd) {  // kernels before 5.11
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
}

constexpr const char* kShell = "/bin/sh";

// Runs in the forked child, on the child's own copy of the plan.
[[noreturn]] void run_child(ChildPlan& plan) {
    // The encoder never outlives the worker: one that ignores the end of its inputs would
    // otherwise run on after a worker killed by a signal it cannot handle. The death
    // signal is tied to the thread that forks, the run's main thread, which lives as long
    // as the worker. A worker already gone before the call is caught by the parent check.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent) {
        ::_exit(127);
    }
    ::setsid();  // own process group: the terminal's interrupt reaches only the worker
    // The worker ignores SIGPIPE; the encoder gets the default back.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);

    ::close(plan.video_write);
    if (plan.audio_write >= 0) {
        ::close(plan.audio_write);
    }
    if (!move_to(plan.video_read, STDIN_FILENO)) {
        child_fail("dup2 stdin", errno);
    }
    if (plan.audio_read >= 0 && !move_to(plan.audio_read, 3)) {
        child_fail("dup2 audio", errno);
    }
    mark_close_on_exec_from(plan.audio_read >= 0 ? 4 : 3, plan.fd_limit);

    int error = ENOENT;
    bool denied = false;
    for (auto& candidate : plan.candidates) {
        ::execve(candidate.c_str(), plan.argv.data(), plan.envp);
        error = errno;
        if (error == ENOEXEC) {  // a script without "#!": the shell runs it, as execvp does
            plan.shell_argv[1] = candidate.data();
            ::execve(kShell, plan.shell_argv.data(), plan.envp);
            error = errno;
            break;
        }
        if (error == EACCES) {
            denied = true;
        } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                   error != ETIMEDOUT) {
            break;  // the program exists but cannot run: stop looking, as execvp does
        }
    }
    if (denied && (error == ENOENT || error == ENOTDIR)) {
        error = EACCES;
    }
    child_fail("execvp", error);
}

}  // namespace

std::int32_t exit_code_from_wait_status(bool exited, int status) {
    if (!exited) {
        return 0;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

std::unique_ptr<ProcessBackend> create_process_backend() {
    return std::make_unique<ProcessBackendPosix>();
}

ProcessBackendPosix::~ProcessBackendPosix() {
    try {
        stop();
    } catch (...) {
        // A failed reap while the object goes away has nobody to report to.
    }
}

void ProcessBackendPosix::start(const std::vector<std::string>& arguments, bool audio) {
    if (arguments.empty()) {
        throw std::runtime_error("Cannot start empty command.");
    }
    ChildPlan plan;
    plan.candidates = exec_candidates(arguments.front());
    std::vector<std::string> argv_storage = arguments;
    for (auto& item : argv_storage) {
        plan.argv.push_back(item.data());
    }
    plan.argv.push_back(nullptr);
    std::string shell = kShell;
    plan.shell_argv = {shell.data(), nullptr};
    plan.shell_argv.insert(plan.shell_argv.end(), plan.argv.begin() + 1, plan.argv.end());
    plan.envp = environ;
    plan.fd_limit = ::sysconf(_SC_OPEN_MAX);
    plan.parent = ::getpid();

    // Close-on-exec from birth, so no other child started meanwhile inherits them.
    int video[2];
    if (::pipe2(video, O_CLOEXEC) != 0) {
        throw std::runtime_error("video pipe() failed.");
    }
    int audio_pipe[2] = {-1, -1};
    if (audio && ::pipe2(audio_pipe, O_CLOEXEC) != 0) {
        ::close(video[0]);
        ::close(video[1]);
        throw std::runtime_error("audio pipe() failed.");
    }
    plan.video_read = video[0];
    plan.video_write = video[1];
    plan.audio_read = audio_pipe[0];
    plan.audio_write = audio_pipe[1];

    const pid_t child = ::fork();
    if (child < 0) {
        for (int fd : {video[0], video[1], audio_pipe[0], audio_pipe[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw std::runtime_error("fork() failed.");
    }
    if (child == 0) {
        run_child(plan);
    }

    ::close(video[0]);
    if (audio_pipe[0] >= 0) {
        ::close(audio_pipe[0]);
    }
    video_fd_ = video[1];
    audio_fd_ = audio_pipe[1];
    for (int fd : {video_fd_, audio_fd_}) {
        if (fd >= 0) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0) {
                ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);  // a failure here is ignored
            }
        }
    }
    pid_ = child;
}

void ProcessBackendPosix::record_status(int status) {
    exited_ = true;
    status_ = status;
    pid_ = -1;
}

bool ProcessBackendPosix::running() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == 0) {
        return true;
    }
    if (result == pid_) {
        record_status(status);
    }
    return false;
}

std::int64_t ProcessBackendPosix::write_video(const std::uint8_t* data, std::size_t size) {
    return write_all(video_fd_, data, size, "video");
}

std::int64_t ProcessBackendPosix::write_audio(const std::uint8_t* data, std::size_t size) {
    return write_all(audio_fd_, data, size, "audio");
}

void ProcessBackendPosix::close_video_pipe() {
    close_fd(video_fd_);
}

void ProcessBackendPosix::close_audio_pipe() {
    close_fd(audio_fd_);
}

void ProcessBackendPosix::signal_group(int signal_number) const {
    // Right after fork the child may not have made its own group yet; the child itself
    // still gets the signal then. The pid cannot be reused while it is not reaped.
    if (::kill(-pid_, signal_number) != 0 && errno == ESRCH) {
        ::kill(pid_, signal_number);
    }
}

void ProcessBackendPosix::send_interrupt() {
    if (pid_ > 0) {
        signal_group(SIGINT);
    }
}

std::int32_t ProcessBackendPosix::wait_blocking() {
    if (pid_ > 0) {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(pid_, &status, 0);
        } while (result < 0 && errno == EINTR);
        if (result != pid_) {
            throw std::runtime_error("waitpid() failed.");
        }
        record_status(status);
        close_video_pipe();
        close_audio_pipe();
    }
    return exit_code_from_wait_status(exited_, status_);
}

void ProcessBackendPosix::stop() {
    close_video_pipe();  // the encoder sees the end of its inputs
    close_audio_pipe();
    if (pid_ <= 0) {
        return;
    }
    signal_group(SIGTERM);
    for (int check = 0; check < kStopChecks; ++check) {
        if (!running()) {
            return;
        }
        std::this_thread::sleep_for(kStopCheckInterval);
    }
    signal_group(SIGKILL);
    wait_blocking();
}

std::int64_t write_all(int fd, const std::uint8_t* data, std::size_t size, const char* name) {
    if (fd < 0) {
        return -1;
    }
    std::size_t written = 0;
    std::int64_t stalls = 0;
    while (written < size) {
        if (g_shutdown_requested.load()) {
            errno = EINTR;
            return -1;
        }
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            stalls = 0;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiter{fd, POLLOUT, 0};
            const int ready = ::poll(&waiter, 1, kStallPollMs);
            if (ready > 0) {
                continue;  // room, or an error the next write reports
            }
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;  // a signal: the shutdown check above decides
                }
                return -1;
            }
            ++stalls;
            if (stalls % kStallsPerReport == 0) {
                emit_json_event("pipe-stall",
                                {{"ms", std::to_string(stalls * kStallPollMs)}, {"pipe", name}});
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return -1;  // broken pipe (the encoder is gone), another error, or no progress
    }
    return static_cast<std::int64_t>(size);
}

}  // namespace tolvrane
