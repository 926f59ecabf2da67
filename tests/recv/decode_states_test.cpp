// Pass-through of compressed frames, colour format table and timestamp synthesis.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "recv/audio_decode_state.hpp"
#include "recv/output_settings.hpp"
#include "recv/owned_text.hpp"
#include "recv/video_decode_state.hpp"
#include "support/failing_new.hpp"

namespace qr = qiv::reference::recv;
namespace fcc = Processing::QIV::Codecs::fourcc;
using Processing::QIV::Codecs::make_fourcc;

namespace {

template <typename T>
void put(std::vector<uint8_t>& bytes, std::size_t offset, T value) {
    if (bytes.size() < offset + sizeof value)
        bytes.resize(offset + sizeof value);
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

std::vector<uint8_t> video_ext(uint32_t fourcc, int32_t wire_flag, int64_t timestamp,
                               const std::string& metadata) {
    std::vector<uint8_t> ext;
    put<uint32_t>(ext, 0, fourcc);
    put<int32_t>(ext, 4, 64);
    put<int32_t>(ext, 8, 32);
    put<int32_t>(ext, 12, 60000);
    put<int32_t>(ext, 16, 1001);
    put<float>(ext, 20, 2.0f);
    put<int32_t>(ext, 24, 1);
    put<int32_t>(ext, 28, wire_flag);
    put<int64_t>(ext, 40, 4242);
    put<int64_t>(ext, 48, timestamp);
    ext.insert(ext.end(), metadata.begin(), metadata.end());
    ext.push_back(0);
    return ext;
}

}  // namespace

TEST(OutputSettings, ColorFormatTable) {
    for (int32_t refused : {306, 4, 99, 313, -1}) {
        EXPECT_FALSE(qr::settings_for_color_format(refused, true)) << refused;
    }
    const auto bgrx = qr::settings_for_color_format(0, false);
    ASSERT_TRUE(bgrx);
    EXPECT_EQ(bgrx->opaque_format, 2u);
    EXPECT_EQ(bgrx->alpha_format, 1u);
    EXPECT_TRUE(bgrx->fields_not_allowed);
    const auto all = qr::settings_for_color_format(308, true);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->passthrough_kind, 5u);
    EXPECT_EQ(all->audio_passthrough_kind, 5u);
    EXPECT_TRUE(all->native_format);
    const auto p216 = qr::settings_for_color_format(312, true);
    EXPECT_EQ(p216->opaque_format, 8u);
    EXPECT_TRUE(p216->high_bit_depth);
}

TEST(VideoDecodeState, PassThroughTable) {
    using qr::passthrough_choice;
    struct row {
        uint32_t kind, fourcc;
        passthrough_choice choice;
    };
    const uint32_t h264_lower = make_fourcc('h', '2', '6', '4');
    const row rows[] = {
        {0, fcc::QVX2, passthrough_choice::decode},
        {1, fcc::QVX2, passthrough_choice::pass},
        {1, make_fourcc('q', 'v', 'x', '7'), passthrough_choice::pass},
        {1, fcc::H264, passthrough_choice::drop},
        {2, fcc::H264, passthrough_choice::decode},
        {3, fcc::H264, passthrough_choice::pass},
        {3, h264_lower, passthrough_choice::pass},
        {3, fcc::HEVC, passthrough_choice::decode},
        {4, fcc::HEVC, passthrough_choice::pass},
        {4, fcc::A264, passthrough_choice::decode},
        {5, fcc::A264, passthrough_choice::pass},
        {5, fcc::AEVC, passthrough_choice::pass},
        {5, fcc::VP90, passthrough_choice::decode},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(qr::passthrough_for(r.kind, r.fourcc), r.choice) << r.kind << " " << r.fourcc;
    }
}

TEST(VideoDecodeState, PassedThroughFrameKeepsBytesAndHeader) {
    qr::video_allocator_registry allocators;
    auto settings = *qr::settings_for_color_format(302, true);
    qr::video_decode_state state(&allocators, settings);
    // An H.264 key frame: a compressed frame header, then the coded bytes.
    std::vector<uint8_t> payload(1000);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7);
    Processing::QIV::Codecs::compressed_frame_header key;
    key.header_size = Processing::QIV::Codecs::compressed_frame_header::wire_size;
    key.flags = Processing::QIV::Codecs::compressed_frame_header::flag_key_frame;
    key.payload_size = static_cast<uint32_t>(payload.size() - key.header_size);
    key.write(payload.data());

    struct row {
        uint16_t version;
        int32_t wire_flag;
        uint32_t expected_fourcc;
        const char* metadata;
    };
    const row rows[] = {
        {3, 1, fcc::H264, "<meta/>"},
        {3, 0, make_fourcc('h', '2', '6', '4'), ""},
        {2, 1, fcc::H264, nullptr},
    };
    for (const auto& r : rows) {
        const auto ext = video_ext(fcc::H264, r.wire_flag, 777, r.metadata ? r.metadata : "");
        qr::media_packet packet{r.version, ext.data(), ext.size(), payload.data(), payload.size()};
        QIVlib_video_frame_v2_t frame;
        ASSERT_TRUE(state.decode(packet, frame));
        EXPECT_EQ(static_cast<uint32_t>(frame.fourcc), r.expected_fourcc);
        EXPECT_EQ(frame.width, 64);
        EXPECT_EQ(frame.height, 32);
        EXPECT_EQ(frame.frame_rate_numerator, 60000);
        EXPECT_EQ(frame.frame_format, QIVlib_frame_format_type_field_0);
        EXPECT_EQ(frame.timecode, 4242);
        EXPECT_EQ(frame.bytes_per_row, 1000);
        ASSERT_NE(frame.data, nullptr);
        EXPECT_EQ(std::memcmp(frame.data, payload.data(), payload.size()), 0);
        if (r.metadata) {
            ASSERT_NE(frame.metadata, nullptr);
            EXPECT_STREQ(frame.metadata, r.metadata);
            EXPECT_EQ(frame.timestamp, 777);
        } else {
            EXPECT_EQ(frame.metadata, nullptr);
            EXPECT_NE(frame.timestamp, 777);  // the arrival time
        }
        state.free_frame(frame, false);
    }
    EXPECT_EQ(allocators.outstanding(), 0u);
}

TEST(VideoDecodeState, RefusesWhatCannotBeDelivered) {
    qr::video_allocator_registry allocators;
    qr::video_decode_state state(&allocators, *qr::settings_for_color_format(300, true));
    std::vector<uint8_t> payload(16);
    QIVlib_video_frame_v2_t frame;
    auto ext = video_ext(fcc::H264, 1, 0, "");
    qr::media_packet packet{3, ext.data(), ext.size(), payload.data(), payload.size()};
    EXPECT_FALSE(state.decode(packet, frame));  // level 1 drops everything but the codec's own
    ext = video_ext(fcc::QVX2, 1, 0, "");
    put<int32_t>(ext, 4, -64);
    packet.extension = ext.data();
    EXPECT_FALSE(state.decode(packet, frame));  // negative width
    put<int32_t>(ext, 4, 64);
    packet.payload_size = 0;
    EXPECT_FALSE(state.decode(packet, frame));
    EXPECT_EQ(allocators.outstanding(), 0u);
}

// Pictures beyond the pixel bound (8K unless configured) are dropped before a decoder or a
// buffer sees them: a lone field counts as the woven picture it would become.
TEST(VideoDecodeState, PicturesBeyondThePixelBoundAreDroppedBeforeDecoding) {
    struct row {
        int32_t width, height, kind;
        uint64_t bound;
    };
    const row rows[] = {
        {16384, 16384, 0, qr::default_max_picture_pixels},
        {8192, 8192, 1, qr::default_max_picture_pixels},  // a field of a 8192x16384 picture
        {8192, 4320, 2, qr::default_max_picture_pixels},
        {64, 32, 0, 64 * 32 - 1},
    };
    std::vector<uint8_t> payload(51000, 0x5A);
    for (const auto& r : rows) {
        qr::video_allocator_registry allocators;
        auto settings = *qr::settings_for_color_format(0, false);
        EXPECT_EQ(settings.max_picture_pixels, uint64_t{8192} * 4320);
        settings.max_picture_pixels = r.bound;
        qr::video_decode_state state(&allocators, settings);
        auto ext = video_ext(fcc::QVX2, 1, 0, "");
        put<int32_t>(ext, 4, r.width);
        put<int32_t>(ext, 8, r.height);
        put<int32_t>(ext, 24, r.kind);
        qr::media_packet packet{6, ext.data(), ext.size(), payload.data(), payload.size()};
        QIVlib_video_frame_v2_t frame;
        for (int repeat = 0; repeat < 3; ++repeat)
            EXPECT_FALSE(state.decode(packet, frame)) << r.width << "x" << r.height;
        EXPECT_EQ(allocators.outstanding(), 0u);
    }
}

// An audio packet's extension: FourCC, samples, channels, sample rate, timecode,
// timestamp and an empty metadata text.
std::vector<uint8_t> audio_ext(uint32_t code, int32_t samples, int32_t channels,
                               int64_t timecode = 0, int64_t timestamp = 0) {
    std::vector<uint8_t> ext;
    put<uint32_t>(ext, 0, code);
    put<int32_t>(ext, 4, samples);
    put<int32_t>(ext, 8, channels);
    put<int32_t>(ext, 12, 48000);
    put<int64_t>(ext, 16, timecode);
    put<int64_t>(ext, 24, timestamp);
    ext.push_back(0);
    return ext;
}

// An audio frame beyond samples x channels of ten seconds of 64 channels is dropped before
// its buffer is allocated, however little its payload needs (silent channels).
TEST(AudioDecodeState, FramesBeyondTheSampleBoundAreDroppedBeforeAllocating) {
    qr::audio_allocator_registry allocators;
    qr::audio_decode_state state(&allocators, 0);
    auto ext = audio_ext(fcc::fowt, 268'435'440, 1);
    std::vector<uint8_t> payload(49, 0);  // scale 0: no coded samples needed
    qr::media_packet packet{4, ext.data(), ext.size(), payload.data(), payload.size()};
    recv_audio_queue_item item;
    EXPECT_FALSE(state.decode(packet, item));
    EXPECT_EQ(allocators.outstanding(), 0u);

    put<int32_t>(ext, 4, 480000);  // ten seconds
    put<int32_t>(ext, 8, 64);
    packet.extension = ext.data();
    payload.assign(64 * 4, 0);
    packet.payload = payload.data();
    packet.payload_size = payload.size();
    ASSERT_TRUE(state.decode(packet, item));  // at the bound: decoded
    EXPECT_EQ(item.sample_count, 480000);
    state.free_item(item, false);
    put<int32_t>(ext, 4, 480001);
    EXPECT_FALSE(state.decode(packet, item));
    EXPECT_EQ(allocators.outstanding(), 0u);
}

TEST(AudioDecodeState, CompressedAudioByLevel) {
    qr::audio_allocator_registry allocators;
    auto ext = audio_ext(fcc::Opus, 960, 2, 5, 99);
    std::vector<uint8_t> payload{1, 2, 3, 4, 5};
    qr::media_packet packet{4, ext.data(), ext.size(), payload.data(), payload.size()};

    EXPECT_TRUE(qr::audio_passes_through(5, fcc::Opus));
    EXPECT_FALSE(qr::audio_passes_through(3, fcc::Opus));
    EXPECT_TRUE(qr::audio_passes_through(3, fcc::compressed_audio));
    EXPECT_FALSE(qr::audio_passes_through(0, fcc::compressed_audio));

    qr::audio_decode_state state(&allocators, 5);
    recv_audio_queue_item item;
    ASSERT_TRUE(state.decode(packet, item));
    EXPECT_EQ(static_cast<uint32_t>(item.fourcc), fcc::Opus);
    EXPECT_EQ(item.bytes_per_channel, 5);
    EXPECT_EQ(item.sample_count, 960);
    EXPECT_EQ(item.timestamp, 99);
    ASSERT_NE(item.metadata, nullptr);
    EXPECT_STREQ(item.metadata, "");
    EXPECT_EQ(std::memcmp(item.data, payload.data(), payload.size()), 0);
    state.free_item(item, false);

    put<int32_t>(ext, 8, 0);  // no channels: never a frame
    packet.extension = ext.data();
    recv_audio_queue_item none;
    EXPECT_FALSE(state.decode(packet, none));
    EXPECT_EQ(allocators.outstanding(), 0u);
}

// Turns away the first `refusals` buffers it is asked for, then allocates planar float.
// With `memory_gone_from` set, the next allocation of at least that many bytes after a
// refusal fails too: memory ran out for the application and for the runtime.
struct refusing_allocator {
    int refusals = 0;
    std::size_t memory_gone_from = 0;
    static bool allocate(void* user, recv_audio_queue_item* item) {
        auto* self = static_cast<refusing_allocator*>(user);
        if (self->refusals > 0) {
            --self->refusals;
            if (self->memory_gone_from != 0)
                qiv::test::fail_next_new_on_this_thread(self->memory_gone_from);
            return false;
        }
        item->bytes_per_channel = 4 * item->sample_count;
        item->data =
            static_cast<uint8_t*>(std::malloc(static_cast<size_t>(item->bytes_per_channel) *
                                              static_cast<size_t>(item->channel_count)));
        return item->data != nullptr;
    }
    static bool release(void*, recv_audio_queue_item* item) {
        std::free(item->data);
        return true;
    }
};

// 20 ms packets of a stereo tone at 48 kHz from libopus's own encoder.
std::vector<std::vector<uint8_t>> opus_tone_packets(int count) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<float> samples(960 * 2);
    for (int p = 0; p < count; ++p) {
        for (size_t i = 0; i < 960; ++i)
            samples[2 * i] = samples[2 * i + 1] =
                0.5f * std::sin(static_cast<float>(p * 960 + static_cast<int>(i)) * 0.05f);
        std::vector<uint8_t> coded(1500);
        const int bytes = opus_encode_float(encoder, samples.data(), 960, coded.data(),
                                            static_cast<opus_int32>(coded.size()));
        EXPECT_GT(bytes, 0);
        coded.resize(static_cast<size_t>(std::max(bytes, 0)));
        packets.push_back(std::move(coded));
    }
    opus_encoder_destroy(encoder);
    return packets;
}

// A decoder holds a frame until it is taken, and the Opus decoder takes no packet while it
// holds one: a buffer the application's allocator turns away costs that frame alone, and
// the packets after it decode, also when the buffer the frame is taken into to be dropped
// cannot be had either.
TEST(AudioDecodeState, ARefusedBufferCostsOneFrameNotTheStream) {
    constexpr std::size_t frame_bytes = 960 * 2 * sizeof(float);
    for (const std::size_t memory_gone_from : {std::size_t{0}, frame_bytes}) {
        refusing_allocator refusing{1, memory_gone_from};
        qr::audio_allocator_registry allocators;
        allocators.set_allocator(&refusing, &refusing_allocator::allocate,
                                 &refusing_allocator::release);
        qr::audio_decode_state state(&allocators, 0);
        const auto ext = audio_ext(fcc::Opus, 960, 2);
        const auto packets = opus_tone_packets(4);
        int decoded = 0;
        for (const auto& payload : packets) {
            qr::media_packet packet{4, ext.data(), ext.size(), payload.data(), payload.size()};
            recv_audio_queue_item item;
            if (state.decode(packet, item)) {
                ++decoded;
                EXPECT_EQ(item.sample_count, 960);
                state.free_item(item, false);
            }
        }
        EXPECT_FALSE(qiv::test::new_failure_pending()) << "the drop took no buffer";
        EXPECT_EQ(decoded, 3) << "the frames after the refused one were lost; memory gone from "
                              << memory_gone_from;
        EXPECT_EQ(refusing.refusals, 0);
        EXPECT_EQ(allocators.outstanding(), 0u);
    }
}

TEST(Timestamps, SynthesizedWhenRepeated) {
    EXPECT_EQ(qr::video_frame_duration(30000, 1001), 333667);
    EXPECT_EQ(qr::video_frame_duration(0, 1001), 0);
    EXPECT_EQ(qr::video_frame_duration(-5, 1), 0);
    EXPECT_EQ(qr::audio_frame_duration(4800, 48000), 1000000);
    EXPECT_EQ(qr::audio_frame_duration(4800, 0), 0);

    qr::timestamp_pair pair;
    EXPECT_EQ(pair.synthesize(1000, 10), 1000);
    EXPECT_EQ(pair.synthesize(1000, 10), 1010);
    EXPECT_EQ(pair.synthesize(1000, 10), 1020);
    EXPECT_EQ(pair.synthesize(5000, 10), 5000);
}

// A sender that repeats a timestamp at the end of the range gets the end of the range
// back, never a wrapped (negative) one.
TEST(Timestamps, RepeatedTimestampsNearTheEndsSaturate) {
    qr::timestamp_pair high;
    const int64_t near_max = INT64_MAX - 5;
    EXPECT_EQ(high.synthesize(near_max, 333667), near_max);
    EXPECT_EQ(high.synthesize(near_max, 333667), INT64_MAX);
    EXPECT_EQ(high.synthesize(near_max, 333667), INT64_MAX);
    EXPECT_EQ(qr::saturating_add(INT64_MIN + 1, -10), INT64_MIN);
    EXPECT_EQ(qr::saturating_add(-10, 4), -6);
}

// A picture the codec cannot write (here a lone legacy field whose woven picture is taller
// than the decoder takes) is not delivered: its buffer, a frame of its own when fields go
// out as they arrive or the frame a first field starts, goes back at once and the picture
// is counted as dropped, every time.
TEST(VideoDecodeState, APictureTheCodecCannotWriteIsDroppedWithItsBuffer) {
    for (const bool native : {true, false}) {
        SCOPED_TRACE(native ? "fields as they arrive" : "fields joined");
        qr::video_allocator_registry allocators;
        auto settings = *qr::settings_for_color_format(100, true);
        settings.native_format = native;
        qr::video_decode_state state(&allocators, settings);
        auto ext = video_ext(fcc::QVX2, 1, 0, "text");
        put<int32_t>(ext, 4, 16);
        put<int32_t>(ext, 8, 16400);  // a first field of a 16 x 32800 picture
        std::vector<uint8_t> payload = {90, 4, 0, 0, 0, 0, 0, 0};  // legacy form
        for (int repeat = 0; repeat < 3; ++repeat) {
            qr::media_packet packet{6, ext.data(), ext.size(), payload.data(), payload.size()};
            QIVlib_video_frame_v2_t frame;
            EXPECT_FALSE(state.decode(packet, frame));
            EXPECT_EQ(allocators.outstanding(), 0u);
            EXPECT_EQ(state.take_dropped_pictures(), 1);
        }
    }
}
