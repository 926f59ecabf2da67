// QUIC connections over ngtcp2: handshake through the stub provider, packets on the
// connection's strand, the send loop over its streams, timers and the end of a connection.
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "net/quic/connection_impl.hpp"

namespace wyq_quic::details {
namespace {

// Room for any UDP datagram, whose length field has 16 bits, so a client's receive does not cut
// one short.
constexpr size_t receive_room = 65536;
// The largest UDP payload the layer writes: what an Ethernet path carries without
// fragmentation, and on the loopback interface (whose MTU is 64 KiB) larger datagrams
// that save most of the per-packet work.
constexpr size_t max_udp_payload = 1452;
// Stays below 65507 bytes, the most that one UDP datagram over IPv4 can carry.
constexpr size_t max_loopback_udp_payload = 60000;

bool is_loopback(const quic_addr& address) {
    if (quic_address_is_ipv4(address))
        return (ntohl(address.ipv4.sin_addr.s_addr) >> 24) == 127;
    return quic_address_is_ipv6(address) && IN6_IS_ADDR_LOOPBACK(&address.ipv6.sin6_addr);
}
// Packets written per turn before other connections on the worker get theirs.
constexpr int packets_per_turn = 256;
// Announced to the peer as a transport parameter. QUIC uses the smaller of the two sides' values,
// so a peer that announces less shortens it.
constexpr uint64_t idle_timeout_ns = 30ull * NGTCP2_SECONDS;

}  // namespace

// The length is fixed because QUIC packets with a short header carry the connection ID without its
// length, so the receiver must know it beforehand.
ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = local_cid_length;
    tls_stub::system_random(cid.data, cid.datalen);
    return cid;
}

namespace {

// Copies out of memory that ngtcp2 owns. A null or empty address gives an all-zero result, and a
// longer one is cut to the size of quic_addr.
quic_addr address_from(const ngtcp2_addr& address) {
    quic_addr out{};
    if (address.addr && address.addrlen > 0)
        std::memcpy(&out, address.addr, std::min<size_t>(address.addrlen, sizeof out));
    return out;
}

// How often repeated Initials of a refused peer are answered again.
constexpr int max_refusal_answers = 3;

// The result points into `address`, which must outlive it. The non-const reference keeps
// temporaries out, and callers that hold a const address make a local copy first.
ngtcp2_addr ngtcp2_address(quic_addr& address) {
    ngtcp2_addr out{};
    out.addr = &address.base;
    out.addrlen = quic_address_length(address);
    return out;
}

}  // namespace

// Builds a client that has neither a socket nor an ngtcp2 connection yet; open_here() makes both
// through create_client(). Only this constructor sizes receive_buffer_, since accepted connections
// get their datagrams through receive().
connection_impl::connection_impl(library_type& library, const connection_type::info_type& info)
    : crypto_adapter(false, library),
      library_(library),
      accepted_(false),
      strand_(asio::make_strand(library.context())),
      receive_buffer_(receive_room),
      timer_(strand_),
      info_(info) {}

// Builds the accepting side, which shares the demux's socket. It is usable once create_server()
// has succeeded.
connection_impl::connection_impl(library_type& library, std::shared_ptr<socket_demux> demux,
                                 const connection_type::info_type& info)
    : crypto_adapter(true, library),
      library_(library),
      accepted_(true),
      // Its own strand: connections from different peers are read in parallel.
      strand_(asio::make_strand(library.context())),
      demux_(std::move(demux)),
      timer_(strand_),
      info_(info) {}

// The last reference must not be dropped inside an ngtcp2 callback, because ngtcp2 would then be
// deleted beneath its own frames.
connection_impl::~connection_impl() {
    if (conn_) {
        expect_outside_ngtcp2_callback("ngtcp2_conn_del");
        ngtcp2_conn_del(conn_);
    }
}

// The pointer was given to ngtcp2 as a crypto_adapter*, so it has to be cast back to that type
// before the step down to the derived class. A direct cast from void* would miss any offset
// between the two.
connection_impl* connection_impl::of(void* user_data) {
    return static_cast<connection_impl*>(static_cast<crypto_adapter*>(user_data));
}

// Worked out anew at each use, so flush() and send_close() size packet_ for the address the peer
// has at that moment.
size_t connection_impl::payload_limit() const {
    return is_loopback(info_.remote) ? max_loopback_udp_payload : max_udp_payload;
}

// Fills what both sides have in common. create_server() and create_client() add the connection IDs
// afterwards, and after a Retry the token as well.
void connection_impl::settings_for(ngtcp2_settings& settings,
                                   ngtcp2_transport_params& params) const {
    ngtcp2_settings_default(&settings);
    // Must come from the same clock as the timestamps of the later ngtcp2 calls, which are
    // compared with it.
    settings.initial_ts = now_ns();
    settings.max_tx_udp_payload_size = payload_limit();
    // Datagrams of the full size from the start; path MTU probing is not needed for it.
    settings.no_tx_udp_payload_size_shaping = payload_limit() > max_udp_payload;
    // Ceilings for ngtcp2's tuning of the receive windows: the connection's may grow from 32 to 64
    // MiB and a stream's from 8 to 32 MiB.
    settings.max_window = 64ull << 20;
    settings.max_stream_window = 32ull << 20;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = library_.settings().peer_bidi_stream_count;
    // The peer may open no unidirectional streams; the layer works with bidirectional ones.
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_local = 8ull << 20;
    params.initial_max_stream_data_bidi_remote = 8ull << 20;
    // Shared by the streams of the connection: four that each fill their initial 8 MiB window use
    // it up until more credit is given.
    params.initial_max_data = 32ull << 20;
    params.max_idle_timeout = idle_timeout_ns;
}

// Makes the ngtcp2 side of an accepted connection from the client's Initial. `original_dcid` is
// null unless the client came back after a Retry. The object must already be owned by a
// shared_ptr, because the demux gets shared_from_this(). If attach() fails, conn_ stays set and
// the destructor frees it.
bool connection_impl::create_server(const ngtcp2_pkt_hd& header, const ngtcp2_cid* original_dcid) {
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    settings_for(settings, params);
    params.original_dcid = header.dcid;
    if (original_dcid) {
        // The peer checks both IDs against its first Initial and the Retry it answered.
        params.original_dcid = *original_dcid;
        // After a Retry the client addresses its Initial to the ID the Retry carried as its
        // source, so that ID is now the header's destination.
        params.retry_scid = header.dcid;
        params.retry_scid_present = 1;
        settings.token = header.token;
    }
    ngtcp2_callbacks callbacks{};
    fill_all_callbacks(callbacks);
    const ngtcp2_cid scid = random_cid();
    params.initial_scid = scid;
    path_local_ = demux_->local();
    path_remote_ = info_.remote;
    ngtcp2_path path{ngtcp2_address(path_local_), ngtcp2_address(path_remote_), nullptr};
    // The roles swap here: the client's source ID is the destination ID of what this side sends.
    if (ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &callbacks,
                               &settings, &params, memory_.mem(),
                               static_cast<crypto_adapter*>(this)) != 0) {
        // Keeps the destructor and the `!conn_` checks from using a connection that was not made.
        conn_ = nullptr;
        return false;
    }
    if (!attach(conn_, {}))
        return false;
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, uint64_t{library_.settings().keep_alive_interval_ms} * NGTCP2_MILLISECONDS);
    // Both IDs must lead here: the client keeps using the destination it first chose until it has
    // learnt `scid` from an answer. issued_ remembers them for removal at the end.
    for (const ngtcp2_cid& cid : {header.dcid, scid}) {
        issued_.push_back(cid);
        demux_->add(cid, shared_from_this());
    }
    return true;
}

// Ends a refused connection quietly: no packet goes out and no user callback runs, unlike
// finish(). It uses demux_ unconditionally, so it is for accepted connections.
void connection_impl::discard() {
    ended_ = true;
    asio::error_code ignored;
    timer_.cancel(ignored);
    for (const auto& cid : issued_)
        demux_->remove(cid);
    issued_.clear();
}

// Just sets the mark. The refusal goes out when drain() next handles a datagram, which it then
// passes to answer_refused() instead of read().
void connection_impl::refuse() {
    refused_ = true;
}

// Races with on_handshake_completed() for phase_, and the compare-exchange lets one of them win.
// False means the handshake had completed or was already given up, and nothing is done.
bool connection_impl::give_up_handshake() {
    auto expected = handshake_phase::in_progress;
    if (!phase_.compare_exchange_strong(expected, handshake_phase::given_up))
        return false;
    // The phase is settled on the calling thread, but conn_ belongs to the strand, so the close is
    // written there.
    asio::post(strand_, [self = shared_from_this()] {
        if (self->ended_ || !self->conn_)
            return;
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_default(&error);
        ngtcp2_connection_close_error_set_transport_error(&error, NGTCP2_CONNECTION_REFUSED,
                                                          nullptr, 0);
        self->send_close(error);
        self->finish({0, NGTCP2_CONNECTION_REFUSED, 1});
    });
    return true;
}

// The first datagram is read, answered with a close, and that close is kept in refusal_. Later
// datagrams get the same bytes again without going through ngtcp2.
void connection_impl::answer_refused(const uint8_t* data, size_t length, const quic_addr& remote) {
    if (ended_ || !conn_)
        return;
    if (!refusal_.empty()) {
        // The close went missing: the peer sent its Initial again.
        if (refusal_answers_ < max_refusal_answers) {
            ++refusal_answers_;
            demux_->send(remote, refusal_.data(), refusal_.size());
        }
        return;
    }
    quic_addr from = remote;
    ngtcp2_path path{ngtcp2_address(path_local_), ngtcp2_address(from), nullptr};
    ngtcp2_pkt_info info{};
    expect_outside_ngtcp2_callback("ngtcp2_conn_read_pkt");
    // The Initial has to be read before the close is written, since its keys come from the
    // client's destination ID and are installed during the read.
    if (ngtcp2_conn_read_pkt(conn_, &path, &info, data, length, now_ns()) != 0) {
        discard();
        return;
    }
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_transport_error(&error, NGTCP2_CONNECTION_REFUSED, nullptr,
                                                      0);
    ngtcp2_path_storage out_path;
    ngtcp2_path_storage_zero(&out_path);
    refusal_.resize(max_udp_payload);
    expect_outside_ngtcp2_callback("ngtcp2_conn_write_connection_close");
    const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
        conn_, &out_path.path, &info, refusal_.data(), refusal_.size(), &error, now_ns());
    // Zero means that ngtcp2 wrote nothing. Without the discard, refusal_ would stay at its full
    // size and its blank bytes would go out as the answer to the next datagram.
    if (written <= 0) {
        discard();
        return;
    }
    refusal_.resize(static_cast<size_t>(written));
    // The first close counts too, so with the limit of 3 two repeats are answered and further ones
    // are met with silence.
    ++refusal_answers_;
    demux_->send(remote, refusal_.data(), refusal_.size());
    // Kept for three probe time-outs, as a closing connection is, so that repeated
    // Initials meet the close and not a new connection.
    timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
    // The handler holds a shared reference, so the connection lives until the wait ends. A
    // cancelled wait arrives with an error and does not discard again.
    timer_.async_wait(
        asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
            if (!ec)
                self->discard();
        }));
}

// Hands a datagram over to the strand. Only the offer that reports queued_first posts a drain; the
// others are left to the drain already on its way.
void connection_impl::receive(datagram_buffer& buffer, size_t length, const quic_addr& remote) {
    if (inbox_.offer(buffer, length, remote) == datagram_inbox::offer_result::queued_first)
        asio::post(strand_, [self = shared_from_this()] { self->drain(); });
}

// For bytes the caller keeps: they are copied, because drain() reads them after this call has
// returned.
void connection_impl::receive(const uint8_t* data, size_t length, const quic_addr& remote) {
    datagram_buffer bytes(data, data + length);
    receive(bytes, length, remote);
}

// Works through the queued datagrams on the strand. If one of them ends the connection, read() and
// flush() return at once for the rest, so the loop needs no check of its own.
void connection_impl::drain() {
    auto batch = inbox_.take();
    for (auto& d : batch) {
        if (refused_)
            answer_refused(d.bytes.data(), d.length, d.remote);
        else
            read(d.bytes.data(), d.length, d.remote, false);
    }
    // One write turn for the whole batch: fewer acknowledgement packets.
    if (!refused_)
        flush();
    // Must follow the loop, which reads the datagrams' bytes from the batch.
    inbox_.give_back(batch);
}

// Opens a connected UDP socket and starts ngtcp2 as a client on it. A failure at any step just
// returns false; open_here() then closes the socket and marks the connection as ended.
bool connection_impl::create_client() {
    // With no address of a family to connect to, the socket would be left unconnected.
    if (!quic_address_is_ipv4(info_.remote) && !quic_address_is_ipv6(info_.remote))
        return false;
    asio::error_code ec;
    own_socket_ = std::make_unique<asio::ip::udp::socket>(strand_);
    const auto remote = endpoint_of(info_.remote);
    own_socket_->open(remote.protocol(), ec);
    if (ec)
        return false;
    prepare_socket(*own_socket_);
    // Without a wanted address or port the bind is skipped and the system picks both at the
    // connect.
    if (!quic_address_is_any(info_.local) || quic_address_port(info_.local) != 0) {
        quic_addr local = info_.local;
        if (quic_address_is_any(local))
            local = quic_address_with_port(quic_addr{}, quic_address_port(info_.local));
        // A wildcard takes the remote's address family, for which the socket was opened; a
        // wildcard of the other family could not be bound to it.
        auto endpoint = quic_address_is_any(local)
                            ? asio::ip::udp::endpoint(remote.protocol(), quic_address_port(local))
                            : endpoint_of(local);
        own_socket_->bind(endpoint, ec);
        if (ec)
            return false;
    }
    // Connecting a UDP socket sends nothing. It fixes the peer, so the system passes on datagrams
    // from that address alone, and it settles the local address.
    own_socket_->connect(remote, ec);
    if (ec)
        return false;
    // Read after the connect, because until then the local address may still be a wildcard, which
    // is no use as a path for ngtcp2.
    path_local_ = address_of(own_socket_->local_endpoint(ec));
    if (ec)
        return false;
    path_remote_ = info_.remote;

    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    settings_for(settings, params);
    ngtcp2_callbacks callbacks{};
    fill_all_callbacks(callbacks);
    // The client invents the server's first ID, from which the Initial keys are derived; the
    // server's answer replaces it with one of its own.
    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    params.initial_scid = scid;
    ngtcp2_path path{ngtcp2_address(path_local_), ngtcp2_address(path_remote_), nullptr};
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                               &settings, &params, memory_.mem(),
                               static_cast<crypto_adapter*>(this)) != 0) {
        conn_ = nullptr;
        return false;
    }
    if (!attach(conn_, quic_address_host_text(info_.remote)))
        return false;
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, uint64_t{library_.settings().keep_alive_interval_ms} * NGTCP2_MILLISECONDS);
    // Started last, because read() drops whatever arrives while conn_ is null.
    start_receiving_client();
    return true;
}

// Keeps one receive outstanding and starts the next after the datagram has been read, as
// receive_buffer_ and sender_ are reused. The handler's shared reference keeps the connection
// alive until finish() closes the socket and the receive is aborted.
void connection_impl::start_receiving_client() {
    own_socket_->async_receive_from(
        asio::buffer(receive_buffer_), sender_,
        asio::bind_executor(
            strand_, [self = shared_from_this()](const asio::error_code& ec, size_t length) {
                // These end the loop. Other errors, such as a refused port reported by the system,
                // skip the read and the receive is started again.
                if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
                    self->ended_ || !self->own_socket_->is_open()) {
                    return;
                }
                if (!ec)
                    self->read(self->receive_buffer_.data(), length, address_of(self->sender_));
                if (!self->ended_)
                    self->start_receiving_client();
            }));
}

// On this connection's strand, or off the worker threads, the result tells whether the opening
// worked. On another strand's worker true means only that it was posted, and a later failure
// arrives through the closed callback.
bool connection_impl::open(connection_type::connected_fn connected,
                           connection_type::closed_fn closed,
                           connection_type::new_stream_fn new_stream) {
    auto installed = std::make_shared<callbacks>(
        callbacks{std::move(connected), std::move(closed), std::move(new_stream)});
    if (strand_.running_in_this_thread() || !library_type::on_worker_thread())
        return run_on(strand_, [&] { return open_here(installed); });
    // On another connection's worker thread: waiting here for this strand could wait for
    // a strand that waits for ours.
    if (ended_)
        return false;
    asio::post(strand_, [self = shared_from_this(), installed] {
        if (!self->open_here(installed) && installed->closed)
            self->call_user([&] {
                // Called directly, since a failed open_here() has not installed the callbacks for
                // finish() to find. ngtcp2's error codes are negative and are reported with the
                // sign turned.
                installed->closed({static_cast<uint64_t>(-NGTCP2_ERR_INTERNAL), 0, 1});
            });
    });
    return true;
}

// Runs on the strand. A second open just replaces the callbacks; an accepted connection already
// has its conn_ and needs nothing more.
bool connection_impl::open_here(const std::shared_ptr<callbacks>& installed) {
    if (ended_)
        return false;
    if (opened_) {
        callbacks_ = installed;
        return true;
    }
    if (!accepted_ && !create_client()) {
        if (own_socket_) {
            asio::error_code ignored;
            own_socket_->close(ignored);
        }
        // A client that could not be created stays ended, so a later open() returns false instead
        // of trying again.
        ended_ = true;
        return false;
    }
    callbacks_ = installed;
    opened_ = true;
    // Sends the client's first Initial and arms the timer. An accepted connection is flushed by
    // drain() instead.
    if (!accepted_)
        flush();
    return true;
}

// On the strand the close runs at once. A wait asked for on a worker thread of another strand is
// not carried out: the close is posted, since blocking there could hold up the very strand it
// waits for.
void connection_impl::close(bool wait) {
    // The end runs whole on the strand, so waiting for it is waiting for the strand.
    if (strand_.running_in_this_thread())
        close_locally();
    else if (wait && !library_type::on_worker_thread())
        run_on(strand_, [this] { close_locally(); });
    else
        asio::post(strand_, [self = shared_from_this()] { self->close_locally(); });
}

// Writes a single close packet. In the closing period a close has already gone out, and in the
// draining period QUIC forbids sending anything.
void connection_impl::send_close(const ngtcp2_connection_close_error& error) {
    if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) ||
        ngtcp2_conn_is_in_draining_period(conn_)) {
        return;
    }
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    packet_.resize(payload_limit());
    expect_outside_ngtcp2_callback("ngtcp2_conn_write_connection_close");
    const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
        conn_, &path.path, &info, packet_.data(), packet_.size(), &error, now_ns());
    if (written > 0)
        send_packet(path.path, packet_.data(), static_cast<size_t>(written));
}

// Ends the connection at this side's wish with application error 0. An accepted connection has
// conn_ from the start, so it is closed even if it was not opened.
void connection_impl::close_locally() {
    // Never opened: nothing to end, and it may still be opened.
    if (ended_ || (!opened_ && !conn_))
        return;
    if (inside_ngtcp2_callback()) {
        // A close from a callback of the connection's own: the close goes out once the
        // callback has returned.
        asio::post(strand_, [self = shared_from_this()] { self->close_locally(); });
        return;
    }
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
    // The close must go out before finish(), which closes the client's socket; send_packet() skips
    // a closed one.
    send_close(error);
    finish({0, 0, 0});
}

// Ends the connection because of an ngtcp2 error. The user gets both the library's code, made
// positive, and the QUIC code that was put on the wire.
void connection_impl::fail(int error) {
    ngtcp2_connection_close_error close_error;
    ngtcp2_connection_close_error_default(&close_error);
    if (error == NGTCP2_ERR_CRYPTO && conn_ && ngtcp2_conn_get_tls_alert(conn_) != 0) {
        // A TLS alert maps to QUIC code 0x100 plus the alert: handshake_failure, 40, becomes
        // 0x128.
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &close_error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&close_error, error, nullptr, 0);
    }
    send_close(close_error);
    finish({static_cast<uint64_t>(-static_cast<int64_t>(error)), close_error.error_code, 1});
}

// The common end of an opened connection; a second call does nothing. In the calls here the last
// field of the reason is 0 for a local close, 1 for an error or time-out and 2 for a close by the
// peer. Streams end first, and the closed callback comes last.
void connection_impl::finish(const connection_type::closed_reason_type& reason) {
    if (ended_)
        return;
    // Set before any callback runs, so that one which closes the connection or opens a stream
    // meets an ended connection.
    ended_ = true;
    {
        std::lock_guard lock(statistics_mutex_);
        statistics_valid_ = false;
    }
    asio::error_code ignored;
    timer_.cancel(ignored);
    if (demux_) {
        for (const auto& cid : issued_)
            demux_->remove(cid);
        issued_.clear();
    }
    if (own_socket_)
        own_socket_->close(ignored);
    // The callbacks of the streams and of the connection run guarded: every stream ends
    // and the closed callback runs, whatever one of them throws.
    auto streams = std::move(streams_);
    // A moved-from map has no specified content, so it is emptied. Looping over the local copy
    // lets a stream call forget_stream() without disturbing the iteration.
    streams_.clear();
    for (auto& [id, stream] : streams)
        stream->connection_ended();
    // Moved out so that the callbacks go away with this call; one that captured the connection
    // would otherwise keep it alive.
    auto installed = std::move(callbacks_);
    if (installed && installed->closed)
        call_user([&] { installed->closed(reason); });
}

// Inside an ngtcp2 callback no close may be written, so only the flag is set. Elsewhere the
// failure is posted, which lets the running code finish first, and ended_ is checked again because
// the connection may end in between.
void connection_impl::user_callback_threw() {
    if (inside_ngtcp2_callback()) {
        user_callback_failed_ = true;
        return;
    }
    if (!ended_) {
        asio::post(strand_, [self = shared_from_this()] {
            if (!self->ended_)
                self->fail(NGTCP2_ERR_CALLBACK_FAILURE);
        });
    }
}

// Only accepted connections share a socket and need their IDs registered; a client has a socket to
// itself.
void connection_impl::on_connection_id_issued(const ngtcp2_cid& cid) {
    if (demux_) {
        issued_.push_back(cid);
        demux_->add(cid, shared_from_this());
    }
}

void connection_impl::on_certificate_received() {
    // The stub provider presents no certificate: the holder is a plain one.
    auto holder = std::make_shared<const credential_type>();
    std::lock_guard lock(info_mutex_);
    peer_certificate_ = std::move(holder);
}

std::shared_ptr<const credential_type> connection_impl::peer_certificate() const {
    std::lock_guard lock(info_mutex_);
    return peer_certificate_;
}

// The peer has given this ID up, so packets that carry it no longer belong here. Leaving it in
// issued_ would make finish() remove it a second time.
void connection_impl::on_connection_id_retired(const ngtcp2_cid& cid) {
    if (!demux_)
        return;
    demux_->remove(cid);
    issued_.erase(std::remove_if(issued_.begin(), issued_.end(),
                                 [&](const ngtcp2_cid& c) { return ngtcp2_cid_eq(&c, &cid); }),
                  issued_.end());
}

// Feeds one datagram to ngtcp2, which runs the callbacks below within the call, and then acts on
// the result. drain() passes false for `then_flush` and writes once after the whole batch.
void connection_impl::read(const uint8_t* data, size_t length, const quic_addr& remote,
                           bool then_flush) {
    if (ended_ || !conn_)
        return;
    quic_addr from = remote;
    ngtcp2_path path{ngtcp2_address(path_local_), ngtcp2_address(from), nullptr};
    ngtcp2_pkt_info info{};
    expect_outside_ngtcp2_callback("ngtcp2_conn_read_pkt");
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, length, now_ns());
    // The connection was ended from the other side, and nothing may be sent any more: finish() is
    // called without a close packet, with the error code ngtcp2 recorded.
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error error;
        ngtcp2_conn_get_connection_close_error(conn_, &error);
        finish({0, error.error_code, 2});
        return;
    }
    // ngtcp2 asks for the connection to be dropped silently, hence finish() and not fail(), which
    // would send a close.
    if (rv == NGTCP2_ERR_DROP_CONN) {
        finish({static_cast<uint64_t>(-rv), 0, 1});
        return;
    }
    if (rv != 0 && ngtcp2_err_is_fatal(rv)) {
        fail(rv);
        return;
    }
    // A crypto error is outside ngtcp2's fatal range, so the test above does not catch it and it
    // is named here.
    if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
        fail(rv);
        return;
    }
    follow_path();
    sample_transport_state();
    if (then_flush)
        flush();
}

void connection_impl::follow_path() {
    // ngtcp2 moves the connection to the peer's new address (a NAT rebinding, say) and
    // validates it; the info follows.
    const ngtcp2_path* current = ngtcp2_conn_get_path(conn_);
    // The path's addresses point into ngtcp2's memory, so they are copied before they are compared
    // and kept.
    const quic_addr remote = address_from(current->remote);
    const quic_addr local = address_from(current->local);
    const bool remote_changed = !quic_address_equal(remote, path_remote_);
    const bool local_changed = !quic_address_equal(local, path_local_);
    if (!remote_changed && !local_changed)
        return;
    path_remote_ = remote;
    path_local_ = local;
    std::lock_guard lock(info_mutex_);
    if (remote_changed)
        info_.remote = remote;
    // The port in the info stays as it is; only the address follows the path.
    if (local_changed)
        quic_address_copy_keep_port(info_.local, local);
}

// Takes one snapshot for both the heard clock and the statistics. It runs after a packet was read
// and after the timer fired, the moments at which the probe count changes.
void connection_impl::sample_transport_state() {
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    follow_peer_heard(stat);
    sample_statistics(stat);
}

// Suppose the clock has run from 0, a sample at 5 s finds a probe time-out and one at 8 s finds
// the count back at 0. At 10 s the clock reads 7 s: the 5 before and the 2 since.
void connection_impl::follow_peer_heard(const ngtcp2_conn_stat& stat) {
    // A probe time-out passes only when what was sent went unacknowledged for that long,
    // and the count starts again with the next acknowledgement.
    heard_.set(stat.pto_count == 0, now_ns());
}

// ngtcp2 keeps no largest round trip and no count of congestion events, so both are gathered here
// from one sample to the next.
void connection_impl::sample_statistics(const ngtcp2_conn_stat& stat) {
    max_rtt_ = std::max(max_rtt_, stat.latest_rtt);
    // A recovery period is known by its start time and is counted once however often it is
    // sampled: starts of 5, 5 and 9 make two events. UINT64_MAX means there has been none.
    if (stat.congestion_recovery_start_ts != UINT64_MAX &&
        stat.congestion_recovery_start_ts != last_recovery_start_) {
        last_recovery_start_ = stat.congestion_recovery_start_ts;
        ++congestion_events_;
    }
    auto microseconds = [](ngtcp2_duration d) {
        // Nanoseconds to microseconds, held at the 32-bit maximum instead of wrapping: 25,000,000
        // ns gives 25,000.
        return static_cast<uint32_t>(std::min<uint64_t>(d / NGTCP2_MICROSECONDS, UINT32_MAX));
    };
    connection_type::statistics_type sample;
    sample.rtt_us = microseconds(stat.smoothed_rtt);
    // Before the first sample ngtcp2 holds its initial guess; no sample, no minimum.
    sample.min_rtt_us = stat.first_rtt_sample_ts == UINT64_MAX ? 0 : microseconds(stat.min_rtt);
    sample.max_rtt_us = microseconds(max_rtt_);
    sample.congestion_events = congestion_events_;
    sample.congestion_window = static_cast<uint32_t>(std::min<uint64_t>(stat.cwnd, UINT32_MAX));
    std::lock_guard lock(statistics_mutex_);
    statistics_ = sample;
    statistics_valid_ = true;
}

void connection_impl::send_packet(const ngtcp2_path& path, const uint8_t* data, size_t length) {
    if (demux_) {
        // Each packet goes where ngtcp2 says: a path being validated may not be the
        // connection's current one.
        demux_->send(path.remote.addrlen > 0 ? address_from(path.remote) : path_remote_, data,
                     length);
    } else if (own_socket_ && own_socket_->is_open()) {
        asio::error_code ignored;
        // A datagram that could not be sent counts as lost, and ngtcp2's loss recovery deals with
        // it.
        own_socket_->send(asio::buffer(data, length), 0, ignored);
    }
}

// One turn of sending. Each pass offers ngtcp2 the data of one stream, or none, and ngtcp2 packs
// several passes into a packet while there is room. False means that fail() has ended the
// connection.
bool connection_impl::write_streams(std::vector<uint8_t>& packet, ngtcp2_path_storage& path) {
    // The marks hold for one turn, since the peer may have given new credit since the last.
    for (auto& [id, stream] : streams_)
        stream->blocked = false;
    // info() copies under its lock, because apply() may run on another thread; a change takes
    // effect with the next turn.
    const bool round_robin = info().stream_scheduling == 1;
    // Counts packets sent, not passes: filling a packet from three streams takes several passes
    // and counts as one.
    for (int packets = 0; packets < packets_per_turn;) {
        stream_impl* chosen = nullptr;
        auto pick = [&](auto first, auto last) {
            for (auto it = first; it != last && !chosen; ++it) {
                if (!it->second->blocked && it->second->has_pending())
                    chosen = it->second.get();
            }
        };
        // With streams 0, 4 and 8 and stream 4 served last, the search goes 8, then 0, then 4. The
        // second pick finds `chosen` set and does nothing if the first succeeded. Without round
        // robin the lowest ID goes first for as long as it has something to send.
        if (round_robin) {
            pick(streams_.upper_bound(last_served_), streams_.end());
            pick(streams_.begin(), streams_.end());
        } else {
            pick(streams_.begin(), streams_.end());
        }
        // At most 16 pieces are offered in a pass; what is left over is pending for the next one.
        ngtcp2_vec pieces[16];
        size_t count = 0;
        size_t total = 0;
        bool fin = false;
        // With -1 ngtcp2 writes no stream data, just what it has itself to send, such as
        // acknowledgements, and completes a packet begun in earlier passes.
        int64_t id = -1;
        // Asks ngtcp2 to keep the packet open when there is room left. It then returns
        // NGTCP2_ERR_WRITE_MORE, and the same buffer must be passed again until the packet is
        // complete.
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (chosen) {
            count = chosen->gather(pieces, 16, fin);
            for (size_t i = 0; i < count; ++i)
                total += pieces[i].len;
            id = chosen->id();
            last_served_ = id;
            if (fin)
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        // ngtcp2 leaves -1 when no STREAM frame was written, which differs from 0, a frame without
        // data.
        ngtcp2_ssize taken = -1;
        ngtcp2_pkt_info info{};
        expect_outside_ngtcp2_callback("ngtcp2_conn_writev_stream");
        const ngtcp2_ssize written =
            ngtcp2_conn_writev_stream(conn_, &path.path, &info, packet.data(), packet.size(),
                                      &taken, flags, id, pieces, count, now_ns());
        if (written < 0) {
            // The data is in the unfinished packet, so the stream is told now. The end counts as
            // sent only with the last byte: of 3000 bytes offered with the end, 1200 taken leave
            // it pending.
            if (written == NGTCP2_ERR_WRITE_MORE) {
                chosen->sent(static_cast<size_t>(taken), fin && size_t(taken) == total);
                continue;
            }
            // These concern one stream. It is passed over for the rest of the turn, and the others
            // go on; without the mark the loop would choose it again and again.
            if (chosen &&
                (written == NGTCP2_ERR_STREAM_DATA_BLOCKED ||
                 written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                chosen->blocked = true;
                if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED)
                    chosen->blocked_by_flow_control(true);
                continue;
            }
            fail(static_cast<int>(written));
            return false;
        }
        if (chosen && count == 0 && !fin)
            chosen->sent(0, false);  // the announcement went out, or cannot
        if (chosen && taken >= 0) {
            chosen->sent(static_cast<size_t>(taken), fin && size_t(taken) == total);
            if (taken > 0)
                chosen->blocked_by_flow_control(false);
        }
        // Nothing to send, or congestion control or pacing forbids it for now. The turn ends, and
        // an acknowledgement or the timer starts the next one.
        if (written == 0)
            return true;
        send_packet(path.path, packet.data(), static_cast<size_t>(written));
        ++packets;
    }
    // More to write: let the other connections of this worker have a turn first.
    asio::post(strand_, [self = shared_from_this()] { self->flush(); });
    return true;
}

// The way to get pending data and acknowledgements out, followed by arming the timer, as writing
// changes when ngtcp2 next needs attention. Inside a callback several calls share one posted
// flush.
void connection_impl::flush() {
    if (ended_ || !conn_)
        return;
    if (inside_ngtcp2_callback()) {
        // ngtcp2 writes nothing from inside its callbacks: once this one has returned.
        if (!flush_posted_) {
            flush_posted_ = true;
            asio::post(strand_, [self = shared_from_this()] {
                // Cleared before the flush, so that a request made during it can be posted again.
                self->flush_posted_ = false;
                self->flush();
            });
        }
        return;
    }
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    packet_.resize(payload_limit());
    // The connection has ended in fail(), and its timer must stay cancelled.
    if (!write_streams(packet_, path))
        return;
    arm_timer();
}

// Waits for ngtcp2's next deadline. Setting the timer anew cancels the earlier wait, whose handler
// returns on its error. The weak reference keeps a pending timer from holding the connection
// alive.
void connection_impl::arm_timer() {
    if (ended_ || !conn_)
        return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX)
        return;
    const ngtcp2_tstamp now = now_ns();
    // A deadline already past gives a wait of 0; the plain subtraction would wrap round to a huge
    // one.
    timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    timer_.async_wait(
        asio::bind_executor(strand_, [weak = weak_from_this()](const asio::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->ended_)
                return;
            const int rv = ngtcp2_conn_handle_expiry(self->conn_, now_ns());
            // QUIC ends an idle connection without a packet, so no close is sent.
            if (rv == NGTCP2_ERR_IDLE_CLOSE) {
                self->finish({static_cast<uint64_t>(-rv), 0, 1});
                return;
            }
            if (rv != 0) {
                self->fail(rv);
                return;
            }
            // Sampled here because a probe time-out that just passed stops the heard clock. The
            // flush then writes the probe and arms the timer again.
            self->sample_transport_state();
            self->flush();
        }));
}

connection_type::info_type connection_impl::info() const {
    std::lock_guard lock(info_mutex_);
    return info_;
}

// Takes over just the two settings that may change while the connection runs; the other fields of
// `info` are ignored.
bool connection_impl::apply(const connection_type::info_type& info) {
    std::lock_guard lock(info_mutex_);
    info_.send_buffering = info.send_buffering;
    info_.stream_scheduling = info.stream_scheduling;
    return true;
}

// Off the strand the caller gets the latest stored sample, as ngtcp2 may not be asked from another
// thread. False before the first sample and after the end.
bool connection_impl::statistics(connection_type::statistics_type& out) {
    // Must come before the lock, because sample_statistics() takes the same mutex.
    if (strand_.running_in_this_thread() && conn_ && !ended_)
        sample_transport_state();
    std::lock_guard lock(statistics_mutex_);
    if (!statistics_valid_)
        return false;
    out = statistics_;
    return true;
}

// Returns -1 when the connection is not running or the peer's stream limit is reached. ngtcp2 gets
// no pointer to the stream; the callbacks look it up in streams_ by its ID.
int64_t connection_impl::open_stream(const std::shared_ptr<stream_impl>& stream) {
    if (ended_ || !conn_)
        return -1;
    int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0)
        return -1;
    streams_[id] = stream;
    return id;
}

// Later callbacks for this ID find no stream and skip it, while on_stream_data() still returns the
// credit for its bytes.
void connection_impl::forget_stream(int64_t id) {
    streams_.erase(id);
}

// Ends both directions: our side is reset and the peer is asked to stop sending.
void connection_impl::abandon_stream(int64_t id) {
    let_go(id, true);
}

void connection_impl::let_go_of_peer_direction(int64_t id) {
    // Once the packet being read is done with: the peer's FIN often comes in the packet
    // that acknowledges ours, and then there is nothing to let go of.
    asio::post(strand_, [self = shared_from_this(), id] {
        // The stream has closed in the meantime, so no answer is awaited.
        if (self->streams_.count(id) == 0)
            return;
        self->let_go(id, false);
        self->flush();
    });
}

// Shuts the stream, or just its receiving side, and starts the wait for the peer's answer.
// on_stream_close() ends that wait.
void connection_impl::let_go(int64_t id, bool both) {
    if (ended_ || !conn_)
        return;
    // Counted first: ngtcp2 may close the stream within the call, when the peer has
    // nothing left to answer.
    const ngtcp2_tstamp now = now_ns();
    abandoned_.add(id, now, heard_.at(now), answer_time());
    const int shut = both ? ngtcp2_conn_shutdown_stream(conn_, id, 0)
                          : ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    // Nothing was asked of the peer, so no answer will come and the entry must not count against
    // it.
    if (shut != 0)
        abandoned_.answered(id);
    if (abandoned_.exceeded(now, heard_.at(now))) {
        // Ended outside whatever ngtcp2 callback let the stream go.
        asio::post(strand_, [self = shared_from_this()] {
            if (!self->ended_)
                self->fail(NGTCP2_ERR_PROTO);
        });
        return;
    }
    watch_abandoned();
}

// With a probe time-out of 100 ms and a deadline of 10 s, an answer is due after 300 ms and must
// come within 10.3 s of heard time. A time-out of 5 s would give 15 s, which is cut to 10 s, so 20
// s in all.
uint64_t connection_impl::answer_time() const {
    // Three probe time-outs, as long as a closing connection waits for its peer; never
    // longer than the deadline itself, so that a peer that inflates its round trip holds
    // a stream for at most twice the deadline.
    const uint64_t deadline =
        uint64_t{library_.bounds().abandoned_stream_deadline_ms} * NGTCP2_MILLISECONDS;
    return std::min<uint64_t>(3 * ngtcp2_conn_get_pto(conn_), deadline);
}

void connection_impl::watch_abandoned() {
    const ngtcp2_tstamp now = now_ns();
    const uint64_t next = abandoned_.next_check(now, heard_.at(now));
    // The timer already fires in time: a stream let go later is not due earlier, unless
    // it is the one that takes the count past the cap.
    if (ended_ || next == abandoned_streams::none || next >= abandoned_check_at_)
        return;
    abandoned_check_at_ = next;
    // The difference cannot wrap, as next_check() returns at least `now`. An earlier wait is
    // cancelled by this one.
    abandoned_timer_.expires_after(std::chrono::nanoseconds(next - now));
    abandoned_timer_.async_wait(
        asio::bind_executor(strand_, [weak = weak_from_this()](const asio::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->ended_)
                return;
            // Marks that no wait is pending. With the old time left in place, watch_abandoned()
            // would take the timer for set and return.
            self->abandoned_check_at_ = abandoned_streams::none;
            // While the peer is not heard its deadlines stand still: the check comes
            // back when they would run out if it were heard again.
            const ngtcp2_tstamp at = now_ns();
            if (self->abandoned_.exceeded(at, self->heard_.at(at)))
                self->fail(NGTCP2_ERR_PROTO);
            else
                self->watch_abandoned();
        }));
}

int connection_impl::on_handshake_completed(ngtcp2_conn*, void* user_data) {
    return ngtcp2_callback([&] {
        auto* self = of(user_data);
        auto expected = handshake_phase::in_progress;
        if (!self->phase_.compare_exchange_strong(expected, handshake_phase::completed))
            return self->callback_result();  // given up: the end is on its way
        {
            std::lock_guard lock(self->info_mutex_);
            // A client that left its port open gets the number the system chose.
            if (quic_address_port(self->info_.local) == 0)
                quic_address_set_port(self->info_.local, quic_address_port(self->path_local_));
            self->info_.application_protocol = self->negotiated_protocol();
        }
        // The copy keeps the callbacks alive while one runs, even if it calls open() and replaces
        // them. The info lock has been released by now, so the callback may call info().
        auto installed = self->callbacks_;
        if (installed && installed->connected)
            self->call_user([&] { installed->connected(); });
        return self->callback_result();
    });
}

// A stream the peer opened. It is offered to the user by reference and shut if the handle is still
// valid afterwards, which is also the case when no callback is installed.
int connection_impl::on_stream_open(ngtcp2_conn* conn, int64_t id, void* user_data) {
    return ngtcp2_callback([&] {
        auto* self = of(user_data);
        auto impl = std::make_shared<stream_impl>(self->shared_from_this(), id, nullptr);
        // Entered before the user hears of it, so that what the callback does with the stream
        // finds it in the map.
        self->streams_[id] = impl;
        auto installed = self->callbacks_;
        stream_type stream(impl);
        impl.reset();
        if (installed && installed->new_stream)
            self->call_user([&] { installed->new_stream(stream); });
        if (stream.valid()) {
            // Not taken: refused.
            ngtcp2_conn_shutdown_stream(conn, id, 0);
        }
        return self->callback_result();
    });
}

int connection_impl::on_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                                    const uint8_t* data, size_t length, void* user_data, void*) {
    return ngtcp2_callback([&] {
        auto* self = of(user_data);
        const auto found = self->streams_.find(id);
        if (found != self->streams_.end()) {
            // The copy keeps the stream alive if its delivery leads to forget_stream().
            auto stream = found->second;
            stream->deliver(data, length, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        }
        // Whatever the stream's owner did with them, the bytes are consumed.
        ngtcp2_conn_extend_max_stream_offset(conn, id, length);
        // Credit is due at both levels. Without this one the connection's window would run out,
        // though each stream still had room.
        ngtcp2_conn_extend_max_offset(conn, length);
        return self->callback_result();
    });
}

// ngtcp2 refers to stream data without copying it, so the stream must keep its bytes until this
// reports them. The relaxed counter is a bare sign of progress and orders no other data.
int connection_impl::on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length,
                              void* user_data, void*) {
    return ngtcp2_callback([&] {
        auto* self = of(user_data);
        self->progress_.fetch_add(1, std::memory_order_relaxed);
        const auto found = self->streams_.find(id);
        if (found != self->streams_.end()) {
            auto stream = found->second;
            stream->acknowledged(offset, length);
        }
        return self->callback_result();
    });
}

int connection_impl::on_stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t,
                                     void* user_data, void*) {
    return ngtcp2_callback([&] {
        // The peer's stream count bounds its streams open at once: one that ended makes
        // room for another (ngtcp2 leaves that to the application).
        if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id))
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        auto* self = of(user_data);
        // Done before the lookup, because a stream let go of may have left streams_ already while
        // its answer was still awaited.
        self->abandoned_.answered(id);
        const auto found = self->streams_.find(id);
        if (found != self->streams_.end()) {
            auto stream = found->second;
            // Erased before the stream is told, since what it does in return may change the map
            // and leave `found` invalid.
            self->streams_.erase(found);
            stream->stream_closed();
        }
        return self->callback_result();
    });
}

int connection_impl::on_stream_reset(ngtcp2_conn* conn, int64_t id, uint64_t, uint64_t,
                                     void* user_data, void*) {
    return ngtcp2_callback([&] {
        auto* self = of(user_data);
        const auto found = self->streams_.find(id);
        if (found != self->streams_.end()) {
            auto stream = found->second;
            // The entry stays in streams_, so on_stream_close() will tell the stream again unless
            // it has been forgotten by then.
            stream->stream_closed();
        }
        // The stream has ended for its owner, who sends nothing more on it: our direction
        // ends too, so that the stream closes instead of staying half open.
        ngtcp2_conn_shutdown_stream_write(conn, id, 0);
        return self->callback_result();
    });
}

int connection_impl::on_stream_credit(ngtcp2_conn*, int64_t, uint64_t, void* user_data, void*) {
    return ngtcp2_callback([&] {
        // The peer made room: a stream that waits for it waits on a live peer.
        of(user_data)->progress_.fetch_add(1, std::memory_order_relaxed);
        // No user callback runs here, so there is no failure of one to report.
        return 0;
    });
}

void connection_impl::fill_all_callbacks(ngtcp2_callbacks& callbacks) {
    // The adapter goes first, so that the assignments below stand if both set the same member.
    crypto_adapter::fill_callbacks(callbacks);
    callbacks.handshake_completed = on_handshake_completed;
    callbacks.stream_open = on_stream_open;
    callbacks.recv_stream_data = on_stream_data;
    callbacks.acked_stream_data_offset = on_acked;
    callbacks.stream_close = on_stream_close;
    callbacks.stream_reset = on_stream_reset;
    callbacks.extend_max_stream_data = on_stream_credit;
}

}  // namespace wyq_quic::details
