// The relay under a supervisor's and an operator's faults, end to end through the worker
// program on the scripted runtime: standard descriptors closed at start, a worker killed
// outright, a stdout reader that stops reading, an encoder that stops reading its sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "relay_run_fixture.hpp"

namespace {

using namespace relay_test;

// Where a descriptor of a process leads ("/dev/null", "pipe:[N]", a path), "closed" when
// it is not open.
std::string descriptor_target(int pid, int fd) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "closed";
}

// The value of a "KEY VALUE" line of the fake encoder's report.
std::string report_value(const std::string& report, const std::string& key) {
    for (const auto& line : worker_test::split_lines(report)) {
        if (line.rfind(key + " ", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return "";
}

// A process that ended and was reaped, or a zombie waiting for its new parent to reap it.
bool process_gone(int pid) {
    const std::string stat = worker_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t state = stat.rfind(") ");
    return stat.empty() || (state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0);
}

const char kPicturesOnly[] =
    "source tcp://127.0.0.1:2 Studio (Main)\n"
    "video 64 36 30 1 100000 33\n";

// Closed at start, a standard descriptor would be taken by the first pipe the worker
// makes (the encoder's picture pipe): the events would go into it and the encoder would
// inherit it, or nothing, as its own. Each one closed is opened on /dev/null instead.
TEST_F(RelayRun, ClosedStandardDescriptorsAreDevNullInTheWorkerAndTheEncoder) {
    write_script(kPicturesOnly);
    for (const int closed : {1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        const std::string report = dir_.file("report" + std::to_string(closed));
        worker_test::Streams streams;
        streams.close_stdout = closed == 1;
        streams.close_stderr = closed == 2;
        BackgroundProgram worker = start({"--source", "Studio (Main)", "--ffmpeg-path",
                                          recording_encoder("--report '" + report + "'")},
                                         streams);
        ASSERT_TRUE(worker_test::wait_until([&] { return worker_test::file_exists(report); }, 20s));
        const std::size_t picture = 64 * 36 * 4;
        EXPECT_TRUE(
            worker_test::wait_until([&] { return file("video").size() >= 10 * picture; }, 20s))
            << "the worker does not relay";
        const std::string worker_target = descriptor_target(worker.pid(), closed);
        const std::string encoder_report = worker_test::read_file(report);
        EXPECT_EQ(worker_target, "/dev/null");
        EXPECT_EQ(report_value(encoder_report, "fd" + std::to_string(closed)), "/dev/null");
        const int other = 3 - closed;
        EXPECT_EQ(report_value(encoder_report, "fd" + std::to_string(other)),
                  descriptor_target(worker.pid(), other));
        worker.send(SIGINT);
        EXPECT_EQ(worker.wait(20s), 0);
    }
}

// A worker ended by a signal it cannot handle takes its encoder with it, also one that
// ignores the end of its inputs.
TEST_F(RelayRun, EncoderEndsWithAWorkerKilledOutright) {
    write_script(kPicturesOnly);
    const std::string report = dir_.file("report");
    BackgroundProgram worker = start({"--source", "Studio (Main)", "--ffmpeg-path",
                                      encoder_running(std::string("exec '") + FAKE_ENCODER_PATH +
                                                      "' --no-read --report '" + report + "'")});
    ASSERT_TRUE(worker_test::wait_until([&] { return worker_test::file_exists(report); }, 20s));
    const int encoder = std::stoi(report_value(worker_test::read_file(report), "pid"));
    ASSERT_FALSE(process_gone(encoder));
    worker.send(SIGKILL);
    worker.wait(10s);
    // Within a second as a rule; the limit leaves room for a loaded machine.
    const bool gone = worker_test::wait_until([&] { return process_gone(encoder); }, 5s);
    if (!gone) {
        kill(encoder, SIGKILL);
    }
    EXPECT_TRUE(gone) << "the encoder outlived the worker";
}

}  // namespace
