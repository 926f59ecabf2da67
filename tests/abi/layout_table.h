/* The layout of every API record, as one compiler sees it: sizes and field offsets in a
 * fixed order, so that the C and the C++ view of the header can be compared. */
#ifndef QIV_TESTS_ABI_LAYOUT_TABLE_H
#define QIV_TESTS_ABI_LAYOUT_TABLE_H

#include <stddef.h>

#include "qivlib.h"

/* Holds the list of fields and the list of records once, as macros that take another macro and
   apply it to each entry. The C unit passes macros that yield bare numbers, the C++ test ones that
   yield labelled numbers or static assertions, so both views come from the same list in the same
   order. The entries have no separators, so the macro passed in must supply its own comma or
   semicolon. A field added here reaches both arrays without further edits, while a field left out
   is not compared at all. Every line but the last of a list needs its trailing backslash. */
#define QIV_LAYOUT_TABLE(ENTRY)                            \
    ENTRY(QIVlib_source_t, name)                           \
    ENTRY(QIVlib_source_t, url)                            \
    ENTRY(QIVlib_find_create_t, show_local)                \
    ENTRY(QIVlib_find_create_t, groups)                    \
    ENTRY(QIVlib_find_create_t, extra_addresses)           \
    ENTRY(QIVlib_find_create_v1_t, show_local)             \
    ENTRY(QIVlib_find_create_v1_t, groups)                 \
    ENTRY(QIVlib_recv_create_v3_t, source)                 \
    ENTRY(QIVlib_recv_create_v3_t, color_format)           \
    ENTRY(QIVlib_recv_create_v3_t, bandwidth)              \
    ENTRY(QIVlib_recv_create_v3_t, fields_allowed)         \
    ENTRY(QIVlib_recv_create_v3_t, receiver_name)          \
    ENTRY(QIVlib_recv_create_v2_t, source)                 \
    ENTRY(QIVlib_recv_create_v2_t, color_format)           \
    ENTRY(QIVlib_recv_create_v2_t, bandwidth)              \
    ENTRY(QIVlib_recv_create_v2_t, fields_allowed)         \
    ENTRY(QIVlib_recv_create_v1_t, source)                 \
    ENTRY(QIVlib_recv_create_v1_t, color_format)           \
    ENTRY(QIVlib_video_frame_v2_t, width)                  \
    ENTRY(QIVlib_video_frame_v2_t, height)                 \
    ENTRY(QIVlib_video_frame_v2_t, fourcc)                 \
    ENTRY(QIVlib_video_frame_v2_t, frame_rate_numerator)   \
    ENTRY(QIVlib_video_frame_v2_t, frame_rate_denominator) \
    ENTRY(QIVlib_video_frame_v2_t, aspect_ratio)           \
    ENTRY(QIVlib_video_frame_v2_t, frame_format)           \
    ENTRY(QIVlib_video_frame_v2_t, timecode)               \
    ENTRY(QIVlib_video_frame_v2_t, data)                   \
    ENTRY(QIVlib_video_frame_v2_t, bytes_per_row)          \
    ENTRY(QIVlib_video_frame_v2_t, metadata)               \
    ENTRY(QIVlib_video_frame_v2_t, timestamp)              \
    ENTRY(QIVlib_audio_frame_v2_t, sample_rate)            \
    ENTRY(QIVlib_audio_frame_v2_t, channel_count)          \
    ENTRY(QIVlib_audio_frame_v2_t, sample_count)           \
    ENTRY(QIVlib_audio_frame_v2_t, timecode)               \
    ENTRY(QIVlib_audio_frame_v2_t, data)                   \
    ENTRY(QIVlib_audio_frame_v2_t, bytes_per_channel)      \
    ENTRY(QIVlib_audio_frame_v2_t, metadata)               \
    ENTRY(QIVlib_audio_frame_v2_t, timestamp)              \
    ENTRY(recv_audio_queue_item, sample_rate)              \
    ENTRY(recv_audio_queue_item, channel_count)            \
    ENTRY(recv_audio_queue_item, sample_count)             \
    ENTRY(recv_audio_queue_item, timecode)                 \
    ENTRY(recv_audio_queue_item, fourcc)                   \
    ENTRY(recv_audio_queue_item, data)                     \
    ENTRY(recv_audio_queue_item, bytes_per_channel)        \
    ENTRY(recv_audio_queue_item, metadata)                 \
    ENTRY(recv_audio_queue_item, timestamp)                \
    ENTRY(recv_metadata_frame, length)                     \
    ENTRY(recv_metadata_frame, timecode)                   \
    ENTRY(recv_metadata_frame, data)                       \
    ENTRY(recv_video_frame_v1, width)                      \
    ENTRY(recv_video_frame_v1, timecode)                   \
    ENTRY(recv_video_frame_v1, data)                       \
    ENTRY(recv_video_frame_v1, bytes_per_row)              \
    ENTRY(recv_audio_frame_v1, timecode)                   \
    ENTRY(recv_audio_frame_v1, data)                       \
    ENTRY(recv_audio_frame_v1, bytes_per_channel)          \
    ENTRY(tally_state, on_program)                         \
    ENTRY(tally_state, on_preview)                         \
    ENTRY(recv_frame_counters, video_frames)               \
    ENTRY(recv_frame_counters, metadata_frames)            \
    ENTRY(recv_queue_depths, video_frames)                 \
    ENTRY(recv_queue_depths, metadata_frames)

/* The records whose size is compared and which must be standard-layout. A record with fields in
   the table above belongs here too: offsets alone do not show a field or padding added after the
   last listed field, but the size does. For the video frame, the last offset is 64 and the size
   72. The standard-layout check also backs the offsets themselves, as C++ guarantees offsetof only
   for such types. Names are pasted into sizeof and a template argument, so each must be a complete
   type in both languages. */
#define QIV_LAYOUT_RECORDS(RECORD)  \
    RECORD(QIVlib_source_t)         \
    RECORD(QIVlib_find_create_t)    \
    RECORD(QIVlib_find_create_v1_t) \
    RECORD(QIVlib_recv_create_v3_t) \
    RECORD(QIVlib_recv_create_v2_t) \
    RECORD(QIVlib_recv_create_v1_t) \
    RECORD(QIVlib_video_frame_v2_t) \
    RECORD(QIVlib_audio_frame_v2_t) \
    RECORD(recv_audio_queue_item)   \
    RECORD(recv_metadata_frame)     \
    RECORD(recv_video_frame_v1)     \
    RECORD(recv_audio_frame_v1)     \
    RECORD(tally_state)             \
    RECORD(recv_frame_counters)     \
    RECORD(recv_queue_depths)

#ifdef __cplusplus
extern "C" {
#endif
/* Offsets then sizes, as the C compiler laid them out (filled by c_header.c). */
extern const size_t qiv_c_layout[];
/* The array above is declared without a bound, so sizeof cannot be applied to it through this
   header and its length has to travel separately. The explicit extern matters in C++, where a
   const object at namespace scope would otherwise be local to its unit; the linkage block makes
   both names refer to the objects defined in C. */
extern const size_t qiv_c_layout_count;
#ifdef __cplusplus
}
#endif

#endif
