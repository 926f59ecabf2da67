// Tests of the sound gathered before the encoder starts.
#include "sound_prebuffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using tolvrane::SoundPrebuffer;
using Bytes = std::vector<std::uint8_t>;

// n sample frames of the given channel count, each byte telling its position.
Bytes frames(std::size_t n, int channels, std::uint8_t first) {
    Bytes bytes(n * static_cast<std::size_t>(channels) * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

TEST(SoundPrebuffer, ReadyAtThresholdAndTakeEmptiesIt) {
    SoundPrebuffer buffer;
    buffer.append(frames(9599, 2, 0), 48000, 2);
    EXPECT_FALSE(buffer.ready());
    buffer.append(frames(1, 2, 0), 48000, 2);
    EXPECT_TRUE(buffer.ready());  // exactly 38,400 bytes
    EXPECT_EQ(buffer.take().size(), 38'400u);
    EXPECT_TRUE(buffer.empty());
    EXPECT_FALSE(buffer.ready());
}

TEST(SoundPrebuffer, KeepsTheNewestWholeSampleFramesAtItsLimit) {
    // Six channels: 12-byte sample frames, which the limit does not divide.
    SoundPrebuffer buffer;
    const int channels = 6;
    Bytes all;
    for (int block = 0; block < 40; ++block) {
        const Bytes bytes = frames(1000, channels, static_cast<std::uint8_t>(block));
        buffer.append(bytes, 48000, channels);
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    EXPECT_LE(buffer.size(), SoundPrebuffer::kLimitBytes);
    EXPECT_GT(buffer.size(), SoundPrebuffer::kLimitBytes - 12);
    EXPECT_EQ(buffer.size() % 12, 0u);
    EXPECT_TRUE(buffer.ready());
    const Bytes kept = buffer.take();
    EXPECT_EQ(kept, Bytes(all.end() - static_cast<std::ptrdiff_t>(kept.size()), all.end()));
}

TEST(SoundPrebuffer, AnotherLayoutReplacesWhatWasGathered) {
    SoundPrebuffer buffer;
    buffer.append(frames(10000, 2, 0), 48000, 2);
    ASSERT_TRUE(buffer.ready());
    const Bytes mono = frames(100, 1, 7);
    buffer.append(mono, 48000, 1);
    EXPECT_EQ(buffer.channels(), 1);
    EXPECT_FALSE(buffer.ready());
    buffer.append(frames(100, 1, 9), 44100, 1);
    EXPECT_EQ(buffer.sample_rate(), 44100);
    EXPECT_EQ(buffer.take(), frames(100, 1, 9));
    buffer.append({}, 48000, 2);  // nothing to add changes nothing
    EXPECT_TRUE(buffer.empty());
}

}  // namespace
