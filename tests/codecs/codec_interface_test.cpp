// Tests of the FourCC helpers and the codec frame descriptors.
#include "codecs/codec_interface.hpp"
#include "codecs/video_codec_holder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Processing::QIV::Codecs;

// A long-GOP frame: header, payload bytes, extra data bytes.
std::vector<std::uint8_t> long_gop_frame(std::uint16_t sequence, bool key,
                                         std::vector<std::uint8_t> payload = {1, 2, 3},
                                         std::vector<std::uint8_t> extra = {}) {
    compressed_frame_header h;
    h.header_size = 48;
    h.stream_fourcc = fourcc::H264;
    h.sequence = sequence;
    h.flags = key ? compressed_frame_header::flag_key_frame : 0;
    h.payload_size = static_cast<std::uint32_t>(payload.size());
    h.extra_data_size = static_cast<std::uint32_t>(extra.size());
    std::vector<std::uint8_t> out(48, 0);
    h.write(out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

video_frame_header video_of(std::uint32_t code) {
    video_frame_header v;
    v.fourcc = code;
    return v;
}

TEST(CodecInterface, FourCCHasFirstCharacterInLowestByte) {
    EXPECT_EQ(fourcc::UYVY, 0x59565955u);
    EXPECT_EQ(fourcc::compressed_audio, 255u);
}

TEST(CodecInterface, ZeroDescriptorsAreRecognised) {
    EXPECT_TRUE(video_frame_header::zero().is_zero());
    EXPECT_TRUE(audio_frame_header::zero().is_zero());
    EXPECT_FALSE(video_frame_header{}.is_zero());
    EXPECT_FALSE(audio_frame_header{}.is_zero());
    auto v = video_frame_header::zero();
    v.wire_value = 1;
    EXPECT_FALSE(v.is_zero());
}

TEST(CodecInterface, SequenceGapFollowsKeyFlagAndWrap) {
    struct step {
        std::uint32_t code;
        std::uint16_t sequence;
        bool key;
        bool gap;
        std::uint16_t kept_after;
    };
    // One stream walked in order: each row starts from the previous row's kept number.
    const step steps[] = {
        {fourcc::H264, 65534, true, false, 65534},   // key frame sets the number
        {fourcc::H264, 65535, false, false, 65535},  // in order
        {fourcc::H264, 0, false, false, 0},          // 65535 -> 0 wraps
        {fourcc::H264, 0, false, true, 0},           // repeat is a gap
        {fourcc::H264, 2, false, true, 0},           // skip is a gap, kept number stays
        {fourcc::H264, 2, false, true, 0},           // next in order after the gap still is
        {fourcc::H264, 7, true, false, 7},           // key frame recovers
        {fourcc::UYVY, 0, false, false, 0},          // intra frame resets to 0
        {fourcc::HEVC, 5, false, true, 0},           // then only 1 or a key frame passes
        {fourcc::HEVC, 1, false, false, 1},
        {fourcc::QVX4, 0, false, false, 0},  // QVX4/QVX9 count as intra
        {fourcc::QVX9, 0, false, false, 0},
        {fourcc::sowt, 0, false, true, 0},  // unknown kinds are a gap
    };
    std::uint16_t kept = 0;
    int row = 0;
    for (const auto& s : steps) {
        auto frame = long_gop_frame(s.sequence, s.key);
        EXPECT_EQ(video_sequence_gap(kept, video_of(s.code), frame.data(), frame.size()), s.gap)
            << "row " << row;
        EXPECT_EQ(kept, s.kept_after) << "row " << row;
        ++row;
    }
}

TEST(CodecInterface, ShortOrInconsistentHeaderIsRefused) {
    auto good = long_gop_frame(1, true, {9, 9, 9, 9}, {7, 7});
    const auto v = video_of(fourcc::H264);
    EXPECT_TRUE(video_is_entry_frame(v, good.data(), good.size()));
    EXPECT_EQ(video_payload(v, good.data(), good.size()).size, 4u);
    EXPECT_EQ(video_extra_data(v, good.data(), good.size()).size, 2u);
    EXPECT_EQ(video_extra_data(v, good.data(), good.size()).data[0], 7);

    // Every truncation of the frame loses payload and extra data, and makes the frame
    // neither an entry point nor free of a gap.
    for (std::uint64_t size = 0; size < good.size(); ++size) {
        std::uint16_t kept = 0;
        EXPECT_FALSE(video_is_entry_frame(v, good.data(), size)) << size;
        EXPECT_TRUE(video_sequence_gap(kept, v, good.data(), size)) << size;
        EXPECT_TRUE(video_payload(v, good.data(), size).empty()) << size;
        EXPECT_TRUE(video_extra_data(v, good.data(), size).empty()) << size;
    }
    // Sizes that overflow 32 bits when added, and a header shorter than its own fields.
    auto huge = good;
    compressed_frame_header h = *compressed_frame_header::parse(good.data(), good.size());
    h.payload_size = 0xFFFFFFF0u;
    h.extra_data_size = 0x20;
    h.write(huge.data());
    EXPECT_TRUE(video_payload(v, huge.data(), huge.size()).empty());
    h = *compressed_frame_header::parse(good.data(), good.size());
    h.header_size = 20;
    h.write(huge.data());
    EXPECT_FALSE(compressed_frame_header::parse(huge.data(), huge.size()).has_value());
}

TEST(CodecInterface, AudioAccessors) {
    auto frame = long_gop_frame(0, true, {1, 2, 3, 4, 5}, {0x11, 0x90});
    audio_frame_header a;
    a.fourcc = fourcc::compressed_audio;
    auto payload = audio_payload(a, frame.data(), frame.size());
    ASSERT_EQ(payload.size, 5u);
    EXPECT_EQ(payload.data, frame.data() + 48);
    auto extra = audio_extra_data(a, frame.data(), frame.size());
    ASSERT_EQ(extra.size, 2u);
    EXPECT_EQ(extra.data[0], 0x11);

    for (std::uint32_t code : {fourcc::fowt, fourcc::Opus, fourcc::sowt, fourcc::FLTp}) {
        a.fourcc = code;
        EXPECT_EQ(audio_payload(a, frame.data(), frame.size()).size, frame.size());
        EXPECT_TRUE(audio_extra_data(a, frame.data(), frame.size()).empty());
    }
    a.fourcc = fourcc::H264;
    EXPECT_TRUE(audio_payload(a, frame.data(), frame.size()).empty());
}

TEST(CodecInterface, VideoPayloadOfIntraKindsIsTheWholeFrame) {
    std::vector<std::uint8_t> data(10, 1);
    for (std::uint32_t code :
         {fourcc::QVX0, fourcc::QVX2, fourcc::QVX3, fourcc::QVX4, fourcc::QVX7, fourcc::QVX9}) {
        EXPECT_EQ(video_payload(video_of(code), data.data(), data.size()).size, 10u);
        EXPECT_TRUE(video_is_entry_frame(video_of(code), data.data(), data.size()));
    }
    EXPECT_TRUE(video_payload(video_of(fourcc::UYVY), data.data(), data.size()).empty());
}

}  // namespace

namespace {

TEST(FormatTracker, NewLongGopFormatStartsAtAKeyFrame) {
    using Processing::QIV::Codecs::video_format_tracker;
    video_format_tracker tracker;
    auto in = video_of(fourcc::H264);
    in.width = 64;
    in.height = 48;
    struct step {
        std::uint16_t sequence;
        bool key;
        bool accepted;
    };
    const step steps[] = {{5, false, false},  // no key frame yet
                          {6, false, false},  {7, true, true},
                          {8, false, true},   {10, false, false},  // 9 missing
                          {11, false, false}, {12, true, true}};
    for (const auto& s : steps) {
        auto frame = long_gop_frame(s.sequence, s.key);
        EXPECT_EQ(tracker.accept(in, frame.data(), frame.size()), s.accepted) << s.sequence;
    }
    // Intra kinds pass at once, the two kinds with 4:4:4 pictures included.
    for (std::uint32_t code : {fourcc::QVX2, fourcc::QVX4, fourcc::QVX9}) {
        auto intra = video_of(code);
        intra.width = 64;
        intra.height = 48;
        std::uint8_t byte = 0;
        EXPECT_TRUE(tracker.accept(intra, &byte, 1));
        EXPECT_TRUE(tracker.accept(intra, &byte, 1));
    }
}

}  // namespace

namespace {

TEST(VideoFactory, IntraKindsGoToTheDecompressPortOnly) {
    using namespace Processing::QIV::Codecs;
    std::uint8_t byte = 0;
    for (std::uint64_t options : {std::uint64_t{0}, decoder_option_ffmpeg}) {
        // "QVX3" has no decoder: the intra-frame codec's frames never go to FFmpeg.
        EXPECT_EQ(video_codec_factory(video_of(fourcc::QVX3), &byte, 1, options, {}), nullptr);
        EXPECT_EQ(video_codec_factory(video_of(fourcc::UYVY), &byte, 1, options, {}), nullptr);
        for (std::uint32_t code :
             {fourcc::QVX0, fourcc::QVX2, fourcc::QVX4, fourcc::QVX7, fourcc::QVX9})
            EXPECT_NE(video_codec_factory(video_of(code), &byte, 1, options, {}), nullptr) << code;
    }
}

}  // namespace
