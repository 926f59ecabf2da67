#pragma once
// A receiver of one source served by a transport plugin: asks the plugin host for a
// plugin-side receiver, hands it the callbacks through which the plugin's threads get frame
// buffers and hand in frames, queues those frames for capture and sends the control texts a
// source expects through the plugin-side receiver. It decodes nothing: the plugin delivers
// pictures in the layout asked for, or compressed frames the caller takes as they are.

#include <qivlib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugins/plugin_interface.hpp"
#include "plugins/qiv_plugin_handler.hpp"
#include "recv/capture_queues.hpp"
#include "recv/front_context.hpp"
#include "recv/output_settings.hpp"
#include "recv/source_status.hpp"

namespace qiv::reference::recv {

class receiver;

// Largest text (a metadata text or a frame's own metadata) taken from a plugin.
inline constexpr uint32_t max_plugin_text_bytes = 1u << 20;

class receiver_plugin final : public QIV_recv_callbacks {
public:
    // Waiting uncompressed frames beyond which a new one is dropped, compressed frames
    // beyond which the queue is flushed (pictures: when a key frame comes), and metadata
    // texts kept at most.
    static constexpr std::size_t uncompressed_limit = 4;
    static constexpr std::size_t compressed_limit = 60;
    static constexpr std::size_t metadata_limit = 64;
    // Compressed pictures kept at most, so that a source sending no key frames cannot grow
    // the queue without end: past it pictures are dropped until the next key frame.
    static constexpr std::size_t compressed_video_bound = 4 * compressed_limit;

    // `parent` is the native receiver whose routing made the front (null at top level): it
    // then replays its own tally and connection metadata on each connection.
    receiver_plugin(front_context& front, std::string source_name, const std::string& source_url,
                    const output_settings& settings, receiver* parent,
                    const stream_selection& selection);
    ~receiver_plugin();
    receiver_plugin(const receiver_plugin&) = delete;
    receiver_plugin& operator=(const receiver_plugin&) = delete;

    // False when no plugin took the source; the front then drops this receiver.
    bool has_plugin_receiver() const { return plugin_receiver_ != 0; }

    capture_result_kind capture(QIVlib_video_frame_v2_t* video, QIVlib_audio_frame_v2_t* audio,
                                recv_metadata_frame* metadata, uint32_t timeout_ms);
    capture_result_kind capture_v3(QIVlib_video_frame_v2_t* video, recv_audio_queue_item* audio,
                                   recv_metadata_frame* metadata, uint32_t timeout_ms);
    void get_performance(recv_frame_counters* total, recv_frame_counters* dropped) const;
    void get_queue(recv_queue_depths* depths) const;
    bool is_connected() const { return connected_; }

    bool send_metadata(const char* text);
    bool set_tally(bool on_program, bool on_preview);
    void add_connection_metadata(const std::string& text);
    void clear_connection_metadata();
    // Records the wanted streams; builds the request when they changed (or when forced) and
    // sends it when asked. True when they changed.
    bool request_streams(const stream_selection& selection, bool send, bool force);

    // The callbacks a plugin's threads call. None of them throws.
    void* allocate_video(const video_description* description, uint32_t* fourcc, int32_t* stride,
                         uint8_t** data) noexcept override;
    void* allocate_audio(const audio_description* description, uint32_t* fourcc, int32_t* stride,
                         uint8_t** data) noexcept override;
    char* allocate_metadata(const plugin_metadata_description* description,
                            char** text) noexcept override;
    void video_in(void* frame, uint8_t discard,
                  const video_description* description) noexcept override;
    void audio_in(void* frame, uint8_t discard,
                  const audio_description* description) noexcept override;
    void metadata_in(char* text, uint8_t discard,
                     const plugin_metadata_description* description) noexcept override;
    void connection_changed(uint8_t connected) noexcept override;
    void reserved() noexcept override {}

private:
    // What the runtime hands a plugin as a frame object: the record the caller will get and
    // how its buffer was laid out, so a hand-in is read by what was allocated, never by what
    // the plugin claims afterwards.
    struct video_object {
        QIVlib_video_frame_v2_t frame;
        bool compressed = false;
    };
    struct audio_object {
        recv_audio_queue_item item;
        bool compressed = false;  // AAC with its header, or Opus
        bool header = false;      // starts with a compressed-frame header
    };
    enum class live_kind : uint8_t { video, audio, text };
    struct allocation_outs;
    struct live_entry {
        live_kind kind;
        uint32_t text_size;  // bytes of a text buffer before its terminating NUL
    };

    // A text of the caller's or a kept one: sent once the opening texts have gone.
    void send(const std::string& text);
    // Any text, whenever connected to a plugin-side receiver.
    void deliver(const std::string& text);
    // Version, quality and stream request, then (with `own_state`) the tally and connection
    // metadata this receiver keeps, in that order.
    void announce_connection(bool own_state) noexcept;
    template <typename Object>
    void* hand_out(Object* object, live_kind kind, const allocation_outs& outs, uint32_t code,
                   int32_t stride, uint8_t* data) noexcept;
    void remember(const void* object, live_kind kind, uint32_t text_size = 0);
    // False for anything this receiver did not hand out, or has been handed back already.
    bool take_live(const void* object, live_kind kind, uint32_t* text_size = nullptr);
    void free_frame(const QIVlib_video_frame_v2_t& frame);
    void free_frame(const recv_audio_queue_item& item);
    void free_frame(const recv_metadata_frame& frame);
    // Counts and frees what a hand-in dropped: the frames flushed to make way for it and,
    // when it was refused, the new frame itself.
    template <typename Frame>
    void count_dropped(const std::vector<Frame>& flushed, const Frame* refused,
                       std::atomic<int64_t>& dropped) noexcept;
    void free_video_object(video_object* object);
    void free_audio_object(audio_object* object);

    front_context& context_;
    std::string source_name_;
    uint32_t output_format_;
    uint32_t passthrough_kind_;
    uint32_t audio_passthrough_kind_;
    receiver* const parent_;
    std::atomic<uint16_t> video_sequence_{0}, audio_sequence_{0};
    std::mutex connection_mutex_;  // orders a connection report against create's return
    std::atomic<bool> connected_{false};
    std::atomic<bool> texts_open_{false};  // the opening texts of this connection have gone
    std::atomic<uint64_t> plugin_receiver_{0};

    capture_queues frames_;
    bool video_key_wait_ = false;  // guarded by the capture lock
    std::atomic<int64_t> video_total_{0}, video_dropped_{0};
    std::atomic<int64_t> audio_total_{0}, audio_dropped_{0};
    std::atomic<int64_t> metadata_total_{0}, metadata_dropped_{0};
    // Frame objects handed to the plugin and not yet handed back.
    std::mutex live_mutex_;
    std::unordered_map<const void*, live_entry> live_objects_;
    // The capabilities and recording state the source's texts announce.
    source_status status_{0, status_reading::plugin};

    std::string version_text_;
    std::mutex stream_mutex_;
    std::string stream_request_text_;
    bool sent_video_ = true, sent_audio_ = true, sent_text_ = true;
    std::mutex tally_mutex_;
    std::string tally_text_;
    std::atomic<bool> on_program_{false}, on_preview_{false};
    std::mutex connection_metadata_mutex_;
    std::vector<std::string> connection_metadata_;

    qiv_plugin_handler plugins_;
};

}  // namespace qiv::reference::recv
