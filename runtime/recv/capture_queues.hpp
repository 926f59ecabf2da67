#pragma once
// The frames a receiver keeps until its caller captures them: one bounded queue of pictures,
// one of sound and one of texts, under one lock and one signal, so that a capture can wait
// for whichever kind comes first. The receivers fill them by their own rules; how a capture
// takes from them is the same for every receiver.

#include <qivlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/bounded_queue.hpp"
#include "recv/source_status.hpp"

namespace qiv::reference::recv {

// What a queued frame weighs against its queue's byte bound: its buffer as the default
// allocator lays it out (nothing for a frame without a known layout).
std::size_t buffer_weight(const QIVlib_video_frame_v2_t& frame);
std::size_t buffer_weight(const recv_audio_queue_item& item);

class capture_queues {
public:
    struct bound {
        std::size_t count;
        std::size_t bytes;
    };
    struct queues {
        queues(bound v, bound a, bound m)
            : video(v.count, v.bytes), audio(a.count, a.bytes), metadata(m.count, m.bytes) {}
        core::bounded_queue<QIVlib_video_frame_v2_t> video;
        core::bounded_queue<recv_audio_queue_item> audio;
        core::bounded_queue<recv_metadata_frame> metadata;
    };
    // Frees a sound frame a capture took out but may not hand over.
    using audio_discard = std::function<void(const recv_audio_queue_item&)>;

    capture_queues(bound video, bound audio, bound metadata);
    capture_queues(const capture_queues&) = delete;
    capture_queues& operator=(const capture_queues&) = delete;

    // Runs `change` on the queues under the capture lock, then wakes every waiting capture.
    // A push's policy (what to drop, when to wait for a key frame) is the caller's, and runs
    // whole under the lock.
    template <typename Change>
    decltype(auto) change(Change&& change) {
        struct wake_on_exit {
            capture_queues& owner;
            ~wake_on_exit() { owner.signal_.notify_all(); }
        } wake{*this};
        std::lock_guard lock(mutex_);
        return change(queues_);
    }

    // Takes every waiting frame out and hands each to `free`, which takes a picture, a sound
    // frame and a text.
    template <typename Free>
    void clear(Free&& free) {
        std::lock_guard lock(mutex_);
        for (const auto& frame : queues_.video.drain())
            free(frame);
        for (const auto& item : queues_.audio.drain())
            free(item);
        for (const auto& frame : queues_.metadata.drain())
            free(frame);
    }

    // Wakes waiting captures so that they look at the source's status again. Passing through
    // the lock means the notice cannot fall between a capture's test and its wait.
    void wake();
    // Ends the capture waiting now (or the next one to start) with nothing.
    void interrupt();

    // Takes one frame of the kinds asked for (a null pointer: not wanted), waiting up to
    // `timeout_ms` (0: not at all, 0xFFFFFFFF: without a limit). A change of the source's
    // status is reported before any frame. The fullest queue asked for goes first (pictures,
    // then sound, then texts on a tie), so that no kind starves the others. With
    // `planar_only`, sound frames that are not planar float are freed on the way.
    capture_result_kind capture(QIVlib_video_frame_v2_t* video, recv_audio_queue_item* audio,
                                recv_metadata_frame* metadata, uint32_t timeout_ms,
                                bool planar_only, source_status& status,
                                const audio_discard& discard);
    // The same with the version 2 sound record: planar float only.
    capture_result_kind capture_planar(QIVlib_video_frame_v2_t* video,
                                       QIVlib_audio_frame_v2_t* audio,
                                       recv_metadata_frame* metadata, uint32_t timeout_ms,
                                       source_status& status, const audio_discard& discard);

    void depths(recv_queue_depths* depths) const;

private:
    mutable std::mutex mutex_;
    std::condition_variable signal_;
    bool interrupted_ = false;
    queues queues_;
};

}  // namespace qiv::reference::recv
