// The feed that keeps pictures and sound in step by counts: the encoder's rate held
// against the source's, repeats and drops against the sound, silence where sound is
// missing, and the freeze's rounds that make up a gap.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "av_feed.hpp"

namespace {

using namespace std::chrono_literals;
using tolvrane::AsyncPipeWriter;
using tolvrane::AvFeed;
using tolvrane::ByteBuffer;
using tolvrane::EncoderTiming;
using Clock = std::chrono::steady_clock;

const ByteBuffer kPicture(16, 7);
constexpr EncoderTiming k30Stereo{30, 1, 48000, 2};

ByteBuffer sound_of(std::int64_t sample_frames) {
    return ByteBuffer(static_cast<std::size_t>(sample_frames) * 4, 1);
}

// The writers are never started: what the feed pushes stays in their queues.
class Feed : public ::testing::Test {
protected:
    double lead(const AvFeed& feed) const {
        return static_cast<double>(feed.sample_frames()) / 48000 -
               static_cast<double>(feed.pictures()) / 30;
    }
    AsyncPipeWriter video_;
    AsyncPipeWriter sound_;
};

TEST_F(Feed, PicturesHoldTheEncodersRateWhateverRateTheSourceDeclares) {
    struct Case {
        std::int32_t numerator, denominator;
        int pictures;
        std::int64_t written;  // besides the first
    };
    const Case cases[] = {
        {30, 1, 30, 30},
        {60, 1, 60, 30},
        {15, 1, 15, 30},
        {25, 1, 25, 30},
        {0, 0, 30, 30},
        {30, 0, 30, 30},
        {120, 1, 12, 3},
        {1, 1, 2, 60},
        {30000, 1001, 1000, 1001},  // 30 / 29.97 each: 1001.0 after 1000 pictures
        {30000, 1001, 999, 999},    // 999.999: whole pictures only
    };
    for (const Case& c : cases) {
        AsyncPipeWriter video;
        AvFeed feed(video, nullptr, k30Stereo, nullptr);
        const Clock::time_point now = Clock::now();
        feed.start(kPicture, {}, now);
        for (int i = 0; i < c.pictures; ++i) {
            feed.live_picture(kPicture, c.numerator, c.denominator, now);
        }
        EXPECT_EQ(feed.pictures() - 1, c.written) << c.numerator << "/" << c.denominator;
    }
}

// A source declaring a very slow rate asks for many copies of each picture; once the
// picture queue refuses one, no further copy is made only to be dropped.
TEST_F(Feed, CopiesStopAtTheFirstOneThePictureQueueRefuses) {
    AsyncPipeWriter video;
    video.set_queue_limit(4 * kPicture.size());
    AvFeed feed(video, nullptr, k30Stereo, nullptr);
    const Clock::time_point now = Clock::now();
    feed.start(kPicture, {}, now);
    feed.live_picture(kPicture, 1, 10, now);  // 300 encoder pictures owed
    EXPECT_EQ(feed.pictures(), 4);
    EXPECT_EQ(video.dropped(), 1u);
}

TEST_F(Feed, StartKeepsOnlyThePrebufferedSoundOfThePicturesInstant) {
    AvFeed feed(video_, &sound_, k30Stereo, nullptr);
    feed.start(kPicture, sound_of(9600), Clock::now());  // 200 ms gathered
    EXPECT_EQ(feed.pictures(), 1);
    EXPECT_EQ(feed.sample_frames(), 1600);  // the newest picture period
}

// Sound ahead repeats the held picture; pictures ahead of sound that still flows are
// dropped; sound missing for longer than its bound is made up with silence.
TEST_F(Feed, LeadStaysWithinOneAndAHalfPeriodsBySoundRepeatsDropsAndSilence) {
    AvFeed feed(video_, &sound_, k30Stereo, [] { return kPicture; });
    const Clock::time_point now = Clock::now();
    feed.start(kPicture, sound_of(1600), now);
    for (int chunk = 0; chunk < 10; ++chunk) {  // a second of sound, no pictures
        feed.live_sound(sound_of(4800), now);
        EXPECT_LE(lead(feed), 1.5 / 30);
    }
    EXPECT_GE(feed.pictures(), 30);
    EXPECT_LE(feed.pictures(), 31);
    const std::int64_t before = feed.pictures();
    for (int i = 0; i < 30; ++i) {  // a second of pictures, the sound still counted on
        feed.live_picture(kPicture, 30, 1, now);
        EXPECT_GE(lead(feed), -1.5 / 30);
    }
    EXPECT_LE(feed.pictures() - before, 3);
    const Clock::time_point later = now + AvFeed::kSoundMissingAfter + 1ms;
    for (int i = 0; i < 30; ++i) {
        feed.live_picture(kPicture, 30, 1, later);
        EXPECT_NEAR(lead(feed), 0.0, 1.0 / 48000);
    }
    EXPECT_GE(feed.pictures() - before, 30);
}

TEST_F(Feed, FreezeRoundMakesUpTheGapWithTheSilenceOfEveryRepeat) {
    AvFeed feed(video_, &sound_, k30Stereo, nullptr);
    feed.start(kPicture, sound_of(1600), Clock::now() - 2s);  // the source went away 2 s ago
    EXPECT_TRUE(feed.push(kPicture));
    EXPECT_GE(feed.pictures(), 60);
    EXPECT_LE(feed.pictures(), 62);
    EXPECT_EQ(feed.sample_frames(), feed.pictures() * 1600);
    const std::int64_t made_up = feed.pictures();
    EXPECT_FALSE(feed.push(kPicture)) << "nothing more is due at once";
    EXPECT_EQ(feed.pictures(), made_up);
}

// A source's rates are outside input: pictures that claim to last an hour at a sample
// rate near the largest 32-bit number would ask for terabytes of silence. The silence
// stops at its bound instead of ending the process.
TEST_F(Feed, SilenceForOnePictureStaysWithinItsBound) {
    const EncoderTiming absurd{1, 3600, 2'000'000'000, 6};
    AvFeed feed(video_, &sound_, absurd, nullptr);
    const Clock::time_point now = Clock::now();
    feed.start(kPicture, {}, now);
    feed.live_picture(kPicture, 1, 3600, now + 1s);
    EXPECT_EQ(feed.sample_frames(), static_cast<std::int64_t>(tolvrane::kSilenceLimitBytes / 12));

    AsyncPipeWriter bounded;  // and no more than the sound queue takes
    bounded.set_queue_limit(768'000);
    AvFeed within_queue(video_, &bounded, absurd, nullptr);
    within_queue.start(kPicture, {}, now);
    within_queue.live_picture(kPicture, 1, 3600, now + 1s);
    EXPECT_EQ(within_queue.sample_frames(), 768'000 / 12);
}

}  // namespace
