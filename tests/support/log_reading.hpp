// Reading a test process's own log file back: logging is switched on through the environment
// (the configuration is read once per process, so a check runs in a fresh process, a death
// test's child) and the lines are read from the file the runtime writes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qiv::test {

inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Turns the log on for this process at `level`, into a folder of its own under the temporary
// folder; returns the path of the log file. Call it before anything reads the configuration.
inline std::string log_this_process(const std::string& level = "info") {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("qiv-log-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    setenv("qiv.log.enable", "true", 1);
    setenv("qiv.log.level", level.c_str(), 1);
    setenv("qiv.log.dir", dir.c_str(), 1);
    return dir + "/qiv_log_" + std::to_string(getpid()) + ".txt";
}

// The lines of the log file that hold `needle`.
inline std::vector<std::string> log_lines_with(const std::string& log, const std::string& needle) {
    std::vector<std::string> found;
    std::istringstream lines(read_text_file(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

// The first log line that holds `needle`, or an empty text when none came within the limit
// (the log writer writes at least every few seconds, and at once when its last logger goes).
inline std::string wait_for_log_line(const std::string& log, const std::string& needle,
                                     std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        const auto found = log_lines_with(log, needle);
        if (!found.empty())
            return found.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return "";
}

}  // namespace qiv::test
