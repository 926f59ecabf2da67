/* The public header is plain C11: this unit includes it under -std=c11 -pedantic and
 * records the layout the C compiler gives the records. */
#include "layout_table.h"

#include <stdint.h>

/* Expands the shared layout table into an array of offsets followed by sizes, as the C compiler
   computes them, and exports it with its length for the C++ test to compare. The assertions after
   it pin absolute numbers at compile time, which the comparison cannot do: a changed record would
   look the same to both compilers and still agree. */
#define OFFSET_OF(record, field) offsetof(record, field),
#define SIZE_OF(record) sizeof(record),

const size_t qiv_c_layout[] = {QIV_LAYOUT_TABLE(OFFSET_OF) QIV_LAYOUT_RECORDS(SIZE_OF)};
/* Taken here, where the array's bound is known; the shared header declares it without one. */
const size_t qiv_c_layout_count = sizeof(qiv_c_layout) / sizeof(qiv_c_layout[0]);

/* Binary interface on x86-64: the sizes and the offsets that follow padding. */
_Static_assert(sizeof(QIVlib_video_frame_v2_t) == 72, "video frame v2 size");
/* The seven fields listed before it fill 28 bytes at four each, and the 64-bit timecode is then
   aligned to 32. */
_Static_assert(offsetof(QIVlib_video_frame_v2_t, timecode) == 32, "video timecode offset");
_Static_assert(offsetof(QIVlib_video_frame_v2_t, timestamp) == 64, "video timestamp offset");
_Static_assert(sizeof(QIVlib_audio_frame_v2_t) == 56, "audio frame v2 size");
_Static_assert(offsetof(QIVlib_audio_frame_v2_t, timecode) == 16, "audio timecode offset");
_Static_assert(sizeof(recv_audio_queue_item) == 64, "audio queue item size");
/* The FourCC sits between timecode and data, so this record is not interchangeable with the
   56-byte audio frame. */
_Static_assert(offsetof(recv_audio_queue_item, fourcc) == 24, "audio queue fourcc offset");
_Static_assert(sizeof(QIVlib_recv_create_v3_t) == 40, "recv create v3 size");
_Static_assert(offsetof(QIVlib_recv_create_v3_t, color_format) == 16, "colour format offset");
_Static_assert(offsetof(QIVlib_recv_create_v3_t, receiver_name) == 32, "receiver name offset");
_Static_assert(sizeof(QIVlib_find_create_t) == 24, "find create size");
_Static_assert(offsetof(QIVlib_find_create_v1_t, groups) == offsetof(QIVlib_find_create_t, groups),
               "older finder settings share the first two fields");
_Static_assert(sizeof(recv_metadata_frame) == 24, "metadata frame size");
/* C leaves the width of an enum to the implementation, so it is pinned here. */
_Static_assert(sizeof(QIVlib_recv_color_format_e) == 4, "32-bit colour format");
_Static_assert(sizeof(QIVlib_FourCC_video_type_e) == 4, "32-bit FourCC");
_Static_assert(sizeof(capture_result_kind) == 4, "32-bit capture result");

/* Values given by the interface. */
_Static_assert(QIVlib_FourCC_video_type_UYVY == 0x59565955, "UYVY");
/* The first letter is in the lowest byte: 0x42 is B, 0x47 G, 0x52 R and 0x41 A. */
_Static_assert(QIVlib_FourCC_video_type_BGRA == 0x41524742, "BGRA");
_Static_assert(QIVlib_FourCC_audio_type_AAC == 255, "AAC");
_Static_assert(QIVlib_send_timecode_synthesize == INT64_MAX, "synthesize");
_Static_assert(QIVlib_recv_timestamp_undefined == INT64_MAX, "undefined");
_Static_assert(capture_status_change == 100 && capture_error == 4, "capture kinds");
_Static_assert(QIVlib_recv_bandwidth_metadata_only == -10, "metadata only");
_Static_assert(QIVlib_frame_format_type_progressive == 1, "progressive");
