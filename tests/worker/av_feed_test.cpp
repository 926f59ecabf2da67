// The feed's rules one at a time: the time line a frame is placed on, the encoder's rate
// held against the source's, a long run of a source slower than it declares, pictures the
// writer refuses, losses in both modes, the start, and the bounds of the silence.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "av_feed.hpp"
#include "feed_simulation.hpp"
#include "time_line.hpp"

namespace {

using namespace std::chrono_literals;
using namespace feed_sim;
using tolvrane::EncoderTiming;
using tolvrane::FrameTimes;
using tolvrane::SourceClock;
using tolvrane::TimeLine;
using Clock = std::chrono::steady_clock;

constexpr EncoderTiming k30Stereo{30, 1, 48000, 2};

FrameTimes stamped(double seconds) {
    FrameTimes times;
    times.timestamp = 17'000'000'000'000'000 + std::llround(seconds * 1e7);
    return times;
}
FrameTimes coded(double seconds) {
    FrameTimes times;
    times.timecode = std::llround(seconds * 1e7);
    return times;
}
FrameTimes both(double code, double stamp) {
    return {coded(code).timecode, stamped(stamp).timestamp};
}

// Each row: a frame's times and arrival after the frames before it on one line.
TEST(TimeLine, PlacesFramesByTheirTimesWhileTheyHoldAndStartsANewLineWhereTheyFail) {
    struct Row {
        const char* what;
        TimeLine::Without without;
        FrameTimes first, next;
        double next_arrival;  // the first arrives at 100.0 and lasts 0.02
        double place;         // of the next, on the clock of the first's arrival
        bool new_line;
    };
    const Row rows[] = {
        {"stamps advance, arrival held back", TimeLine::Without::kArrival, stamped(5.0),
         stamped(5.02), 100.9, 100.02, false},
        {"time codes advance, arrival early", TimeLine::Without::kArrival, coded(1.0), coded(1.02),
         100.01, 100.01, false},  // a smaller delay moves the line's clock
        {"stamps go back: a restart", TimeLine::Without::kArrival, stamped(5.0), stamped(4.0),
         100.02, 100.02, true},
        {"stamps repeat", TimeLine::Without::kArrival, coded(5.0), coded(5.0), 100.02, 100.02,
         true},
        {"stamps jump ahead", TimeLine::Without::kArrival, stamped(5.0), stamped(65.0), 100.02,
         100.02, true},
        {"held longer than any network holds", TimeLine::Without::kArrival, stamped(5.0),
         stamped(5.02), 104.0, 104.0, true},
        {"no times: a picture at its arrival",
         TimeLine::Without::kArrival,
         {},
         {},
         100.5,
         100.5,
         false},
        {"no times: sound follows on through a hold",
         TimeLine::Without::kContiguous,
         {},
         {},
         100.9,
         99.98 + 0.02,
         false},
        {"no times: sound far off starts again",
         TimeLine::Without::kContiguous,
         {},
         {},
         104.0,
         104.0 - 0.02,
         true},
        {"times appear", TimeLine::Without::kArrival, {}, coded(3.0), 100.04, 100.04, true},
        {"stamped late by the sender: the codes carry the line", TimeLine::Without::kArrival,
         both(1.0, 5.0), both(1.02, 5.06), 100.07, 100.02, false},
        {"both, the codes go back", TimeLine::Without::kArrival, both(1.0, 5.0), both(0.0, 5.02),
         100.02, 100.02, true},
    };
    for (const Row& row : rows) {
        SourceClock clock;
        TimeLine line(row.without, clock);
        line.place(row.first, 0.02, 100.0);
        const TimeLine::Place next = line.place(row.next, 0.02, row.next_arrival);
        EXPECT_NEAR(next.start, row.place, 1e-4) << row.what;
        EXPECT_EQ(next.new_line, row.new_line) << row.what;
    }
}

// Time stamps are one clock for pictures and sound: a delay learnt on one moves both.
TEST(TimeLine, LinesOnTimeStampsShareOneClock) {
    SourceClock clock;
    TimeLine pictures(TimeLine::Without::kArrival, clock);
    TimeLine sound(TimeLine::Without::kContiguous, clock);
    pictures.place(stamped(10.0), 0.04, 50.3);
    EXPECT_NEAR(sound.place(stamped(10.0), 0.02, 50.1).start, 50.1, 1e-6);
    EXPECT_NEAR(pictures.place(stamped(10.04), 0.04, 50.5).start, 50.14, 1e-4);
}

// Pictures whose stamps follow the declared rate: the encoder's rate is held by dropping
// or repeating, by the rate alone.
TEST(Feed, PicturesHoldTheEncodersRateWhateverRateTheSourceDeclares) {
    struct Case {
        std::int32_t numerator, denominator;
        int pictures;
        std::int64_t written;  // besides the first
    };
    const Case cases[] = {
        {30, 1, 30, 30}, {60, 1, 60, 30}, {15, 1, 15, 30},           {25, 1, 25, 30},
        {120, 1, 12, 3}, {1, 1, 2, 60},   {30000, 1001, 1000, 1001},  // 30 / 29.97 each: 1001.0
                                                                      // after 1000 pictures
    };
    for (const Case& c : cases) {
        RecordingSink video;
        tolvrane::AvFeed feed(video, nullptr, k30Stereo);
        const double period = static_cast<double>(c.denominator) / c.numerator;
        const Clock::time_point begin = Clock::now();
        const auto at = [&](double t) {
            return begin +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
        };
        // The encoder starts at the rate of the first picture; then the rate changes.
        feed.start(picture_named(0), {coded(0), at(0)}, {}, {}, 0);
        for (int i = 0; i < c.pictures; ++i) {
            const double t = 1.0 / 30 + i * period;
            feed.live_picture(shared_picture(i + 1), c.numerator, c.denominator, {coded(t), at(t)});
        }
        EXPECT_EQ(feed.pictures() - 1, c.written) << c.numerator << "/" << c.denominator;
    }
}

// A source declaring a very slow rate asks for many copies of each picture; once the
// picture queue refuses one, no further copy is made only to be dropped.
TEST(Feed, CopiesStopAtTheFirstOneThePictureQueueRefuses) {
    RecordingSink video;
    int offered = 0;
    video.refuse = [&] { return ++offered > 4; };
    tolvrane::AvFeed feed(video, nullptr, k30Stereo);
    const Clock::time_point now = Clock::now();
    feed.start(picture_named(0), {coded(0), now}, {}, {}, 0);
    feed.live_picture(shared_picture(1), 1, 10, {coded(0.0334), now + 33ms});  // 300 owed
    EXPECT_EQ(feed.pictures(), 4);
    EXPECT_EQ(video.refused, 1);
}

// The encoder starts at the first picture's instant: of the sound gathered before it only
// what lies from that instant on.
TEST(Feed, StartKeepsTheGatheredSoundFromThePicturesInstantOn) {
    RecordingSink video;
    RecordingSink sound;
    tolvrane::AvFeed feed(video, &sound, k30Stereo);
    const Clock::time_point now = Clock::now();
    ByteBuffer gathered;
    for (int k = 0; k < 10; ++k) {  // 200 ms in frames of 20 ms, the last one from 0.18 s
        const ByteBuffer frame = sound_named(k, 960);
        gathered.insert(gathered.end(), frame.begin(), frame.end());
    }
    feed.start(picture_named(6), {stamped(0.15), now}, gathered, {stamped(0.18), now + 45ms}, 960);
    EXPECT_EQ(feed.pictures(), 1);
    EXPECT_EQ(feed.sample_frames(), 2400);  // 50 ms: 0.15 to 0.2
    ASSERT_EQ(sound.taken.size(), 1u);
    std::int32_t first = 0;
    std::memcpy(&first, sound.taken[0]->data(), 4);
    EXPECT_EQ(first, 8 * kFrameNames + 480);  // frame 7, from its 480th sample frame
}

// Pictures reach the worker later than the sound stamped beside them (a picture is
// decoded, sound is not): the sound's smaller delay, learnt only at the start, moves the
// first picture's place with every other place on the shared clock. Each row: how much
// later the pictures come (below 0: earlier, the sound's larger delay starts the clock
// again); every picture from the first one on is written once, in order.
// The start with pictures 6 to 59 of a 30/1 source and 20 ms sound frames: a feed with
// its sinks and its clock, the gathered sound frames 0 to count - 1, the pictures a sink
// took and the pictures expected.
struct StartedFeed {
    RecordingSink video;
    RecordingSink sound;
    tolvrane::AvFeed feed{video, &sound, k30Stereo};
    Clock::time_point at(double t) const {
        return begin +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    }
    const Clock::time_point begin = Clock::now();
};
ByteBuffer sound_frames(int count) {
    ByteBuffer gathered;
    for (int k = 0; k < count; ++k) {
        const ByteBuffer frame = sound_named(k, 960);
        gathered.insert(gathered.end(), frame.begin(), frame.end());
    }
    return gathered;
}
std::vector<std::int64_t> names_of(const RecordingSink& video) {
    std::vector<std::int64_t> names;
    for (const SharedBuffer& picture : video.taken)
        names.push_back(picture_index(*picture));
    return names;
}
std::vector<std::int64_t> six_to_59() {
    std::vector<std::int64_t> names(54);
    std::iota(names.begin(), names.end(), 6);
    return names;
}

TEST(Feed, PicturesLaterThanTheirSoundAtTheStartAreAllWrittenOnce) {
    for (const double picture_lag : {-0.3, -0.05, 0.0, 0.02, 0.05, 0.07, 0.1, 0.2}) {
        StartedFeed started;
        const auto at = [&](double t) { return started.at(t); };
        constexpr double sound_delay = 0.03;
        const double picture_delay = sound_delay + picture_lag;
        const ByteBuffer gathered = sound_frames(12);  // the last one from 0.22 s
        const double first = 6.0 / 30;
        started.feed.start(picture_named(6), {stamped(first), at(first + picture_delay)}, gathered,
                           {stamped(0.22), at(0.24 + sound_delay)}, 960);
        int next_sound = 12;
        for (int i = 7; i < 60; ++i) {
            const double t = i / 30.0;
            for (; next_sound * 0.02 + 0.02 <= t + picture_delay - sound_delay; ++next_sound) {
                started.feed.live_sound(
                    sound_named(next_sound, 960),
                    {stamped(next_sound * 0.02), at(next_sound * 0.02 + 0.02 + sound_delay)});
            }
            started.feed.live_picture(shared_picture(i), 30, 1,
                                      {stamped(t), at(t + picture_delay)});
        }
        EXPECT_EQ(names_of(started.video), six_to_59())
            << "pictures " << picture_lag << " s later than sound";
        // And the sound at the encoder begins at the first picture's instant.
        ASSERT_FALSE(started.sound.taken.empty());
        std::int32_t first_sample = 0;
        std::memcpy(&first_sample, started.sound.taken[0]->data(), 4);
        EXPECT_EQ(first_sample, 11 * kFrameNames) << picture_lag;  // frame 10 from its start
    }
}

// A sender stamps each frame as it sends it and counts its time codes, so a stamp is late
// by the sender's scheduling. The last sound frame gathered before the start was stamped
// 60 ms late, the last picture before it 50 ms: learnt from the frames before them too,
// the source's clock is not taken from those two, and no picture is dropped or repeated
// when the next frames come stamped on time. Each row: whether the feed saw the frames
// before the start.
TEST(Feed, FramesStampedLateAtTheStartMoveNoPicture) {
    for (const bool learnt : {true, false}) {
        StartedFeed started;
        const auto at = [&](double t) { return started.at(t); };
        constexpr double delay = 0.03;
        const auto picture = [&](int i, double late) {
            const double t = i / 30.0;
            return AvFeed::Arrival{both(t, t + late), at(t + late + delay)};
        };
        const auto sound_frame = [&](int k, double late) {
            const double t = k * 0.02;
            return AvFeed::Arrival{both(t, t + late), at(t + 0.02 + late + delay)};
        };
        const ByteBuffer gathered = sound_frames(12);
        for (int k = 0; learnt && k < 11; ++k) {
            started.feed.earlier_sound(sound_frame(k, 0.0), 0.02);
        }
        for (int i = 0; learnt && i < 6; ++i) {
            started.feed.earlier_picture(picture(i, 0.0));
        }
        started.feed.start(picture_named(6), picture(6, 0.05), gathered, sound_frame(11, 0.06),
                           960);
        int next_sound = 12;
        for (int i = 7; i < 60; ++i) {
            for (; next_sound * 0.02 + 0.02 <= i / 30.0; ++next_sound) {
                started.feed.live_sound(sound_named(next_sound, 960), sound_frame(next_sound, 0.0));
            }
            started.feed.live_picture(shared_picture(i), 30, 1, picture(i, 0.0));
        }
        if (learnt) {
            EXPECT_EQ(names_of(started.video), six_to_59());
        } else {
            EXPECT_NE(names_of(started.video), six_to_59())
                << "the late stamps move no picture even unlearnt: "
                   "the case shows nothing";
        }
    }
}

// A source that declares 30/1 but sends 29.97 pictures a second: over two hours of stream
// time one picture in a thousand is repeated and the pictures never leave their sound.
TEST(Feed, ADeclared30ThatIsReally2997StaysInStepForTwoHours) {
    for (const bool freeze : {false, true}) {
        Source source;
        source.real_picture_period = 1001.0 / 30000;
        source.seconds = 2 * 3600;
        const Result result = run(source, {Arrival::kJitter, 0.01}, freeze);
        const Continuity seen = continuity(result.slots);
        EXPECT_NEAR(static_cast<double>(seen.repeated), 7200 * 0.03, 3) << freeze;
        EXPECT_EQ(seen.skipped, 0) << freeze;
        const auto [low, high] =
            std::minmax_element(result.sync_errors.begin(), result.sync_errors.end());
        EXPECT_GE(*low, -1.5 / 30) << freeze;
        EXPECT_LE(*high, 1.5 / 30) << freeze;
        EXPECT_LE(std::abs(result.end_count_lead), 2.0 / 30) << freeze;
    }
}

// The writers refuse a buffer now and then (their queues are full). What they refused is
// not counted, and its time is left out of both inputs, or silence stands in for refused
// sound: the two stay in step.
TEST(Feed, WhatTheWritersRefuseLeavesBothInStep) {
    struct Row {
        std::int64_t pictures, sound;
    };
    for (const Row row : {Row{37, 0}, Row{0, 23}, Row{11, 7}}) {
        Source source;
        source.refuse_every = row.pictures;
        source.refuse_sound_every = row.sound;
        const Result result = run(source, {Arrival::kJitter, 0.02}, false);
        const std::string name = std::to_string(row.pictures) + "/" + std::to_string(row.sound);
        EXPECT_EQ(result.refused_pictures > 0, row.pictures > 0) << name;
        EXPECT_EQ(result.refused_sound > 0, row.sound > 0) << name;
        const auto [low, high] =
            std::minmax_element(result.sync_errors.begin(), result.sync_errors.end());
        EXPECT_GE(*low, -1.5 / 30) << name;
        EXPECT_LE(*high, 1.5 / 30) << name;
        EXPECT_LE(std::abs(result.end_count_lead), 1.5 / 30 + 0.0334) << name;
    }
}

// An encoder slower than the source reads both inputs by their counts from bounded queues
// (the writer's, the pipe's and its own), refusing what does not fit. With the worker's
// queues (2.25 s of pictures against 4.6 s of sound) the pictures refuse first; an encoder
// whose look-ahead holds seconds of pictures makes the sound refuse first. Either way both
// inputs lose the same stretches of source time, and long ones: every picture stays within
// two periods of the sound beside it, the counts within a period and a sound frame, every
// stretch kept lasts a second and more, and the sound is cut only where one begins.
TEST(Feed, AnEncoderThatFallsBehindLosesTheSameStretchesOfBothInputs) {
    struct Row {
        std::int32_t numerator, denominator;
        std::int64_t sound_frame;
        double speed;
    };
    const Row rows[] = {{30, 1, 1600, 0.32},     {30, 1, 960, 0.55}, {30, 1, 4800, 0.8},
                        {60000, 1001, 800, 0.5}, {25, 1, 1920, 0.7}, {100, 1, 960, 0.4}};
    for (const double picture_queue : {2.25, 6.0}) {
        for (const Row row : rows) {
            for (const bool freeze : {false, true}) {
                Source source;
                source.fps_numerator = row.numerator;
                source.fps_denominator = row.denominator;
                source.sound_frame = row.sound_frame;
                source.seconds = 40;
                const Encoder slow{row.speed, picture_queue, 4.6};
                const Result result = run(source, {Arrival::kJitter, 0.02}, freeze, 1, slow);
                const std::string name =
                    std::to_string(row.numerator) + "/" + std::to_string(row.denominator) + ", " +
                    std::to_string(row.sound_frame) + " samples, speed " +
                    std::to_string(row.speed) + ", " + std::to_string(picture_queue) +
                    " s of pictures queued" + (freeze ? ", --freeze-on-loss" : "");
                const double period = static_cast<double>(row.denominator) / row.numerator;
                const double sound_period = static_cast<double>(row.sound_frame) / 48000;
                EXPECT_GT(picture_queue < 4.6 ? result.refused_pictures : result.refused_sound, 0)
                    << name;
                ASSERT_FALSE(result.sync_errors.empty()) << name;
                const auto [low, high] =
                    std::minmax_element(result.sync_errors.begin(), result.sync_errors.end());
                // Two periods, or a sound frame and a period where that is more (pictures
                // wait on sound that comes by the frame).
                const double band = std::max(2 * period, sound_period + period) + 1e-6;
                EXPECT_GE(*low, -band) << name;
                EXPECT_LE(*high, band) << name;
                EXPECT_LE(result.most_count_lead, 3 * period + sound_period) << name;
                // Nor does a picture stand in for those after it.
                std::int64_t run_length = 1, longest = 1;
                for (std::size_t i = 1; i < result.slots.size(); ++i) {
                    run_length = result.slots[i] == result.slots[i - 1] ? run_length + 1 : 1;
                    longest = std::max(longest, run_length);
                }
                EXPECT_LE(longest, 3 + std::llround(sound_period / period)) << name;
                // The stretches kept: runs of pictures that go on from the one before.
                std::vector<std::int64_t> kept{1};
                for (std::size_t i = 1; i < result.slots.size(); ++i) {
                    if (result.slots[i] > result.slots[i - 1] + 1) {
                        kept.push_back(0);
                    }
                    ++kept.back();
                }
                ASSERT_GE(kept.size(), 2u) << name << ": nothing was left out";
                kept.pop_back();  // cut short by the end of the run
                EXPECT_GE(*std::min_element(kept.begin(), kept.end()) * period, 1.0) << name;
                EXPECT_LE(result.sound_cuts, 2 * static_cast<std::int64_t>(kept.size() + 1))
                    << name;
                // What was left out counts as dropped.
                EXPECT_GT(result.left_out_pictures, 10 * result.refused_pictures) << name;
                EXPECT_GT(result.left_out_sound, 0) << name;
            }
        }
    }
}

// The encoder falls behind and, while a stretch is left out, the source pauses its
// pictures (the sound goes on), or goes silent altogether with --freeze-on-loss. No
// picture comes to end the stretch: once the queues have room the sound ends it, or the
// freeze's next round, and both inputs go on in step.
TEST(Feed, AStretchLeftOutWhileNoPictureComesEndsAtTheSoundOrTheFreeze) {
    for (const bool freeze : {false, true}) {
        RecordingSink video;
        RecordingSink sound;
        sound.first_bytes_only = true;
        std::size_t video_queued = 0;
        video.limit = 10 * 8;  // ten pictures of 8 bytes
        video.queued = [&] { return video_queued; };
        tolvrane::AvFeed feed(video, &sound, k30Stereo);
        const Clock::time_point base = Clock::now();
        const auto at = [&](double t) {
            return base +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
        };
        feed.start(picture_named(0), {stamped(0), at(0.01)}, sound_named(0, 1600),
                   {stamped(0), at(0.04)}, 1600);
        std::int64_t next_sound = 1;
        const auto media_until = [&](double t) {  // the sound, or the freeze's rounds
            for (; next_sound * 1600.0 / 48000 < t; ++next_sound) {
                const double sent = next_sound * 1600.0 / 48000;
                if (freeze && sent > 3.0) {
                    feed.push_at(shared_picture(-2), at(sent + 0.04));
                } else {
                    feed.live_sound(sound_named(next_sound, 1600),
                                    {stamped(sent), at(sent + 0.04)});
                }
            }
        };
        for (std::int64_t i = 1; i < 90; ++i) {  // 3 s of pictures, the encoder behind from 2 s
            if (i == 60) {
                video.refuse = [] { return true; };
                video_queued = video.limit;
            }
            media_until(i / 30.0);
            feed.live_picture(shared_picture(i), 30, 1, {stamped(i / 30.0), at(i / 30.0 + 0.01)});
        }
        const std::int64_t pictures_before = feed.pictures();
        media_until(4.0);  // no picture comes
        EXPECT_EQ(feed.pictures(), pictures_before) << "written while the queue is full";
        video.refuse = nullptr;
        video_queued = 0;
        media_until(8.0);
        EXPECT_GT(video.left_out_count, 20) << freeze;
        // Both go on, in step: most of the last four seconds, the last picture again beside
        // the sound (or the freeze's silence).
        EXPECT_GT(feed.pictures(), pictures_before + 30 * 2) << freeze;
        EXPECT_NEAR(static_cast<double>(feed.sample_frames()) / 48000, feed.pictures() / 30.0,
                    1600.0 / 48000 + 1.0 / 30)
            << freeze;
    }
}

// While a stretch is left out the sound is held for its end by its bytes, not by a count of
// frames: a source whose frames each last seconds does not pile them up.
TEST(Feed, SoundHeldThroughAStretchIsBoundedByItsBytes) {
    RecordingSink video;
    RecordingSink sound;
    sound.first_bytes_only = true;
    video.limit = 10 * 8;
    video.queued = [&] { return video.limit; };  // the encoder reads nothing
    video.refuse = [] { return true; };
    tolvrane::AvFeed feed(video, &sound, k30Stereo);
    const Clock::time_point base = Clock::now();
    const auto at = [&](double t) {
        return base + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    };
    feed.start(picture_named(0), {stamped(0), at(0)}, {}, {}, 0);
    feed.live_picture(shared_picture(1), 30, 1, {stamped(1 / 30.0), at(1 / 30.0)});  // refused
    constexpr std::int64_t kFrame = 5 * 48000;  // five seconds a frame
    for (std::int64_t k = 0; k < 20; ++k) {
        const double sent = 0.1 + 5.0 * static_cast<double>(k);
        feed.live_sound(sound_named(k, kFrame), {stamped(sent), at(sent + 5.0)});
    }
    // All but the newest went: at most one frame's bytes are held.
    EXPECT_GE(sound.left_out_count, 19);
}

// A live picture is the buffer the capture made, written and repeated as it is: the writer
// gets that buffer, not a copy, for the picture and for every repeat of it (1080p at 30 a
// second would otherwise copy 250 MB a second).
TEST(Feed, PicturesAndTheirRepeatsReachTheWriterAsTheCapturesBufferNotACopy) {
    RecordingSink video;
    RecordingSink sound;
    tolvrane::AvFeed feed(video, &sound, k30Stereo);
    const Clock::time_point base = Clock::now();
    feed.start(picture_named(0), {stamped(0), base}, {}, {}, 0);
    const SharedBuffer live = shared_picture(1);
    feed.live_picture(live, 30, 1, {stamped(1 / 30.0), base + 33ms});
    ASSERT_EQ(video.taken.size(), 2u);
    EXPECT_EQ(video.taken.back().get(), live.get());
    feed.push_at(shared_picture(-2), base + 3s);  // the source went away: the freeze repeats
    ASSERT_GT(video.taken.size(), 2u);
    EXPECT_EQ(video.taken.back().get(), live.get());
}

// A loss of pictures and sound for two seconds, five times. Default mode gives the encoder
// nothing for it and leaves the time out: no repeat, and silence only for the sound frame
// the loss cut short; with --freeze-on-loss the repeats fill it, with silence.
TEST(Feed, LossesAreLeftOutInDefaultModeAndFilledByTheFreeze) {
    Source source;
    source.seconds = 24;
    const Network losses{Arrival::kLosses, 0, 2.0, 4.0, 3.0};
    const Result cut = run(source, losses, false);
    const Continuity seen = continuity(cut.slots);
    EXPECT_EQ(seen.repeated, 0);
    EXPECT_LE(cut.silence_frames, 5 * 1600);  // the sound frame each loss cut short
    EXPECT_NEAR(static_cast<double>(seen.skipped), 5 * 60, 5);
    EXPECT_LE(std::abs(cut.end_count_lead), 1.5 / 30 + 0.0334);

    const Result filled = run(source, losses, true);
    const Continuity frozen = continuity(filled.slots);
    EXPECT_NEAR(static_cast<double>(frozen.repeated), 5 * 60, 10);
    EXPECT_NEAR(static_cast<double>(filled.silence_frames), 5 * 2 * 48000, 5 * 4800);
    EXPECT_LE(std::abs(filled.end_count_lead), 1.5 / 30 + 0.0334);
    for (const Result* result : {&cut, &filled}) {
        const auto [low, high] =
            std::minmax_element(result->sync_errors.begin(), result->sync_errors.end());
        EXPECT_GE(*low, -1.5 / 30);
        EXPECT_LE(*high, 1.5 / 30);
    }
}

// Without any times the frames are placed by their arrival: a steady source still goes
// through unchanged.
TEST(Feed, ASteadySourceWithoutTimesGoesThroughUnchanged) {
    Source source;
    source.stamped = false;
    for (const bool freeze : {false, true}) {
        const Result result = run(source, {Arrival::kJitter, 0.005}, freeze);
        const Continuity seen = continuity(result.slots);
        EXPECT_EQ(seen.repeated, 0) << freeze;
        EXPECT_EQ(seen.skipped, 0) << freeze;
        EXPECT_LE(std::abs(result.end_count_lead), 1.5 / 30 + 0.0334) << freeze;
    }
}

// A source's rates are outside input: a sound frame that claims two billion samples at a
// rate of 1 Hz, into an encoder at two billion a second, asks for terabytes of silence. The
// silence stops at its bound (and at the sound queue's) instead of ending the process.
TEST(Feed, SilenceStaysWithinItsBound) {
    const EncoderTiming absurd{30, 1, 2'000'000'000, 6};
    const Clock::time_point now = Clock::now();
    for (const std::size_t queue_limit : {std::size_t{0}, std::size_t{768'000}}) {
        RecordingSink video;
        RecordingSink sound;
        sound.limit = queue_limit;
        sound.first_bytes_only = true;
        tolvrane::AvFeed feed(video, &sound, absurd);
        feed.start(picture_named(0), {coded(0), now}, {}, {}, 0);
        feed.replaced_sound(2'000'000'000, 1, {{}, now + 10ms});
        const std::size_t bound = queue_limit > 0 ? queue_limit : tolvrane::kSilenceLimitBytes;
        EXPECT_EQ(feed.sample_frames(), static_cast<std::int64_t>(bound / 12)) << queue_limit;
    }
}

}  // namespace
