// A process whose FFmpeg load found a mismatched pair: every FFmpeg codec refuses, and the
// holders fail cleanly instead of crashing.
#include <gtest/gtest.h>

#include <vector>

#include "codecs/audio_codec_holder.hpp"
#include "codecs/ffmpeg/ffmpeg_dynamic_loading.hpp"
#include "codecs/video_codec_holder.hpp"

namespace {

using namespace Processing::QIV::Codecs;

TEST(FfmpegUnavailable, CodecsRefuseEveryFrame) {
    auto names = details::ffmpeg_dynamic_loading::default_names();
    // Only libavutil is swapped, so libavcodec still loads. The two asserts below make sure the
    // refusals come from a half-usable pair and not from FFmpeg being absent altogether. The load
    // has to come before the holders are used.
    names.avutil = {QIV_FAKE_AVUTIL};
    details::ffmpeg_dynamic_loading::load_once(names);
    ASSERT_TRUE(details::ffmpeg_avcodec_ready());
    ASSERT_FALSE(details::ffmpeg_avutil_ready());

    compressed_frame_header h;
    h.header_size = 44;
    h.flags = compressed_frame_header::flag_key_frame;
    h.stream_fourcc = fourcc::H264;
    h.payload_size = 4;
    // 48 bytes are the 44-byte header plus the 4-byte payload it announces, so the sizes agree.
    std::vector<std::uint8_t> frame(48, 0);
    h.write(frame.data());

    // The same H264-tagged frame is offered under each code; only the requested fourcc changes.
    for (std::uint32_t code : {fourcc::H264, fourcc::HEVC, fourcc::VP90, fourcc::A264}) {
        video_codec_holder holder(decoder_option_ffmpeg | decoder_option_software, {});
        video_frame_header in;
        in.fourcc = code;
        in.width = 64;
        in.height = 32;
        video_frame_header out;
        EXPECT_FALSE(holder.decode(out, in, frame.data(), frame.size()));
        // A failed decode must also leave the output header zero.
        EXPECT_TRUE(out.is_zero());
    }
    audio_codec_holder audio(decoder_option_ffmpeg);
    audio_frame_header a;
    a.fourcc = fourcc::compressed_audio;
    audio_frame_header out;
    EXPECT_FALSE(audio.decode(out, a, frame.data(), frame.size()));
    // The failed decode must not leave a codec behind in the holder.
    EXPECT_FALSE(audio.has_codec());
}

}  // namespace
