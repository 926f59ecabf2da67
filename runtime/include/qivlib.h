/* libqiv: receive Qiv media-over-IP sources.
 *
 * The public C interface of libqiv.so.6: the lifetime calls, the finder calls and the
 * receiver calls, with the plain records and enumerations they exchange. Field order and
 * widths are the binary interface: never reorder or resize a field.
 *
 * Conventions: every call accepts a null handle (false, 0, a null pointer or a zeroed record
 * comes back, and a capture returns capture_error). Time-outs are in milliseconds,
 * 0xFFFFFFFF meaning no limit. A null text pointer and an empty text mean the same: absent.
 *
 * Times: timestamp and timecode fields are signed 64-bit counts of 100 ns units. A
 * timestamp counts from the Unix epoch (1970-01-01 00:00:00 UTC) on the sender's wall
 * clock; QIVlib_recv_timestamp_undefined means the source gave none. A timecode is the
 * sender's own count; QIVlib_send_timecode_synthesize means the runtime made it up.
 *
 * Ownership: records passed in are read during the call only and stay the caller's. What
 * a call hands out (source lists, frame buffers, frame metadata) stays the runtime's and is
 * never freed by the caller with free(); each family below says how long it stays valid.
 */
#ifndef QIVLIB_H
#define QIVLIB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define QIVLIB_API __attribute__((visibility("default")))
#else
#define QIVLIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A 32-bit FourCC: four ASCII letters, the first one in the low byte. */
#define QIVLIB_FOURCC(a, b, c, d)                                                              \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))

/* In a timecode field: the runtime synthesizes the timecode. */
#define QIVlib_send_timecode_synthesize ((int64_t)INT64_MAX)
/* In a timestamp field: the source gave no timestamp. */
#define QIVlib_recv_timestamp_undefined ((int64_t)INT64_MAX)

/* Opaque handles. */
typedef void* finder_handle;
typedef void* receiver_handle;

/* ---------------------------------------------------------------------------------------
 * Enumerations
 * ------------------------------------------------------------------------------------- */

/* Output formats of decoded pictures (without alpha / with alpha) and pass-through of
 * compressed frames. Any other value makes QIVlib_recv_create_v3 fail. */
typedef enum QIVlib_recv_color_format_e {
    QIVlib_recv_color_format_BGRX_BGRA = 0,
    QIVlib_recv_color_format_UYVY_BGRA = 1,
    QIVlib_recv_color_format_RGBX_RGBA = 2,
    QIVlib_recv_color_format_UYVY_RGBA = 3,
    /* UYVY / UYVA, single fields delivered as they arrive. */
    QIVlib_recv_color_format_UYVY_UYVA = 100,
    /* P216 / PA16, H.264 and HEVC keep their decoded depth, fields as they arrive. */
    QIVlib_recv_color_format_P216_PA16 = 101,
    /* Compressed pass-through (UYVY / UYVA for what is decoded). */
    QIVlib_recv_color_format_compressed_qvx_only = 300,
    QIVlib_recv_color_format_compressed_qvx = 301,
    QIVlib_recv_color_format_compressed_qvx_h264 = 302,
    QIVlib_recv_color_format_compressed_qvx_h264_hevc = 303,
    QIVlib_recv_color_format_compressed_qvx_h264_aac = 304,
    QIVlib_recv_color_format_compressed_qvx_h264_hevc_aac = 305,
    QIVlib_recv_color_format_compressed_qvx_h264_hevc_alpha = 307,
    QIVlib_recv_color_format_compressed_all = 308,
    /* Compressed pass-through, P216 / PA16 for what is decoded. */
    QIVlib_recv_color_format_compressed_qvx_p216 = 309,
    QIVlib_recv_color_format_compressed_qvx_h264_p216 = 310,
    QIVlib_recv_color_format_compressed_qvx_h264_hevc_p216 = 311,
    QIVlib_recv_color_format_compressed_qvx_h264_hevc_alpha_p216 = 312,
    QIVlib_recv_color_format_max = 0x7fffffff
} QIVlib_recv_color_format_e;

/* Which streams and which quality a receiver asks for; other values act as highest. */
typedef enum QIVlib_recv_bandwidth_e {
    QIVlib_recv_bandwidth_metadata_only = -10,
    QIVlib_recv_bandwidth_audio_only = 10,
    QIVlib_recv_bandwidth_lowest = 0,
    QIVlib_recv_bandwidth_highest = 100,
    QIVlib_recv_bandwidth_max = 0x7fffffff
} QIVlib_recv_bandwidth_e;

/* Pixel layouts, or the compressed format of a passed-through frame. Lower-case compressed
 * forms mark a frame whose wire flag was 0. Planes of a captured picture follow each other
 * in data, each height rows long (stride = the frame's bytes_per_row unless said):
 *   UYVY: one plane, bytes Cb Y Cr Y, 2 bytes a pixel.
 *   UYVA: the UYVY plane, then an 8-bit alpha plane at data + bytes_per_row * height, with
 *     a stride of bytes_per_row / 2.
 *   BGRA, BGRX, RGBA, RGBX: one plane, 4 bytes a pixel (X: the fourth byte is no alpha).
 *   P216: 16-bit samples (value in the high bits): the luma plane, then the Cb Cr plane
 *     (4:2:2, pairs interleaved, full height) at data + bytes_per_row * height.
 *   PA16: P216, then a 16-bit alpha plane at data + 2 * bytes_per_row * height. */
typedef enum QIVlib_FourCC_video_type_e {
    QIVlib_FourCC_video_type_UYVY = QIVLIB_FOURCC('U', 'Y', 'V', 'Y'),
    QIVlib_FourCC_video_type_UYVA = QIVLIB_FOURCC('U', 'Y', 'V', 'A'),
    QIVlib_FourCC_video_type_BGRA = QIVLIB_FOURCC('B', 'G', 'R', 'A'),
    QIVlib_FourCC_video_type_BGRX = QIVLIB_FOURCC('B', 'G', 'R', 'X'),
    QIVlib_FourCC_video_type_RGBA = QIVLIB_FOURCC('R', 'G', 'B', 'A'),
    QIVlib_FourCC_video_type_RGBX = QIVLIB_FOURCC('R', 'G', 'B', 'X'),
    QIVlib_FourCC_video_type_P216 = QIVLIB_FOURCC('P', '2', '1', '6'),
    QIVlib_FourCC_video_type_PA16 = QIVLIB_FOURCC('P', 'A', '1', '6'),
    QIVlib_FourCC_video_type_NV12 = QIVLIB_FOURCC('N', 'V', '1', '2'),
    QIVlib_FourCC_video_type_I420 = QIVLIB_FOURCC('I', '4', '2', '0'),
    QIVlib_FourCC_video_type_YV12 = QIVLIB_FOURCC('Y', 'V', '1', '2'),
    QIVlib_FourCC_video_type_QVX0 = QIVLIB_FOURCC('Q', 'V', 'X', '0'),
    QIVlib_FourCC_video_type_QVX2 = QIVLIB_FOURCC('Q', 'V', 'X', '2'),
    QIVlib_FourCC_video_type_QVX7 = QIVLIB_FOURCC('Q', 'V', 'X', '7'),
    QIVlib_FourCC_video_type_qvx0 = QIVLIB_FOURCC('q', 'v', 'x', '0'),
    QIVlib_FourCC_video_type_qvx2 = QIVLIB_FOURCC('q', 'v', 'x', '2'),
    QIVlib_FourCC_video_type_qvx7 = QIVLIB_FOURCC('q', 'v', 'x', '7'),
    QIVlib_FourCC_video_type_H264 = QIVLIB_FOURCC('H', '2', '6', '4'),
    QIVlib_FourCC_video_type_HEVC = QIVLIB_FOURCC('H', 'E', 'V', 'C'),
    QIVlib_FourCC_video_type_A264 = QIVLIB_FOURCC('A', '2', '6', '4'),
    QIVlib_FourCC_video_type_AEVC = QIVLIB_FOURCC('A', 'E', 'V', 'C'),
    QIVlib_FourCC_video_type_h264 = QIVLIB_FOURCC('h', '2', '6', '4'),
    QIVlib_FourCC_video_type_hevc = QIVLIB_FOURCC('h', 'e', 'v', 'c'),
    QIVlib_FourCC_video_type_a264 = QIVLIB_FOURCC('a', '2', '6', '4'),
    QIVlib_FourCC_video_type_aevc = QIVLIB_FOURCC('a', 'e', 'v', 'c'),
    QIVlib_FourCC_video_type_max = 0x7fffffff
} QIVlib_FourCC_video_type_e;

/* Sample formats of a queued (v3) audio frame. */
typedef enum QIVlib_FourCC_audio_type_e {
    /* Planar 32-bit float. */
    QIVlib_FourCC_audio_type_FLTp = QIVLIB_FOURCC('F', 'L', 'T', 'p'),
    /* Compressed Opus, passed through. */
    QIVlib_FourCC_audio_type_Opus = QIVLIB_FOURCC('O', 'p', 'u', 's'),
    /* Compressed AAC with a compressed-frame header, passed through. */
    QIVlib_FourCC_audio_type_AAC = 255,
    QIVlib_FourCC_audio_type_max = 0x7fffffff
} QIVlib_FourCC_audio_type_e;

typedef enum QIVlib_frame_format_type_e {
    /* One frame holding both fields, the first field on the even lines. */
    QIVlib_frame_format_type_interleaved = 0,
    QIVlib_frame_format_type_progressive = 1,
    /* The first field alone. */
    QIVlib_frame_format_type_field_0 = 2,
    /* The second field alone. */
    QIVlib_frame_format_type_field_1 = 3,
    QIVlib_frame_format_type_max = 0x7fffffff
} QIVlib_frame_format_type_e;

/* What a capture call filled, and what the caller does next:
 *   capture_video, capture_audio, capture_metadata: that record was filled; use it and give
 *     it back with the matching free call on the same handle (before QIVlib_recv_destroy).
 *   capture_none: nothing came within the time-out (also while the receiver still looks for
 *     or connects to its source, and while the source is gone); nothing to free, call again.
 *   capture_status_change: the source told of a change in what it can do or records: it
 *     sent its capabilities text ("<qiv_capabilities .../>", which sources commonly send
 *     soon after each connection), or a recording text that starts or stops a recording
 *     or reports a recording error ("<wyq_record_started>", "<wyq_record_stopped>",
 *     "<wyq_record_error>"); those texts also come as metadata frames. Connecting, losing
 *     the source and a routing switch raise none (a routing switch ends a waiting capture
 *     with capture_none). No record was filled, nothing to free; call again.
 *   capture_error: the handle was null; calling again with it gives the same. */
typedef enum capture_result_kind {
    capture_none = 0,
    capture_video = 1,
    capture_audio = 2,
    capture_metadata = 3,
    capture_error = 4,
    capture_status_change = 100,
    capture_result_kind_max = 0x7fffffff
} capture_result_kind;

/* ---------------------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------------------- */

/* One source: its name ("MACHINE (source)") and where it is reached. url is what a finder
 * lists: "host:port" (an IPv4 address or a host name, and the port of the source's control
 * connection), a "qiv://" URL, the URL of a transport plugin's source, or a "qiv-app:" URL.
 * A receiver given a name without a url (or a url it cannot use) waits until a finder
 * lists a source of that name, compared without regard to case. */
typedef struct QIVlib_source_t {
    const char* name;
    const char* url;
#ifdef __cplusplus
    QIVlib_source_t(const char* name_ = nullptr, const char* url_ = nullptr)
        : name(name_), url(url_) {}
#endif
} QIVlib_source_t;

/* Finder settings.
 *   show_local: also list sources whose sender runs on this machine.
 *   groups: comma-separated groups whose sources are listed; null or empty means the
 *     configured receive groups ("qiv.groups.recv"), or "public" when none are configured.
 *     A text of only blanks and commas names no group and gives "public", not the
 *     configured groups.
 *   extra_addresses: comma-separated machines ("10.0.0.7" or "host:port", port 5960 when
 *     not given) whose own source lists are read directly, in place of the machines
 *     configured in "qiv.networks.ips": a text that is not empty replaces them, the two are
 *     never combined. Only a machine that serves its source list there answers: a
 *     discovery server (configured with "qiv.networks.discovery") or the address of a
 *     source put here finds nothing. Null or empty: the configured machines. */
typedef struct QIVlib_find_create_t {
    bool show_local;
    const char* groups;
    const char* extra_addresses;
#ifdef __cplusplus
    QIVlib_find_create_t(bool show_local_ = true, const char* groups_ = nullptr,
                         const char* extra_addresses_ = nullptr)
        : show_local(show_local_), groups(groups_), extra_addresses(extra_addresses_) {}
#endif
} QIVlib_find_create_t;

/* Older finder settings of QIVlib_find_create: the first two fields of the above. */
typedef struct QIVlib_find_create_v1_t {
    bool show_local;
    const char* groups;
#ifdef __cplusplus
    QIVlib_find_create_v1_t(bool show_local_ = true, const char* groups_ = nullptr)
        : show_local(show_local_), groups(groups_) {}
#endif
} QIVlib_find_create_v1_t;

/* Receiver settings of QIVlib_recv_create_v3.
 *   source: the source's name and url as a finder listed them (see QIVlib_source_t).
 *   fields_allowed: true delivers interlaced pictures as they come (interleaved, or single
 *     fields with the colour formats that keep fields); false delivers every picture
 *     progressive, interlaced ones blended.
 *   receiver_name: the name under which the receiver announces itself to sources, as
 *     "HOSTNAME (receiver_name)". It is reserved machine-wide (by a lock file in the
 *     temporary folder): when another receiver, in this process or another, holds it, this
 *     receiver announces itself without a name, and nothing reports it. Null: a name made
 *     from the program's name (with a number added when that is taken). */
typedef struct QIVlib_recv_create_v3_t {
    QIVlib_source_t source;
    QIVlib_recv_color_format_e color_format;
    QIVlib_recv_bandwidth_e bandwidth;
    bool fields_allowed;
    const char* receiver_name;
#ifdef __cplusplus
    QIVlib_recv_create_v3_t(
        const QIVlib_source_t source_ = QIVlib_source_t(),
        QIVlib_recv_color_format_e color_format_ = QIVlib_recv_color_format_UYVY_BGRA,
        QIVlib_recv_bandwidth_e bandwidth_ = QIVlib_recv_bandwidth_highest,
        bool fields_allowed_ = true, const char* receiver_name_ = nullptr)
        : source(source_),
          color_format(color_format_),
          bandwidth(bandwidth_),
          fields_allowed(fields_allowed_),
          receiver_name(receiver_name_) {}
#endif
} QIVlib_recv_create_v3_t;

/* Older receiver settings of QIVlib_recv_create_v2 and QIVlib_recv_create2. */
typedef struct QIVlib_recv_create_v2_t {
    QIVlib_source_t source;
    QIVlib_recv_color_format_e color_format;
    QIVlib_recv_bandwidth_e bandwidth;
    bool fields_allowed;
#ifdef __cplusplus
    QIVlib_recv_create_v2_t(
        const QIVlib_source_t source_ = QIVlib_source_t(),
        QIVlib_recv_color_format_e color_format_ = QIVlib_recv_color_format_UYVY_BGRA,
        QIVlib_recv_bandwidth_e bandwidth_ = QIVlib_recv_bandwidth_highest,
        bool fields_allowed_ = true)
        : source(source_),
          color_format(color_format_),
          bandwidth(bandwidth_),
          fields_allowed(fields_allowed_) {}
#endif
} QIVlib_recv_create_v2_t;

/* Oldest receiver settings of QIVlib_recv_create. */
typedef struct QIVlib_recv_create_v1_t {
    QIVlib_source_t source;
    QIVlib_recv_color_format_e color_format;
#ifdef __cplusplus
    QIVlib_recv_create_v1_t(
        const QIVlib_source_t source_ = QIVlib_source_t(),
        QIVlib_recv_color_format_e color_format_ = QIVlib_recv_color_format_UYVY_BGRA)
        : source(source_), color_format(color_format_) {}
#endif
} QIVlib_recv_create_v1_t;

/* A video frame. data and metadata belong to the receiver until the frame is freed. */
typedef struct QIVlib_video_frame_v2_t {
    int32_t width;
    int32_t height;
    QIVlib_FourCC_video_type_e fourcc;
    int32_t frame_rate_numerator;
    int32_t frame_rate_denominator;
    float aspect_ratio;
    QIVlib_frame_format_type_e frame_format;
    int64_t timecode;
    uint8_t* data;
    /* Distance between row starts of the first plane; for a compressed FourCC the size of
     * the data in bytes. */
    int32_t bytes_per_row;
    const char* metadata;
    int64_t timestamp;
#ifdef __cplusplus
    QIVlib_video_frame_v2_t(
        int32_t width_ = 0, int32_t height_ = 0,
        QIVlib_FourCC_video_type_e fourcc_ = QIVlib_FourCC_video_type_UYVY,
        int32_t frame_rate_numerator_ = 30000, int32_t frame_rate_denominator_ = 1001,
        float aspect_ratio_ = 0.0f,
        QIVlib_frame_format_type_e frame_format_ = QIVlib_frame_format_type_progressive,
        int64_t timecode_ = QIVlib_send_timecode_synthesize, uint8_t* data_ = nullptr,
        int32_t bytes_per_row_ = 0, const char* metadata_ = nullptr, int64_t timestamp_ = 0)
        : width(width_),
          height(height_),
          fourcc(fourcc_),
          frame_rate_numerator(frame_rate_numerator_),
          frame_rate_denominator(frame_rate_denominator_),
          aspect_ratio(aspect_ratio_),
          frame_format(frame_format_),
          timecode(timecode_),
          data(data_),
          bytes_per_row(bytes_per_row_),
          metadata(metadata_),
          timestamp(timestamp_) {}
#endif
} QIVlib_video_frame_v2_t;

/* An audio frame, always planar 32-bit float: channel after channel, bytes_per_channel
 * apart. data and metadata belong to the receiver until the frame is freed. */
typedef struct QIVlib_audio_frame_v2_t {
    int32_t sample_rate;
    int32_t channel_count;
    int32_t sample_count;
    int64_t timecode;
    float* data;
    int32_t bytes_per_channel;
    const char* metadata;
    int64_t timestamp;
#ifdef __cplusplus
    QIVlib_audio_frame_v2_t(int32_t sample_rate_ = 48000, int32_t channel_count_ = 2,
                            int32_t sample_count_ = 0,
                            int64_t timecode_ = QIVlib_send_timecode_synthesize,
                            float* data_ = nullptr, int32_t bytes_per_channel_ = 0,
                            const char* metadata_ = nullptr, int64_t timestamp_ = 0)
        : sample_rate(sample_rate_),
          channel_count(channel_count_),
          sample_count(sample_count_),
          timecode(timecode_),
          data(data_),
          bytes_per_channel(bytes_per_channel_),
          metadata(metadata_),
          timestamp(timestamp_) {}
#endif
} QIVlib_audio_frame_v2_t;

/* An audio frame as queued and as QIVlib_recv_capture_v3 delivers it: planar float or a
 * compressed frame passed through (bytes_per_channel is then the size of the data). */
typedef struct recv_audio_queue_item {
    int32_t sample_rate;
    int32_t channel_count;
    int32_t sample_count;
    int64_t timecode;
    QIVlib_FourCC_audio_type_e fourcc;
    uint8_t* data;
    int32_t bytes_per_channel;
    const char* metadata;
    int64_t timestamp;
#ifdef __cplusplus
    recv_audio_queue_item(int32_t sample_rate_ = 48000, int32_t channel_count_ = 2,
                          int32_t sample_count_ = 0,
                          int64_t timecode_ = QIVlib_send_timecode_synthesize,
                          QIVlib_FourCC_audio_type_e fourcc_ = QIVlib_FourCC_audio_type_FLTp,
                          uint8_t* data_ = nullptr, int32_t bytes_per_channel_ = 0,
                          const char* metadata_ = nullptr, int64_t timestamp_ = 0)
        : sample_rate(sample_rate_),
          channel_count(channel_count_),
          sample_count(sample_count_),
          timecode(timecode_),
          fourcc(fourcc_),
          data(data_),
          bytes_per_channel(bytes_per_channel_),
          metadata(metadata_),
          timestamp(timestamp_) {}
#endif
} recv_audio_queue_item;

/* A metadata message: an XML text. */
typedef struct recv_metadata_frame {
    /* Size of the text buffer: the text and its terminating NUL. */
    int32_t length;
    int64_t timecode;
    char* data;
#ifdef __cplusplus
    recv_metadata_frame(int32_t length_ = 0, int64_t timecode_ = QIVlib_send_timecode_synthesize,
                        char* data_ = nullptr)
        : length(length_), timecode(timecode_), data(data_) {}
#endif
} recv_metadata_frame;

/* Video frame of the oldest capture call. */
typedef struct recv_video_frame_v1 {
    int32_t width;
    int32_t height;
    QIVlib_FourCC_video_type_e fourcc;
    int32_t frame_rate_numerator;
    int32_t frame_rate_denominator;
    float aspect_ratio;
    QIVlib_frame_format_type_e frame_format;
    int64_t timecode;
    uint8_t* data;
    int32_t bytes_per_row;
#ifdef __cplusplus
    recv_video_frame_v1(
        int32_t width_ = 0, int32_t height_ = 0,
        QIVlib_FourCC_video_type_e fourcc_ = QIVlib_FourCC_video_type_UYVY,
        int32_t frame_rate_numerator_ = 30000, int32_t frame_rate_denominator_ = 1001,
        float aspect_ratio_ = 0.0f,
        QIVlib_frame_format_type_e frame_format_ = QIVlib_frame_format_type_progressive,
        int64_t timecode_ = QIVlib_send_timecode_synthesize, uint8_t* data_ = nullptr,
        int32_t bytes_per_row_ = 0)
        : width(width_),
          height(height_),
          fourcc(fourcc_),
          frame_rate_numerator(frame_rate_numerator_),
          frame_rate_denominator(frame_rate_denominator_),
          aspect_ratio(aspect_ratio_),
          frame_format(frame_format_),
          timecode(timecode_),
          data(data_),
          bytes_per_row(bytes_per_row_) {}
#endif
} recv_video_frame_v1;

/* Audio frame of the oldest capture call. */
typedef struct recv_audio_frame_v1 {
    int32_t sample_rate;
    int32_t channel_count;
    int32_t sample_count;
    int64_t timecode;
    float* data;
    int32_t bytes_per_channel;
#ifdef __cplusplus
    recv_audio_frame_v1(int32_t sample_rate_ = 48000, int32_t channel_count_ = 2,
                        int32_t sample_count_ = 0,
                        int64_t timecode_ = QIVlib_send_timecode_synthesize, float* data_ = nullptr,
                        int32_t bytes_per_channel_ = 0)
        : sample_rate(sample_rate_),
          channel_count(channel_count_),
          sample_count(sample_count_),
          timecode(timecode_),
          data(data_),
          bytes_per_channel(bytes_per_channel_) {}
#endif
} recv_audio_frame_v1;

/* Whether the caller shows the source on its program and on its preview output. */
typedef struct tally_state {
    bool on_program;
    bool on_preview;
#ifdef __cplusplus
    tally_state(bool on_program_ = false, bool on_preview_ = false)
        : on_program(on_program_), on_preview(on_preview_) {}
#endif
} tally_state;

/* Frame counts of QIVlib_recv_get_performance (totals, or drops). */
typedef struct recv_frame_counters {
    int64_t video_frames;
    int64_t audio_frames;
    int64_t metadata_frames;
} recv_frame_counters;

/* Frames waiting to be captured. */
typedef struct recv_queue_depths {
    int32_t video_frames;
    int32_t audio_frames;
    int32_t metadata_frames;
} recv_queue_depths;

/* ---------------------------------------------------------------------------------------
 * Lifetime
 *
 * Thread safety: all four calls may be made from any thread at any time; initialise and
 * destroy are counted under one process-wide lock. Each QIVlib_initialize that returned
 * true is balanced by one QIVlib_destroy; the library context lives while a count, a finder
 * or a receiver holds it, so a program that only creates finders and receivers need not
 * call either. The configuration file and environment are read once, when the context is
 * first made.
 * ------------------------------------------------------------------------------------- */

/* Pins the library context; false (and nothing changed) when the processor is not
 * supported. Calling it is optional: finders and receivers hold the context themselves. */
QIVLIB_API bool QIVlib_initialize(void);
/* Drops what one QIVlib_initialize took. */
QIVLIB_API void QIVlib_destroy(void);
/* A fixed, static text; not to be freed. It ends with the library's version number, the
 * same as in the library's file name and in libqiv.pc. */
QIVLIB_API const char* QIVlib_version(void);
/* True when the processor has what the runtime needs. */
QIVLIB_API bool QIVlib_is_supported_CPU(void);

/* ---------------------------------------------------------------------------------------
 * Finder
 *
 * Which create: QIVlib_find_create_v2. QIVlib_find_create2 is the same call under an older
 * name, and QIVlib_find_create takes the older record without extra_addresses.
 *
 * Arguments that may be null: the settings pointer (show local sources, the configured
 * receive groups or "public", the configured machines), groups and extra_addresses within
 * it (absent), the count pointer of the list calls (the count is then not written), and
 * every handle (see the conventions above).
 *
 * Thread safety: handles are independent. On one handle, QIVlib_find_wait_for_sources may
 * run on one thread while another lists; the list calls must not overlap each other, and
 * QIVlib_find_destroy must not overlap any call on the handle.
 *
 * Ownership: the array a list call returns and the texts its entries point to belong to the
 * handle. They stay valid until the next list call on that handle that returns a list, or
 * until QIVlib_find_destroy; copy what must outlive that.
 * ------------------------------------------------------------------------------------- */

/* A null settings pointer means show_local true, groups and extra_addresses null: the
 * configured receive groups (or "public") and only the configured machines. */
QIVLIB_API finder_handle QIVlib_find_create_v2(const QIVlib_find_create_t* p_create_settings);
QIVLIB_API finder_handle QIVlib_find_create(const QIVlib_find_create_v1_t* p_create_settings);
QIVLIB_API finder_handle QIVlib_find_create2(const QIVlib_find_create_t* p_create_settings);
QIVLIB_API void QIVlib_find_destroy(finder_handle p_instance);
/* True when the sources changed within the time-out. */
QIVLIB_API bool QIVlib_find_wait_for_sources(finder_handle p_instance, uint32_t timeout_in_ms);
/* The current sources, ended by an entry whose name and url are null. The array and its
 * texts stay valid until the next list call on this handle or its destruction. */
QIVLIB_API const QIVlib_source_t* QIVlib_find_get_current_sources(finder_handle p_instance,
                                                                  uint32_t* p_no_sources);
/* As QIVlib_find_get_current_sources once the sources changed (time-out 0: at once); null
 * when no change came within the time-out. */
QIVLIB_API const QIVlib_source_t* QIVlib_find_get_sources(finder_handle p_instance,
                                                          uint32_t* p_no_sources,
                                                          uint32_t timeout_in_ms);

/* ---------------------------------------------------------------------------------------
 * Receiver
 *
 * Which create: QIVlib_recv_create_v3, which takes the receiver's name. QIVlib_recv_create_v2
 * and QIVlib_recv_create2 take the older record without a name, QIVlib_recv_create the
 * oldest one (highest bandwidth, fields allowed). Which capture: QIVlib_recv_capture_v2
 * delivers sound as planar float; QIVlib_recv_capture_v3 can also hand compressed sound
 * through (see recv_audio_queue_item); QIVlib_recv_capture is the oldest form. Free every
 * frame with the free call of the same version.
 *
 * Arguments that may be null: the settings pointer of a create (no source yet, then
 * QIVlib_recv_connect), the source texts (absent), the receiver name (a default is made),
 * any of the video, audio and metadata record pointers of a capture (that kind is then
 * not captured), and every handle (see the conventions above).
 *
 * Thread safety: any thread may call any receiver call; the receiver serialises them. A
 * capture may wait on one thread while another sets the tally or sends metadata.
 * QIVlib_recv_destroy must not overlap any other call on the same handle, and every frame
 * captured from it must have been freed before.
 *
 * Ownership: a create returns at once; the receiver finds and connects its source on its
 * own threads. A captured frame's data (and metadata text) belongs to the receiver until
 * the frame is given back with the matching free call on the same handle; the rest of the
 * record was copied into the caller's record. Texts that a receiver query returns are
 * given back with QIVlib_recv_free_string.
 * ------------------------------------------------------------------------------------- */

/* A null settings pointer means no source, UYVY/BGRA, highest bandwidth, fields allowed and
 * a default receiver name. Null when the colour format is not accepted. */
QIVLIB_API receiver_handle QIVlib_recv_create_v3(const QIVlib_recv_create_v3_t* p_create_settings);
QIVLIB_API receiver_handle QIVlib_recv_create_v2(const QIVlib_recv_create_v2_t* p_create_settings);
QIVLIB_API receiver_handle QIVlib_recv_create2(const QIVlib_recv_create_v2_t* p_create_settings);
QIVLIB_API receiver_handle QIVlib_recv_create(const QIVlib_recv_create_v1_t* p_create_settings);
/* Every captured frame must have been freed before. */
QIVLIB_API void QIVlib_recv_destroy(receiver_handle p_instance);
/* Switches to another source; a null source (or both texts absent) only disconnects. */
QIVLIB_API void QIVlib_recv_connect(receiver_handle p_instance, const QIVlib_source_t* p_src);

/* Waits up to the time-out for a frame of a kind whose record pointer is not null and fills
 * that record; the result says what was filled and what to do next (capture_result_kind). */
QIVLIB_API capture_result_kind QIVlib_recv_capture_v2(receiver_handle p_instance,
                                                      QIVlib_video_frame_v2_t* p_video_data,
                                                      QIVlib_audio_frame_v2_t* p_audio_data,
                                                      recv_metadata_frame* p_metadata,
                                                      uint32_t timeout_in_ms);
QIVLIB_API capture_result_kind QIVlib_recv_capture_v3(receiver_handle p_instance,
                                                      QIVlib_video_frame_v2_t* p_video_data,
                                                      recv_audio_queue_item* p_audio_data,
                                                      recv_metadata_frame* p_metadata,
                                                      uint32_t timeout_in_ms);
QIVLIB_API capture_result_kind QIVlib_recv_capture(receiver_handle p_instance,
                                                   recv_video_frame_v1* p_video_data,
                                                   recv_audio_frame_v1* p_audio_data,
                                                   recv_metadata_frame* p_metadata,
                                                   uint32_t timeout_in_ms);

QIVLIB_API void QIVlib_recv_free_video_v2(receiver_handle p_instance,
                                          const QIVlib_video_frame_v2_t* p_video_data);
QIVLIB_API void QIVlib_recv_free_video(receiver_handle p_instance,
                                       const recv_video_frame_v1* p_video_data);
QIVLIB_API void QIVlib_recv_free_audio_v2(receiver_handle p_instance,
                                          const QIVlib_audio_frame_v2_t* p_audio_data);
QIVLIB_API void QIVlib_recv_free_audio(receiver_handle p_instance,
                                       const recv_audio_frame_v1* p_audio_data);
QIVLIB_API void QIVlib_recv_free_audio_v3(receiver_handle p_instance,
                                          const recv_audio_queue_item* p_audio_data);
QIVLIB_API void QIVlib_recv_free_metadata(receiver_handle p_instance,
                                          const recv_metadata_frame* p_metadata);
/* Frees a text that a receiver query returned. */
QIVLIB_API void QIVlib_recv_free_string(receiver_handle p_instance, const char* p_string);

/* Sends well-formed XML to the source; false when refused or no source is connected. */
QIVLIB_API bool QIVlib_recv_send_metadata(receiver_handle p_instance,
                                          const recv_metadata_frame* p_metadata);
/* False when no receiver is open yet; the values are kept and sent once one is. */
QIVLIB_API bool QIVlib_recv_set_tally(receiver_handle p_instance, const tally_state* p_tally);
QIVLIB_API void QIVlib_recv_get_performance(receiver_handle p_instance,
                                            recv_frame_counters* p_total,
                                            recv_frame_counters* p_dropped);
QIVLIB_API void QIVlib_recv_get_queue(receiver_handle p_instance, recv_queue_depths* p_total);
QIVLIB_API void QIVlib_recv_clear_connection_metadata(receiver_handle p_instance);
QIVLIB_API void QIVlib_recv_add_connection_metadata(receiver_handle p_instance,
                                                    const recv_metadata_frame* p_metadata);
/* 1 when the receiver is connected to its source, else 0. */
QIVLIB_API int QIVlib_recv_get_no_connections(receiver_handle p_instance);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QIVLIB_H */
