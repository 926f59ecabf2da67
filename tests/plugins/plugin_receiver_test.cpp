// The plugin receiver: the buffers it gives a plugin by layout and pass-through level, what a
// capture returns, queue limits, metadata, and the texts it sends through the plugin.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "codecs/codec_interface.hpp"
#include "plugins/plugin_test_support.hpp"
#include "recv/owned_text.hpp"
#include "recv/receiver_plugin.hpp"
#include "support/failing_new.hpp"
#include "support/guarded_buffer.hpp"

namespace qiv::reference::recv {
namespace {

using namespace qiv::test;
using Processing::QIV::Codecs::audio_frame_header;
using Processing::QIV::Codecs::compressed_frame_header;
using Processing::QIV::Codecs::video_frame_header;
namespace fourcc = Processing::QIV::Codecs::fourcc;

// The timeout in milliseconds for captures that must not wait. Most tests hand frames in on their
// own thread, so whatever a capture can return is already queued when it is called.
constexpr uint32_t immediately = 0;

// Declared ahead of the fixture, which uses it. The default size of 40 x 6 stands only here, since
// C++ does not allow the definition to repeat it.
video_frame_header picture(uint32_t code, int32_t width = 40, int32_t height = 6);

// A receiver of the source "Cam" made through the built-in test plugin.
class PluginReceiver : public ::testing::Test {
protected:
    loaded_test_plugin plugin{"libqivkz.so"};
    fake_user_database nobody;
    // Declared before the receiver so that it is destroyed after it: the receiver gives its
    // buffers back to the allocators kept here.
    front_context context;
    std::unique_ptr<receiver_plugin> receiver;
    // The plugin's end of the current receiver. It is not owned and is valid only until the
    // receiver is reset; the next open fetches a new one.
    test_plugin_receiver* side = nullptr;

    // Makes the receiver and finds the plugin's side of it. With connect false no connection is
    // reported, so a test can watch what happens before the first one. A failed ASSERT leaves only
    // this function, not the test that called it.
    void open(int32_t color_format, bool connect = true) {
        ASSERT_TRUE(plugin.loaded());
        const auto settings = settings_for_color_format(color_format, true);
        ASSERT_TRUE(settings);
        receiver = std::make_unique<receiver_plugin>(context, "Cam", "kz://cam", *settings, nullptr,
                                                     stream_selection{});
        ASSERT_TRUE(receiver->has_plugin_receiver());
        side = plugin.hub().receiver("Cam");
        ASSERT_NE(side, nullptr);
        EXPECT_EQ(side->url, "kz://cam");
        if (connect)
            side->callbacks->connection_changed(1);
    }

    // What a plugin gets from an allocation: an object it must hand in again without looking
    // inside, and the layout it has to write. A failed allocation is recognised by null data,
    // since the object may still be set.
    struct buffer {
        void* object;
        uint32_t fourcc;
        int32_t stride;
        uint8_t* data;
    };
    buffer video_buffer(const video_frame_header& description) {
        // Zeroed first, so a callback that leaves an output untouched shows up as 0 or null.
        buffer b{};
        b.object = side->callbacks->allocate_video(&description, &b.fourcc, &b.stride, &b.data);
        return b;
    }
    buffer audio_buffer(const audio_frame_header& description) {
        buffer b{};
        b.object = side->callbacks->allocate_audio(&description, &b.fourcc, &b.stride, &b.data);
        return b;
    }
    // The frame's text and its picture come from different places, so each is freed on its own.
    void free_captured(const QIVlib_video_frame_v2_t& frame) {
        text_free(frame.metadata);
        EXPECT_TRUE(context.video_allocators.free(frame));
    }
    void push_text(const std::string& text, int64_t timecode = 5) {
        plugin_metadata_description description;
        // The size counts the text alone. No terminating null is copied, so the receiver has to
        // add it.
        description.data_size = static_cast<uint32_t>(text.size());
        description.timecode = timecode;
        char* buffer = nullptr;
        char* object = side->callbacks->allocate_metadata(&description, &buffer);
        ASSERT_NE(buffer, nullptr);
        std::memcpy(buffer, text.data(), text.size());
        side->callbacks->metadata_in(object, 0, &description);
    }

    // An H.264 picture of 8 bytes, passed through at level 302.
    void push_compressed(bool key) {
        auto description = picture(fourcc::H264);
        description.data_size = 8;
        const buffer b = video_buffer(description);
        const uint32_t flags = key ? 1u : 0u;
        // The receiver has already filled in the header, so only the flag word at offset 24 is
        // written. Its lowest bit marks a key frame; the 8 bytes of payload are left alone because
        // these tests look only at the queue.
        std::memcpy(b.data + 24, &flags, 4);
        side->callbacks->video_in(b.object, 0, &description);
    }

    void TearDown() override {
        // The receiver goes first because it frees the frames still queued and the buffers the
        // plugin still holds. Only then does a count of 0 mean that every buffer a test obtained
        // was given back, which makes this a leak check for each test here.
        receiver.reset();
        EXPECT_EQ(context.video_allocators.outstanding(), 0u);
        EXPECT_EQ(context.audio_allocators.outstanding(), 0u);
    }
};

video_frame_header picture(uint32_t code, int32_t width, int32_t height) {
    video_frame_header d;
    d.fourcc = code;
    d.width = width;
    d.height = height;
    // The fixed rate, kind and times let a test check that they reach the captured frame
    // unchanged.
    d.frame_rate_numerator = 50;
    d.frame_rate_denominator = 1;
    d.frame_kind = 3;
    d.timecode = 1234;
    d.timestamp = 5678;
    return d;
}

TEST_F(PluginReceiver, DecodedPicturesComeInTheLayoutOfTheColourFormat) {
    // One colour format with the layout a decoded picture must get. BGRX and RGBX take 4 bytes a
    // pixel, 40 x 4 = 160, already a multiple of 32. UYVY takes 2, and 40 x 2 = 80 is rounded up
    // to 96.
    struct layout_case {
        int32_t color_format;
        uint32_t fourcc;
        int32_t stride;  // for 40 pixels
    };
    const layout_case cases[] = {{0, fourcc::BGRX, 160},
                                 {1, fourcc::UYVY, 96},
                                 {2, fourcc::RGBX, 160},
                                 {101, fourcc::UYVY, 96}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.color_format);
        open(c.color_format);
        // A compressed kind below its pass-through level is asked for decoded.
        auto description = picture(fourcc::H264);
        const std::string frame_text = "<frame n=\"1\"/>";
        description.metadata = frame_text.c_str();
        const buffer b = video_buffer(description);
        ASSERT_NE(b.data, nullptr);
        EXPECT_EQ(b.fourcc, c.fourcc);
        EXPECT_EQ(b.stride, c.stride);
        // Each row is filled with its own number plus one, padding included. Row 5, the last of
        // six, therefore holds 6, which a wrong stride or a swapped row would not give.
        for (int32_t row = 0; row < description.height; ++row)
            std::memset(b.data + row * b.stride, row + 1, b.stride);
        // The plugin was asked for a decoded picture, so the description now names the layout it
        // wrote instead of H264.
        description.fourcc = b.fourcc;
        side->callbacks->video_in(b.object, 0, &description);

        QIVlib_video_frame_v2_t frame;
        ASSERT_EQ(receiver->capture(&frame, nullptr, nullptr, immediately), capture_video);
        EXPECT_EQ(static_cast<uint32_t>(frame.fourcc), c.fourcc);
        EXPECT_EQ(frame.width, 40);
        EXPECT_EQ(frame.height, 6);
        EXPECT_EQ(frame.bytes_per_row, c.stride);
        EXPECT_EQ(frame.frame_rate_numerator, 50);
        EXPECT_EQ(frame.frame_format, QIVlib_frame_format_type_interleaved);
        EXPECT_EQ(frame.timecode, 1234);
        EXPECT_EQ(frame.timestamp, 5678);
        EXPECT_EQ(frame.data[5 * c.stride], 6);
        // The frame's own text is the receiver's copy: the plugin's is gone after its call.
        ASSERT_NE(frame.metadata, nullptr);
        EXPECT_NE(frame.metadata, frame_text.c_str());
        EXPECT_STREQ(frame.metadata, "<frame n=\"1\"/>");
        free_captured(frame);
        // Closed before the next round opens another, so the hub's receiver named "Cam" is the new
        // one.
        receiver.reset();
    }
}

TEST_F(PluginReceiver, CompressedFramesPassThroughByLevelWithTheirHeaderRewritten) {
    struct level_case {
        int32_t color_format;
        uint32_t fourcc;
        bool passes;
    };
    // The level at which each compressed kind starts to pass: H264 does at 302, while HEVC is
    // decoded there and passes at 303. Format 300 passes nothing to a plugin receiver, so even
    // H264 gets a UYVY buffer.
    const level_case cases[] = {
        {302, fourcc::H264, true},  {302, fourcc::HEVC, false}, {303, fourcc::HEVC, true},
        {303, fourcc::A264, false}, {307, fourcc::AEVC, true},  {300, fourcc::H264, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.color_format) + " " + std::to_string(c.fourcc));
        open(c.color_format);
        for (uint16_t n = 0; n < 3; ++n) {
            auto description = picture(c.fourcc);
            description.data_size = 100;
            // Only the first of the three frames carries the flag, so one receiver shows both
            // forms of the code a captured frame can have.
            description.wire_flag = n == 0 ? 1 : 0;
            const buffer b = video_buffer(description);
            ASSERT_NE(b.data, nullptr);
            if (!c.passes) {
                EXPECT_EQ(b.fourcc, fourcc::UYVY);
                side->callbacks->video_in(b.object, 1, &description);  // discarded
                break;
            }
            EXPECT_EQ(b.fourcc, c.fourcc);
            // A compressed buffer has no rows, so the stride is 0 here. The captured frame uses
            // bytes_per_row for the size of the whole buffer instead.
            EXPECT_EQ(b.stride, 0);
            uint32_t prefilled[2];
            std::memcpy(prefilled, b.data, 8);
            EXPECT_EQ(prefilled[0], 44u);
            // The prefill names H264 whatever the kind of the frame. The right code reaches the
            // application in the frame's own fourcc, checked further down.
            EXPECT_EQ(prefilled[1], fourcc::H264);
            // The plugin's header: flags at 24, payload size at 28, extra-data size at 32.
            const uint32_t plugin_fields[3] = {1u, 90u, 10u};
            // Twelve bytes at offset 24 replace the flags and both sizes. 90 + 10 uses up exactly
            // the 100 bytes asked for, so the sizes stay inside the buffer.
            std::memcpy(b.data + 24, plugin_fields, 12);
            std::memset(b.data + 44, 0xAB, 100);
            side->callbacks->video_in(b.object, 0, &description);

            QIVlib_video_frame_v2_t frame;
            ASSERT_EQ(receiver->capture(&frame, nullptr, nullptr, immediately), capture_video);
            // Setting bit 0x20 in every byte turns capital letters into small ones and leaves
            // digits alone, as they have the bit already: "H264" becomes "h264". A frame without
            // the wire flag is handed out under this form.
            const uint32_t expected = n == 0 ? c.fourcc : c.fourcc | 0x20202020u;
            EXPECT_EQ(static_cast<uint32_t>(frame.fourcc), expected);
            // The 44 bytes of header plus the 100 bytes asked for.
            EXPECT_EQ(frame.bytes_per_row, 144);
            const auto header = compressed_frame_header::parse(frame.data, 144);
            ASSERT_TRUE(header);
            // The plugin never wrote a sequence number. The receiver numbers the frames as they
            // are handed in and keeps the plugin's flags and sizes.
            EXPECT_EQ(header->sequence, n);
            EXPECT_TRUE(header->key_frame());
            EXPECT_EQ(header->payload_size, 90u);
            EXPECT_EQ(header->extra_data_size, 10u);
            free_captured(frame);
        }
        QIVlib_video_frame_v2_t none;
        // Holds in both cases: passed frames have all been captured, and the discarded one never
        // reached the queue.
        EXPECT_EQ(receiver->capture(&none, nullptr, nullptr, immediately), capture_none);
        receiver.reset();
    }
}

// Compressed picture buffers of exactly the size asked for, each ending at an unreadable
// page.
struct guarded_pictures {
    // Owns each buffer from allocation to release, keyed by its data pointer, so what is left at
    // the end has not been freed.
    std::map<const uint8_t*, std::unique_ptr<guarded_buffer>> live;

    static bool allocate(void* user, QIVlib_video_frame_v2_t* frame) {
        // For a compressed frame bytes_per_row is the whole size, so the guard page begins right
        // after the last byte asked for, and touching one byte more stops the test.
        auto buffer = std::make_unique<guarded_buffer>(static_cast<size_t>(frame->bytes_per_row));
        frame->data = buffer->data();
        if (frame->data)
            static_cast<guarded_pictures*>(user)->live[frame->data] = std::move(buffer);
        return frame->data != nullptr;
    }
    static bool release(void* user, QIVlib_video_frame_v2_t* frame) {
        // True only for a buffer that is still live, so a second release or a strange pointer is
        // reported as a failure.
        return static_cast<guarded_pictures*>(user)->live.erase(frame->data) == 1;
    }
};

TEST_F(PluginReceiver, CompressedHeadersStayInsideTheirBufferAndOversizedOnesAreDropped) {
    guarded_pictures guarded;
    context.video_allocators.set_allocator(&guarded, guarded_pictures::allocate,
                                           guarded_pictures::release);
    open(302);
    // Asks for data_size bytes but writes the three sizes given separately into the header, so a
    // test can make them disagree with the buffer.
    auto hand_in = [&](uint32_t data_size, uint32_t header_size, uint32_t payload, uint32_t extra) {
        auto description = picture(fourcc::H264);
        description.data_size = data_size;
        const buffer b = video_buffer(description);
        ASSERT_NE(b.data, nullptr);
        uint32_t prefilled[2];
        std::memcpy(prefilled, b.data, 8);
        EXPECT_EQ(prefilled[0], 44u);
        EXPECT_EQ(prefilled[1], fourcc::H264);
        const uint32_t fields[3] = {1u, payload, extra};  // key frame, sizes
        // The header's own size is at offset 0. Writing it replaces the prefilled 44, which lets
        // the plugin lie about where the payload begins.
        std::memcpy(b.data, &header_size, 4);
        std::memcpy(b.data + 24, fields, 12);
        side->callbacks->video_in(b.object, 0, &description);
    };
    recv_frame_counters total{}, dropped{};
    // Payloads shorter than the four bytes the prefill's zeros would reach past.
    for (uint32_t size : {0u, 1u, 3u, 4u}) {
        hand_in(size, 44, size, 0);
        QIVlib_video_frame_v2_t frame;
        ASSERT_EQ(receiver->capture(&frame, nullptr, nullptr, immediately), capture_video) << size;
        EXPECT_EQ(frame.bytes_per_row, static_cast<int32_t>(44 + size));
        free_captured(frame);
    }
    // Sizes a plugin wrote that reach past its buffer of 44 + 8 bytes.
    struct sizes {
        uint32_t header, payload, extra;
    };
    // The buffer holds 52 bytes. The first three cases claim 53, through the payload, the extra
    // data or the header. The last two wrap in 32 bits: 44 + 0xFFFFFFFF + 0xFFFFFFFF becomes 42,
    // and 0xFFFFFFFF + 1 becomes 0, both of which would seem to fit. The sum has to be checked
    // without wrapping.
    for (const sizes& lie : {sizes{44, 9, 0}, sizes{44, 0, 9}, sizes{45, 8, 0},
                             sizes{44, 0xFFFFFFFFu, 0xFFFFFFFFu}, sizes{0xFFFFFFFFu, 1, 0}}) {
        hand_in(8, lie.header, lie.payload, lie.extra);
        QIVlib_video_frame_v2_t frame;
        EXPECT_EQ(receiver->capture(&frame, nullptr, nullptr, immediately), capture_none);
    }
    receiver->get_performance(&total, &dropped);
    // Four good frames and five bad ones. Dropped frames count in the total as well.
    EXPECT_EQ(total.video_frames, 9);
    EXPECT_EQ(dropped.video_frames, 5);
    // Reset here and not left to TearDown, because the guarded buffers are local to this test and
    // must still exist while the receiver frees what it holds.
    receiver.reset();
    EXPECT_TRUE(guarded.live.empty());
}

TEST_F(PluginReceiver, HandInsOfFailedAllocationsAreCountedAsDropped) {
    open(0);
    auto description = picture(fourcc::UYVY);
    side->callbacks->video_in(nullptr, 0, &description);
    side->callbacks->video_in(nullptr, 1, &description);  // discarded: not counted
    side->callbacks->audio_in(nullptr, 0, nullptr);
    plugin_metadata_description text;
    side->callbacks->metadata_in(nullptr, 0, &text);
    const auto failed = picture(fourcc::UYVY, 0, 0);  // no picture to allocate
    // No buffer comes back for an empty picture, but a plugin that does not check may still hand
    // the object in, as happens below.
    const buffer b = video_buffer(failed);
    ASSERT_EQ(b.data, nullptr);
    side->callbacks->video_in(b.object, 0, &failed);
    recv_frame_counters total{}, dropped{};
    receiver->get_performance(&total, &dropped);
    // The null hand-in and the failed allocation make two, both dropped. The discarded one appears
    // in neither count, because a plugin that discards a frame has not lost one.
    EXPECT_EQ(total.video_frames, 2);
    EXPECT_EQ(dropped.video_frames, 2);
    EXPECT_EQ(total.audio_frames, 1);
    EXPECT_EQ(dropped.audio_frames, 1);
    EXPECT_EQ(total.metadata_frames, 1);
    EXPECT_EQ(dropped.metadata_frames, 1);
}

// Memory runs out right after the application's allocator gave a plugin's picture its
// buffer: the plugin's allocation fails (null buffer) inside its callback instead of ending
// the process, the buffer goes back, and the hand-in counts as dropped.
TEST_F(PluginReceiver, AnAllocationThatRunsOutOfMemoryInsideTheCallbackFails) {
    open(0);
    struct starving {
        int released = 0;
        static bool allocate(void*, QIVlib_video_frame_v2_t* frame) {
            // The allocator picks its own row size: 4 x 40 = 160 bytes, so six rows take 960.
            frame->bytes_per_row = 4 * frame->width;
            frame->data = static_cast<uint8_t*>(
                std::malloc(static_cast<std::size_t>(frame->bytes_per_row * frame->height)));
            qiv::test::fail_next_new_on_this_thread(1);  // the registry's record of it
            return frame->data != nullptr;
        }
        static bool release(void* user, QIVlib_video_frame_v2_t* frame) {
            ++static_cast<starving*>(user)->released;
            std::free(frame->data);
            return true;
        }
    } allocator;
    context.video_allocators.set_allocator(&allocator, &starving::allocate, &starving::release);
    const auto description = picture(fourcc::UYVY);
    const buffer b = video_buffer(description);
    // Shows that the injected failure struck inside the allocation. Otherwise the null buffer
    // would have another cause.
    EXPECT_FALSE(qiv::test::new_failure_pending());
    EXPECT_EQ(b.data, nullptr);
    // The application's buffer goes back through its own release function, once, although the
    // registry never managed to record it.
    EXPECT_EQ(allocator.released, 1);
    side->callbacks->video_in(b.object, 0, &description);
    recv_frame_counters total{}, dropped{};
    receiver->get_performance(&total, &dropped);
    EXPECT_EQ(total.video_frames, 1);
    EXPECT_EQ(dropped.video_frames, 1);
}

TEST_F(PluginReceiver, SequenceNumbersStartAgainOnEveryConnection) {
    open(302);
    auto push = [&] {
        auto description = picture(fourcc::H264);
        description.data_size = 4;
        const buffer b = video_buffer(description);
        side->callbacks->video_in(b.object, 0, &description);
        QIVlib_video_frame_v2_t frame;
        EXPECT_EQ(receiver->capture(&frame, nullptr, nullptr, immediately), capture_video);
        // The buffer is 44 bytes of header plus 4 of payload. The number is read before the frame
        // is freed, since it lies in the frame's data.
        const uint16_t sequence = compressed_frame_header::parse(frame.data, 48)->sequence;
        free_captured(frame);
        return sequence;
    };
    EXPECT_EQ(push(), 0);
    EXPECT_EQ(push(), 1);
    // The drop and the new connection, not the number of frames, set the count back to 0.
    side->callbacks->connection_changed(0);
    side->callbacks->connection_changed(1);
    EXPECT_EQ(push(), 0);
}

TEST_F(PluginReceiver, QueueLimitsDropTheNewestPictureOrFlushOnAKeyFrame) {
    open(302);
    // Five uncompressed pictures may wait, so the sixth is the one dropped. The level of 302 does
    // not matter here, since UYVY is no compressed kind.
    for (int i = 0; i < 6; ++i) {
        auto description = picture(fourcc::UYVY);
        const buffer b = video_buffer(description);
        side->callbacks->video_in(b.object, 0, &description);
    }
    recv_frame_counters total{}, dropped{};
    receiver->get_performance(&total, &dropped);
    EXPECT_EQ(total.video_frames, 6);
    EXPECT_EQ(dropped.video_frames, 1);
    recv_queue_depths depths{};
    receiver->get_queue(&depths);
    EXPECT_EQ(depths.video_frames, 5);
    receiver.reset();  // frees what waits

    open(302);
    // Compressed pictures may pile up far beyond five, because later ones need the earlier ones to
    // be decoded. Nothing is dropped at 62 waiting pictures until a key frame comes, which can be
    // decoded alone.
    for (int i = 0; i < 61; ++i)
        push_compressed(false);
    push_compressed(false);  // not a key frame: no flush
    receiver->get_queue(&depths);
    EXPECT_EQ(depths.video_frames, 62);
    push_compressed(true);
    receiver->get_queue(&depths);
    // The key frame removed the 62 waiting pictures and is the only one left. The count of dropped
    // pictures is 62 and not 63 because this receiver is new and did not inherit the one from
    // above.
    EXPECT_EQ(depths.video_frames, 1);
    receiver->get_performance(&total, &dropped);
    EXPECT_EQ(dropped.video_frames, 62);
}

TEST_F(PluginReceiver, CompressedPicturesWithoutKeyFramesStayBoundedUntilTheNextKeyFrame) {
    open(302);
    constexpr int bound = static_cast<int>(receiver_plugin::compressed_video_bound);
    // The queue takes pictures up to the bound and refuses the ten after it. This keeps memory
    // limited when a source never sends a key frame.
    for (int i = 0; i < bound + 10; ++i)
        push_compressed(false);
    recv_queue_depths depths{};
    recv_frame_counters total{}, dropped{};
    receiver->get_queue(&depths);
    receiver->get_performance(&total, &dropped);
    EXPECT_EQ(depths.video_frames, bound);
    EXPECT_EQ(dropped.video_frames, 10);

    // Room again, but what follows a dropped picture is useless until a key frame.
    QIVlib_video_frame_v2_t frame;
    ASSERT_EQ(receiver->capture_v3(&frame, nullptr, nullptr, immediately), capture_video);
    free_captured(frame);
    // Dropped although one place is free, so the depth stays at bound - 1 and the count of dropped
    // pictures rises to 11.
    push_compressed(false);
    receiver->get_queue(&depths);
    EXPECT_EQ(depths.video_frames, bound - 1);

    push_compressed(true);  // flushes what waits and is kept
    // Accepted again, because the key frame before it ended the dropping.
    push_compressed(false);
    receiver->get_queue(&depths);
    receiver->get_performance(&total, &dropped);
    EXPECT_EQ(depths.video_frames, 2);
    // Ten beyond the bound, one while waiting for a key frame, and the bound - 1 that the key
    // frame flushed.
    EXPECT_EQ(dropped.video_frames, 11 + bound - 1);
    // bound + 10 at first, one more after the capture, then the key frame and its follower: bound
    // + 13. The captured picture is counted too.
    EXPECT_EQ(total.video_frames, bound + 13);
}

TEST_F(PluginReceiver, AudioIsPlanarFloatUnlessItsLevelPassesItThrough) {
    // One level with the kind of audio a plugin has, the layout it is asked to hand in, and
    // whether a v2 capture can return the result.
    struct audio_case {
        int32_t color_format;
        uint32_t fourcc;
        uint32_t handed;
        bool in_v2;
    };
    const audio_case cases[] = {
        {302, fourcc::Opus, fourcc::FLTp, true},
        {304, fourcc::compressed_audio, fourcc::compressed_audio, false},
        {308, fourcc::Opus, fourcc::Opus, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.color_format);
        open(c.color_format);
        audio_frame_header description;
        description.fourcc = c.fourcc;
        description.samples = 100;
        description.channels = 2;
        description.sample_rate = 48000;
        description.data_size = 60;
        description.timecode = 99;
        const buffer b = audio_buffer(description);
        ASSERT_NE(b.data, nullptr);
        EXPECT_EQ(b.fourcc, c.handed);
        if (c.handed == fourcc::FLTp) {
            EXPECT_EQ(b.stride, 416);  // 4 x 100 rounded up to 32
            // The channels lie one after the other, a stride apart, so this is the last of the
            // second channel's 100 samples.
            reinterpret_cast<float*>(b.data + b.stride)[99] = 0.5f;
        }
        side->callbacks->audio_in(b.object, 0, &description);
        QIVlib_video_frame_v2_t video;
        QIVlib_audio_frame_v2_t audio;
        if (c.in_v2) {
            ASSERT_EQ(receiver->capture(&video, &audio, nullptr, immediately), capture_audio);
            EXPECT_EQ(audio.sample_count, 100);
            EXPECT_EQ(audio.channel_count, 2);
            EXPECT_EQ(audio.timecode, 99);
            // bytes_per_channel is in bytes and data points to floats: 416 / 4 = 104 steps to the
            // second channel, and 99 more to its last sample, index 203.
            EXPECT_EQ(audio.data[audio.bytes_per_channel / 4 + 99], 0.5f);
            // The allocators free a queue item, not a v2 frame, so one is put together from the
            // captured frame's fields.
            recv_audio_queue_item item(audio.sample_rate, audio.channel_count, audio.sample_count,
                                       audio.timecode, QIVlib_FourCC_audio_type_FLTp,
                                       reinterpret_cast<uint8_t*>(audio.data),
                                       audio.bytes_per_channel, nullptr, 0);
            EXPECT_TRUE(context.audio_allocators.free(item));
        } else {
            // A v2 capture never returns a compressed frame; a v3 capture does.
            ASSERT_EQ(receiver->capture(&video, &audio, nullptr, immediately), capture_none);
            const buffer again = audio_buffer(description);
            side->callbacks->audio_in(again.object, 0, &description);
            recv_audio_queue_item item;
            ASSERT_EQ(receiver->capture_v3(&video, &item, nullptr, immediately), capture_audio);
            // The item carries its own code, which is how a v3 caller tells compressed audio from
            // planar float.
            EXPECT_EQ(static_cast<uint32_t>(item.fourcc), c.fourcc);
            EXPECT_TRUE(context.audio_allocators.free(item));
        }
        receiver.reset();
    }
}

TEST_F(PluginReceiver, MetadataIsQueuedBoundedAndCapabilitiesChangeTheStatus) {
    open(0);
    // This text has two effects: it raises a status change, and it is still queued as ordinary
    // metadata.
    push_text("<qiv_capabilities wyq_ptz=\"true\"/>", 42);
    push_text("<anything/>");
    QIVlib_video_frame_v2_t video;
    recv_metadata_frame metadata;
    // The status change is reported ahead of the metadata already waiting, and reporting it takes
    // nothing from the queue.
    EXPECT_EQ(receiver->capture(&video, nullptr, &metadata, immediately), capture_status_change);
    ASSERT_EQ(receiver->capture(&video, nullptr, &metadata, immediately), capture_metadata);
    EXPECT_STREQ(metadata.data, "<qiv_capabilities wyq_ptz=\"true\"/>");
    EXPECT_EQ(metadata.timecode, 42);
    text_free(metadata.data);
    ASSERT_EQ(receiver->capture(&video, nullptr, &metadata, immediately), capture_metadata);
    EXPECT_STREQ(metadata.data, "<anything/>");
    text_free(metadata.data);

    // A size beyond the bound gets no buffer; a text the plugin leaves unterminated is ended
    // by the receiver at the size it declared.
    plugin_metadata_description huge;
    huge.data_size = max_plugin_text_bytes + 1;
    // Any value but null, so that the check below can see the refused allocation clear it.
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(side->callbacks->allocate_metadata(&huge, &text), nullptr);
    EXPECT_EQ(text, nullptr);
    plugin_metadata_description small;
    small.data_size = 4;
    char* object = side->callbacks->allocate_metadata(&small, &text);
    // Five bytes go into a buffer asked for with 4. They fit because the receiver keeps one byte
    // more for the terminating null.
    std::memcpy(text, "abcdXYZ", 5);  // writes its own byte past the text
    // The size given at the hand-in counts, not the one at the allocation: the null goes after
    // three characters, and "d" and "X" are cut off.
    small.data_size = 3;
    side->callbacks->metadata_in(object, 0, &small);
    ASSERT_EQ(receiver->capture(&video, nullptr, &metadata, immediately), capture_metadata);
    EXPECT_STREQ(metadata.data, "abc");
    text_free(metadata.data);

    // The queue is empty at this point, so 64 of the 70 texts are kept and 6 dropped. The
    // oversized text above is not among the dropped ones, since it was never handed in.
    for (int i = 0; i < 70; ++i)
        push_text("<t/>");
    recv_queue_depths depths{};
    receiver->get_queue(&depths);
    EXPECT_EQ(depths.metadata_frames, 64);
    recv_frame_counters total{}, dropped{};
    receiver->get_performance(&total, &dropped);
    EXPECT_EQ(dropped.metadata_frames, 6);
}

TEST_F(PluginReceiver, FailedAllocationsAndForeignObjectsAreNeverDereferenced) {
    open(302);
    auto description = picture(fourcc::UYVY, 0, 0);  // no picture to allocate
    const buffer b = video_buffer(description);
    EXPECT_EQ(b.data, nullptr);
    // A failed allocation still gives an object, so the hand-in that follows can be matched to it
    // and counted.
    ASSERT_NE(b.object, nullptr);
    side->callbacks->video_in(b.object, 0, &description);  // freed, not queued
    side->callbacks->video_in(b.object, 0, &description);  // handed in twice: ignored
    int not_ours = 0;
    // This address never came from an allocation. The receiver has to look objects up among those
    // it gave out before it reads anything through them, and unknown ones are left alone.
    side->callbacks->video_in(&not_ours, 0, &description);
    side->callbacks->audio_in(&not_ours, 0, nullptr);
    side->callbacks->metadata_in(reinterpret_cast<char*>(&not_ours), 0, nullptr);
    // A missing description and missing outputs are refused with null, and nothing is written
    // through the null pointers.
    EXPECT_EQ(side->callbacks->allocate_video(nullptr, nullptr, nullptr, nullptr), nullptr);
    // A compressed size that no stride can hold.
    auto huge = picture(fourcc::H264);
    // With the header's 44 bytes added, this size wraps to 28 in 32 bits. A buffer allocated from
    // the wrapped size would be far too small, so the allocation has to fail.
    huge.data_size = 0xFFFFFFF0u;
    const buffer c = video_buffer(huge);
    EXPECT_EQ(c.data, nullptr);
    side->callbacks->video_in(c.object, 0, &huge);
    recv_queue_depths depths{};
    receiver->get_queue(&depths);
    EXPECT_EQ(depths.video_frames, 0);
    // A buffer the plugin still holds when the receiver goes is freed with it.
    description = picture(fourcc::UYVY);
    // Never handed in on purpose; TearDown's count of outstanding pictures checks that the
    // receiver freed it.
    EXPECT_NE(video_buffer(description).data, nullptr);
}

TEST_F(PluginReceiver, TextsGoToThePluginOnConnectInOrder) {
    context.quality_text = "<qiv_video quality=\"high\" quality_timestamp=\"0\"/>";
    open(0, false);
    // Tally and connection metadata are state: given before the connection, they are kept and sent
    // with each opening. The order of these calls does not decide the order of the texts.
    receiver->set_tally(true, false);
    receiver->add_connection_metadata("<app one/>");
    // The quality comes from the context, so a quality text among the connection metadata is left
    // out; only the "high" one appears below.
    receiver->add_connection_metadata("<qiv_video quality=\"low\"/>");  // not kept
    // Sending directly works only while connected. The text is refused and not kept, which is why
    // "<early/>" is missing from the opening texts.
    EXPECT_FALSE(receiver->send_metadata("<early/>"));
    EXPECT_TRUE(side->texts().empty());

    side->callbacks->connection_changed(1);
    const std::vector<std::string> on_connect = {
        "<qiv_version text=\"3\" video=\"6\" audio=\"4\"/>",
        "<qiv_video quality=\"high\" quality_timestamp=\"0\"/>",
        "<qiv_enabled_streams video=\"true\" audio=\"true\" text=\"true\"/>",
        "<qiv_tally on_program=\"true\" on_preview=\"false\"/>", "<app one/>"};
    EXPECT_EQ(side->texts(), on_connect);

    side->clear_texts();
    // The same quality text that was not kept as connection metadata goes out when it is sent
    // directly.
    EXPECT_TRUE(receiver->send_metadata("<qiv_video quality=\"low\"/>"));
    // True means the tally is in force at the plugin, not that a text was sent. The repeated
    // stream request further down answers false instead when nothing changes.
    EXPECT_TRUE(receiver->set_tally(true, false));  // unchanged: not sent again
    EXPECT_TRUE(receiver->set_tally(false, true));
    EXPECT_TRUE(receiver->request_streams({true, false, true}, true, false));
    EXPECT_FALSE(receiver->request_streams({true, false, true}, true, false));
    EXPECT_EQ(
        side->texts(),
        (std::vector<std::string>{
            "<qiv_video quality=\"low\"/>", "<qiv_tally on_program=\"false\" on_preview=\"true\"/>",
            "<qiv_enabled_streams video=\"true\" audio=\"false\" text=\"true\"/>"}));
    EXPECT_TRUE(receiver->is_connected());
    // After the connection is lost a direct send fails as it did before the first one.
    side->callbacks->connection_changed(0);
    EXPECT_FALSE(receiver->send_metadata("<late/>"));
}

TEST_F(PluginReceiver, AConnectionReportedDuringCreateStillGetsTheOpeningTexts) {
    auto wanted = plugin.hub().current();
    // The plugin reports the connection from inside its create call, before the receiver has got
    // its handle. The opening texts cannot go out at that moment and have to follow once the
    // creation is done.
    wanted.connect_in_create = true;
    plugin.hub().configure(wanted);
    open(0, false);
    const auto texts = side->texts();
    // No quality text and no connection metadata were set, so three texts remain. The tally is
    // sent even though nobody set it, with both sides off.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "<qiv_version text=\"3\" video=\"6\" audio=\"4\"/>");
    EXPECT_EQ(texts[1], "<qiv_enabled_streams video=\"true\" audio=\"true\" text=\"true\"/>");
    EXPECT_EQ(texts[2], "<qiv_tally on_program=\"false\" on_preview=\"false\"/>");
}

TEST_F(PluginReceiver, ACaptureWaitsForAFrameFromThePluginThread) {
    open(0);
    std::thread plugin_thread([&] {
        auto description = picture(fourcc::UYVY);
        const buffer b = video_buffer(description);
        side->callbacks->video_in(b.object, 0, &description);
    });
    QIVlib_video_frame_v2_t frame;
    // The frame may come before or after the capture begins; both must work. The long timeout is
    // only a limit, as the capture returns once the frame is there.
    EXPECT_EQ(receiver->capture(&frame, nullptr, nullptr, 60000), capture_video);
    plugin_thread.join();
    free_captured(frame);
}

TEST_F(PluginReceiver, ARefusingPluginLeavesNoPluginReceiver) {
    ASSERT_TRUE(plugin.loaded());
    auto wanted = plugin.hub().current();
    wanted.accept_receivers = false;
    plugin.hub().configure(wanted);
    // Built directly, because open asserts that a plugin receiver exists. The refusal is no
    // exception: the object is complete, and its sends answer false.
    receiver_plugin refused(context, "Cam", "kz://cam", *settings_for_color_format(0, true),
                            nullptr, stream_selection{});
    EXPECT_FALSE(refused.has_plugin_receiver());
    EXPECT_FALSE(refused.send_metadata("<x/>"));
}

}  // namespace
}  // namespace qiv::reference::recv
