// An encoder slower than the source, with the real ffmpeg: its slowest preset at 1280x720,
// confined to two processors, for 40 s. What it may queue of its inputs is bounded, so its
// pipes push back, the worker drops and says so within seconds, neither process grows,
// SIGTERM ends both, and the file holds pictures and sound of the same length.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "relay_fixture.hpp"
#include "test_source/media_frames.hpp"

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

// The last `count` (one or two) processors this process may run on, as a list for taskset.
std::string last_processors(std::size_t count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                cpus.push_back(cpu);
    }
    if (cpus.empty())
        return "0";
    if (count < 2 || cpus.size() < 2)
        return std::to_string(cpus.back());
    return std::to_string(cpus[cpus.size() - 2]) + "," + std::to_string(cpus.back());
}

// An encoder program that is ffmpeg on `count` processors (the same process: each step
// execs).
std::string confined_ffmpeg(const std::string& folder, std::size_t count) {
    const std::string path = folder + "/ffmpeg-on-" + std::to_string(count) + "-processors";
    std::ofstream(path) << "#!/bin/sh\nexec taskset -c " << last_processors(count) << " "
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
        {"--audio", "--preset", "veryslow", "--ffmpeg-path", confined_ffmpeg(tools.path(), 2)});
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

// What the file shows of the source's time line, every 10 ms of its sound: the source's
// 1 Hz tone gives the source's time there (modulo a second) by its phase, and the picture
// there names its place by its counter bar. Their difference, within (-0.5, 0.5], is the
// picture's lead over the sound. Where the sound was cut (the tone jumps), the sound coder
// spreads the jump over its frames: windows within 50 ms of a cut, and near the tone's
// peaks (where the phase is vague), are left out.
struct tone_reading {
    std::vector<double> leads;
    int cuts = 0;  // places where the tone does not go on smoothly
    double seconds = 0;
};

tone_reading picture_leads_over_tone(const std::string& folder, const std::string& file, int width,
                                     int height, int loop, double rate) {
    const std::string pictures = folder + "/pictures.raw";
    const std::string sound = folder + "/sound.raw";
    const auto decoded = worker_test::run_program({find_program("ffmpeg"),
                                                   "-nostdin",
                                                   "-v",
                                                   "error",
                                                   "-y",
                                                   "-i",
                                                   file,
                                                   "-map",
                                                   "0:v:0",
                                                   "-f",
                                                   "rawvideo",
                                                   "-pix_fmt",
                                                   "bgra",
                                                   pictures,
                                                   "-map",
                                                   "0:a:0",
                                                   "-ac",
                                                   "1",
                                                   "-ar",
                                                   "48000",
                                                   "-f",
                                                   "s16le",
                                                   sound},
                                                  120s);
    EXPECT_EQ(decoded.exit_status, 0) << decoded.err;
    const std::string video = worker_test::read_file(pictures);
    const std::string audio = worker_test::read_file(sound);
    const std::size_t picture_bytes = static_cast<std::size_t>(width) * height * 4;
    const std::size_t frames = video.size() / picture_bytes;
    std::vector<double> samples(audio.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t value = 0;
        std::memcpy(&value, audio.data() + 2 * i, 2);
        samples[i] = value;
    }
    tone_reading reading;
    reading.seconds = static_cast<double>(samples.size()) / 48000;
    double amplitude = 1;
    for (const double value : samples)
        amplitude = std::max(amplitude, std::abs(value));
    // A cut: the tone bends more than it can within a sample; bends within 10 ms of each
    // other are one cut.
    constexpr std::size_t near_cut = 2400;
    std::vector<std::size_t> bends;
    for (std::size_t i = 2; i < samples.size(); ++i) {
        if (std::abs(samples[i] - 2 * samples[i - 1] + samples[i - 2]) >= 0.01 * amplitude) {
            if (bends.empty() || i - bends.back() > 480)
                ++reading.cuts;
            bends.push_back(i);
        }
    }
    constexpr std::size_t window = 480;
    const double step = 2 * M_PI * 1.0 / 48000;  // the tone's phase per sample
    std::size_t next_bend = 0;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        while (next_bend < bends.size() && bends[next_bend] + near_cut < at)
            ++next_bend;
        if (next_bend < bends.size() && bends[next_bend] < at + window + near_cut)
            continue;
        const double mean =
            std::accumulate(samples.begin() + at, samples.begin() + at + window, 0.0) / window;
        const double slope = samples[at + window - 1] - samples[at];
        if (std::abs(mean) > 0.7 * amplitude || std::abs(slope) < 0.2 * amplitude * step * window)
            continue;
        double phase = std::asin(mean / amplitude);
        if (slope < 0)
            phase = M_PI - phase;
        const double sound_time = phase / (2 * M_PI);
        const auto frame = static_cast<std::size_t>((at + window / 2) / 48000.0 * rate);
        if (frame >= frames)
            break;
        const int index = qiv::test::counter_bar_index(
            reinterpret_cast<const uint8_t*>(video.data() + frame * picture_bytes), width, height,
            loop);
        double lead = index / rate - sound_time;
        lead -= std::round(lead);
        reading.leads.push_back(lead);
    }
    return reading;
}

// The content of both inputs while the encoder falls behind: its slowest preset on one
// processor runs at about a third of real time, so the worker leaves most of what comes
// out. Pictures and sound must lose the same stretches of the source, and long ones: the
// picture beside each moment of the tone stays where it was at the start, and the sound is
// cut only where a stretch was left out (scattered pictures and bits of sound left out
// one by one cut it every few tens of milliseconds).
TEST_F(SlowEncoder, PicturesAndSoundLoseTheSameLongStretchesOfTheSource) {
    if (find_program("taskset").empty())
        GTEST_SKIP() << "taskset is not installed";
    worker_test::TempDir tools;
    constexpr int width = 320, height = 180, loop = 180;  // a bar row per picture
    start_source({"--size", "320x180", "--rate", "30/1", "--tone", "1", "--loop-frames",
                  std::to_string(loop)});
    start_listener();
    start_worker(
        {"--audio", "--preset", "placebo", "--ffmpeg-path", confined_ffmpeg(tools.path(), 1)});
    ASSERT_TRUE(wait_for_event("media-started", 120s)) << worker_errors();
    std::this_thread::sleep_for(40s);
    EXPECT_TRUE(wait_for_event("queue-full", 0ms)) << "the encoder kept up";
    worker_->send(SIGTERM);
    EXPECT_EQ(wait_worker(30s), 0) << worker_errors();
    probe_output();

    const tone_reading reading =
        picture_leads_over_tone(tools.path(), output_file(), width, height, loop, 30);
    ASSERT_GE(reading.leads.size(), 50u) << "the file holds too little of the tone";
    // Against the middle of all: the lead at the start (the sound coder's delay) is not
    // known.
    std::vector<double> sorted = reading.leads;
    std::sort(sorted.begin(), sorted.end());
    const double middle = sorted[sorted.size() / 2];
    std::vector<double> off;
    for (const double lead : reading.leads) {
        double from_middle = lead - middle;
        from_middle -= std::round(from_middle);  // modulo a second
        off.push_back(from_middle);
    }
    std::sort(off.begin(), off.end());
    std::printf(
        "picture lead over the tone: %zu windows, middle %.3f s, from it %.3f..%.3f s; "
        "%d cuts in %.1f s of sound\n",
        off.size(), middle, off.front(), off.back(), reading.cuts, reading.seconds);
    RecordProperty("lead_low_ms", std::to_string(std::lround(off.front() * 1000)));
    RecordProperty("lead_high_ms", std::to_string(std::lround(off.back() * 1000)));
    RecordProperty("sound_cuts", std::to_string(reading.cuts));
    // Every window within two picture periods and the sound coder's frame (content that
    // drifts apart, as when one input's queue ran seconds ahead of the other's, spreads
    // over the whole second of the tone).
    EXPECT_GE(off.front(), -2.0 / 30 - 1024.0 / 48000);
    EXPECT_LE(off.back(), 2.0 / 30 + 1024.0 / 48000);
    // A stretch kept lasts while the worker's picture queue fills from half its bound again,
    // two seconds and more here; each costs two cuts at most (a few milliseconds of silence
    // where the count goes on from a picture slot).
    EXPECT_LE(reading.cuts, 2 + static_cast<int>(reading.seconds)) << "the sound is cut up";
}

}  // namespace
}  // namespace e2e
