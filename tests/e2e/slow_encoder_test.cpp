// An encoder slower than the source, with the real ffmpeg: its slowest preset at 1280x720,
// confined to two processors, for 40 s. What it may queue of its inputs is bounded, so its
// pipes push back, the worker drops and says so within seconds, neither process grows,
// SIGTERM ends both, and the file holds pictures and sound of the same length.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "relay_fixture.hpp"

namespace e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizer = true;
#else
constexpr bool sanitizer = false;
#endif

// The encoder holds at most a quarter second of each input (8 pictures of 3.7 MB here)
// beside its own working set; with the queue of 2048 pictures it grew by about 100 MB a
// second and passed this within five.
constexpr long encoder_bound_kib = 512 * 1024;
// The worker holds its bounded queues (128 MiB of pictures, 4 s of sound) and the
// receiver's: measured at about 155 MB.
constexpr long worker_bound_kib = 400 * 1024;
// Past this the run is stopped at once, so that an unbounded path cannot take the machine.
constexpr long ceiling_kib = 3 * 1024 * 1024;

// The last two processors this process may run on, as a list for taskset.
std::string two_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                cpus.push_back(cpu);
    }
    if (cpus.size() < 2)
        return cpus.empty() ? "0" : std::to_string(cpus[0]);
    return std::to_string(cpus[cpus.size() - 2]) + "," + std::to_string(cpus.back());
}

// An encoder program that is ffmpeg on two processors (the same process: each step execs).
std::string confined_ffmpeg(const std::string& folder) {
    const std::string path = folder + "/ffmpeg-on-two-processors";
    std::ofstream(path) << "#!/bin/sh\nexec taskset -c " << two_processors() << " "
                        << find_program("ffmpeg") << " \"$@\"\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

struct memory_peaks {
    long encoder = 0, worker = 0;
    long worker_at_settle = 0;  // once the queues have filled
};

class SlowEncoder : public relay_run {};

TEST_F(SlowEncoder, QueuesStayBoundedTheWorkerSaysSoAndTheFileHoldsBothInStep) {
    if (find_program("taskset").empty())
        GTEST_SKIP() << "taskset is not installed";
    worker_test::TempDir tools;
    start_source({"--size", "1280x720", "--rate", "30/1"});
    start_listener();
    start_worker(
        {"--audio", "--preset", "veryslow", "--ffmpeg-path", confined_ffmpeg(tools.path())});
    const auto started = wait_for_event("media-started", 120s);
    ASSERT_TRUE(started) << worker_errors();
    const auto encoder_start = std::chrono::steady_clock::now();
    const int encoder_pid = std::atoi(started->fields.at("pid").c_str());
    ASSERT_GT(encoder_pid, 0);
    const auto command = wait_for_event("media-starting", 1s);
    ASSERT_TRUE(command);
    EXPECT_NE(command->fields.at("command").find("-thread_queue_size 8 -f rawvideo"),
              std::string::npos)
        << command->fields.at("command");

    memory_peaks peaks;
    std::optional<std::chrono::steady_clock::duration> said_after;
    while (std::chrono::steady_clock::now() - encoder_start < 40s) {
        const long encoder = resident_kib(encoder_pid);
        const long worker = resident_kib(worker_->pid());
        peaks.encoder = std::max(peaks.encoder, encoder);
        peaks.worker = std::max(peaks.worker, worker);
        if (std::chrono::steady_clock::now() - encoder_start < 10s)
            peaks.worker_at_settle = peaks.worker;
        if (encoder > ceiling_kib || worker > ceiling_kib) {
            ::kill(encoder_pid, SIGKILL);
            break;
        }
        if (!said_after && wait_for_event("queue-full", 0ms))
            said_after = std::chrono::steady_clock::now() - encoder_start;
        ASSERT_GT(encoder, 0) << "the encoder ended\n" << worker_errors();
        std::this_thread::sleep_for(200ms);
    }
    std::printf("peak resident memory: encoder %ld MiB, worker %ld MiB (%ld MiB at 10 s)\n",
                peaks.encoder / 1024, peaks.worker / 1024, peaks.worker_at_settle / 1024);
    RecordProperty("encoder_peak_kib", std::to_string(peaks.encoder));
    RecordProperty("worker_peak_kib", std::to_string(peaks.worker));
    EXPECT_LT(peaks.encoder, encoder_bound_kib);
    if (!sanitizer) {
        EXPECT_LT(peaks.worker, worker_bound_kib);
    }
    // Whatever a sanitizer adds, the worker does not grow once its queues are full.
    EXPECT_LT(peaks.worker - peaks.worker_at_settle, 64 * 1024);
    ASSERT_TRUE(said_after) << "no queue-full while the encoder fell behind";
    EXPECT_LT(*said_after, 10s);

    const auto asked = std::chrono::steady_clock::now();
    worker_->send(SIGTERM);
    const int status = wait_worker(30s);
    EXPECT_EQ(status, 0) << worker_errors();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
    EXPECT_EQ(resident_kib(encoder_pid), -1) << "the encoder outlived the worker";
    EXPECT_EQ(events().back().name, "completed");

    const probed_file file = probe_output();
    EXPECT_EQ(file.video_codec, "h264");
    EXPECT_EQ(file.audio_codec, "aac");
    EXPECT_GE(file.video_packets, 30);
    const auto decoded = worker_test::run_program(
        {find_program("ffmpeg"), "-nostdin", "-v", "error", "-i", output_file(), "-f", "null", "-"},
        120s);
    EXPECT_EQ(decoded.exit_status, 0) << decoded.err;
    // The encoder stamps both inputs by their counts: the same length of each reached it.
    const double video_seconds = file.video_packets / 30.0;
    const double audio_seconds = file.audio_packets * 1024.0 / 48000.0;
    std::printf("relayed file: %.2f s of pictures, %.2f s of sound\n", video_seconds,
                audio_seconds);
    EXPECT_NEAR(video_seconds, audio_seconds, 0.5);
}

}  // namespace
}  // namespace e2e
