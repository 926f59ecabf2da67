// Behaviour of the process-wide objects, each checked in a process of its own that starts
// afresh, so that the once-per-process loading is really the first whatever else ran.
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

// Runs body in a new process of this test program started for this test alone (the
// "threadsafe" death-test style executes the program again rather than only forking it):
// a fork would inherit whatever other tests of this process loaded. body's result is the
// new process's exit status, which must be 0. exit, not _exit: static teardown is part of
// what is checked.
void expect_fresh_process_succeeds(const std::function<int()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(body()), ::testing::ExitedWithCode(0), "");
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(ProcessWide, GlobalConfigurationComesFromTheFolderAndTheEnvironment) {
    expect_fresh_process_succeeds([] {
        qiv::test::temp_dir dir;
        std::ofstream(dir.file("qiv-config.v1.json"))
            << R"({"qiv":{"groups":{"recv":["studio","b,c"]},"log":{"level":"debug"}}})";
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
}

TEST(ProcessWide, LoggingFromConfigurationAndTheWriterDrainsAtExit) {
    // The logging process is a child of the fresh one, so that its log can be read after
    // its exit.
    expect_fresh_process_succeeds([] {
        qiv::test::temp_dir dir;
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
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status))
            return 1;
        const std::string text = read_file(dir.path() + "/qiv_log_" + std::to_string(pid) + ".txt");
        size_t lines = 0;
        for (const char c : text)
            lines += c == '\n';
        if (lines != 300u)
            return 2;
        if (text.find("] [exit-test] [warning] line 299\n") == std::string::npos)
            return 3;
        if (text.find("below the threshold") != std::string::npos)
            return 4;
        return 0;
    });
}
