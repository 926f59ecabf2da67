#pragma once
// The receiving end of one native receiver: routes every received message into
// bounded packet queues, decodes them on "qivr:video" and "qivr:audio", and keeps the
// decoded frames until the caller captures them.

#include <qivlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/bounded_queue.hpp"
#include "net/network_message.hpp"
#include "recv/audio_decode_state.hpp"
#include "recv/capture_queues.hpp"
#include "recv/frame_allocators.hpp"
#include "recv/key_frame_gate.hpp"
#include "recv/output_settings.hpp"
#include "recv/source_status.hpp"
#include "recv/video_decode_state.hpp"

namespace qiv::reference::recv {

// What the input needs of the receiver it belongs to.
class input_owner {
public:
    virtual ~input_owner() = default;
    // True while another front receives on this receiver's behalf.
    virtual bool is_redirected() const = 0;
    // Sends a text to the source (key-frame requests).
    virtual bool send_metadata(std::string_view text, int64_t timecode, bool force_version_1) = 0;
    // The source announced new multicast groups, or the wanted video quality changed.
    virtual void switch_multicast(const multicast_announcement (&groups)[3]) = 0;
    // The source routes the receiver to another source (both empty: back to its own).
    virtual void switch_routing(const std::string& name, const std::string& address) = 0;
    // The source announced the source to fall over to (both empty: none).
    virtual void set_failover_target(const std::string& name, const std::string& address) = 0;
};

class input {
public:
    static constexpr std::size_t video_packet_limit = 10;
    static constexpr std::size_t video_frame_limit = 10;
    // More than 64 waiting: the oldest goes when a new one arrives.
    static constexpr std::size_t audio_limit = 65;
    // Byte bounds beside the counts, so that a few large messages cannot pin more memory
    // than the counts suggest: received packets and texts weigh their serialised size,
    // frames their buffer. Video packets: two of the largest payloads.
    static constexpr std::size_t video_packet_bytes = std::size_t{128} << 20;
    static constexpr std::size_t audio_packet_bytes = std::size_t{64} << 20;
    static constexpr std::size_t metadata_bytes = std::size_t{64} << 20;
    static constexpr std::size_t audio_frame_bytes = std::size_t{128} << 20;
    // Decoded pictures: four of the largest picture the settings allow (4 bytes a pixel).
    static std::size_t video_frame_bytes(const output_settings& settings);

    input(input_owner& owner, video_allocator_registry* video_allocators,
          audio_allocator_registry* audio_allocators, const output_settings& settings,
          int routing_depth);
    ~input();
    input(const input&) = delete;
    input& operator=(const input&) = delete;

    // Files a message by its type; the caller keeps its own reference. False for a null
    // message and for a refused video packet.
    bool route_message(net::network_message* message);

    void flush();
    void reset_text_version() { status_.reset_text_version(); }
    uint32_t text_version() const { return status_.text_version(); }
    void notify_quality_changed();
    void set_codec_preferences(const decoder_preference& preference);
    bool passthrough_active() const { return video_state_.passthrough_kind() != 0; }
    void interrupt_capture();

    // Capture with the version 2 audio layout (planar float only) or the queued layout.
    capture_result_kind capture_v2(QIVlib_video_frame_v2_t* video, QIVlib_audio_frame_v2_t* audio,
                                   recv_metadata_frame* metadata, uint32_t timeout_ms);
    capture_result_kind capture_v3(QIVlib_video_frame_v2_t* video, recv_audio_queue_item* audio,
                                   recv_metadata_frame* metadata, uint32_t timeout_ms);

    void get_queue(recv_queue_depths* depths) const;
    void get_performance(recv_frame_counters* total, recv_frame_counters* dropped) const;

    const source_status& status() const { return status_; }

private:
    bool route_video(net::network_message* message);
    void video_loop();
    void audio_loop();
    void decode_video(net::network_message* message);
    void decode_audio(net::network_message* message);
    void handle_metadata_message(net::network_message* message);
    void push_video_frame(QIVlib_video_frame_v2_t& frame, bool& drop_seen);
    void push_audio_frame(recv_audio_queue_item& item);
    void request_keyframe();
    void free_frame(const QIVlib_video_frame_v2_t& frame);
    void free_frame(const recv_audio_queue_item& item);
    void free_frame(const recv_metadata_frame& frame);
    // Queues an audio or metadata packet, dropping the oldest past either bound.
    void queue_dropping_oldest(core::bounded_queue<net::message_ref>& queue,
                               net::network_message* message, std::atomic<int64_t>& dropped,
                               const char* what);

    input_owner& owner_;
    std::atomic<bool> stopping_{false};
    video_decode_state video_state_;
    // Interleaved pictures are blended to progressive ones (fields not allowed, and
    // pictures are decoded rather than passed through).
    bool blend_fields_;
    audio_decode_state audio_state_;
    source_status status_;

    capture_queues frames_;
    // A compressed long-GOP picture was dropped: none goes until the next key frame.
    // Guarded by the capture lock.
    bool video_frame_key_wait_ = false;
    std::atomic<int64_t> video_total_{0}, video_dropped_{0};
    std::atomic<int64_t> audio_total_{0}, audio_dropped_{0};
    std::atomic<int64_t> metadata_total_{0}, metadata_dropped_{0};

    std::mutex video_mutex_;
    key_frame_gate video_packet_gate_;  // guarded by video_mutex_
    core::bounded_queue<net::message_ref> video_packets_{video_packet_limit, video_packet_bytes};

    std::mutex audio_mutex_;
    std::condition_variable audio_signal_;
    bool quality_changed_ = false;
    core::bounded_queue<net::message_ref> audio_packets_{audio_limit, audio_packet_bytes};
    core::bounded_queue<net::message_ref> metadata_packets_{audio_limit, metadata_bytes};

    std::thread audio_thread_;
    std::thread video_thread_;
};

// A borrowed view of a message's extension and first payload chunk.
media_packet packet_view(net::network_message* message);

}  // namespace qiv::reference::recv
