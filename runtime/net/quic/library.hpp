#pragma once
// The bottom of the QUIC layer: one object that holds the application protocols, the
// settings every connection starts with, the security configurations of the accepting
// and the connecting side, and the worker threads ("quic_worker") on whose event loop
// every socket, timer and connection of the layer runs.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/quic/peer_memory_budget.hpp"
#include "net/quic/stub_handshake.hpp"

namespace wyq_quic::details {

// The settings the layer gives every connection; every other one is the QUIC
// implementation's default.
struct quic_settings {
    uint32_t keep_alive_interval_ms = 20000;
    uint16_t peer_bidi_stream_count = 65535;
    bool send_buffering_enabled = false;
    bool pacing_enabled = false;
};

// What the layer holds for peers at most. A stream this side lets go of (one the peer
// never sends its key on, say) stays in the transport until the peer answers, which is
// overdue a few probe time-outs later; a connection whose peer leaves more than
// `max_abandoned_streams` overdue at once, or one of them unanswered for
// `abandoned_stream_deadline_ms` more of the time it is heard, is ended.
struct peer_bounds {
    // As many as the receiver keeps waiting for their key; each costs about 2 KiB.
    uint32_t max_abandoned_streams = 64;
    uint32_t abandoned_stream_deadline_ms = 10000;
    // Null: the process's budget.
    peer_memory_budget* budget = nullptr;
};

// A credential of one role as the provider made it.
class credential_type {
public:
    struct request {
        bool server_role = false;
        bool require_client_authentication = false;
        bool validate_certificates = false;
    };
    credential_type(const request& flags, const tls_stub::handshake_callbacks& callbacks);
    // A peer certificate received on a connection: server role, nothing else.
    credential_type();

    bool failed() const { return failed_; }
    const request& flags() const { return flags_; }
    const tls_stub::security_config* security() const { return security_.get(); }

private:
    request flags_{};
    std::unique_ptr<tls_stub::security_config> security_;
    bool failed_ = true;
};

class library_type {
public:
    static std::unique_ptr<library_type> create(const std::vector<std::string>& protocols,
                                                unsigned worker_threads = 2,
                                                const peer_bounds& bounds = {});
    ~library_type();
    library_type(const library_type&) = delete;
    library_type& operator=(const library_type&) = delete;

    bool failed() const { return failed_; }
    const std::vector<std::string>& protocols() const { return protocols_; }
    // The protocol entries (length byte and name each), as the handshake carries them.
    const std::vector<uint8_t>& protocol_list() const { return protocol_list_; }
    const quic_settings& settings() const { return settings_; }
    const peer_bounds& bounds() const { return bounds_; }
    peer_memory_budget& budget() const {
        return bounds_.budget ? *bounds_.budget : peer_memory_budget::process();
    }
    const credential_type* server_credential() const { return server_credential_.get(); }
    const credential_type* client_credential() const { return client_credential_.get(); }
    asio::io_context& context() { return context_; }
    // Whether the calling thread is a worker thread of any library: work for another
    // connection is posted from there, never waited for, since two connections waiting
    // for each other, or for a silent peer, would hold up the pool.
    static bool on_worker_thread();

private:
    library_type(const std::vector<std::string>& protocols, unsigned worker_threads,
                 const peer_bounds& bounds);

    std::vector<std::string> protocols_;
    std::vector<uint8_t> protocol_list_;
    quic_settings settings_;
    peer_bounds bounds_;
    std::unique_ptr<credential_type> server_credential_;
    std::unique_ptr<credential_type> client_credential_;
    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    bool failed_ = true;
};

// A one-element protocol list.
std::vector<std::string> quic_alpn_list(const std::string& protocol);

// The one application protocol of the media transport.
inline constexpr const char* media_protocol = "QIV_SDK_v5";

}  // namespace wyq_quic::details
