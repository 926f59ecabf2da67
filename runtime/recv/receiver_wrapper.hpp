#pragma once
// The receiver front behind a receiver handle: keeps what the caller asked for,
// resolves the source and holds at most one current receiver, and replays the tally and
// connection metadata it keeps into every receiver it makes. A native receiver that is
// routed or fails over to another source makes a nested front of the same kind (the
// routing form), which shares the top-level front's context.
//
// Lock order of a front and the receivers below it, outermost first; a thread holding
// one may only take those after it, and every lock of a nested front or receiver comes
// after every lock of the receiver that owns it:
//   front `receiver_lock_` -> front `connection_metadata_lock_`
//     -> receiver `text_order_mutex_` -> receiver `routing_lock_`
//       -> (nested front, same order again)
//         -> receiver `stream_mutex_` -> receiver send queue.
// A plugin receiver's own locks come after the front's `receiver_lock_`, and so does the
// plugin host's source-list lock, which `open` takes while it holds `receiver_lock_`; the
// wait for a named source copies what it needs from that list and gives it back before it
// takes `receiver_lock_`.
// A nested receiver's connection report (`receiver::replay_connection_state`) climbs to
// the top-level receiver, which takes its `text_order_mutex_` and then the routing locks
// down the chain; so no thread makes that report while it holds any lock of the chain. A
// routing switch or failover holds `routing_lock_` for writing while it makes the nested
// front, and that front holds its `receiver_lock_` while it makes its receiver: a plugin
// receiver that reports its connection inside its plugin's create therefore only marks
// the report on its parent (`defer_connection_replay`), and the switch, the failover or
// the front's wait runs it (`run_deferred_replay`) once it has released those locks.
// `receiver_ready_mutex_`, `selection_mutex_`, the receiver's `switch_mutex_`,
// `failover_mutex_`, `address_mutex_` and `adapter_mutex_` are leaves. A nested receiver
// calls up into its parent (the connection replay) only while it holds none of its own
// locks. Receivers and nested fronts are destroyed with none of the locks held that their
// own threads take.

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
#include "plugins/qiv_plugin_handler.hpp"
#include "recv/front_context.hpp"
#include "recv/output_settings.hpp"
#include "recv/receiver.hpp"
#include "recv/receiver_plugin.hpp"

namespace qiv::reference::recv {

class receiver_wrapper {
public:
    static constexpr int max_routing_depth = 8;

    // Top-level form. `directory` stands in for the front's own finder (null: the front
    // makes one).
    receiver_wrapper(const char* source_name, const char* source_url, const char* receiver_name,
                     const char* settings_json, bool metadata_only, bool audio_only,
                     bool lowest_bandwidth, const output_settings& settings,
                     std::unique_ptr<source_directory> directory = nullptr);
    // Routing form: a front that `parent` makes to receive on its behalf from another
    // source. It shares `context` (owned by the top-level front), has no instance name of
    // its own and opens the given source at once.
    receiver_wrapper(const char* source_name, const char* source_url,
                     const output_settings& settings, receiver* parent, int routing_depth,
                     front_context& context, const stream_selection& selection);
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

    // Waits while the current native receiver switches its routing; true when it had to
    // wait. Captures call it before each poll.
    bool wait_routing_switch();
    // Makes every capture waiting on the current receiver return.
    void interrupt_capture();
    stream_selection get_stream_selection();
    // Stores the selection and has the current receiver request it at once; false with no
    // receiver.
    bool set_stream_selection(const stream_selection& selection);

    receiver* parent() const { return parent_; }
    // What every receiver made for this front reads (the top-level front's, for a nested
    // one); its frame registries outlive every nested front.
    front_context& context() { return *context_; }
    int routing_depth() const { return routing_depth_; }
    const std::string& full_name() const { return full_name_; }
    const std::string& instance_name() const { return instance_name_.value(); }
    // The current native receiver's control port (0 when none), for diagnostics.
    uint16_t control_port();

private:
    bool try_native();
    void resolve_app_url();
    void create_native(const std::string& url);
    // A plugin receiver for the source; with `check_list` only when a plugin lists its name.
    bool create_plugin(bool check_list);
    void destroy_receivers(std::unique_ptr<receiver> native,
                           std::unique_ptr<receiver_plugin> plugin);
    void wait_for_source();
    bool try_listed_plugin_sources();
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    template <typename Native, typename Plugin>
    capture_result_kind forward_capture(uint32_t timeout_ms, Native&& to_native,
                                        Plugin&& to_plugin);

    std::shared_ptr<core::qivlib_init::context> library_context_;
    std::string source_name_, source_url_;
    output_settings settings_;
    Processing::QIV::Plugins::Lib::strings::unique_name instance_name_;
    std::string full_name_;
    receiver* parent_ = nullptr;  // the receiver whose routing made this front
    int routing_depth_ = max_routing_depth;
    std::unique_ptr<front_context> owned_context_;  // null for a nested front
    front_context* context_;

    std::shared_mutex receiver_lock_;
    std::unique_ptr<receiver> native_;
    std::unique_ptr<receiver_plugin> plugin_;  // at most one of the two is set
    std::atomic<bool> on_program_{false}, on_preview_{false};
    std::atomic<bool> opening_{false};
    std::shared_mutex connection_metadata_lock_;
    std::vector<std::string> connection_metadata_;

    std::thread wait_thread_;
    std::atomic<bool> stop_waiting_{false};
    std::mutex receiver_ready_mutex_;
    std::condition_variable receiver_ready_;
    std::mutex selection_mutex_;
    stream_selection selection_;
    // The front's share of the plugin host, for its plugin receivers and its wait.
    qiv_plugin_handler plugins_;
};

}  // namespace qiv::reference::recv
