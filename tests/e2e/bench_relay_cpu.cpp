// The worker's own CPU per second of relayed 1080p video (capture, decode, conversion,
// copy, pipe writes), with the encoder replaced by a sink that reads both pipes, against
// the CPU that a plain `cat` needs to move the same raw BGRA bytes through a pipe in the
// same run; and the latency from the source's send of a picture to its arrival through
// the worker's picture pipe, against one frame period.
//
// The sink is this program started as `bench_relay_cpu --sink WIDTH HEIGHT PERIOD FILE`:
// it reads whole pictures from standard input, reads the loop index off each picture's
// counter bar and writes "INDEX NS" (monotonic clock) lines to FILE.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "media_frames.hpp"
#include "worker/test_support.hpp"

namespace {

using namespace std::chrono_literals;
constexpr int width = 1920;
constexpr int height = 1080;
constexpr double frame_rate = 30000.0 / 1001.0;
constexpr int loop_frames = 30;

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int run_sink(int w, int h, int period, const char* path) {
    std::signal(SIGINT, SIG_IGN);  // ends at the end of its input, as the worker closes it
    std::ofstream log(path);
    std::vector<uint8_t> picture(static_cast<size_t>(w) * h * 4);
    for (;;) {
        size_t have = 0;
        while (have < picture.size()) {
            const ssize_t n = ::read(0, picture.data() + have, picture.size() - have);
            if (n <= 0)
                return 0;
            have += static_cast<size_t>(n);
        }
        const int64_t at = monotonic_ns();
        log << qiv::test::counter_bar_index(picture.data(), w, h, period) << ' ' << at << '\n';
        log.flush();
    }
}

// Latencies in ms: each picture's arrival against the last send of the same loop index.
std::vector<double> latencies_ms(const std::string& sends_text, const std::string& arrivals_path) {
    std::map<int, std::vector<int64_t>> sends;
    const std::regex sent("test-source: sent (\\d+) (\\d+)");
    for (std::sregex_iterator it(sends_text.begin(), sends_text.end(), sent), end; it != end; ++it)
        sends[std::stoi((*it)[1].str())].push_back(std::stoll((*it)[2].str()));
    std::vector<double> result;
    std::ifstream arrivals(arrivals_path);
    int index = 0;
    int64_t at = 0;
    while (arrivals >> index >> at) {
        const auto& times = sends[index];
        const auto after = std::upper_bound(times.begin(), times.end(), at);
        if (after == times.begin())
            continue;
        result.push_back(static_cast<double>(at - *(after - 1)) / 1e6);
    }
    std::sort(result.begin(), result.end());
    return result;
}

std::string last_match(const std::string& text, const std::regex& pattern) {
    std::string found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found = (*it)[1].str();
    return found;
}

// User and system time of a running process, in seconds.
double process_cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;  // state .. cmajflt
    long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string self_path() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU that cat (and the writer feeding it) spends moving `frames` raw pictures.
double cat_cpu_seconds(long frames) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[0], 0);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execlp("cat", "cat", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[0]);
    const std::vector<uint8_t> picture = worker_test::pattern_bytes(size_t{width} * height * 4, 1);
    const double writer_start = thread_cpu_seconds();
    for (long f = 0; f < frames; ++f) {
        const uint8_t* data = picture.data();
        size_t left = picture.size();
        while (left > 0) {
            const ssize_t n = ::write(pipe_fds[1], data, left);
            if (n <= 0)
                break;
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    const double writer = thread_cpu_seconds() - writer_start;
    ::close(pipe_fds[1]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double cat = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return cat + writer;
}

void relay_1080p(benchmark::State& state) {
    for (auto _ : state) {
        worker_test::TempDir dir;
        const std::string sink = dir.file("sink.sh");
        const std::string arrivals = dir.file("arrivals");
        {
            std::ofstream script(sink);
            script << "#!/bin/sh\ncat <&3 >/dev/null &\nexec '" << self_path() << "' --sink "
                   << width << ' ' << height << ' ' << loop_frames << " '" << arrivals << "'\n";
        }
        ::chmod(sink.c_str(), 0700);
        const std::string name = "Bench source " + std::to_string(::getpid());
        worker_test::BackgroundProgram source(
            {SOURCE_PROGRAM_PATH, "--name", name, "--publish", "server", "--size", "1920x1080",
             "--rate", "30000/1001", "--loop-frames", std::to_string(loop_frames), "--log-sends"},
            {});
        if (!source.wait_for_output("discovery-server", 60s)) {
            state.SkipWithError("the test source did not start");
            return;
        }
        const std::string server = last_match(source.out(), std::regex("discovery-server (\\S+)"));
        worker_test::BackgroundProgram worker(
            {WORKER_PROGRAM_PATH, "--source", name, "--url", "srt://127.0.0.1:9", "--mode", "bench",
             "--audio", "--ffmpeg-path", sink},
            {"qiv.networks.discovery=" + server});
        if (!worker.wait_for_output("\"encoder-started\"", 60s)) {
            state.SkipWithError(worker.err().find("not available") != std::string::npos
                                    ? "the worker's relay run loop is not in this build"
                                    : "the worker did not start its encoder");
            return;
        }
        const std::regex frames_pattern("\"frames_received\":\"(\\d+)\"");
        auto frames_now = [&] {
            const std::string text = last_match(worker.out(), frames_pattern);
            return text.empty() ? 0L : std::stol(text);
        };
        // Measure from one heartbeat to a later one, after a warm-up.
        std::this_thread::sleep_for(3s);
        const long frames_warm = frames_now();
        worker_test::wait_until([&] { return frames_now() != frames_warm; }, 5s);
        const long frames_first = frames_now();
        const double cpu_first = process_cpu_seconds(worker.pid());
        std::this_thread::sleep_for(9s);
        const long frames_last = frames_now();
        worker_test::wait_until([&] { return frames_now() != frames_last; }, 5s);
        const long frames = frames_now() - frames_first;
        const double worker_cpu = process_cpu_seconds(worker.pid()) - cpu_first;
        worker.send(SIGINT);
        worker.wait(20s);
        if (frames <= 0) {
            state.SkipWithError("no pictures reached the worker");
            return;
        }
        const double video_seconds = static_cast<double>(frames) / frame_rate;
        const double cat_cpu = cat_cpu_seconds(frames);
        state.counters["video_s"] = video_seconds;
        state.counters["worker_core_pct"] = 100.0 * worker_cpu / video_seconds;
        state.counters["cat_core_pct"] = 100.0 * cat_cpu / video_seconds;
        state.counters["worker_to_cat"] = cat_cpu > 0 ? worker_cpu / cat_cpu : 0;
        const auto latency = latencies_ms(source.out(), arrivals);
        if (!latency.empty()) {
            const double period_ms = 1000.0 / frame_rate;
            state.counters["latency_median_ms"] = latency[latency.size() / 2];
            state.counters["latency_p95_ms"] = latency[latency.size() * 95 / 100];
            state.counters["latency_median_to_frame"] = latency[latency.size() / 2] / period_ms;
        }
    }
}
BENCHMARK(relay_1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--sink") == 0)
        return run_sink(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
