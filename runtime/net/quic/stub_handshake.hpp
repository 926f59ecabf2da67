#pragma once
// The handshake of the QUIC stub security provider: five messages laid out like TLS
// handshake messages (client initial, server initial, server handshake, client finished,
// ticket). The server sends two random 32-byte secrets as they are: the first gives the
// Handshake keys, the second the 1-RTT keys. No certificate is presented. Pure code: the
// QUIC adapter feeds it received crypto bytes and takes the bytes and keys it produces.
// Every length read from a message is bounded by the message; a malformed message is an
// error result, never a crash.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/quic/stub_keys.hpp"

namespace wyq_quic::tls_stub {

// Credential flags.
enum credential_flag : uint32_t {
    credential_client = 0x1,
    credential_load_asynchronous = 0x2,
    credential_no_certificate_validation = 0x4,
    credential_enable_ocsp = 0x8,
    credential_indicate_certificate_received = 0x10,
    credential_defer_certificate_validation = 0x20,
    credential_require_client_authentication = 0x40,
};
constexpr uint32_t credential_type_none = 0;
// The provider's own server credential type, which needs no certificate.
constexpr uint32_t credential_type_stub_server = 0xF0000000u;

struct credential_config {
    uint32_t type = credential_type_none;
    uint32_t flags = 0;
    bool has_async_handler = false;
    bool has_certificate_pointer = false;
};

// A zeroed credential: client (type none, client flag) or server (the stub type).
credential_config credential_config_make(bool client_role);

// Result flags of process().
enum result_flag : uint32_t {
    result_data = 0x0002,
    result_read_key = 0x0004,
    result_write_key = 0x0008,
    result_early_data_accepted = 0x0010,
    result_early_data_rejected = 0x0020,
    result_handshake_complete = 0x0040,
    result_error = 0x8000,
};

enum message_type : uint8_t {
    message_client_initial = 1,
    message_client_finished = 2,
    message_server_initial = 3,
    message_server_handshake = 4,
    message_ticket = 5,
};

constexpr uint16_t extension_server_name = 0;
constexpr uint16_t extension_application_protocols = 16;
constexpr uint16_t extension_resumption_ticket = 35;
constexpr uint16_t extension_quic_transport_parameters = 0x39;
constexpr uint32_t parameter_negotiated_alpn = 0x06000001u;
constexpr uint16_t alert_bad_certificate = 42;
constexpr size_t server_initial_bytes = 40;
constexpr size_t client_finished_bytes = 8;

// Calls into the connection that owns a handshake; `connection` is the context given at
// initialise.
struct handshake_callbacks {
    std::function<bool(void* connection, const uint8_t* data, size_t length)>
        receive_transport_parameters;
    std::function<bool(void* connection, const uint8_t* data, size_t length)> receive_ticket;
    std::function<bool(void* connection)> certificate_received;
};

struct security_config {
    uint32_t credential_type = 0;
    uint32_t credential_flags = 0;
    uint32_t tls_flags = 0;
    handshake_callbacks callbacks;
    bool has_certificate = false;
    uint8_t ticket_keys[81] = {};
    uint16_t chain_length = 0;
    uint8_t chain[3] = {};
};

// Checks the credential and makes a configuration; a status other than success leaves
// `out` empty.
status security_config_create(const credential_config& credential, uint32_t tls_flags,
                              handshake_callbacks callbacks, std::unique_ptr<security_config>& out);

// What the library side reads and writes around each process() call.
struct process_state {
    bool handshake_complete = false;
    bool session_resumed = false;
    uint8_t early_data_state = 0;  // 2 rejected, 3 accepted
    key_type read_key = key_initial;
    key_type write_key = key_initial;
    uint16_t alert = 0;
    // Bytes written into `buffer` so far, and its size.
    uint16_t buffer_length = 0;
    uint16_t buffer_alloc_length = 0;
    // Bytes written over the whole handshake, and where the Handshake and 1-RTT bytes
    // begin in that total (0: not yet).
    uint32_t total_length = 0;
    uint32_t handshake_offset = 0;
    uint32_t one_rtt_offset = 0;
    uint8_t* buffer = nullptr;
    std::unique_ptr<packet_key> read_keys[key_type_count];
    std::unique_ptr<packet_key> write_keys[key_type_count];
    // One protocol entry (length byte and name), or null.
    const uint8_t* negotiated_alpn = nullptr;
};

struct tls_config {
    bool server = false;
    uint16_t transport_parameter_type = extension_quic_transport_parameters;
    // Entries of one length byte and the name each.
    std::vector<uint8_t> alpn_list;
    const security_config* security = nullptr;
    void* connection = nullptr;
    std::vector<uint8_t> local_transport_parameters;
    std::vector<uint8_t> resumption_ticket;
    std::string server_name;
};

// Fields of a client initial, pointing into the message.
struct client_initial_view {
    const uint8_t* alpn_list = nullptr;
    size_t alpn_list_length = 0;
    std::string server_name;
    bool has_ticket = false;
    const uint8_t* ticket = nullptr;
    size_t ticket_length = 0;
    bool has_transport_parameters = false;
    const uint8_t* transport_parameters = nullptr;
    size_t transport_parameters_length = 0;
};

// Reads a whole client initial (header included); false when it is not one or any length
// in it runs past its end.
bool parse_client_initial(const uint8_t* message, size_t length, uint16_t transport_parameter_type,
                          client_initial_view& out);

// The entry of `list` that names `name` (length byte included), or null.
const uint8_t* find_protocol(const uint8_t* list, size_t list_length, const uint8_t* name,
                             size_t name_length);

// Fills secrets; replaceable so that tests see fixed bytes.
using random_source = std::function<void(uint8_t* out, size_t length)>;
void system_random(uint8_t* out, size_t length);

class tls_context {
public:
    enum data_type : uint32_t { crypto_data = 0, ticket_data = 1 };

    static status initialise(const tls_config& config, std::unique_ptr<tls_context>& out);

    // Handles at most one message; `length` is in: bytes offered, out: bytes consumed.
    uint32_t process(data_type type, const uint8_t* data, uint32_t& length, process_state& state);

    status set_parameter(uint32_t) { return status_not_supported; }
    status get_parameter(uint32_t parameter, uint32_t& length, uint8_t* buffer) const;

    uint32_t handshake_state() const { return state_; }
    bool server() const { return server_; }
    bool ticket_flag() const { return ticket_flag_; }
    const std::string& server_name() const { return server_name_; }
    void set_random_source(random_source source) { random_ = std::move(source); }

private:
    uint32_t client_step(const uint8_t* data, uint32_t& length, process_state& state);
    uint32_t server_step(const uint8_t* data, uint32_t& length, process_state& state);
    uint32_t client_write_initial(process_state& state);
    uint32_t client_read_server_initial(const uint8_t* message, process_state& state);
    uint32_t client_read_server_handshake(const uint8_t* message, size_t length,
                                          process_state& state);
    uint32_t server_read_client_initial(const uint8_t* message, size_t length,
                                        process_state& state);
    size_t free_room(const process_state& state) const;
    void append(process_state& state, const std::vector<uint8_t>& bytes);

    bool server_ = false;
    bool ticket_flag_ = false;
    uint16_t transport_parameter_type_ = extension_quic_transport_parameters;
    uint32_t state_ = 0;
    const security_config* security_ = nullptr;
    void* connection_ = nullptr;
    std::vector<uint8_t> alpn_list_;
    std::string server_name_;
    std::vector<uint8_t> resumption_ticket_;
    std::vector<uint8_t> local_transport_parameters_;
    random_source random_ = system_random;
    const uint8_t* negotiated_ = nullptr;
};

// The messages, as the sender writes them (used by the handshake and its tests).
std::vector<uint8_t> write_client_initial(const std::string& server_name,
                                          const std::vector<uint8_t>& alpn_list,
                                          const std::vector<uint8_t>& ticket,
                                          uint16_t transport_parameter_type,
                                          const std::vector<uint8_t>& transport_parameters);
std::vector<uint8_t> write_server_initial(bool early_data_accepted, const secret& handshake);
std::vector<uint8_t> write_server_handshake(const secret& one_rtt, const uint8_t* chain,
                                            uint16_t chain_length, const uint8_t* protocol_entry,
                                            uint16_t transport_parameter_type,
                                            const std::vector<uint8_t>& transport_parameters);

}  // namespace wyq_quic::tls_stub
