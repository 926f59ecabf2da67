// QUIC listeners, and the public faces of connections and listeners.
#include <asio/post.hpp>

#include <algorithm>
#include <optional>

#include "net/net_log.hpp"
#include "net/quic/connection_impl.hpp"
#include "net/quic/connection_manager.hpp"

namespace wyq_quic {
namespace details {

// Accepts QUIC connections on a bound socket and wraps connections and listeners in movable public
// objects. A first packet reaches accept on the demux's strand, where its token is checked,
// admission decides, and a connection_impl is created and posted to the handler. mutex_ guards
// demux_, handler_ and config_, which other threads reach through start, stop and config. The
// public classes own their implementation through impl_, forward calls to it, and close or stop it
// when they are destroyed.
listener_impl::listener_impl(library_type& library, const listener_type::config_type& config)
    : library_(library),
      config_(config),
      admission_(config.max_connections, config.max_handshakes) {}

listener_impl::~listener_impl() {
    stop();
}

// Only the first call binds; a call while the listener runs just replaces the handler. When
// binding fails, demux_ stays empty and handler_ is untouched, so start can be called again.
bool listener_impl::start(listener_type::new_connection_fn handler, bool* address_in_use) {
    std::unique_lock lock(mutex_);
    if (!demux_) {
        auto demux =
            std::make_shared<socket_demux>(library_, asio::make_strand(library_.context()));
        bool in_use = false;
        if (!demux->bind(config_.address, in_use)) {
            if (address_in_use)
                *address_in_use = in_use;
            return false;
        }
        // From here on config() reports the address the socket is bound to instead of the one
        // asked for.
        config_.address = demux->local();
        // The callback holds a bare this, so it must be detached before the listener goes; the
        // destructor does that through stop(). It is set before receiving starts, so that the
        // first datagram already finds it.
        demux->set_accept([this](const ngtcp2_pkt_hd& header, const quic_addr& remote,
                                 const uint8_t* data,
                                 size_t length) { accept(header, remote, data, length); });
        demux->start_receiving();
        demux_ = std::move(demux);
    }
    auto old = std::move(handler_);
    handler_ = std::move(handler);
    return true;
}

bool listener_impl::stop() {
    // Both are declared outside the locked block, so the demux reference and the old handler, with
    // whatever it captured, are let go after mutex_ is released.
    std::shared_ptr<socket_demux> demux;
    listener_type::new_connection_fn old;
    {
        std::unique_lock lock(mutex_);
        demux = std::move(demux_);
        old = std::move(handler_);
        // A moved-from handler need not be empty, and the task posted by accept tests handler_
        // before calling it.
        handler_ = nullptr;
    }
    // mutex_ must be free by now: accept takes it on this strand, so waiting for the strand while
    // holding it could deadlock. A second stop finds no demux and skips this.
    if (demux) {
        // After this no accept runs: it ran on the same strand.
        run_on(demux->strand(), [&] { demux->stop_accepting(); });
    }
    return true;
}

listener_type::config_type listener_impl::config() const {
    std::unique_lock lock(mutex_);
    return config_;
}

// Asks admission for a verdict and keeps the log to one line for each full spell. The verdicts
// ignore, ignore, validate, ignore, admit, ignore log twice: at the first, and at the last because
// the admit reset the flag.
connection_admission::verdict listener_impl::make_room(bool validated) {
    const auto verdict = admission_.admit(validated);
    // Said once while full: a Retry answered while full is no room made.
    if (verdict == connection_admission::verdict::admit)
        full_reported_ = false;
    if (verdict != connection_admission::verdict::ignore)
        return verdict;
    if (!full_reported_) {
        full_reported_ = true;
        qiv::net::log_connection_limit("QUIC", admission_.open());
    }
    return verdict;
}

// Replies from a stack buffer without creating a connection, so a peer that is turned away or has
// yet to prove its address leaves no connection state behind.
void listener_impl::answer_statelessly(socket_demux& demux, const quic_addr& remote,
                                       const ngtcp2_pkt_hd& header, bool ask_for_validation) {
    uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    ngtcp2_ssize written;
    if (ask_for_validation) {
        // The ID the peer sends its next Initial to, of the length of the layer's own.
        const ngtcp2_cid retry_cid = random_cid();
        // The token is made from the peer's address, the ID it first used and the new one, so the
        // check in accept can hand the first ID back without this side storing it.
        const auto token = tokens_.make(remote, header.dcid, retry_cid, now_ns());
        written = crypto_adapter::write_retry(packet, sizeof packet, header, retry_cid, token);
    } else {
        written = crypto_adapter::write_invalid_token_close(packet, sizeof packet, header);
    }
    // Zero or a negative result means no packet was written, and the peer gets no answer.
    if (written > 0)
        demux.send(remote, packet, static_cast<size_t>(written));
}

// Runs the cheap checks first: the token, then admission, and only then the creation of a
// connection.
void listener_impl::accept(const ngtcp2_pkt_hd& header, const quic_addr& remote,
                           const uint8_t* data, size_t length) {
    std::shared_ptr<socket_demux> demux;
    connection_type::info_type info;
    {
        std::unique_lock lock(mutex_);
        // stop() clears demux_ before it detaches the callback, so an accept in between ends here.
        // The copy taken below keeps the demux alive for the rest of the call even if stop() drops
        // the member.
        if (!demux_)
            return;
        demux = demux_;
        info.encrypted = config_.encrypted;
    }
    std::optional<ngtcp2_cid> original_dcid;
    // No token is not an error: original_dcid stays empty and the peer counts as not validated.
    if (header.token.len > 0) {
        original_dcid =
            tokens_.check(header.token.base, header.token.len, remote, header.dcid, now_ns());
        if (!original_dcid) {
            // Not ours, too old, or from another address: a peer takes one Retry only, so
            // it is told at once instead of waiting for its handshake time-out.
            answer_statelessly(*demux, remote, header, false);
            return;
        }
    }
    switch (make_room(original_dcid.has_value())) {
        case connection_admission::verdict::validate:
            answer_statelessly(*demux, remote, header, true);
            return;
        case connection_admission::verdict::ignore:
            return;
        case connection_admission::verdict::admit:
            break;
    }
    info.remote = remote;
    info.local = demux->local();
    auto impl = std::make_shared<connection_impl>(library_, demux, info);
    // Registers the connection's IDs at once: the peer's repeated Initials reach this
    // connection, never the handler a second time.
    if (!impl->create_server(header, original_dcid ? &*original_dcid : nullptr)) {
        // Left before admitted() is called, so a connection that could not be created is not
        // reported to admission as open.
        impl->discard();
        return;
    }
    admission_.admitted(impl, original_dcid.has_value());
    // The handler runs on the connection's own strand, before its first datagram is read.
    asio::post(impl->strand(), [weak = weak_from_this(), impl] {
        connection_type connection(impl);
        // The weak reference lets the listener go while this task is queued; the connection is
        // then refused below like one no handler took.
        if (auto self = weak.lock()) {
            // Held while the handler runs, so stop() on another thread waits for it, and
            // afterwards handler_ is empty and no later task calls it.
            std::unique_lock lock(self->mutex_);
            if (self->handler_)
                guarded([&] { self->handler_(connection); });
        }
        // A handler takes the connection by moving it out, which leaves this object without one.
        // Otherwise it is released first, so that its destructor does not close what refuse() is
        // about to end.
        if (connection.valid()) {
            // Not taken, or no handler: the peer is told at once.
            connection.release();
            impl->refuse();
        }
    });
    // Comes after the post above, so the handler's turn on the strand is queued ahead of this
    // datagram.
    impl->receive(data, length, remote);
}

}  // namespace details

// With a null library impl_ stays empty, and the calls below answer with false, null or a default
// value.
connection_type::connection_type(details::library_type* library, const info_type& info) {
    if (library)
        impl_ = std::make_shared<details::connection_impl>(*library, info);
}

connection_type::connection_type(std::shared_ptr<details::connection_impl> impl)
    : impl_(std::move(impl)) {}

connection_type::~connection_type() {
    if (impl_)
        impl_->close(true);
}

// Moving empties the source's impl_, so destroying the source does not close the connection that
// moved on.
connection_type::connection_type(connection_type&&) noexcept = default;

connection_type& connection_type::operator=(connection_type&& other) noexcept {
    if (this != &other) {
        // The connection held so far moves into a temporary whose destructor closes it.
        // Overwriting impl_ alone would drop the reference without closing.
        connection_type old(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

// An ended connection that was accepted is not replaced, since only the peer could start it again;
// an outgoing one gets a fresh implementation with the same library and info.
bool connection_type::open(connected_fn connected, closed_fn closed, new_stream_fn new_stream) {
    if (!impl_)
        return false;
    // An outgoing connection that has ended is opened anew.
    if (impl_->ended() && !impl_->accepted())
        impl_ = std::make_shared<details::connection_impl>(impl_->library(), impl_->info());
    return impl_->open(std::move(connected), std::move(closed), std::move(new_stream));
}

bool connection_type::close() {
    if (!impl_)
        return false;
    impl_->close(true);
    return true;
}

// Differs from close() only in the flag it passes. True means there was a connection to act on,
// not that it has ended.
bool connection_type::shutdown() {
    if (!impl_)
        return false;
    impl_->close(false);
    return true;
}

connection_type::info_type connection_type::info() const {
    return impl_ ? impl_->info() : info_type{};
}

bool connection_type::apply(const info_type& info) {
    return impl_ && impl_->apply(info);
}

bool connection_type::statistics(statistics_type& out) const {
    return impl_ && impl_->statistics(out);
}

// The credential belongs to the library, so the pointer must not be used after the library is
// destroyed.
const details::credential_type* connection_type::server_credential() const {
    return impl_ ? impl_->library().server_credential() : nullptr;
}

const details::credential_type* connection_type::client_credential() const {
    return impl_ ? impl_->library().client_credential() : nullptr;
}

std::shared_ptr<const details::credential_type> connection_type::peer_certificate() const {
    return impl_ ? impl_->peer_certificate() : nullptr;
}

listener_type::listener_type(details::library_type* library, const config_type& config) {
    if (library)
        impl_ = std::make_shared<details::listener_impl>(*library, config);
}

// Stops explicitly instead of leaving it to the implementation's destructor, because a handler
// task may hold another reference to impl_ for a moment.
listener_type::~listener_type() {
    if (impl_)
        impl_->stop();
}

listener_type::listener_type(listener_type&&) noexcept = default;

listener_type& listener_type::operator=(listener_type&& other) noexcept {
    if (this != &other) {
        // As with connections, the temporary stops the listener held so far at the end of this
        // block.
        listener_type old(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

bool listener_type::start(new_connection_fn handler, bool* address_in_use) {
    // Cleared first, so the caller reads a defined value even when there is no implementation or
    // the failure has another cause.
    if (address_in_use)
        *address_in_use = false;
    return impl_ && impl_->start(std::move(handler), address_in_use);
}

// The handler keeps a reference to the manager, which must therefore outlive it: until stop() or
// until another start replaces the handler.
bool listener_type::start(details::connection_manager_type& manager, bool* address_in_use) {
    return start([&manager](connection_type& connection) { manager.on_new_connection(connection); },
                 address_in_use);
}

bool listener_type::stop() {
    return impl_ && impl_->stop();
}

listener_type::config_type listener_type::config() const {
    return impl_ ? impl_->config() : config_type{};
}

}  // namespace wyq_quic
