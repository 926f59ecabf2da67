// The relay under a supervisor's and an operator's faults, end to end through the worker
// program on the scripted runtime: standard descriptors closed at start, a worker killed
// outright, a stdout reader that stops reading, an encoder that stops reading its sound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// A supervisor that stops reading the worker's standard output: the pipe is full from the
// start (a 4 KiB pipe, filled), so every event the worker writes waits on the reader. The
// pictures go on reaching the encoder all the same, and a stop still ends the worker.
TEST_F(RelayRun, StdoutReaderThatNeverReadsHoldsUpNeitherThePicturesNorTheStop) {
    write_script(kPicturesOnly);
    int events[2];
    ASSERT_EQ(pipe2(events, O_CLOEXEC), 0);
    fcntl(events[1], F_SETPIPE_SZ, 4096);
    fcntl(events[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, '.');
    while (write(events[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(events[1], F_SETFL, 0);  // the worker's writes block, as on a plain pipe
    worker_test::Streams streams;
    streams.stdout_fd = events[1];
    BackgroundProgram worker =
        start({"--source", "Studio (Main)", "--ffmpeg-path", recording_encoder()}, streams);
    close(events[1]);
    const std::size_t picture = 64 * 36 * 4;
    const auto pictures = [&] { return file("video").size() / picture; };
    EXPECT_TRUE(worker_test::wait_until([&] { return pictures() >= 10; }, 20s))
        << "no pictures reach the encoder";
    // Three more seconds of pictures, heartbeats among them.
    const std::size_t before = pictures();
    EXPECT_TRUE(worker_test::wait_until([&] { return pictures() >= before + 90; }, 30s))
        << "the pictures stopped at " << pictures();
    worker.send(SIGTERM);
    EXPECT_EQ(worker.wait(20s), 0) << worker.err();
    close(events[0]);
}

// Resident memory of a process in bytes, 0 when it cannot be read.
std::size_t resident_bytes(int pid) {
    const std::string status = worker_test::read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// An encoder that reads its pictures but never its sound: the sound queue stops at its
// bound (4 s of 48 kHz stereo) with one "queue-full", instead of growing with the sound.
// The source sends sound 20 times faster than it plays, so the growth shows in seconds.
TEST_F(RelayRun, SoundQueueStopsAtItsBoundWhenTheEncoderReadsNoSound) {
    write_script(
        "source tcp://127.0.0.1:2 Studio (Main)\n"
        "av 64 36 30 1 48000 2 9600 100000 10\n");
    // Under AddressSanitizer freed memory waits in a quarantine before it is reused, which
    // grows the resident size with every buffer that passes; without it, what is resident
    // is what is held.
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    const std::string no_quarantine =
        "ASAN_OPTIONS=" + std::string(sanitizer_options != nullptr ? sanitizer_options : "") +
        ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    BackgroundProgram worker =
        start({"--source", "Studio (Main)", "--audio", "--ffmpeg-path",
               encoder_running(std::string("exec '") + FAKE_ENCODER_PATH + "' --video-out '" +
                               dir_.file("video") + "'")},
              {}, {no_quarantine});
    ASSERT_TRUE(worker.wait_for_output("\"encoder-started\"", 20s)) << worker.out();
    // 100 frames of 200 ms (3.8 MB) take the queue to its bound; 300 more are a minute
    // of sound, 11.5 MB.
    const auto wait_for_more_sound = [&](int frames) {
        const int handed_out = frames_handed_out("audio");
        return worker_test::wait_until(
            [&] { return frames_handed_out("audio") >= handed_out + frames; }, 120s);
    };
    ASSERT_TRUE(wait_for_more_sound(100));
    const std::size_t resident_at_bound = resident_bytes(worker.pid());
    ASSERT_TRUE(wait_for_more_sound(300));
    const std::size_t resident_after = resident_bytes(worker.pid());
    worker.send(SIGTERM);
    EXPECT_EQ(worker.wait(20s), 0) << worker.err();

    const auto events = parse_events(worker.out());
    std::size_t sound_full = 0;
    for (const auto& event : events) {
        if (event.name == "queue-full" && event.fields.at("pipe") == "audio") {
            ++sound_full;
            EXPECT_EQ(event.fields.at("limit_bytes"), "768000");
        }
    }
    EXPECT_EQ(sound_full, 1u) << worker.out();
    // Room for the allocator's own keeping; the unbounded queue grew by 11.5 MB here.
    EXPECT_LT(resident_after, resident_at_bound + (std::size_t{3} << 20))
        << "at the bound " << resident_at_bound << " bytes, " << resident_after << " after";
}

}  // namespace
