// Tests of finding and loading the FFmpeg decoder libraries at run time.
#include <gtest/gtest.h>

#include "codecs/ffmpeg/ffmpeg_dynamic_loading.hpp"

namespace {

using Processing::QIV::Codecs::details::ffmpeg_dynamic_loading;
using Processing::QIV::Codecs::details::ffmpeg_library_names;

TEST(FfmpegLoading, OnlyACompleteMatchingPairIsReady) {
    const auto installed = ffmpeg_dynamic_loading::default_names();
    struct fixture {
        const char* what;
        ffmpeg_library_names names;
        bool codec_ready;
        bool util_ready;
    };
    // The two flags are judged apart: a list that yields no usable library clears its own flag and
    // leaves the other set. In the second case the good name comes last, so the loader has to get
    // past the empty one. The installed pair must really be present, or the cases that expect true
    // fail.
    const fixture cases[] = {
        {"installed pair", installed, true, true},
        {"empty names are skipped",
         {{"", installed.avcodec.back()}, {"", installed.avutil.back()}},
         true,
         true},
        {"libavcodec missing", {{"libavcodec-missing.so.1"}, installed.avutil}, false, true},
        {"libavutil missing", {installed.avcodec, {}}, true, false},
        {"libavutil of another major", {installed.avcodec, {QIV_FAKE_AVUTIL}}, true, false},
        {"a library without the entry points", {{"libopus.so.0"}, installed.avutil}, false, true},
    };
    for (const auto& f : cases) {
        const auto table = ffmpeg_dynamic_loading::load(f.names);
        EXPECT_EQ(table.avcodec_ready, f.codec_ready) << f.what;
        EXPECT_EQ(table.avutil_ready, f.util_ready) << f.what;
        // One usable library is not enough; ready() needs both.
        EXPECT_EQ(table.ready(), f.codec_ready && f.util_ready) << f.what;
    }
}

TEST(FfmpegLoading, DefaultNamesCarryTheHeaderMajors) {
    const auto names = ffmpeg_dynamic_loading::default_names();
    // Only the last name of each list is checked. It must carry the major version of the headers
    // these tests were built with, as FFmpeg's structures may change between majors.
    EXPECT_EQ(names.avcodec.back(), "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR));
    EXPECT_EQ(names.avutil.back(), "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR));
}

}  // namespace
