// The worker's own CPU per second of relayed 1080p video (capture, decode, conversion,
// copy, pipe writes), with the encoder replaced by a sink that reads both pipes, against
// the CPU that a plain `cat` needs to move the same raw BGRA bytes through a pipe in the
// same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "worker/test_support.hpp"

namespace {

using namespace std::chrono_literals;
constexpr int width = 1920;
constexpr int height = 1080;
constexpr double frame_rate = 30000.0 / 1001.0;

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
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU that cat (and the writer feeding it) spends moving `frames` raw pictures.
double cat_cpu_seconds(long frames) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 0;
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
            if (n <= 0) break;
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
        {
            std::ofstream script(sink);
            script << "#!/bin/sh\ncat >/dev/null &\ncat <&3 >/dev/null\nwait\n";
        }
        ::chmod(sink.c_str(), 0700);
        const std::string name = "Bench source " + std::to_string(::getpid());
        worker_test::BackgroundProgram source(
            {SOURCE_PROGRAM_PATH, "--name", name, "--publish", "server", "--size", "1920x1080",
             "--rate", "30000/1001", "--loop-frames", "30"},
            {});
        if (!source.wait_for_output("discovery-server", 60s)) {
            state.SkipWithError("the test source did not start");
            return;
        }
        const std::string server =
            last_match(source.out(), std::regex("discovery-server (\\S+)"));
        worker_test::BackgroundProgram worker(
            {WORKER_PROGRAM_PATH, "--source", name, "--url", "srt://127.0.0.1:9", "--mode",
             "bench", "--audio", "--ffmpeg-path", sink},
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
    }
}
BENCHMARK(relay_1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
