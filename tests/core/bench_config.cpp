// Time to flatten a configuration file by its shape: a file of objects nested 200,000 deep
// beside a flat file of the same size, measured in the same run. The deep row's "x_flat"
// is its time over the flat file's (1 means the cost follows the size alone).
// Run: build/release/tests/core/bench_config
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "core/config.hpp"

namespace {

constexpr int deep_levels = 200000;

// {"a":{"a":...0...}}: six bytes a level.
std::string nested_file(int levels) {
    std::string text;
    text.reserve(static_cast<size_t>(levels) * 6 + 1);
    for (int i = 0; i < levels; ++i)
        text += "{\"a\":";
    text += '0';
    text.append(static_cast<size_t>(levels), '}');
    return text;
}

// {"k0":0,"k1":0,...} padded with one string member to exactly `size` bytes.
std::string flat_file(size_t size) {
    std::string text = "{";
    for (int i = 0; text.size() + 32 < size; ++i)
        text += "\"k" + std::to_string(i) + "\":0,";
    text += "\"pad\":\"";
    text.append(size - text.size() - 2, 'p');
    text += "\"}";
    return text;
}

double load_seconds(const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    qiv::core::config_store store;
    store.parse_text(text.data(), text.size());
    benchmark::DoNotOptimize(store.loaded());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::string& deep() {
    static const std::string text = nested_file(deep_levels);
    return text;
}
const std::string& flat() {
    static const std::string text = flat_file(deep().size());
    return text;
}

void flatten(benchmark::State& state, const std::string& text, bool against_flat) {
    double seconds = 0;
    for (auto _ : state) {
        const double s = load_seconds(text);
        state.SetIterationTime(s);
        seconds += s;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    if (!against_flat || state.iterations() == 0)
        return;
    // The reference right after the run, under the same load: the fastest of a few.
    double reference = load_seconds(flat());
    for (int i = 0; i < 4; ++i)
        reference = std::min(reference, load_seconds(flat()));
    state.counters["x_flat"] = seconds / static_cast<double>(state.iterations()) / reference;
}

void flat_file_row(benchmark::State& state) {
    flatten(state, flat(), false);
}
void nested_200000_deep(benchmark::State& state) {
    flatten(state, deep(), true);
}

}  // namespace

BENCHMARK(flat_file_row)->Name("flat_file_1.2MB")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(nested_200000_deep)
    ->Name("nested_200000_deep_1.2MB")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
