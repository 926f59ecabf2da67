#pragma once
// The receiver front behind a receiver handle: keeps what the caller asked for,
// resolves the source and holds at most one current receiver, and replays the tally and
// connection metadata it keeps into every receiver it makes.

#include <qivlib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/library_context.hpp"
#include "core/unique_name.hpp"
#include "recv/front_context.hpp"
#include "recv/output_settings.hpp"
#include "recv/receiver.hpp"

namespace qiv::reference::recv {

class receiver_wrapper {
public:
    // `directory` stands in for the front's own finder (null: the front makes one).
    receiver_wrapper(const char* source_name, const char* source_url, const char* receiver_name,
                     const char* settings_json, bool metadata_only, bool audio_only,
                     bool lowest_bandwidth, const output_settings& settings,
                     std::unique_ptr<source_directory> directory = nullptr);
    ~receiver_wrapper();
    receiver_wrapper(const receiver_wrapper&) = delete;
    receiver_wrapper& operator=(const receiver_wrapper&) = delete;

    // Closes what is open, then resolves and opens the new source (both texts absent:
    // nothing is opened).
    void open(const char* name, const char* url);
    void close();
    bool is_opening() const { return opening_; }

    capture_result_kind capture(QIVlib_video_frame_v2_t* video, QIVlib_audio_frame_v2_t* audio,
                                recv_metadata_frame* metadata, uint32_t timeout_ms);
    capture_result_kind capture_v3(QIVlib_video_frame_v2_t* video, recv_audio_queue_item* audio,
                                   recv_metadata_frame* metadata, uint32_t timeout_ms);

    // Frees go to the front's registries directly, so a frame is released whether or not
    // the receiver that made it is still current.
    void free_video(const QIVlib_video_frame_v2_t& frame, bool keep_buffer);
    void free_video_v1(const recv_video_frame_v1& frame);
    void free_audio(const QIVlib_audio_frame_v2_t& frame, bool keep_buffer);
    void free_audio_v1(const recv_audio_frame_v1& frame);
    void free_audio_v3(const recv_audio_queue_item& frame, bool keep_buffer);
    void free_metadata(const recv_metadata_frame& frame);
    void free_string(const char* text);

    void get_performance(recv_frame_counters* total, recv_frame_counters* dropped);
    void get_queue(recv_queue_depths* depths);
    bool send_metadata(const char* text, int64_t timecode, bool force_version_1);
    bool set_tally(bool on_program, bool on_preview);
    void add_connection_metadata(const char* text);
    void clear_connection_metadata();
    int connection_count();

    const std::string& full_name() const { return full_name_; }
    const std::string& instance_name() const { return instance_name_.value(); }
    // The current native receiver's control port (0 when none), for diagnostics.
    uint16_t control_port();

private:
    bool try_native();
    void resolve_app_url();
    void create_native(const std::string& url);
    void destroy_receiver(std::unique_ptr<receiver> native);
    void wait_for_source();
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    template <typename Capture>
    capture_result_kind forward_capture(uint32_t timeout_ms, Capture&& capture);

    std::shared_ptr<core::qivlib_init::context> library_context_;
    std::string source_name_, source_url_;
    output_settings settings_;
    Processing::QIV::Plugins::Lib::strings::unique_name instance_name_;
    std::string full_name_;
    std::unique_ptr<front_context> context_;

    std::shared_mutex receiver_lock_;
    std::unique_ptr<receiver> native_;
    std::atomic<bool> on_program_{false}, on_preview_{false};
    std::atomic<bool> opening_{false};
    std::shared_mutex connection_metadata_lock_;
    std::vector<std::string> connection_metadata_;

    std::thread wait_thread_;
    std::atomic<bool> stop_waiting_{false};
    std::mutex receiver_ready_mutex_;
    std::condition_variable receiver_ready_;
    stream_selection selection_;
    // Names of the configured applications, as the finder lists them.
    std::vector<std::string> app_names_;
};

}  // namespace qiv::reference::recv
