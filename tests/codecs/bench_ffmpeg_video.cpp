// H.264 1080p decode plus conversion to BGRA through the codec layer, against the ffmpeg
// program decoding the same stream to BGRA on one thread. Prints our time as a ratio of the
// program's, both measured in this run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "codecs/video_codec_holder.hpp"
#include "stream_maker.hpp"

namespace {

using namespace Processing::QIV::Codecs;
using namespace codecs_test;

// Times three jobs on one generated H.264 stream: the ffmpeg program decoding it, the program
// stopping after one picture, and the codec layer decoding it in this process. The stream is made
// once, on first use, and shared; the program reads the coded file, while the codec layer takes
// packets already split and wrapped in memory. A custom reporter collects the times and prints the
// ratios once the benchmarks have finished. The frame count serves the encoder, the completeness
// checks and the start-up correction alike.
constexpr int width = 1920, height = 1080, frames = 60;

struct stream_files {
    // Must stay declared before coded, whose initialiser calls it: members are initialised in
    // declaration order.
    temp_dir dir;
    std::string coded = dir.file("bench.264");
    std::vector<std::vector<std::uint8_t>> packets;  // wrapped as the receiver gets them
    bool ready = false;
};

void make(stream_files& f) {
    f.ready = run_program({"ffmpeg",
                           "-nostdin",
                           "-y",
                           "-f",
                           "lavfi",
                           "-i",
                           "testsrc2=size=1920x1080:rate=30",
                           "-frames:v",
                           std::to_string(frames),
                           "-c:v",
                           "libx264",
                           "-preset",
                           "veryfast",
                           "-g",
                           "30",
                           "-bf",
                           "0",
                           "-x264-params",
                           "aud=1",
                           "-pix_fmt",
                           "yuv420p",
                           "-f",
                           "h264",
                           f.coded},
                          600);
    const auto units = split_annex_b(read_file(f.coded), false);
    for (std::size_t i = 0; i < units.size(); ++i)
        f.packets.push_back(wrap(units[i], static_cast<std::uint16_t>(i),
                                 static_cast<std::int64_t>(i), fourcc::H264));
    // Ready needs both a successful encoder run and one packet per picture; the benchmarks skip
    // with an error otherwise.
    f.ready = f.ready && f.packets.size() == static_cast<std::size_t>(frames);
}

stream_files& stream() {
    static stream_files s;
    // The static initialiser runs make a single time. Callers fetch the stream before their timing
    // loop, so encoding is never part of a measurement.
    static const bool made = (make(s), true);
    (void)made;
    return s;
}

void ffmpeg_program(benchmark::State& state) {
    auto& s = stream();
    if (!s.ready)
        return state.SkipWithError("stream not made");
    // The null output still forces decoding and conversion to BGRA but writes no file.
    for (auto _ : state)
        if (!run_program({"ffmpeg", "-nostdin", "-threads", "1", "-i", s.coded, "-pix_fmt", "bgra",
                          "-f", "null", "-"}))
            return state.SkipWithError("ffmpeg failed");
}

// The program's fixed cost (start-up, probing, opening the decoder): the same command
// stopped after the first picture.
void ffmpeg_program_one_picture(benchmark::State& state) {
    auto& s = stream();
    if (!s.ready)
        return state.SkipWithError("stream not made");
    for (auto _ : state)
        if (!run_program({"ffmpeg", "-nostdin", "-threads", "1", "-i", s.coded, "-frames:v", "1",
                          "-pix_fmt", "bgra", "-f", "null", "-"}))
            return state.SkipWithError("ffmpeg failed");
}

void codec_layer(benchmark::State& state) {
    auto& s = stream();
    if (!s.ready)
        return state.SkipWithError("stream not made");
    const std::int64_t stride = 4 * width;
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(stride) * height);
    for (auto _ : state) {
        // The holder is built inside the timed loop, so opening the decoder is counted and each
        // iteration starts without earlier stream state.
        video_codec_holder holder(decoder_option_ffmpeg, {});
        int decoded = 0;
        for (auto& packet : s.packets) {
            video_frame_header in;
            in.fourcc = fourcc::H264;
            in.width = width;
            in.height = height;
            video_frame_header out;
            // A failed packet is passed over here; the picture count after the loop turns any loss
            // into an error, so a partial decode is not reported as a fast one.
            if (!holder.decode(out, in, packet.data(), packet.size()))
                continue;
            while (!out.is_zero()) {
                video_frame_header request = out;
                request.fourcc = fourcc::BGRA;
                video_frame_header next;
                if (!holder.get_output(next, request, picture.data(), stride))
                    break;
                ++decoded;
                out = next;
            }
        }
        if (decoded != frames)
            return state.SkipWithError("not every picture decoded");
        benchmark::DoNotOptimize(picture.data());
    }
}

// Real time is needed because the program's work happens in a child process, outside this
// process's CPU time. The minimum time and real-time setting become part of the benchmark name, so
// time_of must change with them.
BENCHMARK(ffmpeg_program)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(ffmpeg_program_one_picture)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(codec_layer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Keeps each benchmark's real time per iteration and prints the ratio at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Failed runs are left out, so their times stay missing and Finalize prints no ratio that
        // depends on them.
        for (const auto& run : runs)
            if (!run.error_occurred && run.iterations > 0)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double ours = time_of("codec_layer");
        const double theirs = time_of("ffmpeg_program");
        // With theirs at 1000 ms and fixed at 115 ms, the last 59 pictures cost 885 ms, or 900 ms
        // scaled to 60. If ours is 450 ms, the ratios are 0.450 and 0.500.
        const double fixed = time_of("ffmpeg_program_one_picture");
        if (ours <= 0 || theirs <= 0)
            return;
        std::printf("ratio codec_layer / ffmpeg_program (H.264 1080p to BGRA, %d pictures): %.3f\n",
                    frames, ours / theirs);
        // Without the program's start-up: its cost of the last frames - 1 pictures, scaled to
        // all of them.
        if (fixed > 0 && theirs > fixed)
            std::printf("ratio codec_layer / ffmpeg_program without start-up: %.3f\n",
                        ours / ((theirs - fixed) * frames / (frames - 1)));
    }

private:
    // The suffix is what the library appends for MinTime(3.0) and UseRealTime. A name not found
    // gives 0, which Finalize treats as not measured.
    double time_of(const std::string& name) const {
        const auto it = times_.find(name + "/min_time:3.000/real_time");
        return it == times_.end() ? 0.0 : it->second;
    }
    // The values are in milliseconds for all three benchmarks, as registered, so they can be
    // divided and subtracted directly.
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    // The reporter has to be passed in here, as the ratios are printed from its Finalize.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
