// Speed of the colour conversions on 1080p pictures, beside libyuv and libswscale and our
// scalar reference, measured in the same run. "hot" converts one picture again and again
// (its data stays in the caches as far as it fits); "cold" rotates through enough pictures
// to exceed the last-level cache several times, so every pass reads from main memory.
// Run (one line): build/release/tests/color/bench_color --benchmark_repetitions=5
//   --benchmark_enable_random_interleaving=true
// It prints a table of ratios at the end, from the fastest repetition of each.
#include <benchmark/benchmark.h>
#include <libyuv.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "color/color.hpp"

namespace {

using namespace qiv::color;

constexpr int W = 1920, H = 1080;
// 256 MiB, the least amount of picture data a cold pool holds, sources and destinations together.
constexpr size_t kColdBytes = size_t{256} << 20;

using srcs = std::vector<const uint8_t*>;
using dsts = std::vector<uint8_t*>;
using convert_fn = std::function<void(const srcs&, const dsts&)>;

// One contestant in a case. The name becomes part of the benchmark name and is what the final
// table looks up, so the two must agree.
struct implementation {
    std::string who;
    convert_fn run;
};

// The byte counts are listed per plane, in the order in which the run functions index their
// sources and destinations.
struct conversion_case {
    std::string name;
    std::vector<size_t> src_bytes, dst_bytes;
    // The first entry is either "ours" or "memcpy"; main() looks at it to choose what fills the
    // "ours" column.
    std::vector<implementation> impls;
    bool p010 = false;  // sources hold 10-bit values in bits 6..15
};

// Pictures of one case, allocated once and shared by every implementation.
struct pool {
    // Owns the bytes; the lists below hold plain pointers into them. Growing this vector moves the
    // owners but not the blocks, so the pointers stay valid.
    std::vector<std::unique_ptr<uint8_t[]>> storage;
    std::vector<srcs> in;
    std::vector<dsts> out;
};

// Returns a borrowed pointer to a block owned by the given list, filled with random or zero bytes.
uint8_t* alloc(std::vector<std::unique_ptr<uint8_t[]>>& keep, size_t n, std::mt19937& rng,
               bool random) {
    keep.emplace_back(new (std::align_val_t(64)) uint8_t[n]);
    uint8_t* p = keep.back().get();
    // Destinations are written as well, so their memory pages are in place before timing starts
    // and page faults do not count against whoever runs first.
    for (size_t i = 0; i < n; ++i)
        p[i] = random ? static_cast<uint8_t>(rng()) : 0;
    return p;
}

// Builds the pictures on first request and hands the same ones to every implementation of a case,
// so all of them work on identical data and addresses. Hot and cold sets are kept under separate
// keys.
pool& pool_for(const conversion_case& c, bool cold) {
    static std::map<std::string, pool> pools;
    pool& p = pools[c.name + (cold ? "/cold" : "/hot")];
    if (!p.in.empty())
        return p;
    size_t frame = 0;
    for (size_t b : c.src_bytes)
        frame += b;
    for (size_t b : c.dst_bytes)
        frame += b;
    // Rounded up so that a cold pool never falls below the target. uyvy_to_bgra needs 6 bytes per
    // pixel, 12441600 per picture, so it gets 22 pictures; a hot pool has one.
    const size_t frames = cold ? (kColdBytes + frame - 1) / frame : 1;
    // The fixed seed gives the same picture data in each run of the program.
    std::mt19937 rng(5);
    for (size_t f = 0; f < frames; ++f) {
        srcs s;
        dsts d;
        for (size_t b : c.src_bytes)
            s.push_back(alloc(p.storage, b, rng, true));
        for (size_t b : c.dst_bytes)
            d.push_back(alloc(p.storage, b, rng, false));
        p.in.push_back(s);
        p.out.push_back(d);
    }
    // The random bytes fill all 16 bits, so the low six are cleared to make valid P010 samples:
    // 0xABCD becomes 0xABC0.
    if (c.p010) {
        for (const srcs& s : p.in) {
            for (size_t i = 0; i < s.size(); ++i) {
                // The const was added only by the pointer type of the source list; the storage
                // itself is writable.
                auto* w = reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(s[i]));
                for (size_t k = 0; k < c.src_bytes[i] / 2; ++k)
                    w[k] = static_cast<uint16_t>(w[k] & 0xFFC0);
            }
        }
    }
    return p;
}

// Holds one conversion context for repeated use. The destructor frees it, so the object must not
// be copied; swscale() keeps it behind a shared pointer.
class swscale_job {
public:
    // Source and destination have the same size, so no scaling takes place and the time is that of
    // the format conversion.
    swscale_job(AVPixelFormat from, AVPixelFormat to)
        : ctx_(sws_getContext(W, H, from, W, H, to, SWS_POINT, nullptr, nullptr, nullptr)) {}
    ~swscale_job() { sws_freeContext(ctx_); }
    void run(const srcs& s, const std::vector<int>& ss, const dsts& d, const std::vector<int>& ds) {
        // swscale expects arrays of four planes; those a format does not use stay null with stride
        // 0.
        const uint8_t* in[4] = {};
        uint8_t* out[4] = {};
        int in_stride[4] = {}, out_stride[4] = {};
        for (size_t i = 0; i < s.size(); ++i)
            in[i] = s[i], in_stride[i] = ss[i];
        for (size_t i = 0; i < d.size(); ++i)
            out[i] = d[i], out_stride[i] = ds[i];
        // Passes the whole picture as a single slice, from row 0 over H rows.
        sws_scale(ctx_, in, in_stride, 0, H, out, out_stride);
    }

private:
    SwsContext* ctx_;
};

// The context is created here, once and outside the timed loop. A std::function must be copyable,
// so the lambda shares the job instead of owning it, and the context lives as long as the last
// copy.
implementation swscale(AVPixelFormat from, AVPixelFormat to, std::vector<int> ss,
                       std::vector<int> ds) {
    auto job = std::make_shared<swscale_job>(from, to);
    return {"swscale", [job, ss, ds](const srcs& s, const dsts& d) { job->run(s, ss, d, ds); }};
}

// Turns one conversion into two contestants that differ only in the kernel set passed in, the
// active one and the scalar reference. "ours" comes first, as main() expects.
template <typename F>
std::vector<implementation> ours(F f) {
    return {{"ours", [f](const srcs& s, const dsts& d) { f(s, d, active_kernels()); }},
            {"scalar", [f](const srcs& s, const dsts& d) { f(s, d, scalar_kernels()); }}};
}

// Only the pointer type changes, not the stride: our P010 function takes strides in bytes, libyuv
// in 16-bit samples.
const uint16_t* w16(const uint8_t* p) {
    return reinterpret_cast<const uint16_t*>(p);
}

// Builds the whole list. Sizes are written in multiples of the pixel count px: UYVY takes 2 * px
// bytes, BGRA 4 * px, a 4:2:0 chroma plane px / 4.
std::vector<conversion_case> cases() {
    const size_t px = size_t{W} * H;
    std::vector<conversion_case> all;
    // Appends the references after our own entries, which keeps "ours" or "memcpy" in first place.
    auto add = [&](std::string name, std::vector<size_t> s, std::vector<size_t> d,
                   std::vector<implementation> mine, std::vector<implementation> refs) {
        mine.insert(mine.end(), refs.begin(), refs.end());
        all.push_back({std::move(name), std::move(s), std::move(d), std::move(mine)});
    };
    add("uyvy_to_bgra", {2 * px}, {4 * px}, ours([](const srcs& s, const dsts& d, kernels_ref k) {
            uyvy_to_bgra(s[0], 2 * W, d[0], 4 * W, W, H, 709, k);
        }),
        {{"libyuv",
          [](const srcs& s, const dsts& d) { libyuv::UYVYToARGB(s[0], 2 * W, d[0], 4 * W, W, H); }},
         swscale(AV_PIX_FMT_UYVY422, AV_PIX_FMT_BGRA, {2 * W}, {4 * W})});
    // libyuv needs two passes here, the second one copying the alpha plane into the finished
    // pixels, and both are timed together. There is no swscale entry, so its columns print as 0.
    add("uyva_to_bgra", {2 * px, px}, {4 * px},
        ours([](const srcs& s, const dsts& d, kernels_ref k) {
            uyva_to_bgra(s[0], 2 * W, s[1], W, d[0], 4 * W, W, H, 709, k);
        }),
        {{"libyuv", [](const srcs& s, const dsts& d) {
              libyuv::UYVYToARGB(s[0], 2 * W, d[0], 4 * W, W, H);
              libyuv::ARGBCopyYToAlpha(s[1], W, d[0], 4 * W, W, H);
          }}});
    // The interleaved chroma plane has half the rows at full byte width, hence px / 2 bytes with a
    // stride of W.
    add("nv12_to_bgra", {px, px / 2}, {4 * px},
        ours([](const srcs& s, const dsts& d, kernels_ref k) {
            nv12_to_bgra_709(s[0], W, s[1], W, d[0], 4 * W, W, H, k);
        }),
        {{"libyuv",
          [](const srcs& s, const dsts& d) {
              libyuv::NV12ToARGBMatrix(s[0], W, s[1], W, d[0], 4 * W, &libyuv::kYuvH709Constants, W,
                                       H);
          }},
         swscale(AV_PIX_FMT_NV12, AV_PIX_FMT_BGRA, {W, W}, {4 * W})});
    add("i420_to_bgra", {px, px / 4, px / 4}, {4 * px},
        ours([](const srcs& s, const dsts& d, kernels_ref k) {
            i420_to_bgra_709(s[0], W, s[1], W / 2, s[2], W / 2, d[0], 4 * W, W, H, k);
        }),
        {{"libyuv",
          [](const srcs& s, const dsts& d) {
              libyuv::I420ToARGBMatrix(s[0], W, s[1], W / 2, s[2], W / 2, d[0], 4 * W,
                                       &libyuv::kYuvH709Constants, W, H);
          }},
         swscale(AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGRA, {W, W / 2, W / 2}, {4 * W})});
    add("i422_to_bgra", {px, px / 2, px / 2}, {4 * px},
        ours([](const srcs& s, const dsts& d, kernels_ref k) {
            i422_to_bgra_709(s[0], W, s[1], W / 2, s[2], W / 2, d[0], 4 * W, W, H, k);
        }),
        {{"libyuv",
          [](const srcs& s, const dsts& d) {
              libyuv::I422ToARGBMatrix(s[0], W, s[1], W / 2, s[2], W / 2, d[0], 4 * W,
                                       &libyuv::kYuvH709Constants, W, H);
          }},
         swscale(AV_PIX_FMT_YUV422P, AV_PIX_FMT_BGRA, {W, W / 2, W / 2}, {4 * W})});
    // The same rows are described in two ways: 2 * W bytes for our function and swscale, W samples
    // for libyuv.
    add("p010_to_bgra", {2 * px, px}, {4 * px},
        ours([](const srcs& s, const dsts& d, kernels_ref k) {
            p010_to_bgra_2020(w16(s[0]), 2 * W, w16(s[1]), 2 * W, d[0], 4 * W, W, H, k);
        }),
        {{"libyuv",
          [](const srcs& s, const dsts& d) {
              libyuv::P010ToARGBMatrix(w16(s[0]), W, w16(s[1]), W, d[0], 4 * W,
                                       &libyuv::kYuv2020Constants, W, H);
          }},
         swscale(AV_PIX_FMT_P010LE, AV_PIX_FMT_BGRA, {2 * W, 2 * W}, {4 * W})});
    // Marks the case added last, so this line has to stay directly behind the p010_to_bgra entry.
    all.back().p010 = true;
    add("i420_to_uyvy", {px, px / 4, px / 4}, {2 * px},
        ours([](const srcs& s, const dsts& d, kernels_ref k) {
            i420_to_uyvy(s[0], W, s[1], W / 2, s[2], W / 2, d[0], 2 * W, W, H, k);
        }),
        {{"libyuv",
          [](const srcs& s, const dsts& d) {
              libyuv::I420ToUYVY(s[0], W, s[1], W / 2, s[2], W / 2, d[0], 2 * W, W, H);
          }},
         swscale(AV_PIX_FMT_YUV420P, AV_PIX_FMT_UYVY422, {W, W / 2, W / 2}, {2 * W})});
    // The one conversion here with two destination planes: luma in d[0], interleaved chroma in
    // d[1].
    add("uyvy_to_nv12", {2 * px}, {px, px / 2},
        ours([](const srcs& s, const dsts& d, kernels_ref k) {
            uyvy_to_nv12(s[0], 2 * W, d[0], W, d[1], W, W, H, k);
        }),
        {{"libyuv", [](const srcs& s,
                       const dsts& d) { libyuv::UYVYToNV12(s[0], 2 * W, d[0], W, d[1], W, W, H); }},
         swscale(AV_PIX_FMT_UYVY422, AV_PIX_FMT_NV12, {2 * W}, {W, W})});
    // A plain copy of a BGRA picture, as a yardstick for memory speed. px is captured by value
    // because the lambda outlives this function.
    add("memcpy_bgra_frame", {4 * px}, {4 * px},
        {{"memcpy", [px](const srcs& s, const dsts& d) { std::memcpy(d[0], s[0], 4 * px); }}}, {});
    return all;
}

// Keeps each run's time per picture so that the ratios can be printed after the run.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Called by the library as results come in. It stores the time under the name used at
    // registration; function_name is free of suffixes such as "/real_time", which would break the
    // lookup in ms().
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the fastest one stands for the run (other processes on the
        // machine only ever slow a repetition down), else the single measurement.
        for (const Run& r : runs) {
            const std::string& name = r.run_name.function_name;
            // The "min" aggregate is the statistic registered in main() and exists only with
            // repetitions. Once seen, it replaces the single times and blocks later ones.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
                ms_[name] = r.GetAdjustedRealTime();
                minimum_seen_[name] = true;
            } else if (r.run_type == Run::RT_Iteration && !minimum_seen_[name]) {
                // The value is in the unit set at registration, milliseconds, and is the time per
                // iteration, which is one picture.
                ms_[name] = r.GetAdjustedRealTime();
            }
        }
        // The base class still prints the usual console lines.
        ConsoleReporter::ReportRuns(runs);
    }
    // A benchmark that did not run, for instance because a filter left it out, gives 0, which the
    // table treats as missing.
    double ms(const std::string& name) const {
        auto it = ms_.find(name);
        return it == ms_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> ms_;
    std::map<std::string, bool> minimum_seen_;
};

}  // namespace

int main(int argc, char** argv) {
    // The registered lambdas keep references to the cases and implementations in this list, so it
    // must neither change nor go away before the benchmarks have run.
    static const std::vector<conversion_case> all = cases();
    for (const conversion_case& c : all) {
        for (bool cold : {false, true}) {
            for (const implementation& impl : c.impls) {
                // The table below rebuilds this name from the same three parts; a change here has
                // to be made there too.
                const std::string name = c.name + "/" + impl.who + (cold ? "/cold" : "/hot");
                benchmark::RegisterBenchmark(name.c_str(),
                                             [&c, &impl, cold](benchmark::State& st) {
                                                 // Fetched before the timed loop, so the cost of
                                                 // filling the pictures on first use is not measured.
                                                 pool& p = pool_for(c, cold);
                                                 size_t f = 0;
                                                 for (auto _ : st) {
                                                     impl.run(p.in[f], p.out[f]);
                                                     // Makes the compiler assume that the written pixels
                                                     // are read, so it cannot drop or merge conversions.
                                                     benchmark::ClobberMemory();
                                                     // A hot pool has one picture and the index stays 0;
                                                     // a cold one moves on to a picture whose data has
                                                     // since been pushed out of the caches.
                                                     f = (f + 1) % p.in.size();
                                                 }
                                             })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->ComputeStatistics("min", [](const std::vector<double>& v) {
                        return *std::min_element(v.begin(), v.end());
                    });
            }
        }
    }
    // Reads the --benchmark_ flags, such as the repetition count, and so has to come before the
    // run.
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf(
        "\nTier: %s. Times in ms per 1920x1080 picture; ratio = ours / reference (lower is "
        "better).\n",
        tier_name(active_tier()));
    std::printf("%-18s %-5s %8s %8s %8s %8s %10s %12s %12s\n", "conversion", "data", "ours",
                "libyuv", "swscale", "scalar", "ours/yuv", "ours/swscale", "scalar/ours");
    for (const conversion_case& c : all) {
        for (const char* mode : {"hot", "cold"}) {
            auto t = [&](const char* who) { return reporter.ms(c.name + "/" + who + "/" + mode); };
            // The memcpy case has no "ours" entry, so its time takes that column.
            const double o = c.impls[0].who == "memcpy" ? t("memcpy") : t("ours");
            const double y = t("libyuv"), s = t("swscale"), sc = t("scalar");
            // A missing time prints as 0, and so does a ratio that would divide by it. The last
            // ratio is turned round: with scalar at 4 ms and ours at 0.5 ms it shows 8.0, where
            // higher is better.
            std::printf("%-18s %-5s %8.3f %8.3f %8.3f %8.3f %10.2f %12.2f %12.1f\n", c.name.c_str(),
                        mode, o, y, s, sc, y > 0 ? o / y : 0.0, s > 0 ? o / s : 0.0,
                        o > 0 ? sc / o : 0.0);
        }
    }
    return 0;
}
