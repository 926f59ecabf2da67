// Helpers shared by the worker tests: temporary folders, files, child programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace worker_test {

// A fresh folder below the temporary folder, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Polls the condition every 10 ms until it holds or the time runs out.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

struct ProgramResult {
    int exit_status = -1;  // -1 when it did not end normally within the limit
    std::string out;
    std::string err;
};

// Runs a program with the given arguments (no shell), capturing stdout and stderr;
// kills it when it takes longer than the limit.
ProgramResult run_program(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

// The lines of a text, without their line ends.
std::vector<std::string> split_lines(const std::string& text);

// A loopback UDP port free at the time of the call.
int free_udp_port();

}  // namespace worker_test

namespace worker_test {

// Sends this process's standard output to a file while it lives, readable at any time
// (events written from other threads included).
class StdoutToFile {
public:
    // `before_read` runs first in text(): a writer that leaves its lines on a thread of
    // its own gets them out there.
    explicit StdoutToFile(std::function<void()> before_read = {});
    ~StdoutToFile();
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;
    std::string text() const;

private:
    TempDir dir_;
    int saved_ = -1;
    std::function<void()> before_read_;
};

// Deterministic test bytes.
std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed);

}  // namespace worker_test

namespace worker_test {

// A program started in the background with extra environment entries ("KEY=VALUE"), its
// standard output and standard error going to files readable at any time. Killed and
// reaped when the object goes away while it still runs.
// What a background program's standard output and standard error are: by default files
// (see out() and err()); a descriptor of the test's (a pipe it holds), or closed.
struct Streams {
    int stdout_fd = -1;  // >= 0: this descriptor becomes the program's standard output
    bool close_stdout = false;
    bool close_stderr = false;
};

class BackgroundProgram {
public:
    BackgroundProgram(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, const Streams& streams = {});
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    int pid() const { return pid_; }
    std::string out() const { return read_file(dir_.file("out")); }
    std::string err() const { return read_file(dir_.file("err")); }
    void send(int signal_number) const;
    // True when the text shows up on standard output within the limit.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) const;
    // The exit status when the program ends normally within the limit; -1 otherwise
    // (then it is killed).
    int wait(std::chrono::milliseconds limit);

private:
    TempDir dir_;
    int pid_ = -1;
    bool reaped_ = false;
};

}  // namespace worker_test
