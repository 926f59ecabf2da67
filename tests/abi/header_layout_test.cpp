// The C++ view of the public header must match the C view byte for byte, and the
// records must stay standard-layout so that C callers and the runtime agree.
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "abi/layout_table.h"

namespace {

// Checks at compile time that each listed record is standard-layout, then builds the C++
// counterpart of the C layout array from the same table and compares the two entry by entry at run
// time. A second test default-constructs the records and checks the values a caller gets without
// setting anything.
#define STANDARD_LAYOUT(record) \
    static_assert(std::is_standard_layout_v<record>, #record " is standard-layout");
QIV_LAYOUT_RECORDS(STANDARD_LAYOUT)

struct layout_entry {
    // Names the record and field in a failure message, since the C array holds bare numbers.
    const char* what;
    size_t value;
};

#define CXX_OFFSET(record, field) {#record "." #field, offsetof(record, field)},
#define CXX_SIZE(record) {"sizeof " #record, sizeof(record)},
// Entries are matched by position, so offsets must come before sizes, just as in the C array.
const layout_entry cxx_layout[] = {QIV_LAYOUT_TABLE(CXX_OFFSET) QIV_LAYOUT_RECORDS(CXX_SIZE)};

TEST(HeaderLayout, CAndCxxAgree) {
    // ASSERT rather than EXPECT: it ends the test on a mismatch, before the loop could index past
    // the shorter array.
    ASSERT_EQ(qiv_c_layout_count, std::size(cxx_layout));
    for (size_t i = 0; i < qiv_c_layout_count; ++i) {
        EXPECT_EQ(qiv_c_layout[i], cxx_layout[i].value) << cxx_layout[i].what;
    }
}

TEST(HeaderLayout, ConstructorsGiveTheDocumentedDefaults) {
    const QIVlib_video_frame_v2_t video;
    EXPECT_EQ(video.fourcc, QIVlib_FourCC_video_type_UYVY);
    // 30000/1001 is about 29.97 frames per second.
    EXPECT_EQ(video.frame_rate_numerator, 30000);
    EXPECT_EQ(video.frame_rate_denominator, 1001);
    EXPECT_EQ(video.frame_format, QIVlib_frame_format_type_progressive);
    EXPECT_EQ(video.timecode, INT64_MAX);
    EXPECT_EQ(video.data, nullptr);
    EXPECT_EQ(video.timestamp, 0);

    const QIVlib_audio_frame_v2_t audio;
    EXPECT_EQ(audio.sample_rate, 48000);
    EXPECT_EQ(audio.channel_count, 2);
    EXPECT_EQ(audio.timecode, INT64_MAX);

    const recv_audio_queue_item queued;
    EXPECT_EQ(queued.fourcc, QIVlib_FourCC_audio_type_FLTp);

    const QIVlib_recv_create_v3_t settings;
    EXPECT_EQ(settings.color_format, QIVlib_recv_color_format_UYVY_BGRA);
    EXPECT_EQ(settings.bandwidth, QIVlib_recv_bandwidth_highest);
    EXPECT_TRUE(settings.fields_allowed);
    EXPECT_EQ(settings.source.name, nullptr);
    EXPECT_EQ(settings.receiver_name, nullptr);

    const QIVlib_find_create_t find;
    EXPECT_TRUE(find.show_local);
    EXPECT_EQ(find.groups, nullptr);
}

}  // namespace
