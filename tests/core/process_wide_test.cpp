// Behaviour of the process-wide objects, each checked in a child process of its own so
// that the once-per-process loading is really the first.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/config.hpp"
#include "core/log.hpp"
#include "temp_dir.hpp"

namespace {

// Runs body in a child process; its return value becomes the child's exit status.
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0)
        exit(body());  // exit, not _exit: static teardown is part of the test
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(ProcessWide, GlobalConfigurationComesFromTheFolderAndTheEnvironment) {
    qiv::test::temp_dir dir;
    std::ofstream(dir.file("qiv-config.v1.json"))
        << R"({"qiv":{"groups":{"recv":["studio","b,c"]},"log":{"level":"debug"}}})";
    const int status = in_child([&] {
        setenv("QIV_CONFIG_DIR", (dir.path() + "//").c_str(), 1);
        setenv("qiv.log.level", "error", 1);
        using namespace qiv::core;
        if (config_get_string(nullptr, "qiv.groups.recv") != "studio,\"b,c\"")
            return 1;
        if (config_get_string(nullptr, "qiv.log.level") != "error")
            return 2;
        // Loaded once: later changes are not seen.
        setenv("qiv.log.level", "warning", 1);
        if (config_get_string(nullptr, "qiv.log.level") != "error")
            return 3;
        auto instance = config_store_from_json(R"({"qiv.log.level":"trace"})");
        if (config_get_string(instance.get(), "qiv.log.level") != "trace")
            return 4;
        if (&config_global() != &config_global())
            return 5;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(ProcessWide, LoggingFromConfigurationAndTheWriterDrainsAtExit) {
    qiv::test::temp_dir dir;
    pid_t child_pid = 0;
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("qiv.log.enable", "true", 1);
        setenv("qiv.log.level", "warning", 1);
        setenv("qiv.log.dir", dir.path().c_str(), 1);
        using namespace Processing::QIV::Config;
        // Held until static teardown: exit must still write every queued line.
        static std::shared_ptr<logger> kept = get_logger("exit-test");
        for (int i = 0; i < 300; ++i)
            log_print(kept, log_warning, "line %d", i);
        log_print(kept, log_info, "below the threshold");
        exit(0);
    }
    child_pid = pid;
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string text =
        read_file(dir.path() + "/qiv_log_" + std::to_string(child_pid) + ".txt");
    size_t lines = 0;
    for (const char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, 300u);
    EXPECT_NE(text.find("] [exit-test] [warning] line 299\n"), std::string::npos);
    EXPECT_EQ(text.find("below the threshold"), std::string::npos);
}
