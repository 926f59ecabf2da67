// Helpers shared by the worker tests: temporary folders, files, child programs.
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Runs programs for tests, captures what they print, and supplies polling, temporary folders and
// repeatable bytes. Child output goes to files in a temporary folder rather than through pipes, so
// a child cannot block on a full pipe and its text can be read while it still runs. Waiting is
// done by polling with a time limit, and a child that outlives the limit given to a wait is killed
// and reaped. A background child's process id is used for signals only until it has been reaped,
// because the system may then give that number to another process.
extern char** environ;

namespace worker_test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so the pattern must
    // be a writable string and the path is taken from it only afterwards.
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/worker-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool file_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and once more after the last sleep. With a limit of 25 ms and a quick condition, the tests fall
// at about 0, 10, 20 and 30 ms.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    TempDir dir;
    const std::string out_path = dir.file("out");
    const std::string err_path = dir.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
    // posix_spawn takes pointers to mutable characters, hence the copy. It must not change size
    // while args points into its strings.
    std::vector<std::string> storage = argv;
    std::vector<char*> args;
    for (auto& item : storage) {
        args.push_back(item.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // The first argument must be a path, since posix_spawn does not search PATH.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProgramResult result;
    if (rc != 0) {
        return result;
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, which
    // also reaps it.
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    }
    // Read before returning, because the folder goes away with dir. A child killed at the limit
    // still has its output so far reported.
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket is
    // closed before returning so that the caller can bind the number itself; the result is -1 if
    // either call fails.
    address.sin_port = 0;
    int port = -1;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace worker_test

namespace worker_test {

StdoutToFile::StdoutToFile(std::function<void()> before_read)
    : before_read_(std::move(before_read)) {
    // Text still buffered belongs to the old stdout, so it is flushed before the descriptor
    // changes. The destructor flushes for the opposite reason: the buffered text belongs to the
    // file.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd =
        open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The duplicate does not inherit O_CLOEXEC, so child programs still get the redirected stdout.
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutToFile::~StdoutToFile() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

std::string StdoutToFile::text() const {
    // The hook runs before the flush, so anything it prints through stdio is part of the text
    // returned.
    if (before_read_) {
        before_read_();
    }
    std::fflush(stdout);
    return read_file(dir_.file("stdout"));
}

std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    // The same seed gives the same bytes, and a shorter size gives a prefix of a longer one.
    // Unsigned arithmetic wraps at 32 bits, and the top byte is taken because the low bits of such
    // a generator repeat soonest. Seed 0 starts from state 1, steps to 1015568748 and yields 60
    // first.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

}  // namespace worker_test

namespace worker_test {

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& environment,
                                     const Streams& streams) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Closing takes precedence over a descriptor supplied by the caller; the output file is used
    // when neither is asked for.
    if (streams.close_stdout) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else if (streams.stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, streams.stdout_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, dir_.file("out").c_str(), O_WRONLY | O_CREAT,
                                         0600);
    }
    if (streams.close_stderr) {
        posix_spawn_file_actions_addclose(&actions, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, dir_.file("err").c_str(), O_WRONLY | O_CREAT,
                                         0600);
    }
    std::vector<std::string> storage = argv;
    std::vector<char*> args;
    for (auto& item : storage) {
        args.push_back(item.data());
    }
    args.push_back(nullptr);
    // The caller's entries come before the inherited ones, so a getenv that scans from the front
    // finds them first when a name occurs twice.
    std::vector<std::string> env_storage = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env_storage.emplace_back(*entry);
    }
    std::vector<char*> env;
    for (auto& item : env_storage) {
        env.push_back(item.data());
    }
    env.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("posix_spawn failed for " + argv.front());
    }
    pid_ = pid;
}

BackgroundProgram::~BackgroundProgram() {
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void BackgroundProgram::send(int signal_number) const {
    if (!reaped_ && pid_ > 0) {
        kill(pid_, signal_number);
    }
}

bool BackgroundProgram::wait_for_output(const std::string& text,
                                        std::chrono::milliseconds limit) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, limit);
}

// Returns the exit status, or -1 if the program was ended by a signal, outlived the limit or had
// already been waited for. The status can be collected only once.
int BackgroundProgram::wait(std::chrono::milliseconds limit) {
    if (reaped_) {
        return -1;
    }
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return -1;
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace worker_test
