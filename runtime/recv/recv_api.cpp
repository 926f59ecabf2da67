// The exported receiver calls: thin wrappers over the receiver front that check null
// handles and records and run the capture timing loop.
#include <qivlib.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "core/api_guard.hpp"
#include "core/text.hpp"
#include "recv/output_settings.hpp"
#include "recv/receiver_wrapper.hpp"

namespace qr = qiv::reference::recv;

// The field order of the records is the binary interface.
static_assert(offsetof(QIVlib_source_t, url) == 8 && sizeof(QIVlib_source_t) == 16);
// The two 8-byte pointers of the source fill offsets 0 to 15, so color_format starts at 16. These
// checks hold only where pointers are 8 bytes wide; a target with another layout fails to compile
// instead of misreading callers' records.
static_assert(offsetof(QIVlib_recv_create_v3_t, color_format) == 16);
static_assert(offsetof(QIVlib_recv_create_v3_t, bandwidth) == 20);
static_assert(offsetof(QIVlib_recv_create_v3_t, fields_allowed) == 24);
// The flag at 24 is followed by padding, because the pointer after it must start on a multiple of
// 8, hence 32 and not 25.
static_assert(offsetof(QIVlib_recv_create_v3_t, receiver_name) == 32);
static_assert(sizeof(QIVlib_recv_create_v3_t) == 40);
// Six 4-byte fields come first (6 * 4 = 24). frame_format then ends at 28, and the 8-byte timecode
// is aligned up to 32.
static_assert(offsetof(QIVlib_video_frame_v2_t, frame_format) == 24);
static_assert(offsetof(QIVlib_video_frame_v2_t, timecode) == 32);
static_assert(offsetof(QIVlib_video_frame_v2_t, data) == 40);
static_assert(offsetof(QIVlib_video_frame_v2_t, bytes_per_row) == 48);
static_assert(offsetof(QIVlib_video_frame_v2_t, metadata) == 56);
static_assert(offsetof(QIVlib_video_frame_v2_t, timestamp) == 64);
static_assert(sizeof(QIVlib_video_frame_v2_t) == 72);
// Three 4-byte fields end at 12, and the 8-byte timecode moves up to 16.
static_assert(offsetof(QIVlib_audio_frame_v2_t, timecode) == 16);
static_assert(offsetof(QIVlib_audio_frame_v2_t, data) == 24);
static_assert(offsetof(QIVlib_audio_frame_v2_t, bytes_per_channel) == 32);
static_assert(offsetof(QIVlib_audio_frame_v2_t, metadata) == 40);
static_assert(offsetof(QIVlib_audio_frame_v2_t, timestamp) == 48);
static_assert(sizeof(QIVlib_audio_frame_v2_t) == 56);
// This audio record has a fourcc between timecode and data, so data and the fields after it lie 8
// bytes further on than in QIVlib_audio_frame_v2_t. The two record types cannot stand in for each
// other.
static_assert(offsetof(recv_audio_queue_item, fourcc) == 24);
static_assert(offsetof(recv_audio_queue_item, data) == 32);
static_assert(offsetof(recv_audio_queue_item, bytes_per_channel) == 40);
static_assert(offsetof(recv_audio_queue_item, metadata) == 48);
static_assert(offsetof(recv_audio_queue_item, timestamp) == 56);
static_assert(offsetof(recv_metadata_frame, timecode) == 8);
static_assert(offsetof(recv_metadata_frame, data) == 16);
static_assert(offsetof(recv_video_frame_v1, data) == 40);
static_assert(offsetof(recv_video_frame_v1, bytes_per_row) == 48);
static_assert(offsetof(recv_audio_frame_v1, data) == 24);
static_assert(sizeof(tally_state) == 2);
// Each record holds three values, as the {0, 0, 0} resets below show: 8 bytes each for the
// counters, 4 bytes each for the queue depths.
static_assert(sizeof(recv_frame_counters) == 24 && sizeof(recv_queue_depths) == 12);

namespace {

using wall_clock = std::chrono::system_clock;
using qiv::core::call_or;
using qiv::core::call_or_nothing;

// The cast is not checked at run time. The handle has to be one that create() returned and that
// QIVlib_recv_destroy has not yet ended.
qr::receiver_wrapper* front_of(receiver_handle handle) {
    return static_cast<qr::receiver_wrapper*>(handle);
}

// An empty string counts as not given, so the receiver front has one form of "no text" to handle:
// "" and null both become null.
const char* text_or_null(const char* text) {
    return text && *text ? text : nullptr;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               wall_clock::now().time_since_epoch())
        .count();
}

// Shared by the capture calls, which differ only in the poll they pass in. It first waits while
// the receiver is still opening, then polls in slices of at most 250 ms until a poll returns
// something other than capture_none or the deadline passes.
template <typename Poll>
capture_result_kind capture_loop(qr::receiver_wrapper* front, uint32_t timeout_ms, Poll&& poll) {
    // This comes before the deadline is computed, so time spent here is not taken off the caller's
    // timeout.
    front->wait_routing_switch();
    // The value 0xFFFFFFFF means no deadline, kept as INT64_MAX, which the clock does not reach.
    // Other timeouts are widened to 64 bits before the multiplication; in 32 bits anything above
    // 4294 ms would wrap.
    const int64_t deadline =
        timeout_ms == 0xFFFFFFFFu ? INT64_MAX : now_ns() + int64_t{timeout_ms} * 1'000'000;
    // The division drops the part below one millisecond, so 0 can mean that up to 1 ms is still
    // left. That is why the exits below compare now_ns() with the deadline instead of testing this
    // value for 0.
    auto remaining_ms = [&] {
        return deadline == INT64_MAX ? INT64_MAX : (deadline - now_ns()) / 1'000'000;
    };
    // While opening there is nothing to poll, so a zero timeout returns at once without calling
    // poll.
    if (front->is_opening()) {
        if (timeout_ms == 0)
            return capture_none;
        while (front->is_opening()) {
            const int64_t remaining = remaining_ms();
            // Sleeps are 10 ms, or the rest of the time when less than that is left: with 25 ms to
            // go, roughly 10, 10 and then what remains. Opening is therefore noticed within about
            // one such step.
            if (remaining > 9) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else if (remaining > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(remaining));
            }
            // The deadline is tested before is_opening() is asked again, so a receiver that
            // finishes opening during the last sleep still yields capture_none if time has run
            // out.
            if (now_ns() >= deadline)
                return capture_none;
        }
    } else if (timeout_ms == 0) {
        // A zero timeout on an open receiver is one poll that does not wait, and its result is
        // returned whatever it is.
        return poll(0u);
    }
    for (;;) {
        // With a timeout of 600 ms and no data, the slices are about 250, 250 and 100. Short
        // slices let the loop come back regularly to the routing switch check below, even when the
        // caller set no deadline.
        const int64_t remaining = remaining_ms();
        const uint32_t slice = remaining >= 250 ? 250u
                               : remaining > 0  ? static_cast<uint32_t>(remaining)
                                                : 0u;
        const capture_result_kind result = poll(slice);
        if (result != capture_none)
            return result;
        // A capture that a routing switch interrupted waits for the switch to end.
        if (slice > 0 && front->wait_routing_switch())
            std::this_thread::yield();
        // Tested after the poll, so at least one poll takes place even when opening used up nearly
        // all the time; that poll may then have a slice of 0.
        if (now_ns() >= deadline)
            return capture_none;
    }
}

// All create calls end here. The result belongs to the caller, who gives it back through
// QIVlib_recv_destroy.
receiver_handle create(const char* name, const char* url, int32_t color_format, int32_t bandwidth,
                       bool fields_allowed, const char* receiver_name) {
    // The color format is turned into output settings first. A format without settings gives a
    // null handle before any receiver is built.
    const auto settings = qr::settings_for_color_format(color_format, fields_allowed);
    if (!settings)
        return nullptr;
    return qiv::core::call_or<receiver_handle>(nullptr, [&] {
        // The bandwidth number becomes three separate flags, for -10, 10 and 0. At most one is
        // set; a value such as 100 leaves all three false.
        return new qr::receiver_wrapper(text_or_null(name), text_or_null(url),
                                        text_or_null(receiver_name), nullptr, bandwidth == -10,
                                        bandwidth == 10, bandwidth == 0, *settings);
    });
}

}  // namespace

extern "C" {

// Null settings are allowed and stand for color format 1, bandwidth 100, fields allowed, and
// neither a source nor a receiver name.
QIVLIB_API receiver_handle QIVlib_recv_create_v3(const QIVlib_recv_create_v3_t* settings) {
    if (!settings)
        return create(nullptr, nullptr, 1, 100, true, nullptr);
    return create(settings->source.name, settings->source.url, settings->color_format,
                  settings->bandwidth, settings->fields_allowed, settings->receiver_name);
}

QIVLIB_API receiver_handle QIVlib_recv_create_v2(const QIVlib_recv_create_v2_t* settings) {
    if (!settings)
        return QIVlib_recv_create_v3(nullptr);
    // The older record has no receiver name, so null is passed for it. The v3 record lives on the
    // stack only for the duration of the call.
    QIVlib_recv_create_v3_t v3(settings->source, settings->color_format, settings->bandwidth,
                               settings->fields_allowed, nullptr);
    return QIVlib_recv_create_v3(&v3);
}

QIVLIB_API receiver_handle QIVlib_recv_create2(const QIVlib_recv_create_v2_t* settings) {
    return QIVlib_recv_create_v2(settings);
}

QIVLIB_API receiver_handle QIVlib_recv_create(const QIVlib_recv_create_v1_t* settings) {
    if (!settings)
        return QIVlib_recv_create_v3(nullptr);
    // The oldest record carries neither bandwidth nor the fields flag, so both are fixed here:
    // highest bandwidth, fields allowed.
    QIVlib_recv_create_v3_t v3(settings->source, settings->color_format,
                               QIVlib_recv_bandwidth_highest, true, nullptr);
    return QIVlib_recv_create_v3(&v3);
}

// A null handle is harmless, since deleting a null pointer does nothing. After this call the
// handle must not be used again.
QIVLIB_API void QIVlib_recv_destroy(receiver_handle handle) {
    delete front_of(handle);
}

QIVLIB_API void QIVlib_recv_connect(receiver_handle handle, const QIVlib_source_t* source) {
    if (!handle)
        return;
    call_or_nothing([&] {
        // A null source and a source with two empty texts lead to the same call, open(nullptr,
        // nullptr).
        front_of(handle)->open(source ? text_or_null(source->name) : nullptr,
                               source ? text_or_null(source->url) : nullptr);
    });
}

// The record pointers go to the front unchanged, null ones included. capture_error is the answer
// for a null handle and also the fallback given to call_or.
QIVLIB_API capture_result_kind QIVlib_recv_capture_v2(receiver_handle handle,
                                                      QIVlib_video_frame_v2_t* video,
                                                      QIVlib_audio_frame_v2_t* audio,
                                                      recv_metadata_frame* metadata,
                                                      uint32_t timeout_ms) {
    if (!handle)
        return capture_error;
    auto* front = front_of(handle);
    return call_or(capture_error, [&] {
        return capture_loop(front, timeout_ms, [&](uint32_t wait) {
            return front->capture(video, audio, metadata, wait);
        });
    });
}

QIVLIB_API capture_result_kind QIVlib_recv_capture_v3(receiver_handle handle,
                                                      QIVlib_video_frame_v2_t* video,
                                                      recv_audio_queue_item* audio,
                                                      recv_metadata_frame* metadata,
                                                      uint32_t timeout_ms) {
    if (!handle)
        return capture_error;
    auto* front = front_of(handle);
    return call_or(capture_error, [&] {
        return capture_loop(front, timeout_ms, [&](uint32_t wait) {
            return front->capture_v3(video, audio, metadata, wait);
        });
    });
}

// Captures into v2 records on the stack and copies the fields that the v1 records share. Metadata
// text and timestamp are not copied over, so a caller of this version does not get them.
QIVLIB_API capture_result_kind QIVlib_recv_capture(receiver_handle handle,
                                                   recv_video_frame_v1* video,
                                                   recv_audio_frame_v1* audio,
                                                   recv_metadata_frame* metadata,
                                                   uint32_t timeout_ms) {
    if (!handle)
        return capture_error;
    QIVlib_video_frame_v2_t v2;
    QIVlib_audio_frame_v2_t a2;
    // A null record stays null in the inner call. The copies below rely on this: a video or audio
    // result is taken to mean that the caller passed the matching record.
    const capture_result_kind result = QIVlib_recv_capture_v2(
        handle, video ? &v2 : nullptr, audio ? &a2 : nullptr, metadata, timeout_ms);
    if (result == capture_video) {
        video->width = v2.width;
        video->height = v2.height;
        video->fourcc = v2.fourcc;
        video->frame_rate_numerator = v2.frame_rate_numerator;
        video->frame_rate_denominator = v2.frame_rate_denominator;
        video->aspect_ratio = v2.aspect_ratio;
        video->frame_format = v2.frame_format;
        video->timecode = v2.timecode;
        // Only the pointer is copied, not the picture. The caller returns the frame later through
        // QIVlib_recv_free_video.
        video->data = v2.data;
        video->bytes_per_row = v2.bytes_per_row;
        // This has to follow the copies, because v2 is handed back here. The second argument is
        // true, unlike in QIVlib_recv_free_video_v2, as the caller's record now holds the data
        // pointer.
        call_or_nothing([&] { front_of(handle)->free_video(v2, true); });
    } else if (result == capture_audio) {
        audio->sample_rate = a2.sample_rate;
        audio->channel_count = a2.channel_count;
        audio->sample_count = a2.sample_count;
        audio->timecode = a2.timecode;
        audio->data = a2.data;
        audio->bytes_per_channel = a2.bytes_per_channel;
        call_or_nothing([&] { front_of(handle)->free_audio(a2, true); });
    }
    return result;
}

QIVLIB_API void QIVlib_recv_free_video_v2(receiver_handle handle,
                                          const QIVlib_video_frame_v2_t* frame) {
    if (handle && frame)
        call_or_nothing([&] { front_of(handle)->free_video(*frame, false); });
}

QIVLIB_API void QIVlib_recv_free_video(receiver_handle handle, const recv_video_frame_v1* frame) {
    if (handle && frame)
        call_or_nothing([&] { front_of(handle)->free_video_v1(*frame); });
}

QIVLIB_API void QIVlib_recv_free_audio_v2(receiver_handle handle,
                                          const QIVlib_audio_frame_v2_t* frame) {
    if (handle && frame)
        call_or_nothing([&] { front_of(handle)->free_audio(*frame, false); });
}

QIVLIB_API void QIVlib_recv_free_audio(receiver_handle handle, const recv_audio_frame_v1* frame) {
    if (handle && frame)
        call_or_nothing([&] { front_of(handle)->free_audio_v1(*frame); });
}

QIVLIB_API void QIVlib_recv_free_audio_v3(receiver_handle handle,
                                          const recv_audio_queue_item* frame) {
    if (handle && frame)
        call_or_nothing([&] { front_of(handle)->free_audio_v3(*frame, false); });
}

QIVLIB_API void QIVlib_recv_free_metadata(receiver_handle handle,
                                          const recv_metadata_frame* frame) {
    if (handle && frame)
        call_or_nothing([&] { front_of(handle)->free_metadata(*frame); });
}

QIVLIB_API void QIVlib_recv_free_string(receiver_handle handle, const char* text) {
    if (handle && text)
        call_or_nothing([&] { front_of(handle)->free_string(text); });
}

QIVLIB_API bool QIVlib_recv_send_metadata(receiver_handle handle,
                                          const recv_metadata_frame* frame) {
    if (!handle || !frame || !frame->data)
        return false;
    // The text must be well-formed XML before it reaches the front; otherwise the result is false
    // and nothing is sent.
    return call_or(false, [&] {
        if (!qiv::core::xml_is_well_formed(frame->data))
            return false;
        return front_of(handle)->send_metadata(frame->data, frame->timecode, false);
    });
}

QIVLIB_API bool QIVlib_recv_set_tally(receiver_handle handle, const tally_state* tally) {
    if (!handle || !tally)
        return false;
    return call_or(
        false, [&] { return front_of(handle)->set_tally(tally->on_program, tally->on_preview); });
}

QIVLIB_API void QIVlib_recv_get_performance(receiver_handle handle, recv_frame_counters* total,
                                            recv_frame_counters* dropped) {
    // Without a receiver the records are set to zero, so a caller that ignores the missing handle
    // reads zeros and not leftover memory. Either pointer may be null here.
    if (!handle) {
        if (total)
            *total = recv_frame_counters{0, 0, 0};
        if (dropped)
            *dropped = recv_frame_counters{0, 0, 0};
        return;
    }
    call_or_nothing([&] { front_of(handle)->get_performance(total, dropped); });
}

QIVLIB_API void QIVlib_recv_get_queue(receiver_handle handle, recv_queue_depths* depths) {
    if (!handle) {
        if (depths)
            *depths = recv_queue_depths{0, 0, 0};
        return;
    }
    call_or_nothing([&] { front_of(handle)->get_queue(depths); });
}

QIVLIB_API void QIVlib_recv_clear_connection_metadata(receiver_handle handle) {
    if (handle)
        call_or_nothing([&] { front_of(handle)->clear_connection_metadata(); });
}

QIVLIB_API void QIVlib_recv_add_connection_metadata(receiver_handle handle,
                                                    const recv_metadata_frame* frame) {
    // An empty text is refused as well as a null one. Unlike QIVlib_recv_send_metadata, this call
    // does not itself check that the text is well-formed.
    if (!handle || !frame || !frame->data || !*frame->data)
        return;
    call_or_nothing([&] { front_of(handle)->add_connection_metadata(frame->data); });
}

QIVLIB_API int QIVlib_recv_get_no_connections(receiver_handle handle) {
    return handle ? call_or(0, [&] { return front_of(handle)->connection_count(); }) : 0;
}

}  // extern "C"
