#pragma once
// Binds the stub security provider to an ngtcp2 connection: received crypto data goes
// to the provider per encryption level, the bytes it writes go out at the level their
// offset names, the keys it makes are installed at each level, and packet protection,
// header-protection masks and key updates are the provider's. On the accepting side
// the adapter reads the client initial itself: it chooses the application protocol from
// the client's list (an alert when none fits), keeps the server name and hands the
// client's transport parameters to ngtcp2.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/quic/stub_handshake.hpp"

namespace wyq_quic::details {

class library_type;

class crypto_adapter {
public:
    crypto_adapter(bool server, const library_type& library);
    virtual ~crypto_adapter();
    crypto_adapter(const crypto_adapter&) = delete;
    crypto_adapter& operator=(const crypto_adapter&) = delete;

    // The crypto, key, random and connection-ID callbacks; the connection's user data
    // must be its crypto_adapter.
    static void fill_callbacks(ngtcp2_callbacks& callbacks);
    // Callbacks the provider makes into the connection that runs it.
    static tls_stub::handshake_callbacks provider_callbacks();

    // A listener's stateless answers to a client's first Initial (`header`), written to
    // `dest`: a Retry from connection ID `scid` that carries `token`, or an Initial that
    // closes the connection with INVALID_TOKEN. The length written, or an ngtcp2 error.
    static ngtcp2_ssize write_retry(uint8_t* dest, size_t room, const ngtcp2_pkt_hd& header,
                                    const ngtcp2_cid& scid, const std::vector<uint8_t>& token);
    static ngtcp2_ssize write_invalid_token_close(uint8_t* dest, size_t room,
                                                  const ngtcp2_pkt_hd& header);

    // The negotiated application protocol; empty until the handshake chose one.
    std::string negotiated_protocol() const;
    const std::string& server_name() const;
    bool server() const { return server_; }

protected:
    // Must be called once the ngtcp2 connection exists, before any packet is handled.
    bool attach(ngtcp2_conn* connection, const std::string& server_name);
    ngtcp2_conn* conn() const { return conn_; }
    // Every connection ID the connection issues and retires, for the demultiplexer.
    virtual void on_connection_id_issued(const ngtcp2_cid&) {}
    virtual void on_connection_id_retired(const ngtcp2_cid&) {}
    virtual void on_certificate_received() {}

private:
    static crypto_adapter* self(void* user_data) { return static_cast<crypto_adapter*>(user_data); }
    static int on_client_initial(ngtcp2_conn* conn, void* user_data);
    static int on_recv_client_initial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void* user_data);
    static int on_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                                   const uint8_t* data, size_t length, void* user_data);
    static int on_recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* header, void* user_data);
    static int on_version_negotiation(ngtcp2_conn* conn, uint32_t version,
                                      const ngtcp2_cid* client_dcid, void* user_data);
    static int on_update_key(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret,
                             ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
                             ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                             const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                             size_t secret_length, void* user_data);
    static int on_get_new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, uint8_t* token,
                                        size_t cid_length, void* user_data);
    static int on_remove_connection_id(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* user_data);

    static int update_key(uint8_t* rx_secret, uint8_t* tx_secret,
                          ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
                          ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                          const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                          size_t secret_length);
    int install_initial_keys(const ngtcp2_cid& dcid, bool version_negotiation);
    int take_client_initial(const std::vector<uint8_t>& message);
    int run_provider(ngtcp2_crypto_level level);
    int submit_written(uint32_t total_before);
    int install_new_keys();
    bool encode_local_parameters();
    bool remote_parameters(const uint8_t* data, size_t length);

    const bool server_;
    const library_type& library_;
    ngtcp2_conn* conn_ = nullptr;
    std::unique_ptr<tls_stub::tls_context> tls_;
    tls_stub::process_state state_;
    std::array<uint8_t, 4096> send_buffer_{};
    std::array<std::vector<uint8_t>, 4> pending_;  // received, not yet consumed, per level
    std::array<const tls_stub::packet_key*, tls_stub::key_type_count> installed_read_{};
    std::array<const tls_stub::packet_key*, tls_stub::key_type_count> installed_write_{};
    bool crypto_context_set_ = false;
    bool parameters_failed_ = false;
    std::string server_name_;
};

}  // namespace wyq_quic::details
