#pragma once
// Internals of the QUIC layer shared by connections, listeners and streams. Every ngtcp2
// call of a connection runs on its strand (the worker threads of the library's event
// loop); calls from other threads are posted there.

#include <ngtcp2/ngtcp2.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/quic/abandoned_streams.hpp"
#include "net/quic/callback_guard.hpp"
#include "net/quic/connection.hpp"
#include "net/quic/connection_admission.hpp"
#include "net/quic/connection_memory.hpp"
#include "net/quic/crypto_adapter.hpp"
#include "net/quic/datagram_inbox.hpp"
#include "net/quic/library.hpp"
#include "net/quic/retry_token.hpp"
#include "net/quic/stream.hpp"

namespace wyq_quic::details {

using strand_type = asio::strand<asio::io_context::executor_type>;

// Runs `work` on the strand and waits for its result; inline when already there.
template <class Work>
auto run_on(const strand_type& strand, Work&& work) -> decltype(work()) {
    if (strand.running_in_this_thread())
        return work();
    std::packaged_task<decltype(work())()> task(std::forward<Work>(work));
    auto result = task.get_future();
    asio::post(strand, [&task] { task(); });
    return result.get();
}

// Monotonic nanoseconds, the clock of every ngtcp2 call.
ngtcp2_tstamp now_ns();

// The length of the connection IDs this layer chooses, and a new random one.
constexpr size_t local_cid_length = 16;
ngtcp2_cid random_cid();

class connection_impl;

// One UDP socket with the connections that share it, found by connection ID.
class socket_demux : public std::enable_shared_from_this<socket_demux> {
public:
    socket_demux(library_type& library, strand_type strand);
    bool bind(const quic_addr& address, bool& address_in_use);
    void start_receiving();
    // New connections from unknown peers go to `accept` (null: refused).
    using accept_fn = std::function<void(const ngtcp2_pkt_hd&, const quic_addr& remote,
                                         const uint8_t* data, size_t length)>;
    void set_accept(accept_fn accept);
    // Connection table; from any connection's strand.
    void add(const ngtcp2_cid& cid, const std::shared_ptr<connection_impl>& connection);
    void remove(const ngtcp2_cid& cid);
    // From any strand.
    void send(const quic_addr& remote, const uint8_t* data, size_t length);
    // Stops accepting; the socket closes once no connection uses it.
    void stop_accepting();
    const quic_addr& local() const { return local_; }
    strand_type strand() const { return strand_; }
    library_type& library() { return library_; }

private:
    void receive_one();
    void receive_ready();
    // The datagram is the first `length` bytes of receive_buffer_.
    void dispatch(size_t length, const quic_addr& remote);
    // On the demux's strand.
    void close_when_unused();

    library_type& library_;
    strand_type strand_;
    asio::ip::udp::socket socket_;
    int descriptor_ = -1;
    quic_addr local_{};
    accept_fn accept_;
    bool accepting_ = false;
    std::mutex connections_mutex_;
    // Found by a view of a packet's connection ID, without making a key.
    std::map<std::string, std::weak_ptr<connection_impl>, std::less<>> connections_;
    datagram_buffer receive_buffer_;
};

class stream_impl;

class connection_impl : public crypto_adapter,
                        public std::enable_shared_from_this<connection_impl> {
public:
    // Outgoing: not started until open.
    connection_impl(library_type& library, const connection_type::info_type& info);
    // Accepted by a listener: created from the client's first packet.
    connection_impl(library_type& library, std::shared_ptr<socket_demux> demux,
                    const connection_type::info_type& info);
    ~connection_impl() override;

    // `original_dcid`: the ID of the peer's first Initial, when a Retry validated its address
    // and the header is of the Initial that came back with the token.
    bool create_server(const ngtcp2_pkt_hd& header, const ngtcp2_cid* original_dcid = nullptr);
    // Drops a connection that never became one.
    void discard();
    // On the strand: the listener's handler did not take the connection. The client's
    // Initial is answered with one CONNECTION_CLOSE; its repeated Initials reach this
    // connection (and not the handler again) until the close has had time to arrive.
    void refuse();
    // From the demultiplexer's strand: queues a datagram for this connection's strand,
    // taking the first `length` bytes of `buffer` and leaving another buffer of the same
    // size in its place.
    void receive(datagram_buffer& buffer, size_t length, const quic_addr& remote);
    void receive(const uint8_t* data, size_t length, const quic_addr& remote);
    // From a worker thread of another connection, the connection is opened once its own
    // strand gets to it; a failure there ends it through the closed callback.
    bool open(connection_type::connected_fn connected, connection_type::closed_fn closed,
              connection_type::new_stream_fn new_stream);
    // From a worker thread of another connection, `wait` is not honoured: the end is
    // started there and not waited for.
    void close(bool wait);
    connection_type::info_type info() const;
    bool apply(const connection_type::info_type& info);
    // As measured after the last datagram or timer; fresh when on the strand. Never waits.
    bool statistics(connection_type::statistics_type& out);
    std::shared_ptr<const credential_type> peer_certificate() const;
    // Counts every acknowledgement of stream data on the connection and every raise of a
    // stream's flow-control limit: a close that waits tells a peer still answering from
    // one that stopped.
    uint64_t progress() const { return progress_.load(); }

    // On the strand.
    // Reads one datagram; `then_flush` false leaves writing what it calls for (acknowledgements,
    // say) to the caller, which reads a batch first.
    void read(const uint8_t* data, size_t length, const quic_addr& remote, bool then_flush = true);
    // Writes what is due; from inside an ngtcp2 callback, once the callback has returned.
    void flush();
    // Runs a callback of the layer's user. One that throws fails the connection: at once
    // inside an ngtcp2 callback (which then reports a callback failure), else from the
    // strand; the layer's own work around it always completes.
    template <class Body>
    void call_user(Body&& body) {
        if (!guarded(std::forward<Body>(body)))
            user_callback_threw();
    }
    bool ended() const { return ended_.load(); }
    bool handshake_completed() const { return phase_.load() == handshake_phase::completed; }
    // From any strand: a connection still in its handshake is ended, its peer told it was
    // refused, to make room for a newer one. Decided at once, whichever strand gets there
    // first: false when the handshake has completed (the connection stays), true when it
    // never will (its completion is not reported, and the end follows on its strand).
    bool give_up_handshake();
    bool accepted() const { return accepted_; }
    // When the object was made: for an accepted connection, when its peer's first packet
    // was taken.
    uint64_t created_ns() const { return created_ns_; }
    strand_type strand() const { return strand_; }
    library_type& library() { return library_; }
    ngtcp2_conn* native() const { return conn(); }
    int64_t open_stream(const std::shared_ptr<stream_impl>& stream);
    void forget_stream(int64_t id);
    // Shuts stream `id` down in both directions (STOP_SENDING and RESET_STREAM) and waits,
    // within the layer's bounds, for the peer to answer.
    void abandon_stream(int64_t id);
    // Stream `id` has ended for its owner, who reads no more, once its sending direction
    // finished; the peer's direction, unless it finished too, is let go of (STOP_SENDING)
    // and waits for the peer's answer within the same bounds.
    void let_go_of_peer_direction(int64_t id);

private:
    friend class stream_impl;
    struct callbacks {
        connection_type::connected_fn connected;
        connection_type::closed_fn closed;
        connection_type::new_stream_fn new_stream;
    };
    static connection_impl* of(void* user_data);
    static void fill_all_callbacks(ngtcp2_callbacks& callbacks);
    static int on_handshake_completed(ngtcp2_conn*, void* user_data);
    static int on_stream_open(ngtcp2_conn*, int64_t id, void* user_data);
    static int on_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                              const uint8_t* data, size_t length, void* user_data, void*);
    static int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length, void* user_data,
                        void*);
    static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t error,
                               void* user_data, void*);
    static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t error,
                               void* user_data, void*);
    static int on_stream_credit(ngtcp2_conn*, int64_t id, uint64_t max_data, void* user_data,
                                void*);
    // The end of each of the connection's ngtcp2 callbacks.
    int callback_result() const { return user_callback_failed_ ? NGTCP2_ERR_CALLBACK_FAILURE : 0; }
    void user_callback_threw();

    void on_connection_id_issued(const ngtcp2_cid& cid) override;
    void on_connection_id_retired(const ngtcp2_cid& cid) override;
    void on_certificate_received() override;
    bool create_client();
    void settings_for(ngtcp2_settings& settings, ngtcp2_transport_params& params) const;
    size_t payload_limit() const;
    void start_receiving_client();
    void arm_timer();
    void fail(int error);
    bool open_here(const std::shared_ptr<callbacks>& installed);
    void close_locally();
    void send_close(const ngtcp2_connection_close_error& error);
    void finish(const connection_type::closed_reason_type& reason);
    void send_packet(const ngtcp2_path& path, const uint8_t* data, size_t length);
    void follow_path();
    // After every datagram read and timer: the statistics, and whether the peer is heard.
    void sample_transport_state();
    void sample_statistics(const ngtcp2_conn_stat& stat);
    void follow_peer_heard(const ngtcp2_conn_stat& stat);
    void answer_refused(const uint8_t* data, size_t length, const quic_addr& remote);
    void drain();
    // Shuts stream `id` down in the peer's direction, and in ours too when `both`, and
    // counts it among the streams whose answer is awaited.
    void let_go(int64_t id, bool both);
    void watch_abandoned();
    // How long the answer to a stream let go of now may take.
    uint64_t answer_time() const;
    bool write_streams(std::vector<uint8_t>& packet, ngtcp2_path_storage& path);

    library_type& library_;
    const bool accepted_;
    const uint64_t created_ns_ = now_ns();
    strand_type strand_;
    std::shared_ptr<socket_demux> demux_;
    // The connection's own socket when it connected out.
    std::unique_ptr<asio::ip::udp::socket> own_socket_;
    std::vector<uint8_t> receive_buffer_;
    asio::ip::udp::endpoint sender_;
    asio::steady_timer timer_;
    // Outlives conn_: the destructor deletes conn_ before the members go.
    connection_memory memory_;
    ngtcp2_conn* conn_ = nullptr;
    quic_addr path_local_{};
    quic_addr path_remote_{};
    std::vector<ngtcp2_cid> issued_;

    mutable std::mutex info_mutex_;
    connection_type::info_type info_;
    std::shared_ptr<const credential_type> peer_certificate_;

    std::shared_ptr<callbacks> callbacks_;
    bool opened_ = false;
    // Written on the strand, read by the listener and streams from other strands.
    std::atomic<bool> ended_{false};
    // Where the handshake stands; a listener giving it up and its completion on the strand
    // race for it, and the first to change it decides.
    enum class handshake_phase { in_progress, completed, given_up };
    std::atomic<handshake_phase> phase_{handshake_phase::in_progress};
    bool refused_ = false;
    // A flush is posted for when the ngtcp2 callback running now has returned.
    bool flush_posted_ = false;
    bool user_callback_failed_ = false;
    std::atomic<uint64_t> progress_{0};
    std::vector<uint8_t> refusal_;
    int refusal_answers_ = 0;

    // Datagrams the demultiplexer received for this connection, not yet read. Beyond 16 MiB
    // of buffers, or when the process's budget for peers is spent, they are dropped, as a
    // full socket buffer would drop them; loss recovery sends them again. A read batch keeps its
    // buffers for the next datagrams, as many as the demultiplexer reads in one turn, so a
    // streaming connection allocates none. A connection that connected out reads its own
    // socket and queues nothing here, so it takes no share of the budget.
    datagram_inbox inbox_{16u << 20, 64, library_.budget(),
                          accepted_ ? peer_memory_budget::connection_share : 0};
    // Streams let go of whose peer has not answered yet.
    abandoned_streams abandoned_{
        library_.bounds().max_abandoned_streams,
        uint64_t{library_.bounds().abandoned_stream_deadline_ms} * NGTCP2_MILLISECONDS};
    asio::steady_timer abandoned_timer_{strand_};
    // When abandoned_timer_ fires; none when it is not waiting.
    uint64_t abandoned_check_at_ = abandoned_streams::none;
    // Heard while no probe time-out has passed since the peer last acknowledged something.
    heard_clock heard_;

    // Measured from ngtcp2's connection state after every datagram read and timer.
    ngtcp2_duration max_rtt_ = 0;
    ngtcp2_tstamp last_recovery_start_ = UINT64_MAX;
    uint32_t congestion_events_ = 0;
    // What statistics() reports to other threads; valid while the connection is live.
    mutable std::mutex statistics_mutex_;
    connection_type::statistics_type statistics_{};
    bool statistics_valid_ = false;
    std::map<int64_t, std::shared_ptr<stream_impl>> streams_;
    int64_t last_served_ = -1;
    std::vector<uint8_t> packet_;
};

class stream_impl : public std::enable_shared_from_this<stream_impl> {
public:
    using released_fn = std::function<void()>;
    // A stream to open on `connection`, or a peer's stream `id`.
    stream_impl(std::shared_ptr<connection_impl> connection, int64_t id, released_fn released);
    ~stream_impl();

    // From a worker thread of another connection, the stream is opened once its
    // connection's strand gets to it; a failure there ends it through the closed callback.
    bool open(stream_type::closed_fn closed, stream_type::receive_fn receive);
    bool send(uint32_t count, const uint8_t* const* buffers, const uint32_t* lengths,
              stream_type::completion_fn completion);
    bool shutdown();
    bool close();
    connection_type::info_type info() const;
    // Never waits.
    bool statistics(stream_type::statistics_type& out);
    void set_released(released_fn released) { released_ = std::move(released); }
    // Gives back what the stream held (a manager's use of its connection), once.
    void run_released() {
        if (auto released = take_released())
            released();
    }
    bool adopted() const { return adopted_; }

    // From the connection, on its strand.
    void deliver(const uint8_t* data, size_t length, bool fin);
    // ngtcp2 reports `length` more bytes acknowledged from `offset`; a FIN frame's
    // acknowledgement is reported with the bytes it carried, none when it went alone.
    void acknowledged(uint64_t offset, uint64_t length);
    void stream_closed();
    void connection_ended();
    bool has_pending() const;
    // The next bytes to send (at most `limit` pieces) and whether FIN goes with them.
    size_t gather(ngtcp2_vec* vectors, size_t limit, bool& fin) const;
    void sent(size_t bytes, bool fin);
    void blocked_by_flow_control(bool blocked);
    int64_t id() const { return id_; }
    bool blocked = false;

private:
    struct send_record {
        std::vector<ngtcp2_vec> pieces;
        uint64_t start_offset = 0;
        uint64_t end_offset = 0;
        stream_type::completion_fn completion;
    };
    struct callbacks {
        stream_type::closed_fn closed;
        stream_type::receive_fn receive;
    };
    // What a send made from any thread can know at once.
    enum class phase : int { created, open, send_shut, ended };
    bool open_here(const std::shared_ptr<callbacks>& installed);
    template <class Body>
    void call_user(Body&& body) {
        if (!guarded(std::forward<Body>(body))) {
            if (auto connection = connection_.lock())
                connection->user_callback_threw();
        }
    }
    void end_stream();
    void fail_sends();
    void release_now();
    released_fn take_released() {
        auto released = std::move(released_);
        released_ = nullptr;
        return released;
    }
    void start_send_shutdown(connection_impl& connection);
    // On the strand: the sending direction shuts down after everything queued, and a peer
    // that stops acknowledging is given up on; false when the stream has ended already.
    bool finish_sending(bool drop_callbacks);
    void watch_send_stall(uint64_t progress, std::chrono::steady_clock::time_point progressed_at);
    void mark_ended();
    void give_back_at_end();

    std::weak_ptr<connection_impl> connection_;
    strand_type strand_;
    int64_t id_ = -1;
    bool adopted_ = false;
    std::shared_ptr<callbacks> callbacks_;
    released_fn released_;
    std::atomic<phase> phase_{phase::created};
    // Sends not yet acknowledged, in order; the first `unsent_` bytes of the queue's
    // tail are not yet written.
    std::deque<send_record> records_;
    uint64_t queued_end_ = 0;   // stream offset after the last queued byte
    uint64_t written_ = 0;      // stream offset written to packets
    size_t fully_written_ = 0;  // leading records whose every byte was written
    uint64_t acked_ = 0;
    bool fin_wanted_ = false;
    bool fin_written_ = false;
    // The FIN went in a frame of its own, after the last byte had been written.
    bool fin_alone_ = false;
    bool fin_alone_acked_ = false;
    bool announce_ = false;
    bool closed_reported_ = false;
    int in_callback_ = 0;
    bool release_requested_ = false;
    bool let_go_ = false;
    // Since when the stream has had data that stream flow control held back; 0: not held.
    // Written on the strand under the mutex, so that statistics() reads them from anywhere.
    mutable std::mutex flow_mutex_;
    ngtcp2_tstamp flow_blocked_since_ = 0;
    uint64_t flow_blocked_ns_ = 0;

    // Set once the stream finishes sending; on the strand only.
    std::optional<asio::steady_timer> stall_timer_;
    // What a close that does not wait gives back once the stream has ended.
    released_fn released_at_end_;

    std::mutex end_mutex_;
    std::condition_variable end_signal_;
    bool ended_ = false;
};

class listener_impl : public std::enable_shared_from_this<listener_impl> {
public:
    listener_impl(library_type& library, const listener_type::config_type& config);
    ~listener_impl();
    bool start(listener_type::new_connection_fn handler, bool* address_in_use);
    bool stop();
    listener_type::config_type config() const;

private:
    void accept(const ngtcp2_pkt_hd& header, const quic_addr& remote, const uint8_t* data,
                size_t length);
    // What becomes of a new peer, after giving up a handshake for it when full. On the
    // demux's strand.
    connection_admission::verdict make_room(bool validated);
    // A Retry that asks the peer to prove its address, or the close that refuses a token
    // that proves nothing; nothing is kept for the peer.
    void answer_statelessly(socket_demux& demux, const quic_addr& remote,
                            const ngtcp2_pkt_hd& header, bool ask_for_validation);

    library_type& library_;
    mutable std::recursive_mutex mutex_;
    listener_type::config_type config_;
    listener_type::new_connection_fn handler_;
    std::shared_ptr<socket_demux> demux_;
    // The connections accepted so far and not yet seen ended; on the demux's strand only.
    connection_admission admission_;
    bool full_reported_ = false;
    // Seals and checks the tokens of this listener's Retry packets.
    const retry_tokens tokens_;
};

quic_addr address_of(const asio::ip::udp::endpoint& endpoint);
asio::ip::udp::endpoint endpoint_of(const quic_addr& address);
// Close-on-exec, large buffers, non-blocking.
void prepare_socket(asio::ip::udp::socket& socket);

}  // namespace wyq_quic::details
