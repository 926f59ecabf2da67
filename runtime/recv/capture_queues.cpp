// How a capture waits on a receiver's three frame queues and which one it takes from.
#include "recv/capture_queues.hpp"

#include <algorithm>
#include <chrono>

#include "recv/frame_allocators.hpp"

namespace qiv::reference::recv {
namespace {

// Hands a receiver's queued pictures, sound and texts to its caller one at a time, under one mutex
// and one condition variable. A capture loops: it looks at the source's status, takes from the
// longest queue asked for, and otherwise sleeps until a queue change, a wake, an interrupt or its
// deadline. The planar variant runs the same loop and then fills the caller's version 2 sound
// record. The weights give a frame's size in bytes for the queues' byte bounds.
template <typename Frame>
std::size_t layout_weight(const Frame& frame) {
    const auto layout = default_layout(frame);
    return layout ? static_cast<std::size_t>(layout->size) : 0;
}

}  // namespace

std::size_t buffer_weight(const QIVlib_video_frame_v2_t& frame) {
    return layout_weight(frame);
}

std::size_t buffer_weight(const recv_audio_queue_item& item) {
    return layout_weight(item);
}

capture_queues::capture_queues(bound video, bound audio, bound metadata)
    : queues_(video, audio, metadata) {}

void capture_queues::wake() {
    { std::lock_guard lock(mutex_); }
    signal_.notify_all();
}

// The flag stays set until a capture returns, so an interrupt sent while nobody is waiting is not
// lost.
void capture_queues::interrupt() {
    {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
    }
    signal_.notify_all();
}

capture_result_kind capture_queues::capture(QIVlib_video_frame_v2_t* video,
                                            recv_audio_queue_item* audio,
                                            recv_metadata_frame* metadata, uint32_t timeout_ms,
                                            bool planar_only, source_status& status,
                                            const audio_discard& discard) {
    using clock = std::chrono::steady_clock;
    // Fixed before the lock is taken, so time spent waiting for the mutex counts against the
    // time-out too.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(mutex_);
    // An interrupt ends one capture: the one waiting, or else the next.
    auto finish = [&](capture_result_kind result) {
        interrupted_ = false;
        return result;
    };
    if (interrupted_)
        return finish(capture_none);
    for (;;) {
        if (status.take_changed())
            return finish(capture_status_change);
        const std::size_t nv = video ? queues_.video.size() : 0;
        const std::size_t na = audio ? queues_.audio.size() : 0;
        const std::size_t nm = metadata ? queues_.metadata.size() : 0;
        // The floor of 1 keeps an empty queue from qualifying, so each try_pop below finds a
        // frame. With 2 pictures, 5 sounds and 0 texts, fullest is 5 and sound goes first; with
        // all empty it is 1 and no branch is taken.
        const std::size_t fullest = std::max<std::size_t>({nv, na, nm, 1});
        if (video && nv >= fullest) {
            *video = *queues_.video.try_pop();
            return finish(capture_video);
        }
        bool skipped = false;
        if (audio && na >= fullest) {
            auto item = *queues_.audio.try_pop();
            if (!planar_only ||
                static_cast<uint32_t>(item.fourcc) == QIVlib_FourCC_audio_type_FLTp) {
                *audio = item;
                return finish(capture_audio);
            }
            // Runs with mutex_ held, so the callback must not call back into this object.
            discard(item);
            skipped = true;
        }
        if (metadata && nm >= fullest) {
            *metadata = *queues_.metadata.try_pop();
            return finish(capture_metadata);
        }
        if (skipped)
            continue;  // look at the queues again before waiting
        if (timeout_ms == 0)
            return finish(capture_none);
        if (timeout_ms == 0xFFFFFFFFu) {
            signal_.wait(lock);
        } else {
            if (clock::now() >= deadline)
                return finish(capture_none);
            // Running out of time here does not return at once: the loop looks at the status and
            // queues once more, and only then does the deadline test end the capture.
            signal_.wait_until(lock, deadline);
        }
        if (interrupted_)
            return finish(capture_none);
    }
}

capture_result_kind capture_queues::capture_planar(QIVlib_video_frame_v2_t* video,
                                                   QIVlib_audio_frame_v2_t* audio,
                                                   recv_metadata_frame* metadata,
                                                   uint32_t timeout_ms, source_status& status,
                                                   const audio_discard& discard) {
    // Sound is asked for only when `audio` is set, so a result of capture_audio means the pointer
    // is valid.
    recv_audio_queue_item item;
    const capture_result_kind result =
        capture(video, audio ? &item : nullptr, metadata, timeout_ms, true, status, discard);
    if (result == capture_audio)
        copy_planar_audio(item, *audio);
    return result;
}

void capture_queues::depths(recv_queue_depths* depths) const {
    if (!depths)
        return;
    // One lock for the three sizes makes them a snapshot of the same moment.
    std::lock_guard lock(mutex_);
    depths->video_frames = static_cast<int32_t>(queues_.video.size());
    depths->audio_frames = static_cast<int32_t>(queues_.audio.size());
    depths->metadata_frames = static_cast<int32_t>(queues_.metadata.size());
}

}  // namespace qiv::reference::recv
