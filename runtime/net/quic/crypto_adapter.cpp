// The stub security provider behind ngtcp2's crypto callbacks.
#include "net/quic/crypto_adapter.hpp"

#include <cstring>

#include "net/quic/callback_guard.hpp"
#include "net/quic/library.hpp"

namespace wyq_quic::details {
namespace {

using namespace tls_stub;

// QUIC carries a TLS alert as error 0x100 plus the alert, so the peer sees this one as 0x178.
constexpr uint8_t no_application_protocol_alert = 120;
// Bytes of one level that may wait for the rest of their message.
constexpr size_t pending_bound = 64 * 1024;
// Only its address is used. The handles are non-const void pointers, hence the const_casts, and no
// callback here reads or writes through it.
const uint8_t placeholder = 0;  // handle of every context that has no content

// Shared by the Initial and later levels and by the stateless answers. Only the packet keys differ
// between them, and those travel in separate AEAD contexts.
ngtcp2_crypto_ctx stub_crypto_context() {
    ngtcp2_crypto_ctx context{};
    context.aead.native_handle = const_cast<uint8_t*>(&placeholder);
    // Must match what encrypt appends: ngtcp2 reserves this many bytes behind the plaintext, and
    // encrypt writes length + tag_bytes into dest.
    context.aead.max_overhead = tag_bytes;
    context.md.native_handle = const_cast<uint8_t*>(&placeholder);
    context.hp.native_handle = const_cast<uint8_t*>(&placeholder);
    // QUIC packet numbers end at 2^62 - 1, so a limit of 2^62 is not reached and use counts alone
    // do not force a key update.
    context.max_encryption = uint64_t{1} << 62;
    context.max_decryption_failure = uint64_t{1} << 62;
    return context;
}

// Makes a heap copy of the key. The caller owns it until ngtcp2 accepts the context; from then on
// delete_aead frees it. A failed install must therefore delete the handle itself.
ngtcp2_crypto_aead_ctx aead_context(const key& with) {
    ngtcp2_crypto_aead_ctx context{};
    context.native_handle = new key(with);
    return context;
}

// Owns nothing, because the masks need no per-connection key. That is why delete_cipher has
// nothing to free and one context can serve both directions.
ngtcp2_crypto_cipher_ctx header_context() {
    ngtcp2_crypto_cipher_ctx context{};
    context.native_handle = const_cast<uint8_t*>(&placeholder);
    return context;
}

// Works in place on dest, which must have room for the payload and the tag. The nonce and
// associated data ngtcp2 passes are not handed to the provider, which gets only the key and the
// buffer.
int encrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* context,
            const uint8_t* plaintext, size_t length, const uint8_t*, size_t, const uint8_t*,
            size_t) {
    return ngtcp2_callback([&] {
        // ngtcp2 may encrypt in place, and then there is nothing to move. Otherwise the buffers
        // may overlap, so memmove rather than memcpy.
        if (dest != plaintext)
            std::memmove(dest, plaintext, length);
        const auto* with = static_cast<const key*>(context->native_handle);
        return tls_stub::encrypt(*with, dest, length + tag_bytes) == status_success
                   ? 0
                   : NGTCP2_ERR_CALLBACK_FAILURE;
    });
}

// The counterpart of encrypt: the provider checks the whole input including the tag, and the
// payload is what precedes the last tag_bytes.
int decrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* context,
            const uint8_t* ciphertext, size_t length, const uint8_t*, size_t, const uint8_t*,
            size_t) {
    return ngtcp2_callback([&] {
        const auto* with = static_cast<const key*>(context->native_handle);
        // The length test must come first: a packet shorter than the tag would make length -
        // tag_bytes wrap below. NGTCP2_ERR_DECRYPT lets ngtcp2 discard just this packet, while a
        // callback failure would end the connection.
        if (length < tag_bytes || tls_stub::decrypt(*with, ciphertext, length) != status_success)
            return NGTCP2_ERR_DECRYPT;
        if (dest != ciphertext)
            std::memmove(dest, ciphertext, length - tag_bytes);
        return 0;
    });
}

// Neither the header key nor the packet's sample enters the mask. The provider fills 16 bytes, of
// which ngtcp2 takes the first NGTCP2_HP_MASKLEN.
int header_mask(uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx*,
                const uint8_t*) {
    return ngtcp2_callback([&] {
        uint8_t mask[16];
        header_protection_mask(1, mask);
        std::memcpy(dest, mask, NGTCP2_HP_MASKLEN);
        return 0;
    });
}

// Frees the copy made by aead_context. Clearing the handle makes a second call for the same
// context harmless, since deleting null does nothing.
void delete_aead(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* context, void*) {
    ngtcp2_callback([&] {
        delete static_cast<key*>(context->native_handle);
        context->native_handle = nullptr;
        return 0;
    });
}

void delete_cipher(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx*, void*) {}

// ngtcp2 gives this callback no way to report an error, so the guard's result is dropped.
void random_bytes(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
    ngtcp2_callback([&] {
        system_random(dest, length);
        return 0;
    });
}

int path_challenge(ngtcp2_conn*, uint8_t* data, void*) {
    return ngtcp2_callback([&] {
        system_random(data, NGTCP2_PATH_CHALLENGE_DATALEN);
        return 0;
    });
}

// Offsets count all bytes the provider has written, and 0 means the level has not begun. The
// highest level is tested first because its positions also lie past the handshake offset. With
// offsets 100 and 700, byte 99 is Initial, 100 is Handshake and 700 is Application.
ngtcp2_crypto_level level_of(uint32_t position, const process_state& state) {
    if (state.one_rtt_offset != 0 && position >= state.one_rtt_offset)
        return NGTCP2_CRYPTO_LEVEL_APPLICATION;
    if (state.handshake_offset != 0 && position >= state.handshake_offset)
        return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    return NGTCP2_CRYPTO_LEVEL_INITIAL;
}

}  // namespace

// The adapter is not usable until attach has succeeded: conn_ and tls_ are still null. The library
// is held by reference and must outlive it.
crypto_adapter::crypto_adapter(bool server, const library_type& library)
    : server_(server), library_(library) {}

crypto_adapter::~crypto_adapter() = default;

// The lambdas capture nothing and find their adapter through the connection pointer, which attach
// and encode_local_parameters set to `this`. It has to be a crypto_adapter pointer, since self
// casts it back from void* without any adjustment.
tls_stub::handshake_callbacks crypto_adapter::provider_callbacks() {
    handshake_callbacks callbacks;
    // The provider runs inside ngtcp2's crypto callbacks; its calls back are guarded too.
    callbacks.receive_transport_parameters = [](void* connection, const uint8_t* data,
                                                size_t length) {
        // Starts as false, so parameters count as refused if the guarded call ends before
        // assigning it.
        bool taken = false;
        guarded([&] { taken = self(connection)->remote_parameters(data, length); });
        return taken;
    };
    // Tickets are not used: a resumption is always declined.
    callbacks.receive_ticket = [](void*, const uint8_t*, size_t) { return false; };
    // The peer's certificate is always accepted; the connection keeps a holder for it.
    callbacks.certificate_received = [](void* connection) {
        return guarded([&] { self(connection)->on_certificate_received(); });
    };
    return callbacks;
}

// One table serves both roles, and fields not named here keep what the caller put in them.
void crypto_adapter::fill_callbacks(ngtcp2_callbacks& callbacks) {
    callbacks.client_initial = on_client_initial;
    callbacks.recv_client_initial = on_recv_client_initial;
    callbacks.recv_crypto_data = on_recv_crypto_data;
    callbacks.encrypt = encrypt;
    callbacks.decrypt = decrypt;
    callbacks.hp_mask = header_mask;
    callbacks.recv_retry = on_recv_retry;
    callbacks.rand = random_bytes;
    callbacks.get_new_connection_id = on_get_new_connection_id;
    callbacks.remove_connection_id = on_remove_connection_id;
    callbacks.update_key = on_update_key;
    callbacks.delete_crypto_aead_ctx = delete_aead;
    callbacks.delete_crypto_cipher_ctx = delete_cipher;
    callbacks.get_path_challenge_data = path_challenge;
    callbacks.version_negotiation = on_version_negotiation;
}

bool crypto_adapter::attach(ngtcp2_conn* connection, const std::string& server_name) {
    conn_ = connection;
    const credential_type* credential =
        server_ ? library_.server_credential() : library_.client_credential();
    if (credential == nullptr || credential->failed())
        return false;
    // The local transport parameters are left out here. encode_local_parameters initialises the
    // context a second time with them, before the provider first processes data.
    tls_config config;
    config.server = server_;
    config.alpn_list = library_.protocol_list();
    config.security = credential->security();
    config.connection = this;
    config.server_name = server_name;
    if (tls_context::initialise(config, tls_) != status_success)
        return false;
    // state_ points into this object's own buffer, which is valid because the adapter can be
    // neither copied nor moved. The 4096 bytes fit the 16-bit length field.
    state_.buffer = send_buffer_.data();
    state_.buffer_alloc_length = static_cast<uint16_t>(send_buffer_.size());
    const ngtcp2_crypto_ctx context = stub_crypto_context();
    ngtcp2_conn_set_initial_crypto_ctx(conn_, &context);
    if (!server_) {
        // A server that answers with Retry is checked with the provider's derived key.
        auto retry = packet_key_derive(key_initial);
        // The context holds its own copy of the key, so `retry` may be destroyed at the end of the
        // block.
        ngtcp2_crypto_aead_ctx retry_context = aead_context(retry->packet);
        ngtcp2_conn_set_retry_aead(conn_, &context.aead, &retry_context);
    }
    return true;
}

// `length` goes in as the room available and comes back as the name's length. An ALPN name has a
// one-byte length, at most 255, so 256 bytes suffice.
std::string crypto_adapter::negotiated_protocol() const {
    uint8_t name[256];
    uint32_t length = sizeof name;
    if (!tls_ || tls_->get_parameter(parameter_negotiated_alpn, length, name) != status_success)
        return {};
    return std::string(reinterpret_cast<const char*>(name), length);
}

// Before attach there is no context to ask; the empty member gives the returned reference
// something to refer to.
const std::string& crypto_adapter::server_name() const {
    return tls_ ? tls_->server_name() : server_name_;
}

// Initialises the provider's context again, now with our transport parameters. Needs a successful
// attach, since tls_ and the credential are used without a check. The client calls it before its
// first provider run, the server once the client's parameters have been accepted.
bool crypto_adapter::encode_local_parameters() {
    uint8_t encoded[512];
    const ngtcp2_ssize length =
        ngtcp2_conn_encode_local_transport_params(conn_, encoded, sizeof encoded);
    if (length < 0)
        return false;
    tls_config config;
    config.server = server_;
    config.alpn_list = library_.protocol_list();
    const credential_type* credential =
        server_ ? library_.server_credential() : library_.client_credential();
    config.security = credential->security();
    config.connection = this;
    // Carried over from the present context, because the configuration is built from nothing and
    // would otherwise lose the name.
    config.server_name = tls_->server_name();
    config.local_transport_parameters.assign(encoded, encoded + length);
    return tls_context::initialise(config, tls_) == status_success;
}

// Reached through the provider's callback or, on the server, directly from take_client_initial.
// The flag outlives the callback, so run_provider fails the handshake even if the provider reports
// no error for the refusal.
bool crypto_adapter::remote_parameters(const uint8_t* data, size_t length) {
    if (ngtcp2_conn_decode_remote_transport_params(conn_, data, length) != 0) {
        parameters_failed_ = true;
        return false;
    }
    return true;
}

// Derives both directions from the connection ID alone, so it can be repeated when that ID
// changes, as after a Retry. ngtcp2 copies the IVs during the call, and the derived packet keys
// may go at return.
int crypto_adapter::install_initial_keys(const ngtcp2_cid& dcid, bool version_negotiation) {
    std::unique_ptr<packet_key> read, write;
    initial_packet_keys(quic_v1_initial_salt.data(), dcid.data, dcid.datalen, &read, &write);
    ngtcp2_crypto_aead_ctx rx = aead_context(read->packet);
    ngtcp2_crypto_aead_ctx tx = aead_context(write->packet);
    const ngtcp2_crypto_cipher_ctx hp = header_context();
    const int rv =
        version_negotiation
            ? ngtcp2_conn_install_vneg_initial_key(conn_, 0, &rx, read->iv.data(), &hp, &tx,
                                                   write->iv.data(), &hp, read->iv.size())
            : ngtcp2_conn_install_initial_key(conn_, &rx, read->iv.data(), &hp, &tx,
                                              write->iv.data(), &hp, read->iv.size());
    // ngtcp2 takes ownership of the two contexts only on success.
    if (rv != 0) {
        delete static_cast<key*>(rx.native_handle);
        delete static_cast<key*>(tx.native_handle);
    }
    return rv;
}

// The order matters: the client's first message carries the transport parameters, so they must be
// in the context before the provider runs. That run starts with no input and writes the message.
int crypto_adapter::on_client_initial(ngtcp2_conn* conn, void* user_data) {
    return ngtcp2_callback([&] {
        auto* adapter = self(user_data);
        if (adapter->install_initial_keys(*ngtcp2_conn_get_dcid(conn), false) != 0 ||
            !adapter->encode_local_parameters()) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return adapter->run_provider(NGTCP2_CRYPTO_LEVEL_INITIAL);
    });
}

// Only keys are made here. The provider first runs when the decrypted packet's crypto data reaches
// on_recv_crypto_data.
int crypto_adapter::on_recv_client_initial(ngtcp2_conn*, const ngtcp2_cid* dcid, void* user_data) {
    return ngtcp2_callback([&] {
        // The server's own parameters are encoded when it answers: by then the connection
        // knows the version it speaks.
        return self(user_data)->install_initial_keys(*dcid, false) == 0
                   ? 0
                   : NGTCP2_ERR_CALLBACK_FAILURE;
    });
}

int crypto_adapter::on_version_negotiation(ngtcp2_conn*, uint32_t, const ngtcp2_cid* client_dcid,
                                           void* user_data) {
    return ngtcp2_callback([&] {
        return self(user_data)->install_initial_keys(*client_dcid, true) == 0
                   ? 0
                   : NGTCP2_ERR_CALLBACK_FAILURE;
    });
}

int crypto_adapter::on_recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd*, void* user_data) {
    return ngtcp2_callback([&] {
        // The listener asks us to prove our address: ngtcp2 has checked the Retry's tag and
        // taken its connection ID, from which the Initial keys are made anew.
        return self(user_data)->install_initial_keys(*ngtcp2_conn_get_dcid(conn), false) == 0
                   ? 0
                   : NGTCP2_ERR_CALLBACK_FAILURE;
    });
}

ngtcp2_ssize crypto_adapter::write_retry(uint8_t* dest, size_t room, const ngtcp2_pkt_hd& header,
                                         const ngtcp2_cid& scid,
                                         const std::vector<uint8_t>& token) {
    // A Retry moves the peer to a new connection ID (RFC 9000 17.2.5), and ngtcp2 aborts
    // the process when it is given the one the peer chose: no Retry then.
    if (ngtcp2_cid_eq(&scid, &header.dcid))
        return NGTCP2_ERR_INVALID_ARGUMENT;
    // The integrity tag is the stub's packet protection with the key derived for Retry,
    // which the connecting side checks it with.
    const ngtcp2_crypto_ctx context = stub_crypto_context();
    // Copied out, because the derived packet key is a temporary that is gone after this statement.
    key retry_key = packet_key_derive(key_initial)->packet;
    // Borrows the local key instead of calling aead_context: ngtcp2 uses it only during the call,
    // so there is nothing to free.
    ngtcp2_crypto_aead_ctx retry_context{};
    retry_context.native_handle = &retry_key;
    // The client's source ID becomes the Retry's destination. The ID it first sent to is not
    // written in the packet but enters the tag, which ties the Retry to that Initial.
    return ngtcp2_pkt_write_retry(dest, room, header.version, &header.scid, &scid, &header.dcid,
                                  token.data(), token.size(), encrypt, &context.aead,
                                  &retry_context);
}

ngtcp2_ssize crypto_adapter::write_invalid_token_close(uint8_t* dest, size_t room,
                                                       const ngtcp2_pkt_hd& header) {
    // Protected with the Initial keys of the connection ID the client sent to, which are
    // the ones it reads the answer with.
    const ngtcp2_crypto_ctx context = stub_crypto_context();
    std::unique_ptr<packet_key> read, write;
    initial_packet_keys(quic_v1_initial_salt.data(), header.dcid.data, header.dcid.datalen, &read,
                        &write);
    // Borrowed from `write`, which lives until the packet is written.
    ngtcp2_crypto_aead_ctx write_context{};
    write_context.native_handle = &write->packet;
    const ngtcp2_crypto_cipher_ctx hp = header_context();
    // The IDs are swapped for the way back: the client's source is our destination, and the ID it
    // sent to is our source.
    return ngtcp2_pkt_write_connection_close(
        dest, room, header.version, &header.scid, &header.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0,
        encrypt, &context.aead, &write_context, write->iv.data(), header_mask, &context.hp, &hp);
}

// ngtcp2 delivers each level's bytes in order and without gaps, so the offset can be ignored and
// the data simply appended.
int crypto_adapter::on_recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t,
                                        const uint8_t* data, size_t length, void* user_data) {
    return ngtcp2_callback([&] {
        auto* adapter = self(user_data);
        // The remainder keeps the index inside the array; run_provider must pick its slot in the
        // same way.
        auto& pending = adapter->pending_[static_cast<size_t>(level) % adapter->pending_.size()];
        // Tested before anything is stored. With 65000 bytes waiting, 536 more are accepted and
        // 537 are refused.
        if (pending.size() + length > pending_bound)
            return NGTCP2_ERR_CRYPTO;
        pending.insert(pending.end(), data, data + length);
        return adapter->run_provider(level);
    });
}

// Expects one whole message including its four-byte header. Protocol choice comes first, then the
// client's parameters, then our own; any failure ends the handshake before the provider has seen
// the message.
int crypto_adapter::take_client_initial(const std::vector<uint8_t>& message) {
    client_initial_view view;
    if (!parse_client_initial(message.data(), message.size(), extension_quic_transport_parameters,
                              view) ||
        !view.has_transport_parameters) {
        return NGTCP2_ERR_CRYPTO;
    }
    // Our own order of preference decides among the protocols the client offers.
    const auto& ours = library_.protocol_list();
    const uint8_t* chosen = nullptr;
    // The list is a run of entries, each a length byte and then that many bytes. An entry of
    // length 2 at 0 puts the next one at 3.
    for (size_t at = 0; at < ours.size() && chosen == nullptr; at += 1 + ours[at]) {
        if (find_protocol(view.alpn_list, view.alpn_list_length, ours.data() + at + 1, ours[at]))
            chosen = ours.data() + at;
    }
    if (chosen == nullptr) {
        ngtcp2_conn_set_tls_alert(conn_, no_application_protocol_alert);
        return NGTCP2_ERR_CRYPTO;
    }
    // Points at the entry's length byte, not its first character, and is no copy: the list must
    // stay alive as long as state_ uses it.
    state_.negotiated_alpn = chosen;
    if (!remote_parameters(view.transport_parameters, view.transport_parameters_length) ||
        !encode_local_parameters()) {
        return NGTCP2_ERR_CRYPTO;
    }
    return 0;
}

// Feeds the level's waiting bytes to the provider until they are used up or it takes no more.
// After each pass the new keys are installed, then the written bytes submitted, then errors
// reported.
int crypto_adapter::run_provider(ngtcp2_crypto_level level) {
    auto& pending = pending_[static_cast<size_t>(level) % pending_.size()];
    // A client has to speak first, so its first pass runs with nothing pending.
    bool first = !server_ && tls_->handshake_state() == 0;
    while (first || !pending.empty()) {
        // The server reads the first message itself before the provider does, since protocol and
        // parameters must be settled by then. Below four bytes the length is not yet known.
        if (server_ && tls_->handshake_state() == 0 && pending.size() >= 4) {
            // A TLS handshake message has one type byte and a 24-bit big-endian length. Length
            // bytes 00 01 2C give 300, so 304 bytes in all.
            const size_t whole =
                4 + ((size_t{pending[1]} << 16) | (size_t{pending[2]} << 8) | pending[3]);
            // Not an error: the bytes stay pending, and the next crypto data continues here.
            if (pending.size() < whole)
                return 0;
            // Works on a copy and removes nothing, so the provider below still receives the same
            // message.
            const int taken =
                take_client_initial(std::vector<uint8_t>(pending.begin(), pending.begin() + whole));
            if (taken != 0)
                return taken;
        }
        // Position of the first byte this pass writes; submit_written needs it to turn buffer
        // indexes into offsets.
        const uint32_t total_before = state_.total_length;
        // In: the bytes on offer. Out: the bytes the provider consumed.
        uint32_t length = static_cast<uint32_t>(pending.size());
        const uint32_t result =
            tls_->process(tls_context::crypto_data, pending.data(), length, state_);
        first = false;
        // A count beyond what was offered would make the erase run past the end.
        if (length > pending.size())
            return NGTCP2_ERR_CRYPTO;
        pending.erase(pending.begin(), pending.begin() + length);
        // Keys go first, because bytes written at a new level can only be sent once ngtcp2 has
        // that level's keys.
        if (const int rv = install_new_keys(); rv != 0)
            return rv;
        if (const int rv = submit_written(total_before); rv != 0)
            return rv;
        // Tested only after submitting, so whatever the provider wrote before failing has still
        // been handed to ngtcp2.
        if ((result & result_error) || parameters_failed_) {
            if (state_.alert != 0)
                ngtcp2_conn_set_tls_alert(conn_, static_cast<uint8_t>(state_.alert));
            return NGTCP2_ERR_CRYPTO;
        }
        if (result & result_handshake_complete)
            ngtcp2_conn_handshake_completed(conn_);
        // Nothing consumed means the provider needs more input; without this the loop would offer
        // it the same bytes forever.
        if (length == 0)
            break;
    }
    return 0;
}

// Cuts the written bytes wherever a level begins, since each submit names a single level. With
// total_before 100, 50 bytes written and a handshake offset of 120, bytes 0 to 19 go out as
// Initial and 20 to 49 as Handshake.
int crypto_adapter::submit_written(uint32_t total_before) {
    uint32_t at = 0;
    while (at < state_.buffer_length) {
        const uint32_t position = total_before + at;
        const ngtcp2_crypto_level level = level_of(position, state_);
        uint32_t end = state_.buffer_length;
        // An offset still 0 is never greater than the position, so levels that have not begun cut
        // nothing.
        for (uint32_t boundary : {state_.handshake_offset, state_.one_rtt_offset}) {
            if (boundary > position && boundary - total_before < end)
                end = boundary - total_before;
        }
        const int rv = ngtcp2_conn_submit_crypto_data(conn_, level, state_.buffer + at, end - at);
        if (rv != 0)
            return rv;
        at = end;
    }
    // The next pass is read from the start of the buffer again; only total_length keeps counting.
    state_.buffer_length = 0;
    return 0;
}

// Compares the provider's current keys with those last installed, so it can run after every pass
// and act only on new ones. Initial keys are not handled here; install_initial_keys does that.
int crypto_adapter::install_new_keys() {
    const ngtcp2_crypto_cipher_ctx hp = header_context();
    for (const auto type : {key_handshake, key_one_rtt}) {
        for (const bool read : {true, false}) {
            auto& installed = read ? installed_read_[type] : installed_write_[type];
            const packet_key* current =
                read ? state_.read_keys[type].get() : state_.write_keys[type].get();
            // The remembered pointer is only compared, never followed. The key itself belongs to
            // state_.
            if (current == nullptr || current == installed)
                continue;
            // ngtcp2 needs the crypto context of the later levels before their first key, and it
            // is set once per connection.
            if (!crypto_context_set_) {
                const ngtcp2_crypto_ctx context = stub_crypto_context();
                ngtcp2_conn_set_crypto_ctx(conn_, &context);
                crypto_context_set_ = true;
            }
            ngtcp2_crypto_aead_ctx aead = aead_context(current->packet);
            int rv;
            // The 1-RTT calls also take the traffic secret: ngtcp2 keeps it and passes it to
            // on_update_key as the current secret.
            if (type == key_handshake) {
                rv = read ? ngtcp2_conn_install_rx_handshake_key(conn_, &aead, current->iv.data(),
                                                                 current->iv.size(), &hp)
                          : ngtcp2_conn_install_tx_handshake_key(conn_, &aead, current->iv.data(),
                                                                 current->iv.size(), &hp);
            } else {
                rv = read ? ngtcp2_conn_install_rx_key(conn_, current->secret.data(), secret_bytes,
                                                       &aead, current->iv.data(),
                                                       current->iv.size(), &hp)
                          : ngtcp2_conn_install_tx_key(conn_, current->secret.data(), secret_bytes,
                                                       &aead, current->iv.data(),
                                                       current->iv.size(), &hp);
            }
            // The key copy is still ours after a failed install.
            if (rv != 0) {
                delete static_cast<key*>(aead.native_handle);
                return rv;
            }
            // Recorded only after success, so a key that failed to install is not taken for an
            // installed one.
            installed = current;
        }
    }
    return 0;
}

int crypto_adapter::on_update_key(ngtcp2_conn*, uint8_t* rx_secret, uint8_t* tx_secret,
                                  ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
                                  ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                                  const uint8_t* current_rx_secret,
                                  const uint8_t* current_tx_secret, size_t secret_length, void*) {
    return ngtcp2_callback([&] {
        return update_key(rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                          current_rx_secret, current_tx_secret, secret_length);
    });
}

// Makes the next key generation for both directions from the current secrets. There is no
// header-protection output, since QUIC keeps that key across updates.
int crypto_adapter::update_key(uint8_t* rx_secret, uint8_t* tx_secret,
                               ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
                               ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                               const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                               size_t secret_length) {
    // The copies below always move secret_bytes, so any other length would read or write out of
    // bounds.
    if (secret_length != secret_bytes)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    const struct {
        const uint8_t* current;
        uint8_t* next;
        ngtcp2_crypto_aead_ctx* context;
        uint8_t* iv;
    } sides[] = {{current_rx_secret, rx_secret, rx_aead_ctx, rx_iv},
                 {current_tx_secret, tx_secret, tx_aead_ctx, tx_iv}};
    for (const auto& side : sides) {
        secret from{};
        std::memcpy(from.data(), side.current, secret_bytes);
        // ngtcp2 supplies only the secret, so the current packet key is rebuilt from it before
        // being advanced.
        auto old_key = make_packet_key(key_one_rtt, from);
        std::unique_ptr<packet_key> updated;
        if (packet_key_update(old_key.get(), updated) != status_success)
            return NGTCP2_ERR_CALLBACK_FAILURE;
        // ngtcp2 returns this secret as the current one at the next update, which is how the
        // generations chain.
        std::memcpy(side.next, updated->secret.data(), secret_bytes);
        *side.context = aead_context(updated->packet);
        std::memcpy(side.iv, updated->iv.data(), updated->iv.size());
    }
    return 0;
}

// Fills both the connection ID and its stateless reset token with random bytes.
int crypto_adapter::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token,
                                             size_t cid_length, void* user_data) {
    return ngtcp2_callback([&] {
        cid->datalen = cid_length;
        system_random(cid->data, cid_length);
        system_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        // Announced only when the ID is complete, because the hook's receiver routes datagrams by
        // its bytes.
        self(user_data)->on_connection_id_issued(*cid);
        return 0;
    });
}

// The ID belongs to ngtcp2 and is passed by reference, so an override that needs it later must
// copy it.
int crypto_adapter::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    return ngtcp2_callback([&] {
        self(user_data)->on_connection_id_retired(*cid);
        return 0;
    });
}

}  // namespace wyq_quic::details
