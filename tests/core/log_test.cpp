// Tests of the log line format, level filtering and the log file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/thread_util.hpp"
#include "temp_dir.hpp"

using namespace Processing::QIV::Config;

namespace {

// A file that does not exist reads as empty text, so a caller may poll before the log is created.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Blank lines are kept and a last line without a newline still counts, so the line counts in the
// tests also catch stray or unfinished lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

log_settings enabled_in(const std::string& dir, int threshold = log_info) {
    log_settings s;
    s.enable = true;
    s.threshold = threshold;
    s.dir = dir;
    return s;
}

// Points TMPDIR, the log's fallback folder, at a folder of the test's own while it lives.
class temporary_folder_as_tmpdir {
public:
    temporary_folder_as_tmpdir() {
        const char* outer = std::getenv("TMPDIR");
        // Unset and empty are both kept as empty text, and the destructor turns that back into an
        // unset variable.
        kept_ = outer != nullptr ? outer : "";
        setenv("TMPDIR", folder_.path().c_str(), 1);
    }
    // Runs before folder_ is destroyed, so TMPDIR stops naming the folder while the folder still
    // exists.
    ~temporary_folder_as_tmpdir() {
        if (kept_.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", kept_.c_str(), 1);
    }
    // A copy would restore the variable a second time, perhaps in the middle of another test.
    temporary_folder_as_tmpdir(const temporary_folder_as_tmpdir&) = delete;
    temporary_folder_as_tmpdir& operator=(const temporary_folder_as_tmpdir&) = delete;

private:
    qiv::test::temp_dir folder_;
    std::string kept_;
};

// The lines of the file once it holds at least `count`, or what it holds when the deadline
// passes first.
std::vector<std::string> wait_for_lines(const std::string& path, size_t count,
                                        std::chrono::milliseconds limit) {
    // A fixed end, so slow reads cannot stretch the wait. The loop reads the file before it looks
    // at the clock, so even a zero limit gets one read.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto lines = lines_of(read_file(path));
        if (lines.size() >= count || std::chrono::steady_clock::now() >= end)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

TEST(Logging, LineFormatAndLevelFilter) {
    qiv::test::temp_dir dir;
    const std::string path = log_file_path(dir.path());  // no trailing slash given
    EXPECT_EQ(path, dir.path() + "/qiv_log_" + std::to_string(getpid()) + ".txt");
    {
        // The scope ends the only logger, which writes out the queued lines and closes the file
        // before it is read below.
        auto log = std::make_shared<logger>("x", enabled_in(dir.path(), log_error));
        EXPECT_FALSE(log->enabled_for(log_warning));
        EXPECT_TRUE(log->enabled_for(log_error));
        log_print(log, log_warning, "dropped %d", 1);
        log_print(log, log_error, "abc");
        // Its own newline must not gain a second one: "abc" gets a newline added and this text
        // does not, so the file has two lines and no blank third.
        log_print(log, log_critical, "already ends\n");
        log_print(log, log_critical, "%s", "");  // empty: nothing queued
    }
    const auto lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 2u) << read_file(path);
    const std::regex form(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[x\] \[error\] abc)");
    EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
    EXPECT_NE(lines[1].find("] [x] [critical] already ends"), std::string::npos) << lines[1];
}

// Settings are disabled unless enable is set. Even a critical line must then not create the file,
// which is looked for only after the logger has gone and anything queued would have been written.
TEST(Logging, DisabledLoggerWritesNothing) {
    qiv::test::temp_dir dir;
    log_settings off;
    off.dir = dir.path();
    auto log = std::make_shared<logger>("quiet", off);
    for (int level = log_trace; level <= log_critical; ++level)
        EXPECT_FALSE(log->enabled_for(level));
    log_print(log, log_critical, "nothing");
    log.reset();
    EXPECT_FALSE(std::ifstream(log_file_path(dir.path())).good());
}

// Two loggers share one file, although one folder is given with a trailing slash and the other
// without. Eight threads write 500 lines each, so 4000 lines must be there once both loggers have
// gone, with no flush asked for.
TEST(Logging, ManyThreadsEveryLineOnceAndWholeAfterTheLastLoggerGoes) {
    qiv::test::temp_dir dir;
    constexpr int threads = 8, per_thread = 500;
    {
        auto a = std::make_shared<logger>("a", enabled_in(dir.path() + "/", log_trace));
        auto b = std::make_shared<logger>("b", enabled_in(dir.path()));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    log_print(t % 2 ? a : b, log_info, "thread %d message %d %s", t, i,
                              std::string(100, 'z').c_str());
                }
            });
        }
        for (auto& w : workers)
            w.join();
    }
    const auto lines = lines_of(read_file(log_file_path(dir.path())));
    ASSERT_EQ(lines.size(), size_t(threads * per_thread));
    std::set<std::pair<int, int>> seen;
    // The pattern must match the entire line, so a line cut short or mixed with another thread's
    // text fails.
    const std::regex form(R"(\[[^\]]+\] \[(a|b)\] \[info\] thread (\d+) message (\d+) z{100})");
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        // The insertion fails for a pair already seen. With exactly 4000 lines and no repeated
        // pair of thread and message, each line was written once.
        EXPECT_TRUE(seen.emplace(std::stoi(m[2]), std::stoi(m[3])).second);
    }
}

TEST(Logging, LongMessagesAreCutAndStillEndInANewline) {
    qiv::test::temp_dir dir;
    {
        auto log = std::make_shared<logger>("long", enabled_in(dir.path()));
        log_print(log, log_info, "%s", std::string(20000, 'q').c_str());
    }
    const auto lines = lines_of(read_file(log_file_path(dir.path())));
    ASSERT_EQ(lines.size(), 1u);
    // Counts the q characters alone: the match starts at the bracket that closes the level, and 2
    // more skips that bracket and the space. Of 20000 characters 8191 remain, and the newline
    // comes on top of them.
    EXPECT_EQ(lines[0].size() - lines[0].find("] q") - 2, 8191u);
}

TEST(Logging, RegistryAndLevelNames) {
    // Starts as true so that the false expected after the first call must have been written by
    // get_logger.
    bool existed = true;
    auto first = get_logger("registry-test", &existed);
    EXPECT_FALSE(existed);
    auto again = get_logger("registry-test", &existed);
    EXPECT_TRUE(existed);
    EXPECT_EQ(first, again);
    EXPECT_STREQ(log_level_name(log_warning), "warning");
    EXPECT_STREQ(log_level_name(log_print_level), "print");
    EXPECT_EQ(log_level_from_name("off"), log_off);
    // The two directions differ: "print" is the name of a level but is not accepted as a setting.
    // Names are matched in exact case, and -1 marks an unknown one, distinct from log_off.
    EXPECT_EQ(log_level_from_name("print"), -1);
    EXPECT_EQ(log_level_from_name("Info"), -1);
}

TEST(Logging, AnUnusableFolderIsSaidOnceOnStandardErrorAndTheLogGoesToTheTemporaryFolder) {
    const temporary_folder_as_tmpdir temporary;
    const std::string unusable = "/nonexistent-qiv-folder/x";
    // Worked out after TMPDIR has been redirected, since an empty folder stands for the temporary
    // one.
    const std::string fallback = log_file_path("");
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2; ++round) {
        // Each round makes a new sink: the folder is tried again, but said only once.
        auto log = std::make_shared<logger>("nofile", enabled_in(unusable));
        EXPECT_TRUE(log->enabled_for(log_critical));
        log_print(log, log_critical, "round %d", round);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    // The whole captured text is compared, so a second report from the second round would fail
    // here.
    EXPECT_EQ(said, "qiv: the log folder \"" + unusable +
                        "\" cannot be used (No such file or directory); the log goes to " +
                        fallback + "\n");
    const auto lines = lines_of(read_file(fallback));
    // Both rounds are in one file, so the second sink must append to what the first one wrote and
    // not truncate it.
    ASSERT_EQ(lines.size(), 2u) << read_file(fallback);
    EXPECT_NE(lines[1].find("[nofile] [critical] round 1"), std::string::npos) << lines[1];
}

// The log's name is predictable from the process id, so in a shared folder something may already
// be there. Each case puts an object at that name and expects the log to refuse it, say why on
// standard error and write to the fallback file instead.
TEST(Logging, WhatAnotherUserPutAtTheLogsNameIsNotWrittenThrough) {
    struct planted_case {
        const char* what;
        // The system's text for the failed open: ELOOP when a link is met but may not be followed,
        // ENXIO when a pipe without a reader is opened for writing without waiting.
        const char* expected_reason;
        // An ASSERT inside these functions leaves only the function itself, so the test goes on to
        // the checks below even when planting failed.
        void (*plant)(const std::string& path, const std::string& victim);
    };
    const planted_case cases[] = {
        {"a link to another file", "Too many levels of symbolic links",
         [](const std::string& path, const std::string& victim) {
             ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0) << std::strerror(errno);
         }},
        {"a pipe nobody reads (the open would wait for ever)", "No such device or address",
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0) << std::strerror(errno);
         }},
    };
    for (const auto& c : cases) {
        // A new fallback folder for each case, so the count of one line below is not raised by the
        // case before.
        const temporary_folder_as_tmpdir temporary;
        qiv::test::temp_dir shared;
        const std::string victim = shared.path() + "/victim";
        { std::ofstream(victim) << "kept\n"; }
        c.plant(log_file_path(shared.path()), victim);
        testing::internal::CaptureStderr();
        {
            auto log = std::make_shared<logger>("x", enabled_in(shared.path()));
            log_print(log, log_critical, "a line");
        }
        const std::string said = testing::internal::GetCapturedStderr();
        // Had the link been followed, the log line would have ended up in this file.
        EXPECT_EQ(read_file(victim), "kept\n") << c.what;
        EXPECT_NE(said.find(std::string("cannot be used (") + c.expected_reason + ")"),
                  std::string::npos)
            << c.what << ": " << said;
        const auto lines = lines_of(read_file(log_file_path("")));
        ASSERT_EQ(lines.size(), 1u) << c.what << ": the line goes to the fallback file";
        EXPECT_NE(lines[0].find("[x] [critical] a line"), std::string::npos) << lines[0];
        ::unlink(log_file_path(shared.path()).c_str());
    }
}

TEST(Logging, TraceLinesReachTheFileOnlyAtTraceLevel) {
    qiv::test::temp_dir dir;
    const std::string path = log_file_path(dir.path());
    // The same trace call runs under both thresholds. At log_debug it must leave nothing; at
    // log_trace, whose value is 0, it leaves the one line checked below. Each logger ends with its
    // round, so the next one starts a new sink with its own threshold.
    for (const int threshold : {log_debug, log_trace}) {
        auto log = std::make_shared<logger>("x", enabled_in(dir.path(), threshold));
        EXPECT_EQ(log_takes_trace_lines(), threshold == log_trace);
        // Goes to the log without a logger object; the first argument takes the place of the
        // logger's name in the line. The pattern below ends at the 0, so the closing "\r\n" must
        // be removed and not leave a carriage return in the file.
        qiv::core::trace_print("QIVR", "dropped at level %d\r\n", threshold);
    }
    EXPECT_FALSE(log_takes_trace_lines());  // no sink lives any more
    const auto lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 1u) << read_file(path);
    const std::regex form(R"(\[[-0-9 :.]+\] \[QIVR\] \[trace\] dropped at level 0)");
    EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
}

// Whether trace lines are taken must follow the living sink, not the success of opening the wanted
// folder. A sink that fell back still counts until it goes, and its lines land in the fallback
// file.
TEST(Logging, TraceLinesReachTheFallbackFileWhenTheFolderCannotBeUsed) {
    const temporary_folder_as_tmpdir temporary;
    const std::string fallback = log_file_path("");
    testing::internal::CaptureStderr();  // the unusable folder is said there
    for (int round = 0; round < 2; ++round) {
        // The second round's failed open must not take the count away either.
        auto log =
            std::make_shared<logger>("x", enabled_in("/nonexistent-qiv-folder/trace", log_trace));
        EXPECT_TRUE(log_takes_trace_lines()) << "round " << round;
        qiv::core::trace_print("QIVR", "traced in round %d\n", round);
    }
    // Ends the capture and drops the text, which another test checks.
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(log_takes_trace_lines());  // no sink lives any more
    const auto lines = lines_of(read_file(fallback));
    ASSERT_EQ(lines.size(), 2u) << read_file(fallback);
    for (int round = 0; round < 2; ++round) {
        EXPECT_NE(lines[round].find("[QIVR] [trace] traced in round " + std::to_string(round)),
                  std::string::npos)
            << lines[round];
    }
}

TEST(Logging, ATextThatBeginsWithNulWritesOutWhatIsBufferedAndNoLineOfItsOwn) {
    qiv::test::temp_dir dir;
    const std::string path = log_file_path(dir.path());
    auto log = std::make_shared<logger>("x", enabled_in(dir.path()));
    // Unflushed, the lines would wait for the writer's 5 s period; the limit stays under it.
    constexpr std::chrono::milliseconds under_the_period{4000};
    for (int request = 1; request <= 2; ++request) {
        log_print(log, log_info, "line %d", request);
        // The format yields one character, a NUL, unlike an empty "%s", which yields none and
        // queues nothing. Such a text asks for a flush.
        log_print(log, log_info, "%c", '\0');
        // The logger is still alive while this waits, so the line can only have arrived through
        // the flush and not through closing the file.
        const auto lines = wait_for_lines(path, request, under_the_period);
        // Exactly as many lines as requests: fewer means the flush did not work, more means the
        // NUL text was written as a line.
        ASSERT_EQ(lines.size(), size_t(request)) << "after flush request " << request;
        EXPECT_NE(lines.back().find("[x] [info] line " + std::to_string(request)),
                  std::string::npos)
            << lines.back();
    }
    log_print(log, log_info, "%c", '\0');  // nothing buffered: nothing written
    // Closing writes out whatever is left, so a line wrongly queued by the last request would show
    // up as a third one.
    log.reset();
    EXPECT_EQ(lines_of(read_file(path)).size(), 2u) << read_file(path);
}
