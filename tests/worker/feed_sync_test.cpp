// Pictures and sound in step at the encoder for ordinary sources and networks: every frame
// rate with every sound frame size, steady, jittering and held arrival, in both modes, on
// a simulated clock (feed_simulation.hpp), so that long runs take no real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "feed_simulation.hpp"

namespace {

using namespace feed_sim;

struct Rate {
    std::int32_t numerator, denominator;
};
constexpr Rate kRates[] = {{25, 1},       {30000, 1001}, {30, 1}, {50, 1},
                           {60000, 1001}, {60, 1},       {100, 1}};
constexpr std::int64_t kSoundFrames[] = {480, 960, 1024, 1600, 1920, 4800};

struct Pattern {
    const char* name;
    Network network;
};
const Pattern kPatterns[] = {
    {"steady", {Arrival::kSteady}},
    {"jitter", {Arrival::kJitter, 0.03}},
    {"holds of 100 ms", {Arrival::kHolds, 0, 0.1}},
    {"holds of 300 ms", {Arrival::kHolds, 0, 0.3}},
    {"holds of 1 s", {Arrival::kHolds, 0, 1.0}},
};

std::string name_of(Rate rate, std::int64_t sound_frame, const Pattern& pattern, bool freeze) {
    return std::to_string(rate.numerator) + "/" + std::to_string(rate.denominator) +
           ", sound frames of " + std::to_string(sound_frame) + ", " + pattern.name +
           (freeze ? ", --freeze-on-loss" : "");
}

// The whole table. A healthy source (steady or jittering arrival) is never dropped or
// repeated; after a hold the pictures the receiver's queue lost are made up and nothing
// else; every picture sits within a period and a half of its sound; no silence stands in
// for sound that merely came late; and at the end the counts are in step.
TEST(FeedSync, EveryRateSoundFrameAndArrivalStaysInStepInBothModes) {
    for (const Rate rate : kRates) {
        for (const std::int64_t sound_frame : kSoundFrames) {
            for (const Pattern& pattern : kPatterns) {
                for (const bool freeze : {false, true}) {
                    const std::string name = name_of(rate, sound_frame, pattern, freeze);
                    SCOPED_TRACE(name);
                    Source source;
                    source.fps_numerator = rate.numerator;
                    source.fps_denominator = rate.denominator;
                    source.sound_frame = sound_frame;
                    const Result result = run(source, pattern.network, freeze);
                    const double period = static_cast<double>(rate.denominator) / rate.numerator;
                    const double sound_period = static_cast<double>(sound_frame) / 48000;
                    const Continuity seen = continuity(result.slots);
                    if (pattern.network.arrival != Arrival::kHolds) {
                        EXPECT_EQ(seen.repeated, 0) << name;
                        EXPECT_EQ(seen.skipped, 0) << name;
                    } else {
                        // The repeater stands in for pictures a long hold held back, which
                        // then come too late and are left out.
                        const std::int64_t made_up = freeze ? seen.repeated : 0;
                        EXPECT_LE(seen.skipped, result.pictures_lost_in_receiver + made_up + 4 * 3);
                        EXPECT_EQ(result.silence_frames > 0, result.sound_lost_in_receiver > 0)
                            << name << ": " << result.silence_frames << " frames of silence";
                    }
                    ASSERT_FALSE(result.sync_errors.empty()) << name;
                    const auto [low, high] =
                        std::minmax_element(result.sync_errors.begin(), result.sync_errors.end());
                    EXPECT_LE(*high, 1.5 * period) << name;
                    EXPECT_GE(*low, -1.5 * period) << name;
                    EXPECT_LE(std::abs(result.end_count_lead), 1.5 * period + sound_period) << name;
                }
            }
        }
    }
}

}  // namespace
