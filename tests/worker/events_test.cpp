// Tests of the worker's JSON event lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>

#include "event_capture.hpp"
#include "event_output.hpp"
#include "events.hpp"
#include "standard_error.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using tolvrane::EventFields;
using tolvrane::format_event_line;
using tolvrane::json_escape;

TEST(WorkerEvents, JsonEscapeByteTable) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x00", 1), "\\u0000"},
        {"\x01", "\\u0001"},
        {"\x1f", "\\u001f"},
        {"\x0b", "\\u000b"},
        {"\x7f", "\x7f"},
        {"/", "/"},
        {"Kamera \xc3\xa6\xc3\xb8\xc3\xa5", "Kamera \xc3\xa6\xc3\xb8\xc3\xa5"},  // bytes kept
        {"\xff\xfe", "\xff\xfe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_escape(c.in), c.out) << ::testing::PrintToString(c.in);
    }
}

TEST(WorkerEvents, LineHasFixedHeadThenFieldsInByteOrder) {
    const EventFields heartbeat = {
        {"width", "1920"},         {"height", "1080"},          {"freeze_active", "false"},
        {"frames_received", "12"}, {"audio_bytes", "0"},        {"count", "1"},
        {"input_fps", "29.97"},    {"last_video_age_ms", "-1"}, {"source_fps", "30000/1001"},
    };
    EXPECT_EQ(format_event_line("heartbeat", heartbeat, "2026-12-17T20:00:00Z"),
              "{\"worker\":\"tolvrane-worker-native\",\"event\":\"heartbeat\","
              "\"ts\":\"2026-12-17T20:00:00Z\",\"audio_bytes\":\"0\",\"count\":\"1\","
              "\"frames_received\":\"12\",\"freeze_active\":\"false\",\"height\":\"1080\","
              "\"input_fps\":\"29.97\",\"last_video_age_ms\":\"-1\","
              "\"source_fps\":\"30000/1001\",\"width\":\"1920\"}");
    // Byte order, not case-insensitive: upper case sorts before lower case.
    EXPECT_EQ(format_event_line("e", {{"b", "1"}, {"B", "2"}, {"a\"", "q\t\x01"}}, "T"),
              "{\"worker\":\"tolvrane-worker-native\",\"event\":\"e\",\"ts\":\"T\","
              "\"B\":\"2\",\"a\\\"\":\"q\\t\\u0001\",\"b\":\"1\"}");
}

TEST(WorkerEvents, TimestampIsWholeSecondsUtc) {
    EXPECT_EQ(tolvrane::format_utc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(tolvrane::format_utc(1798744215), "2026-12-31T19:10:15Z");
    EXPECT_TRUE(
        std::regex_match(tolvrane::utc_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(WorkerEvents, ConcurrentEmittersNeverMixLines) {
    constexpr int kThreads = 4;
    constexpr int kLines = 20;                // all of them fit the event queue's bound
    const std::string long_value(3000, 'x');  // longer than one stdio buffer flush
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &long_value] {
            for (int i = 0; i < kLines; ++i) {
                tolvrane::emit_json_event("test",
                                          {{"thread", std::to_string(t)}, {"value", long_value}});
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    flush_worker_events();
    const auto lines = worker_test::split_lines(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    const std::regex whole(
        R"(\{"worker":"tolvrane-worker-native","event":"test","ts":"[^"]{20}","thread":"[0-3]","value":"x{3000}"\})");
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 200);
    }
}

// A pipe whose reader does not read: its own buffer made as small as the system allows.
struct UnreadPipe {
    int fds[2] = {-1, -1};
    UnreadPipe() {
        signal(SIGPIPE, SIG_IGN);  // a write after the reader closed fails instead
        if (pipe2(fds, O_CLOEXEC) == 0) {
            fcntl(fds[1], F_SETPIPE_SZ, 4096);
        }
    }
    ~UnreadPipe() {
        for (const int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Reads what is there now, waiting at most `limit` for the first bytes.
    std::string read_some(int limit_ms) const {
        pollfd waiter{fds[0], POLLIN, 0};
        if (poll(&waiter, 1, limit_ms) <= 0) {
            return {};
        }
        char buffer[65536];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
};

// A reader that stops reading never holds up the threads that emit: the lines wait in
// the bounded queue, the oldest heartbeats give way first, and the number dropped is
// said on the report descriptor once the reader has caught up.
TEST(WorkerEventOutput, StuckReaderNeverBlocksAndLosesTheOldestHeartbeatsFirst) {
    UnreadPipe out;
    UnreadPipe report;
    ASSERT_GE(out.fds[0], 0);
    ASSERT_GE(report.fds[0], 0);
    constexpr int kHeartbeats = 3000;
    tolvrane::WholeLines report_lines(report.fds[1]);
    tolvrane::EventOutput output(out.fds[1], report_lines);
    std::atomic<bool> posted{false};
    std::thread emitter([&] {
        output.post("first\n", false);
        for (int i = 0; i < kHeartbeats; ++i) {
            output.post("heartbeat " + std::to_string(i) + " " + std::string(80, 'h') + "\n", true);
        }
        output.post("last\n", false);
        posted = true;
    });
    const bool returned = worker_test::wait_until([&] { return posted.load(); }, 20s);
    if (!returned) {
        close(out.fds[0]);  // the writer's write fails, and the emitter goes on
        out.fds[0] = -1;
    }
    emitter.join();
    ASSERT_TRUE(returned) << "posting waited on the reader";
    EXPECT_GT(output.unreported_drops(), 0u);

    std::string text;
    while (text.find("last\n") == std::string::npos) {
        const std::string more = out.read_some(10000);
        ASSERT_FALSE(more.empty()) << "the queued lines never came";
        text += more;
    }
    const auto lines = worker_test::split_lines(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "first");
    EXPECT_EQ(lines.back(), "last");
    int previous = -1;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const int index = std::stoi(lines[i].substr(10));
        ASSERT_GT(index, previous) << "lines out of order";
        previous = index;
    }
    EXPECT_EQ(previous, kHeartbeats - 1) << "the newest heartbeat stays";
    const std::size_t dropped = kHeartbeats + 2 - lines.size();
    EXPECT_GE(dropped, kHeartbeats - tolvrane::EventOutput::kMostLines);
    std::string said;
    ASSERT_TRUE(worker_test::wait_until(
        [&] {
            said += report.read_some(100);
            return said.find('\n') != std::string::npos;
        },
        10s));
    EXPECT_EQ(said, "Warning: " + std::to_string(dropped) +
                        " event lines were dropped: standard output was not read in time.\n");
}

// Finishing with lines the reader never takes ends within the time given (and a slice).
TEST(WorkerEventOutput, FinishEndsInBoundedTimeWhenTheLastLinesCannotBeWritten) {
    UnreadPipe out;
    UnreadPipe report;
    tolvrane::WholeLines report_lines(report.fds[1]);
    auto output = std::make_unique<tolvrane::EventOutput>(out.fds[1], report_lines);
    for (int i = 0; i < 200; ++i) {
        output->post(std::string(100, 'x') + "\n", false);  // more than the pipe holds
    }
    EXPECT_FALSE(output->flush(200ms));
    std::atomic<bool> finished{false};
    std::thread finisher([&] {
        output->finish(300ms);
        finished = true;
    });
    const bool in_time = worker_test::wait_until([&] { return finished.load(); }, 10s);
    if (!in_time) {
        close(out.fds[0]);
        out.fds[0] = -1;
    }
    finisher.join();
    EXPECT_TRUE(in_time);
}

// The reader comes back only while the worker ends, or after it stopped waiting for the
// reader: the count of the lines dropped at the bound, and of those the end left unwritten,
// is said on the report descriptor all the same.
TEST(WorkerEventOutput, DropsAreSaidWhenTheReaderCatchesUpOnlyInTheExitDrainOrNever) {
    const struct {
        std::chrono::milliseconds reader_back, drain;
    } rows[] = {{500ms, 3s}, {1500ms, 500ms}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reader_back.count());
        UnreadPipe out;
        UnreadPipe report;
        ASSERT_GE(out.fds[0], 0);
        ASSERT_GE(report.fds[0], 0);
        tolvrane::WholeLines report_lines(report.fds[1]);
        constexpr int kLines = 3000;
        tolvrane::EventOutput output(out.fds[1], report_lines);
        for (int i = 0; i < kLines; ++i) {
            const bool heartbeat = i % 3 != 0;
            output.post((heartbeat ? "heartbeat " : "other ") + std::string(60, 'x') + "\n",
                        heartbeat);
        }
        std::thread finisher([&] { output.finish(row.drain); });
        std::this_thread::sleep_for(row.reader_back);
        std::string text;
        std::thread reader([&] {
            while (true) {
                const std::string more = out.read_some(1000);
                if (more.empty()) {
                    return;
                }
                text += more;
            }
        });
        finisher.join();
        reader.join();
        const std::size_t written = worker_test::split_lines(text).size();
        ASSERT_GT(written, 0u);
        ASSERT_LT(written, static_cast<std::size_t>(kLines));
        EXPECT_EQ(report.read_some(1000),
                  "Warning: " + std::to_string(kLines - written) +
                      " event lines were dropped: standard output was not read in time.\n");
    }
}

// Standard error's lines come from the run (std::cerr, item by item) and from the events'
// thread (the count of dropped lines): each arrives whole. Run in a fresh process, whose
// descriptor 2 the test may take.
TEST(WorkerStandardError, LinesOfTwoThreadsNeverMix) {
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0 || dup2(fds[1], STDERR_FILENO) < 0) {
                std::exit(3);
            }
            close(fds[1]);
            tolvrane::route_cerr_through_whole_lines();
            constexpr int kLines = 2000;
            std::string text;
            std::thread reader([&] {
                char buffer[65536];
                ssize_t n = 0;
                while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
                    text.append(buffer, static_cast<std::size_t>(n));
                }
            });
            std::thread warner([] {
                for (int i = 0; i < kLines; ++i) {
                    tolvrane::standard_error_lines().write(
                        "Warning: 7 event lines were dropped: standard output was not read in "
                        "time.\n");
                }
            });
            for (int i = 0; i < kLines; ++i) {
                std::cerr << "Note: the source's frame rate changed to " << i << "/1"
                          << "; the encoder runs at " << 30 << "/" << 1 << "." << std::endl;
            }
            warner.join();
            dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);  // the pipe's last writer
            reader.join();
            const std::regex whole(
                "Warning: 7 event lines were dropped: standard output was not read in time\\.|"
                "Note: the source's frame rate changed to \\d+/1; the encoder runs at 30/1\\.");
            const auto lines = worker_test::split_lines(text);
            std::size_t mixed = 0;
            for (const auto& line : lines) {
                mixed += std::regex_match(line, whole) ? 0 : 1;
            }
            if (lines.size() != 2 * kLines || mixed != 0) {
                std::fprintf(stdout, "%zu lines, %zu mixed\n", lines.size(), mixed);
                std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Signals: each case runs in a child process, since the shutdown flag is never cleared.
TEST(WorkerSignals, SignalRequestsShutdownAndIsReportedOnceUnderItsLastName) {
    EXPECT_EXIT(
        {
            tolvrane::install_signal_handlers();
            ::testing::internal::CaptureStdout();
            tolvrane::emit_pending_signal_event();  // nothing pending: no line
            raise(SIGTERM);
            raise(SIGINT);  // handler still installed after the first delivery
            const bool requested = tolvrane::g_shutdown_requested.load();
            tolvrane::emit_pending_signal_event();
            tolvrane::emit_pending_signal_event();  // already reported
            raise(SIGTERM);
            tolvrane::emit_pending_signal_event();
            tolvrane::g_pending_signal.store(SIGHUP);
            tolvrane::emit_pending_signal_event();
            flush_worker_events();
            const auto lines = worker_test::split_lines(::testing::internal::GetCapturedStdout());
            const bool ok = requested && lines.size() == 3 &&
                            lines[0].find("\"event\":\"signal\"") != std::string::npos &&
                            lines[0].ends_with("\"signal\":\"SIGINT\"}") &&
                            lines[1].ends_with("\"signal\":\"SIGTERM\"}") &&
                            lines[2].ends_with("\"signal\":\"UNKNOWN\"}");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(WorkerSignals, SigpipeIsIgnoredAndHandlersRestartSystemCalls) {
    EXPECT_EXIT(
        {
            tolvrane::install_signal_handlers();
            struct sigaction current {};
            sigaction(SIGINT, nullptr, &current);
            const bool restart =
                (current.sa_flags & SA_RESTART) != 0 && (current.sa_flags & SA_RESETHAND) == 0;
            int fds[2];
            if (pipe(fds) != 0) {
                std::exit(3);
            }
            close(fds[0]);
            const ssize_t n = write(fds[1], "x", 1);  // no reader: EPIPE, not death
            std::exit(restart && n < 0 && errno == EPIPE ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A parent may start the worker with the stop signals blocked, and the mask survives
// exec: the worker's handlers would never run, so a request to stop would never arrive.
TEST(WorkerSignals, StopSignalsBlockedByTheParentStillRequestShutdown) {
    EXPECT_EXIT(
        {
            tolvrane::g_shutdown_requested.store(false);
            sigset_t stop_signals;
            sigemptyset(&stop_signals);
            sigaddset(&stop_signals, SIGINT);
            sigaddset(&stop_signals, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
            raise(SIGTERM);  // pending while blocked
            tolvrane::install_signal_handlers();
            std::exit(tolvrane::g_shutdown_requested.load() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
