// Tests of the encoder's argument list.
#include <gtest/gtest.h>

#include "ffmpeg_command.hpp"

namespace {

using tolvrane::Args;
using tolvrane::build_ffmpeg_cmd_qiv_native;
using Items = std::vector<std::string>;

// Compares the encoder's argument list item by item and in order, because ffmpeg applies an option
// to the input or output that follows it. The tests of the builder start from the two placeholder
// texts set here, so that the source and the target are easy to find in a list, and then change
// only the fields they are about. Full lists are put together from a shared input part and the
// part that varies. The queue lengths seen in those lists are also tested apart, over a table of
// picture sizes and rates.
Args base_args() {
    Args args;
    args.source = "S";
    args.url = "U";
    return args;
}

// Raw pictures carry no header, so format, size and rate have to stand before "-i". The values
// belong to 1920x1080 at 30000/1001, and a test that reuses this list must ask the builder for the
// same; the queue of 8 follows from them too.
const Items kInputVideo = {
    "ffmpeg",    "-hide_banner", "-loglevel",  "warning",  "-nostats", "-stats_period",
    "1",         "-progress",    "pipe:2",     "-fflags",  "+genpts",  "-thread_queue_size",
    "8",         "-f",           "rawvideo",   "-pix_fmt", "bgra",     "-video_size",
    "1920x1080", "-framerate",   "30000/1001", "-i",       "-"};

Items concat(std::initializer_list<Items> parts) {
    Items all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(EncoderCommand, DefaultsWithoutSoundGiveTheFullList) {
    // Sound is off, so the 48000 and 2 given here must leave no trace in the list: "-an" appears,
    // and neither "-ar" nor "-ac" does.
    const Items list =
        build_ffmpeg_cmd_qiv_native(base_args(), 1920, 1080, 30000, 1001, false, 48000, 2, "");
    const Items expected =
        concat({kInputVideo, {"-an",      "-vf",      "format=nv12", "-c:v", "libx264", "-preset",
                              "veryfast", "-tune",    "zerolatency", "-b:v", "6M",      "-maxrate",
                              "6M",       "-bufsize", "6M",          "-g",   "60",      "-pix_fmt",
                              "yuv420p",  "-f",       "mpegts",      "U"}});
    // 23 input items and 22 output items. Checked apart from the contents, so that a lost or added
    // item shows up as a plain number.
    EXPECT_EQ(list.size(), 45u);
    EXPECT_EQ(list, expected);
    EXPECT_EQ(tolvrane::join_command(list).substr(0, 36), "ffmpeg -hide_banner -loglevel warnin");
}

TEST(EncoderCommand, SoundAddsSecondInputMapsAndAac) {
    // "-ar" and "-ac" are expected twice: before "-i pipe:3" they describe the headerless s16le
    // samples coming in, after "-c:a" they set the AAC going out. With two inputs the maps name
    // the picture stream of the first and the sound stream of the second. The sound queue of 13 is
    // 8 pictures, or 0.267 s, at 44100 Hz: 11.5 blocks of 1024, rounded up to 12, plus one.
    const Items list =
        build_ffmpeg_cmd_qiv_native(base_args(), 1920, 1080, 30000, 1001, true, 44100, 1, "pipe:3");
    const Items expected = concat(
        {kInputVideo,
         {"-thread_queue_size", "13", "-f", "s16le", "-ar", "44100", "-ac", "1", "-i", "pipe:3",
          "-map", "0:v:0", "-map", "1:a:0"},
         {"-vf", "format=nv12", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
          "-b:v", "6M", "-maxrate", "6M", "-bufsize", "6M", "-g", "60", "-pix_fmt", "yuv420p"},
         {"-c:a", "aac", "-b:a", "160k", "-ar", "44100", "-ac", "1"},
         {"-f", "mpegts", "U"}});
    EXPECT_EQ(list, expected);
}

// What the encoder may queue of each input: a quarter second of pictures, fewer when they
// are large (never fewer than two), and sound blocks (1024 sample frames, or a 25th of a
// second below 25,600 Hz) for at least as long as the pictures plus one.
TEST(EncoderCommand, InputQueuesHoldAQuarterSecondOfPicturesAndAsLongOfSound) {
    // The sound queue follows the picture count after its limits, not the quarter second. At
    // 1920x1080 and 60 a second, 15 pictures would be due, but 64 MiB holds only 8; those last
    // 0.133 s, which is 6.25 blocks of 1024 at 48000 Hz, so 7 plus one gives 8.
    const struct {
        std::int32_t width, height, fps_num, fps_den, sample_rate;
        std::int32_t pictures, sound_blocks;
    } cases[] = {
        {1280, 720, 30, 1, 48000, 8, 14},            // 3.7 MB pictures: 8 in 0.25 s
        {1920, 1080, 30000, 1001, 48000, 8, 14},     // 7.5 pictures, rounded up
        {1920, 1080, 60, 1, 48000, 8, 8},            // 64 MiB of 8.3 MB pictures
        {3840, 2160, 60, 1, 48000, 2, 3},            // 33 MB pictures: two at least
        {8192, 4320, 30, 1, 48000, 2, 5},            // one is larger than the byte bound
        {320, 180, 100, 1, 44100, 25, 12},           // 0.25 s of a fast small source
        {320, 180, 25, 1, 16000, 7, 8},              // 640-frame blocks below 25,600 Hz
        {320, 180, 0, 0, 48000, 8, 14},              // no rate: 30 a second
        {1, 1, 2147483647, 1, 2147483647, 2048, 3},  // pictures at their cap
    };
    for (const auto& c : cases) {
        const auto queues =
            tolvrane::encoder_input_queues(c.width, c.height, c.fps_num, c.fps_den, c.sample_rate);
        EXPECT_EQ(queues.pictures, c.pictures) << c.width << "x" << c.height << "@" << c.fps_num;
        EXPECT_EQ(queues.sound_blocks, c.sound_blocks)
            << c.width << "x" << c.height << "@" << c.fps_num << " " << c.sample_rate;
    }
}

// A missing preset or tune is filled in per codec: p1 and ull for h264_nvenc, veryfast and
// zerolatency for libx264, nothing for other names such as libx265. Each of the two is filled in
// on its own, so giving only a tune keeps the default preset. The "-rc" and "-delay" items of
// h264_nvenc stay even when both are given.
TEST(EncoderCommand, CodecDefaultsAndGivenPresetTune) {
    const struct {
        const char* codec;
        std::optional<std::string> preset;
        std::optional<std::string> tune;
        Items expected_middle;  // from "-c:v" up to "-b:v"
    } cases[] = {
        {"h264_nvenc",
         {},
         {},
         {"-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ull", "-rc", "cbr", "-delay", "0"}},
        {"h264_nvenc",
         "p7",
         "hq",
         {"-c:v", "h264_nvenc", "-preset", "p7", "-tune", "hq", "-rc", "cbr", "-delay", "0"}},
        {"libx265", {}, {}, {"-c:v", "libx265"}},
        {"libx264", "", {}, {"-c:v", "libx264", "-preset", "", "-tune", "zerolatency"}},
        {"libx264", {}, "film", {"-c:v", "libx264", "-preset", "veryfast", "-tune", "film"}},
        {"LIBX264", {}, {}, {"-c:v", "LIBX264"}},  // exact comparison only
    };
    for (const auto& c : cases) {
        Args args = base_args();
        args.video_codec = c.codec;
        args.preset = c.preset;
        args.tune = c.tune;
        const Items list = build_ffmpeg_cmd_qiv_native(args, 640, 360, 25, 1, false, 0, 0, "");
        // Sound is off here, so "-c:v" and "-b:v" bracket just the codec's own options; the range
        // takes in the first and leaves out the second.
        const auto begin = std::find(list.begin(), list.end(), "-c:v");
        const auto end = std::find(list.begin(), list.end(), "-b:v");
        ASSERT_TRUE(begin != list.end() && end != list.end());
        EXPECT_EQ(Items(begin, end), c.expected_middle) << c.codec;
    }
}

TEST(EncoderCommand, OptionTextsPassUnchanged) {
    Args args = base_args();
    args.bitrate = "2500k";
    args.gop = -1;
    args.force_pix_fmt = "bgr0";
    args.ffmpeg_path = "/opt/my encoder/ffmpeg";
    args.url = "srt://127.0.0.1:9000?mode=caller&latency=200000";
    const Items list = build_ffmpeg_cmd_qiv_native(args, 320, 180, 30, 1, false, 0, 0, "");
    EXPECT_EQ(list.front(), "/opt/my encoder/ffmpeg");
    EXPECT_EQ(list.back(), "srt://127.0.0.1:9000?mode=caller&latency=200000");
    // One bitrate text feeds "-b:v", "-maxrate" and "-bufsize", hence three copies.
    EXPECT_EQ(std::count(list.begin(), list.end(), "2500k"), 3);
    EXPECT_NE(std::find(list.begin(), list.end(), "bgr0"), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), "320x180"), list.end());
    // The rate stays a fraction even when its denominator is 1.
    EXPECT_NE(std::find(list.begin(), list.end(), "30/1"), list.end());
    const auto gop = std::find(list.begin(), list.end(), "-g");
    // Has to be an ASSERT, since the next line reads the item after this one.
    ASSERT_NE(gop, list.end());
    EXPECT_EQ(*(gop + 1), "-1");
}

TEST(EncoderCommand, SoundWithoutInputTargetIsAnError) {
    try {
        build_ffmpeg_cmd_qiv_native(base_args(), 320, 180, 30, 1, true, 48000, 2, "");
        // Reached only when the builder returns normally; the error has to be thrown, not reported
        // through the returned list.
        FAIL() << "no error";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Audio requested, but audio input target is empty.");
    }
}

// The joined text cannot be split back into the same items: "b c" looks like two of them. It suits
// reading, while the list itself is what keeps the items apart.
TEST(EncoderCommand, JoinUsesSingleBlanksWithoutQuoting) {
    EXPECT_EQ(tolvrane::join_command({"a", "", "b c"}), "a  b c");
    EXPECT_EQ(tolvrane::join_command({}), "");
}

}  // namespace
