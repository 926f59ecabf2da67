#pragma once
// The native receiver of one source: owns the control connection, the input and the
// stream endpoints, and the thread "qivr:reconn" that connects, announces the receiver,
// requests the streams, writes the queued control texts and reconnects after a loss.

#include <qivlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bounded_queue.hpp"
#include "net/adapters.hpp"
#include "net/network_message.hpp"
#include "recv/connection.hpp"
#include "recv/front_context.hpp"
#include "recv/input.hpp"
#include "recv/output_settings.hpp"
#include "recv/stream_endpoint.hpp"

namespace qiv::reference::recv {

// Whether a source (IPv4, network byte order) may send multicast to this machine: not a
// loopback or local address, and in the subnet of a local adapter or of one of the
// configured receive subnets.
class receiver_wrapper;

bool multicast_eligible(uint32_t source_ipv4, const std::vector<net::network_adapter>& adapters,
                        const std::vector<net::network_entry>& subnets);

class receiver final : public input_owner {
public:
    static constexpr std::size_t send_queue_limit = 64;

    // `parent` is the receiver whose routing made this receiver's front (null at top
    // level); `routing_depth` is how many more levels of nested fronts it may make.
    receiver(front_context& front, std::string source_name, const std::string& address_text,
             const output_settings& settings, std::string receiver_name, receiver* parent,
             int routing_depth, const stream_selection& selection);
    ~receiver() override;
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    capture_result_kind capture(QIVlib_video_frame_v2_t* video, QIVlib_audio_frame_v2_t* audio,
                                recv_metadata_frame* metadata, uint32_t timeout_ms);
    capture_result_kind capture_v3(QIVlib_video_frame_v2_t* video, recv_audio_queue_item* audio,
                                   recv_metadata_frame* metadata, uint32_t timeout_ms);
    void get_performance(recv_frame_counters* total, recv_frame_counters* dropped) const;
    void get_queue(recv_queue_depths* depths) const;
    bool set_tally(bool on_program, bool on_preview);
    void add_connection_metadata(const std::string& text);
    void clear_connection_metadata();
    // 1 while connected to the own source; else the nested front's count.
    uint32_t connection_count() const;
    // Wakes every capture waiting on whichever input currently serves the caller.
    void interrupt_capture();
    // Waits while a routing switch runs here or further down; true when it had to wait.
    bool wait_routing_switch();
    // Records the wanted streams and asks the source for what changed at once (the
    // nested front takes the selection while one receives on this receiver's behalf).
    bool request_streams(const stream_selection& selection);

    // Routing and failover. A nested front receives on this receiver's behalf while the
    // source routes it elsewhere, or while the own source is unreachable and the source
    // announced a failover source.
    void switch_routing(const std::string& name, const std::string& address) override;
    void set_failover_target(const std::string& name, const std::string& address) override;
    // Called by "qivr:reconn" after a pass that did not connect; true while a failover
    // redirect is in effect.
    bool try_failover();
    // Called by "qivr:reconn" right after a connect to the own source.
    void end_failover();
    // Sends the kept tally and connection metadata after a connection (nested receivers
    // pass the call up, so the top-level receiver's state reaches their source).
    void replay_connection_state(bool connected);
    // A nested receiver that reports its connection while its front is being made (inside
    // a plugin's create) leaves the replay here instead: the thread making the front holds
    // this receiver's `routing_lock_` or the nested front's `receiver_lock_`, which the
    // replay takes. Whoever made the front runs it once those are released.
    void defer_connection_replay() noexcept { replay_deferred_ = true; }
    void run_deferred_replay();

    // Points on the receiver's threads where tests act inside a window that is otherwise
    // too short to reach:
    //   connected        "qivr:reconn", each time the control connection is up, before the
    //                    receiver announces itself;
    //   writing_text     "qivr:reconn", with a queued text taken off the queue, before it is
    //                    written on the connection;
    //   control_message  "qivr:conn", with a message read from the connection, before the
    //                    receiver takes it; the hook may throw there, standing for a failure
    //                    while the message is taken (the other points must not throw);
    //   routing_switch   the thread that makes a routing switch (the input's, for a routing
    //                    text), as the switch begins and again once it has ended.
    // One hook per point for the whole process; null removes it.
    enum class test_point { connected, writing_text, control_message, routing_switch };
    static void set_hook_for_testing(test_point point, std::function<void()> hook);

    // Every received message enters here with its transport kind; null reports the loss
    // of the control connection.
    void on_message(net::network_message* message, uint32_t kind);

    // input_owner
    bool is_redirected() const override { return redirected_; }
    bool send_metadata(std::string_view text, int64_t timecode, bool force_version_1) override;
    void switch_multicast(const multicast_announcement (&groups)[3]) override;

    const std::string& source_name() const { return source_name_; }
    // Local TCP port of the current control connection (0 when none).
    uint16_t control_port() const { return control_port_; }

private:
    struct endpoint_slot {
        std::unique_ptr<tcp_udp_stream> stream;
    };
    using endpoint_list = std::vector<std::unique_ptr<tcp_udp_stream>>;

    bool send_text(std::string_view text, int64_t timecode, bool force_version_1);
    // Sends to the nested front while one exists, else to the own source; the caller holds
    // `text_order_mutex_`.
    bool send_routed(std::string_view text, int64_t timecode, bool force_version_1);
    // The request with `routing_lock_` held for writing.
    bool request_streams_locked(const std::optional<stream_selection>& selection, bool send,
                                endpoint_list& closed);
    // Makes a nested front for a target, one routing level further down; the caller holds
    // `routing_lock_` for writing and has checked that the depth is above 0.
    std::unique_ptr<receiver_wrapper> make_nested(const std::string& name,
                                                  const std::string& address,
                                                  const stream_selection& selection);
    bool is_own_source(const std::string& name, const std::string& address);
    void make_routing_switch(const std::string& name, const std::string& address);
    // The name the receiver announces: the top-level receiver's.
    const std::string& announced_name() const;
    // Records the wanted streams and, when `send` and connected, asks the source for
    // what changed; without a selection a full request is sent. Endpoints it closes are
    // moved to `closed`, for the caller to destroy outside its locks.
    bool request_streams(const std::optional<stream_selection>& selection, bool send,
                         endpoint_list& closed);
    // Queues the texts that open a connection, in order, and then lets texts of the
    // caller through.
    void announce_connection(endpoint_list& closed);
    struct reconnect_state {
        retry_pacing pacing;
        // A source that cannot be reached is said once per run of failed attempts.
        bool connect_failure_reported = false;
    };
    void reconnect_loop();
    // One pass of "qivr:reconn"; false once the thread is to end.
    bool reconnect_pass(reconnect_state& state);
    // After a pass that threw: the connection closes, and the thread waits before retrying.
    void recover_from_failed_pass(const char* what) noexcept;
    bool parse_source_address(const std::string& text);
    std::vector<net::network_adapter> local_adapters();
    bool compute_multicast_allowed();
    void take_all_endpoints(endpoint_list& out);
    void take_video_endpoints(endpoint_list& out, uint32_t keep_kind);
    void take_audio_endpoints(endpoint_list& out, uint32_t keep_kind);
    // Endpoints taken on a transport or reader thread are destroyed on "qivr:reconn":
    // their destruction joins transport threads, which such a thread must never wait for.
    void retire_endpoints(endpoint_list& endpoints);
    void release_retired_endpoints();
    void open_multicast(bool video, bool audio, endpoint_list& closed);
    std::unique_ptr<tcp_udp_stream> make_stream(uint32_t kind, const std::string& id_text,
                                                uint32_t capacity);
    std::unique_ptr<tcp_udp_stream> make_multicast(const multicast_announcement& group,
                                                   uint32_t capacity);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    front_context& front_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> single_tcp_logged_{false};
    std::string source_name_;
    std::string receiver_name_;
    std::mutex address_mutex_;
    uint32_t source_ipv4_ = 0;  // network byte order
    uint16_t source_port_ = 0;
    std::string source_address_text_;
    output_settings settings_;
    std::atomic<bool> connected_{false};
    std::atomic<uint16_t> control_port_{0};

    core::bounded_queue<net::message_ref> send_queue_{send_queue_limit};
    std::string version_text_;

    // Orders the texts to the source: a connection accepts texts of the caller (and the
    // tally and connection metadata kept for replay) only once the whole announce sequence
    // is queued, all under this lock. Taken before every other lock of the receiver.
    std::mutex text_order_mutex_;
    bool texts_open_ = false;
    std::string tally_text_;
    bool on_program_ = false, on_preview_ = false;
    std::vector<std::string> connection_metadata_;

    // Guards the nested front, `sends_suspended_`, the stream selection and the request.
    mutable std::shared_mutex routing_lock_;
    std::atomic<bool> replay_deferred_{false};
    bool video_enabled_ = true, audio_enabled_ = true, text_enabled_ = true;
    std::string stream_request_text_;
    std::unique_ptr<receiver_wrapper> redirect_;
    // Mirrors `redirect_` for the delivery threads, which never wait for a switch.
    std::atomic<bool> redirected_{false};
    bool sends_suspended_ = false;  // a nested front is being torn down

    receiver* const parent_;
    int routing_depth_;

    std::mutex switch_mutex_;
    std::condition_variable switch_signal_;
    bool switching_ = false;

    std::mutex failover_mutex_;
    std::string failover_name_, failover_address_;
    std::atomic<bool> redirected_by_failover_{false};
    bool own_failover_logged_ = false;  // "qivr:reconn" only

    std::unique_ptr<input> input_;

    std::mutex stream_mutex_;
    bool multicast_allowed_ = false;
    multicast_announcement multicast_groups_[3];  // low video, high video, audio
    std::unique_ptr<tcp_udp_stream> multicast_video_high_, multicast_video_low_;
    bool selected_low_ = false;
    std::unique_ptr<tcp_udp_stream> multicast_audio_;
    bool unicast_enabled_, unicast_loopback_, tcp_enabled_, tcp_loopback_;
    std::unique_ptr<tcp_udp_stream> unicast_video_, unicast_audio_;
    std::unique_ptr<tcp_udp_stream> tcp_video_, tcp_audio_;
    std::string unicast_video_id_, unicast_audio_id_;
    bool quic_enabled_, quic_loopback_;
    std::unique_ptr<tcp_udp_stream> quic_video_, quic_audio_;
    std::string quic_video_id_, quic_audio_id_;

    std::mutex adapter_mutex_;
    std::vector<net::network_adapter> adapter_cache_;
    int64_t adapter_cache_time_ = 0;
    std::vector<net::network_entry> allowed_networks_;
    std::minstd_rand random_;

    std::mutex retired_mutex_;
    endpoint_list retired_;

    std::unique_ptr<connection> connection_;
    std::thread reconnect_thread_;
};

}  // namespace qiv::reference::recv
