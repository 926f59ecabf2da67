// Decode speed of a 1080p 4:2:2 picture at Q 90 per tier on one thread, and of a 2160p
// picture on the four slice workers. Each tier also reports its speed against SSE4.1 on
// the same picture ("x_sse41": above 1 is faster). The to-BGRA cases decode the way the
// worker's receiver asks, converting rows as they are decoded: the 1080p one reports its
// processor time against the UYVY decode alone ("x_uyvy"), the 2160p one its wall time on
// the four workers against the same picture decoded and converted on one thread
// ("x_one_thread"). The MPEG-2 reference, measured in the same run, is the
// ffmpeg command line decoding an intra-only 4:2:2 MPEG-2 stream of the same picture at a
// similar size on one thread (same coefficient code family and transform); each Quorvex
// benchmark reports its speed as a multiple of it ("x_mpeg2"). The other formats (4:2:0,
// 4:4:4, and those with coded alpha) report their time per pixel against the 4:2:2 decode on
// the same tier, measured in the same run ("x_mode2": above 1 is faster than 4:2:2).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "codecs/quorvex_port/decompress_port.hpp"
#include "quorvex/cpu_tier.hpp"
#include "quorvex/decompressor.hpp"
#include "quorvex/model.hpp"

using namespace qiv::quorvex;
using Processing::QIV::Codecs::details::video_codec_impl::quorvex::rgb_rows;

namespace {

const qvx_enc::picture422& picture_for(int width, int height) {
    static std::map<std::pair<int, int>, qvx_enc::picture422> cache;
    auto& p = cache[{width, height}];
    if (p.y.empty())
        p = qvx_test::synthetic_picture(width, height, 1);
    return p;
}

const qvx_enc::stream& stream_for(int width, int height) {
    static std::map<std::pair<int, int>, qvx_enc::stream> cache;
    auto& s = cache[{width, height}];
    if (s.bytes.empty()) {
        qvx_enc::options opt;
        opt.quality = 90;
        s = qvx_enc::encode(picture_for(width, height), opt);
    }
    return s;
}

// The stream of a 1080p picture in format `code`, decoded with an alpha plane when the
// format codes alpha.
const qvx_enc::stream& format_stream(int code) {
    static std::map<int, qvx_enc::stream> cache;
    auto& s = cache[code];
    if (s.bytes.empty()) {
        if (code == qvx_format_422)
            return s = stream_for(1920, 1080);
        const qvx_enc::sampling chroma = code == qvx_format_420 ? qvx_enc::sampling::s420
                                         : code == qvx_format_444 || code == qvx_format_444_alpha
                                             ? qvx_enc::sampling::s444
                                             : qvx_enc::sampling::s422;
        const bool alpha = code == qvx_format_422_alpha || code == qvx_format_444_alpha;
        qvx_enc::options opt;
        opt.quality = 90;
        s = qvx_enc::encode(qvx_test::synthetic_picture(1920, 1080, 1, chroma, alpha), opt);
    }
    return s;
}

bool codes_alpha(int code) {
    return code == qvx_format_422_alpha || code == qvx_format_444_alpha;
}

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Processor seconds of one 1080p 4:2:2 decode to UYVY on `tier`, measured afresh at every
// call: the machine is shared, so each benchmark measures its reference right after its
// own run, and the forced tier is `tier` afterwards.
double mode2_seconds(qvx_tier tier) {
    qvx_force_tier(tier);
    const auto& s = format_stream(qvx_format_422);
    qvx_decompressor d;
    d.setup(qvx_format_422, 1920, 1080, true);
    qvx_test::output_buffer out(1920, 1080, qvx_output_uyvy, false);
    d.decode_frame(s.bytes.data(), s.bytes.size(), out.planes(), qvx_output_uyvy);
    const int rounds = 10;
    const double start = thread_seconds();
    for (int i = 0; i < rounds; ++i)
        d.decode_frame(s.bytes.data(), s.bytes.size(), out.planes(), qvx_output_uyvy);
    return (thread_seconds() - start) / rounds;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

// The MPEG-2 intra stream of the 1080p picture (60 frames at the quantiser whose picture
// size comes closest to the Quorvex picture's), made once and removed at exit; empty when
// the ffmpeg command line is not available.
struct mpeg2_stream {
    std::filesystem::path dir;
    std::string file;
    static constexpr int frames = 60;

    mpeg2_stream() {
        if (run("command -v ffmpeg").empty())
            return;
        const int w = 1920, h = 1080;
        dir = std::filesystem::temp_directory_path() / ("qvx_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const qvx_enc::picture422& p = picture_for(w, h);
        {
            std::ofstream raw(dir / "pic.yuv", std::ios::binary);
            raw.write(reinterpret_cast<const char*>(p.y.data()),
                      static_cast<std::streamsize>(p.y.size()));
            raw.write(reinterpret_cast<const char*>(p.cb.data()),
                      static_cast<std::streamsize>(p.cb.size()));
            raw.write(reinterpret_cast<const char*>(p.cr.data()),
                      static_cast<std::streamsize>(p.cr.size()));
        }
        const std::string in =
            "-f rawvideo -pix_fmt yuv422p -s 1920x1080 -i " + (dir / "pic.yuv").string();
        const std::string m2v = (dir / "pic.m2v").string();
        const double target = static_cast<double>(stream_for(w, h).bytes.size());
        int best_q = 2;
        double best_gap = 1e300;
        for (int q : {1, 2, 3, 4, 6, 8}) {
            run("ffmpeg -v error -y " + in + " -c:v mpeg2video -g 1 -qmin 1 -q:v " +
                std::to_string(q) + " -pix_fmt yuv422p -frames:v 1 " + m2v);
            const double size = std::filesystem::exists(m2v)
                                    ? static_cast<double>(std::filesystem::file_size(m2v))
                                    : 0;
            if (size > 0 && std::abs(size - target) < best_gap) {
                best_gap = std::abs(size - target);
                best_q = q;
            }
        }
        run("ffmpeg -v error -y -stream_loop " + std::to_string(frames - 1) + " " + in +
            " -c:v mpeg2video -g 1 -qmin 1 -q:v " + std::to_string(best_q) + " -pix_fmt yuv422p " +
            m2v);
        file = m2v;
    }
    ~mpeg2_stream() {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

// Frames per second of the one-thread MPEG-2 intra decode of the 1080p picture (processor
// time of the decode alone), measured afresh at every call; 0 without the command line.
double mpeg2_reference_fps() {
    static const mpeg2_stream stream;
    if (stream.file.empty())
        return 0.0;
    const std::string report =
        run("ffmpeg -nostdin -benchmark -threads 1 -i " + stream.file + " -f null - 2>&1");
    const auto at = report.find("utime=");
    if (at == std::string::npos)
        return 0.0;
    const double seconds = std::atof(report.c_str() + at + 6);
    return seconds > 0 ? mpeg2_stream::frames / seconds : 0.0;
}

void decode(benchmark::State& state, int width, int height, qvx_tier tier) {
    if (static_cast<int>(tier) > static_cast<int>(qvx_detected_tier())) {
        state.SkipWithError("tier not supported");
        return;
    }
    qvx_force_tier(tier);
    const auto& s = stream_for(width, height);
    qvx_decompressor d;
    d.setup(qvx_format_422, width, height, true);
    qvx_test::output_buffer out(width, height, qvx_output_uyvy, false);
    const double start = thread_seconds();
    for (auto _ : state) {
        d.decode_frame(s.bytes.data(), s.bytes.size(), out.planes(), qvx_output_uyvy);
        benchmark::ClobberMemory();
    }
    const double per_frame = (thread_seconds() - start) / static_cast<double>(state.iterations());
    // The references right after the run, under the same load.
    const double reference = mpeg2_reference_fps();
    if (!d.large() && per_frame > 0)
        state.counters["x_sse41"] = mode2_seconds(qvx_tier::sse41) / per_frame;
    qvx_force_tier(qvx_tier::automatic);
    const double pixels = double(width) * height;
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bits_per_pixel"] = 8.0 * static_cast<double>(s.bytes.size()) / pixels;
    if (reference > 0) {
        // Scaled to 1080p pictures, so the 2160p figure compares per pixel.
        state.counters["x_mpeg2"] = benchmark::Counter(
            static_cast<double>(state.iterations()) * pixels / (1920.0 * 1080.0 * reference),
            benchmark::Counter::kIsRate);
    }
}

// One 1080p picture of format `code` on one thread, to UYVY (with the alpha plane for the
// formats that code alpha).
void decode_format(benchmark::State& state, int code, qvx_tier tier) {
    if (static_cast<int>(tier) > static_cast<int>(qvx_detected_tier())) {
        state.SkipWithError("tier not supported");
        return;
    }
    qvx_force_tier(tier);
    const auto& s = format_stream(code);
    qvx_decompressor d;
    d.setup(code, 1920, 1080, true);
    qvx_test::output_buffer out(1920, 1080, qvx_output_uyvy, codes_alpha(code));
    const double start = thread_seconds();
    for (auto _ : state) {
        d.decode_frame(s.bytes.data(), s.bytes.size(), out.planes(), qvx_output_uyvy);
        benchmark::ClobberMemory();
    }
    const double per_frame = (thread_seconds() - start) / static_cast<double>(state.iterations());
    const double reference = mode2_seconds(tier);
    qvx_force_tier(qvx_tier::automatic);
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bits_per_pixel"] = 8.0 * static_cast<double>(s.bytes.size()) / (1920 * 1080);
    if (per_frame > 0)
        state.counters["x_mode2"] = reference / per_frame;
}

// A picture decoded to BGRA the way the port does it: rows converted as they are decoded.
struct bgra_picture {
    qvx_decompressor decoder;
    std::vector<uint8_t> scratch, bgra, converted;
    int width, height;
    qvx_planes planes;

    bgra_picture(int w, int h) : width(w), height(h) {
        decoder.setup(qvx_format_422, w, h, true);
        scratch.resize(static_cast<size_t>(2) * w * h);
        bgra.resize(static_cast<size_t>(4) * w * h);
        planes.plane0 = scratch.data();
        planes.stride0 = 2 * w;
    }
    void decode(const qvx_enc::stream& s) {
        converted.assign(static_cast<size_t>(height), 0);
        rgb_rows rows(planes, Processing::QIV::Codecs::fourcc::BGRA, false, bgra.data(), 4 * width,
                      width, height, converted);
        decoder.decode_frame(s.bytes.data(), s.bytes.size(), planes, qvx_output_uyvy, &rows);
        rows.convert_rest();
    }
};

double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Wall seconds of one decode to BGRA of the picture on the caller's thread alone,
// measured afresh at every call.
double one_thread_bgra_seconds(int width, int height) {
    const auto& s = stream_for(width, height);
    bgra_picture p(width, height);
    p.decoder.use_slice_workers(false);
    p.decode(s);
    const int rounds = 4;
    const double start = wall_seconds();
    for (int i = 0; i < rounds; ++i)
        p.decode(s);
    return (wall_seconds() - start) / rounds;
}

// 1080p on one thread (processor time against the UYVY decode alone), or a large picture on
// the slice workers (wall time against the same picture on one thread).
void decode_bgra(benchmark::State& state, int width, int height) {
    const auto& s = stream_for(width, height);
    bgra_picture p(width, height);
    const double start_cpu = thread_seconds(), start_wall = wall_seconds();
    for (auto _ : state) {
        p.decode(s);
        benchmark::ClobberMemory();
    }
    const double n = static_cast<double>(state.iterations());
    const double cpu = (thread_seconds() - start_cpu) / n, wall = (wall_seconds() - start_wall) / n;
    // The references right after the run, under the same load.
    const qvx_tier tier = qvx_active_tier();
    const double uyvy = p.decoder.large() ? 0 : mode2_seconds(tier);
    qvx_force_tier(qvx_tier::automatic);
    const double one_thread = p.decoder.large() ? one_thread_bgra_seconds(width, height) : 0;
    state.counters["fps"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    if (p.decoder.large()) {
        state.counters["x_one_thread"] = wall / one_thread;
    } else if (width == 1920 && height == 1080) {
        state.counters["x_uyvy"] = cpu / uyvy;
    }
}

}  // namespace

// One-thread figures in processor time, like the reference's utime; the worker figure in
// wall-clock time.
BENCHMARK_CAPTURE(decode, 1080p_scalar, 1920, 1080, qvx_tier::scalar)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, 1080p_sse41, 1920, 1080, qvx_tier::sse41)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, 1080p_avx, 1920, 1080, qvx_tier::avx)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, 1080p_avx2, 1920, 1080, qvx_tier::avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_bgra, 1080p_to_bgra, 1920, 1080)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, 2160p_4workers, 3840, 2160, qvx_tier::avx2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(decode_bgra, 2160p_to_bgra_4workers, 3840, 2160)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#define QVX_FORMAT_BENCHMARKS(name, code)                                         \
    BENCHMARK_CAPTURE(decode_format, name##_1080p_scalar, code, qvx_tier::scalar) \
        ->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK_CAPTURE(decode_format, name##_1080p_sse41, code, qvx_tier::sse41)   \
        ->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK_CAPTURE(decode_format, name##_1080p_avx, code, qvx_tier::avx)       \
        ->Unit(benchmark::kMillisecond);                                          \
    BENCHMARK_CAPTURE(decode_format, name##_1080p_avx2, code, qvx_tier::avx2)     \
        ->Unit(benchmark::kMillisecond)
QVX_FORMAT_BENCHMARKS(mode0, qvx_format_420);
QVX_FORMAT_BENCHMARKS(mode4, qvx_format_444);
QVX_FORMAT_BENCHMARKS(mode7, qvx_format_422_alpha);
QVX_FORMAT_BENCHMARKS(mode9, qvx_format_444_alpha);

BENCHMARK_MAIN();
