// Decode speed of a 1080p 4:2:2 picture at Q 90 per tier on one thread, and of a 2160p
// picture on the four slice workers.
#include <benchmark/benchmark.h>

#include <map>

#include "quorvex/cpu_tier.hpp"
#include "quorvex/decompressor.hpp"
#include "quorvex/model.hpp"

using namespace qiv::quorvex;

namespace {

const qvx_enc::stream& stream_for(int width, int height) {
    static std::map<std::pair<int, int>, qvx_enc::stream> cache;
    auto& s = cache[{width, height}];
    if (s.bytes.empty()) {
        qvx_enc::options opt;
        opt.quality = 90;
        s = qvx_enc::encode(qvx_test::synthetic_picture(width, height, 1), opt);
    }
    return s;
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
    for (auto _ : state) {
        d.decode_frame(s.bytes.data(), s.bytes.size(), out.planes(), qvx_output_uyvy);
        benchmark::ClobberMemory();
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bits_per_pixel"] = 8.0 * s.bytes.size() / (double(width) * height);
    qvx_force_tier(qvx_tier::automatic);
}

}  // namespace

BENCHMARK_CAPTURE(decode, 1080p_scalar, 1920, 1080, qvx_tier::scalar)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, 1080p_sse41, 1920, 1080, qvx_tier::sse41)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, 1080p_avx, 1920, 1080, qvx_tier::avx)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, 1080p_avx2, 1920, 1080, qvx_tier::avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, 2160p_avx2_4workers, 3840, 2160, qvx_tier::avx2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
