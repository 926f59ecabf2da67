// Handshake messages and the client and server steps of the QUIC stub security provider.
#include "net/quic/stub_handshake.hpp"

#include <sys/random.h>

#include <cstring>
#include <random>

namespace wyq_quic::tls_stub {
namespace {

// A message starts with one type byte and a 24-bit big-endian length that counts only what comes
// after these four bytes, so a whole message is that length plus 4.
constexpr size_t message_header_bytes = 4;
// Bytes before the first extension: header 4, version 2, zero filler 32, session identifier length
// 1, cipher-suite length 2, compression methods 2, extension list length 2. The list length
// therefore sits at offset 43, where parse_client_initial reads it.
constexpr size_t client_initial_fixed_bytes = 45;
// Header 4, one-RTT secret 32, chain length 2, extension list length 2. The certificate chain
// starts at offset 40 and the extensions follow it.
constexpr size_t server_handshake_fixed_bytes = 40;
constexpr uint16_t offered_signature_algorithm = 0x0804;

uint16_t read_be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// The chain and extension list lengths of the server handshake message are little-endian; the
// other lengths in these messages are big-endian, so the two readers must not be swapped.
uint16_t read_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
size_t read_be24(const uint8_t* p) {
    return (size_t{p[0]} << 16) | (size_t{p[1]} << 8) | p[2];
}
// Keeps the low 16 bits of the value, so a caller must bound the length itself.
void put_be16(std::vector<uint8_t>& out, size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}
void put_le16(std::vector<uint8_t>& out, size_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
// Callers that do not know the length yet pass 0 and let finish_header patch it once the body is
// written.
void put_header(std::vector<uint8_t>& out, uint8_t type, size_t following) {
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(following >> 16));
    out.push_back(static_cast<uint8_t>(following >> 8));
    out.push_back(static_cast<uint8_t>(following));
}
void put_extension(std::vector<uint8_t>& out, uint16_t type, const std::vector<uint8_t>& data) {
    put_be16(out, type);
    put_be16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
}
// Sets the 24-bit length of a message written into `out` from its start.
void finish_header(std::vector<uint8_t>& out) {
    // The header must already be in the buffer: with fewer than four bytes this subtraction would
    // wrap. The type byte at index 0 is left as it was.
    const size_t following = out.size() - message_header_bytes;
    out[1] = static_cast<uint8_t>(following >> 16);
    out[2] = static_cast<uint8_t>(following >> 8);
    out[3] = static_cast<uint8_t>(following);
}

// Calls `each(type, data, length)` for every extension in [begin, begin + length); false
// when an extension runs past the list.
template <class Each>
bool walk_extensions(const uint8_t* begin, size_t length, Each&& each) {
    // Extensions are reported as they are met, so the callback may already have run for the first
    // ones when a later one makes the walk fail. Callers must discard what they collected when the
    // result is false.
    size_t at = 0;
    while (at < length) {
        // One to three bytes left over cannot hold a type and a length, so they fail the list. An
        // empty list succeeds without a call.
        if (length - at < 4)
            return false;
        const uint16_t type = read_be16(begin + at);
        const size_t data_length = read_be16(begin + at + 2);
        at += 4;
        // Compared with what is left rather than added to the position, so a large length cannot
        // pass by wrapping. With 10 bytes left after the type and length, a data length of 11
        // fails and 10 ends the list exactly.
        if (data_length > length - at)
            return false;
        each(type, begin + at, data_length);
        at += data_length;
    }
    return true;
}

// Copies a full secret without a length check; callers must have checked that the message reaches
// that far.
secret secret_from(const uint8_t* bytes) {
    secret s{};
    std::memcpy(s.data(), bytes, s.size());
    return s;
}

}  // namespace

// getrandom may return fewer bytes than asked for, so the loop advances and asks for the rest. An
// error or a zero return hands whatever is still missing to the fallback, which finishes the
// buffer.
void system_random(uint8_t* out, size_t length) {
    while (length > 0) {
        const ssize_t got = getrandom(out, length, 0);
        if (got <= 0) {
            // Secrets here protect nothing; a weaker source only costs uniqueness.
            std::random_device device;
            for (size_t i = 0; i < length; ++i)
                out[i] = static_cast<uint8_t>(device());
            return;
        }
        out += got;
        length -= static_cast<size_t>(got);
    }
}

// The server gets the stub type, which security_config_create accepts without calling
// certificate_create.
credential_config credential_config_make(bool client_role) {
    credential_config config;
    if (client_role) {
        config.type = credential_type_none;
        config.flags = credential_client;
    } else {
        config.type = credential_type_stub_server;
        config.flags = 0;
    }
    return config;
}

status security_config_create(const credential_config& credential, uint32_t tls_flags,
                              handshake_callbacks callbacks,
                              std::unique_ptr<security_config>& out) {
    // Cleared first, so every refusal below leaves the caller with an empty pointer rather than an
    // earlier configuration.
    out.reset();
    if ((credential.flags & credential_load_asynchronous) && !credential.has_async_handler)
        return status_invalid_parameter;
    if (credential.flags & (credential_enable_ocsp | credential_defer_certificate_validation))
        return status_not_supported;
    // The role comes from the client flag alone. A client must carry no credential and a server
    // must carry one, hence the two opposite checks.
    const bool client = (credential.flags & credential_client) != 0;
    if (client && credential.type != credential_type_none)
        return status_not_supported;
    if (!client && credential.type == credential_type_none)
        return status_invalid_parameter;
    auto config = std::make_unique<security_config>();
    config->credential_type = credential.type;
    config->credential_flags = credential.flags;
    config->tls_flags = tls_flags;
    config->callbacks = std::move(callbacks);
    if (!client) {
        // A certificate is made just for real credential types; the stub type skips this step but
        // still gets a formatted chain below.
        if (credential.type != credential_type_stub_server) {
            const status made =
                certificate_create(credential.type, credential.has_certificate_pointer);
            if (made != status_success)
                return made;
            config->has_certificate = true;
        }
        // The chain is formatted once here, and server_read_client_initial sends it from this
        // buffer.
        config->chain_length =
            static_cast<uint16_t>(certificate_chain_format(sizeof config->chain, config->chain));
    }
    out = std::move(config);
    return status_success;
}

std::vector<uint8_t> write_client_initial(const std::string& server_name,
                                          const std::vector<uint8_t>& alpn_list,
                                          const std::vector<uint8_t>& ticket,
                                          uint16_t transport_parameter_type,
                                          const std::vector<uint8_t>& transport_parameters) {
    std::vector<uint8_t> extensions;
    // An empty name leaves the extension out. Otherwise the list length covers the kind byte, the
    // two length bytes and the name: for a 7-byte name the list length is 10 and the extension
    // data is 12 bytes.
    if (!server_name.empty()) {
        std::vector<uint8_t> data;
        put_be16(data, server_name.size() + 3);
        data.push_back(0);
        put_be16(data, server_name.size());
        data.insert(data.end(), server_name.begin(), server_name.end());
        put_extension(extensions, extension_server_name, data);
    }
    // The list is expected to hold length-prefixed entries already; only the outer 16-bit length
    // is added. The extension is written even when the list is empty.
    std::vector<uint8_t> protocols;
    put_be16(protocols, alpn_list.size());
    protocols.insert(protocols.end(), alpn_list.begin(), alpn_list.end());
    put_extension(extensions, extension_application_protocols, protocols);
    if (!ticket.empty())
        put_extension(extensions, extension_resumption_ticket, ticket);
    // The type is a run-time value because it is configured per context; both ends must use the
    // same one, or the parser skips the extension as unknown.
    put_extension(extensions, transport_parameter_type, transport_parameters);

    std::vector<uint8_t> out;
    // The length is a placeholder until finish_header runs at the end.
    put_header(out, message_client_initial, 0);
    out.push_back(3);
    out.push_back(2);
    // Filler that keeps the later fields at their fixed offsets; parse_client_initial does not
    // look at it.
    out.insert(out.end(), 32, 0);
    out.push_back(0);  // empty session identifier
    put_be16(out, 0);  // empty cipher-suite list
    out.push_back(1);  // one compression method
    out.push_back(0);
    put_be16(out, extensions.size());
    out.insert(out.end(), extensions.begin(), extensions.end());
    finish_header(out);
    return out;
}

// Layout: header, one flag byte at offset 4, the handshake secret from offset 5, three zero bytes.
// The body is 1 + 32 + 3 = 36 bytes, and the header length taken from server_initial_bytes has to
// agree with it.
std::vector<uint8_t> write_server_initial(bool early_data_accepted, const secret& handshake) {
    std::vector<uint8_t> out;
    put_header(out, message_server_initial, server_initial_bytes - message_header_bytes);
    // The client tests this same bit in client_read_server_initial, and only if it had sent a
    // ticket.
    out.push_back(early_data_accepted ? 2 : 0);
    out.insert(out.end(), handshake.begin(), handshake.end());
    out.insert(out.end(), 3, 0);
    return out;
}

std::vector<uint8_t> write_server_handshake(const secret& one_rtt, const uint8_t* chain,
                                            uint16_t chain_length, const uint8_t* protocol_entry,
                                            uint16_t transport_parameter_type,
                                            const std::vector<uint8_t>& transport_parameters) {
    std::vector<uint8_t> extensions;
    std::vector<uint8_t> protocol;
    // The entry is length-prefixed, as find_protocol returns it. A null entry is written as a
    // zero-length name, giving list length 1 and a single 0 byte.
    const size_t p = protocol_entry ? protocol_entry[0] : 0;
    put_be16(protocol, p + 1);
    protocol.push_back(static_cast<uint8_t>(p));
    if (protocol_entry)
        protocol.insert(protocol.end(), protocol_entry + 1, protocol_entry + 1 + p);
    put_extension(extensions, extension_application_protocols, protocol);
    put_extension(extensions, transport_parameter_type, transport_parameters);

    std::vector<uint8_t> out;
    put_header(out, message_server_handshake, 0);
    out.insert(out.end(), one_rtt.begin(), one_rtt.end());
    // Both lengths are written ahead of the chain and extensions they describe, which is why the
    // extensions are built first in a buffer of their own.
    put_le16(out, chain_length);
    put_le16(out, extensions.size());
    out.insert(out.end(), chain, chain + chain_length);
    out.insert(out.end(), extensions.begin(), extensions.end());
    out.insert(out.end(), 3, 0);
    finish_header(out);
    return out;
}

// The view points into the message for everything but the server name, which is copied, so it must
// not outlive the message. When the result is false its contents may be partly filled and must not
// be used.
bool parse_client_initial(const uint8_t* message, size_t length, uint16_t transport_parameter_type,
                          client_initial_view& out) {
    out = client_initial_view{};
    if (length < client_initial_fixed_bytes || message[0] != message_client_initial)
        return false;
    // The message must be exactly as long as its header says; server_step passes the length taken
    // from that header, so bytes of a following message are not included.
    if (read_be24(message + 1) != length - message_header_bytes)
        return false;
    const size_t list_length = read_be16(message + 43);
    // Bytes after the extension list are tolerated; a list longer than the rest of the message is
    // not.
    if (list_length > length - client_initial_fixed_bytes)
        return false;
    // The callback cannot stop the walk, so a bad extension is remembered here while the later
    // ones are still visited. If a type appears twice, the last one wins.
    bool well_formed = true;
    const bool walked = walk_extensions(
        message + client_initial_fixed_bytes, list_length,
        [&](uint16_t type, const uint8_t* data, size_t data_length) {
            if (type == extension_server_name) {
                // list length, name kind, name length, name
                if (data_length < 5 || data[2] != 0) {
                    well_formed = false;
                    return;
                }
                // Five bytes come before the name: list length 2, kind 1, name length 2. The check
                // above makes the subtraction below them impossible to wrap.
                const size_t name_length = read_be16(data + 3);
                if (name_length > data_length - 5) {
                    well_formed = false;
                    return;
                }
                out.server_name.assign(reinterpret_cast<const char*>(data + 5), name_length);
            } else if (type == extension_application_protocols) {
                if (data_length < 2 || read_be16(data) > data_length - 2) {
                    well_formed = false;
                    return;
                }
                // The view skips the outer length, so the pointer is at the first length-prefixed
                // entry, the form find_protocol takes.
                out.alpn_list = data + 2;
                out.alpn_list_length = read_be16(data);
            } else if (type == extension_resumption_ticket) {
                out.has_ticket = true;
                out.ticket = data;
                out.ticket_length = data_length;
            } else if (type == transport_parameter_type) {
                out.has_transport_parameters = true;
                out.transport_parameters = data;
                out.transport_parameters_length = data_length;
            }
        });
    return walked && well_formed;
}

// The result points at the entry's length byte, not at the name, so it can be used as a
// length-prefixed string without a separate length. In the list 02 'h' '3' 01 'x', the name "x" is
// found at offset 3.
const uint8_t* find_protocol(const uint8_t* list, size_t list_length, const uint8_t* name,
                             size_t name_length) {
    size_t at = 0;
    while (at < list_length) {
        const size_t entry = list[at];
        // An entry that runs past the list ends the search as not found, even if a later match
        // might have been meant.
        if (entry > list_length - at - 1)
            return nullptr;
        if (entry == name_length && std::memcmp(list + at + 1, name, name_length) == 0)
            return list + at;
        at += 1 + entry;
    }
    return nullptr;
}

status tls_context::initialise(const tls_config& config, std::unique_ptr<tls_context>& out) {
    // The name is written behind a 16-bit length, so longer ones are refused before anything is
    // allocated. Unlike security_config_create, a failure here leaves the output pointer
    // untouched.
    if (config.server_name.size() >= 65536)
        return status_invalid_parameter;
    auto context = std::unique_ptr<tls_context>(new (std::nothrow) tls_context());
    if (!context)
        return status_out_of_memory;
    context->server_ = config.server;
    context->transport_parameter_type_ = config.transport_parameter_type;
    context->alpn_list_ = config.alpn_list;
    context->security_ = config.security;
    context->connection_ = config.connection;
    context->local_transport_parameters_ = config.local_transport_parameters;
    context->resumption_ticket_ = config.resumption_ticket;
    context->server_name_ = config.server_name;
    out = std::move(context);
    return status_success;
}

// Returns 0 instead of wrapping if the used length exceeds the allocation. The result is wider
// than the 16-bit lengths, so callers can compare message sizes without truncation.
size_t tls_context::free_room(const process_state& state) const {
    return state.buffer_alloc_length > state.buffer_length
               ? size_t{state.buffer_alloc_length} - state.buffer_length
               : 0;
}

// Does no bounds check: callers compare with free_room first. The total length advances with the
// buffer, and the key-change offsets are taken from it, so output must not be written by another
// route.
void tls_context::append(process_state& state, const std::vector<uint8_t>& bytes) {
    std::memcpy(state.buffer + state.buffer_length, bytes.data(), bytes.size());
    state.buffer_length = static_cast<uint16_t>(state.buffer_length + bytes.size());
    state.total_length += static_cast<uint32_t>(bytes.size());
}

uint32_t tls_context::process(data_type type, const uint8_t* data, uint32_t& length,
                              process_state& state) {
    // The length is both input and output: bytes offered on entry, bytes consumed on return.
    // Zeroing it now means that the early returns report nothing consumed.
    const uint32_t offered = length;
    length = 0;
    // What the library guarantees is checked, not trusted: a broken record is an error.
    if (state.buffer_length > state.buffer_alloc_length ||
        (state.buffer == nullptr && state.buffer_alloc_length != 0) ||
        (data == nullptr && offered != 0)) {
        return result_error;
    }
    uint32_t result = 0;
    // The caller's ticket bytes are wrapped in a ticket message. State 5 accepts no further
    // message in server_step, so the client's finished message has to be processed before a ticket
    // is requested.
    if (type == ticket_data) {
        if (!server_ || free_room(state) < size_t{offered} + message_header_bytes)
            return result_error;
        std::vector<uint8_t> ticket;
        put_header(ticket, message_ticket, offered);
        ticket.insert(ticket.end(), data, data + offered);
        append(state, ticket);
        state_ = 5;
        length = offered;
        return result_data;
    }
    if (type != crypto_data)
        return result_error;
    // The client speaks first: a call without data in state 0 produces its initial message. Any
    // other call needs input.
    if (!server_ && state_ == 0 && offered == 0) {
        result = client_step(data, length, state);
    } else {
        // An incomplete message is not an error: it returns 0 with nothing consumed, and the
        // caller must offer the same bytes again with more behind them. If the header announces
        // 60, then 64 bytes are needed, and an offer of 50 waits.
        if (offered < message_header_bytes ||
            offered - message_header_bytes < read_be24(data + 1)) {
            return 0;
        }
        result = server_ ? server_step(data, length, state) : client_step(data, length, state);
    }
    // Only the pointer is kept for get_parameter. On the client it points into this context's own
    // list; on the server it is the caller's, which must keep the entry alive.
    if (state.negotiated_alpn)
        negotiated_ = state.negotiated_alpn;
    return result;
}

// State 0 writes the initial message, state 1 reads the server's messages, and state 2 takes
// tickets. One message is handled per call, and its full length is reported even if more bytes
// were offered.
uint32_t tls_context::client_step(const uint8_t* data, uint32_t& length, process_state& state) {
    if (state_ == 0)
        return client_write_initial(state);
    const size_t message_length = read_be24(data + 1) + message_header_bytes;
    uint32_t result = result_error;
    if (state_ == 1 && data[0] == message_server_initial) {
        // The last three bytes of the message are filler that is not read, so a message without
        // them is accepted.
        if (message_length < server_initial_bytes - 3)
            return result_error;
        result = client_read_server_initial(data, state);
    } else if (state_ == 1 && data[0] == message_server_handshake) {
        result = client_read_server_handshake(data, message_length, state);
        // client_read_server_handshake reaches state 2 with the error bit set only for an unknown
        // protocol; its other failures return before the state changes. The state thus tells the
        // two apart, and the unknown protocol reports an error together with a consumed length.
        if (result & result_error) {
            // Only an unknown protocol lets the message be consumed.
            if (state_ != 2)
                return result;
        }
    } else if (state_ == 2 && data[0] == message_ticket) {
        // The callback's answer is not used on the client. The state stays 2, so further tickets
        // can follow.
        const size_t ticket_length = message_length - message_header_bytes;
        if (ticket_length >= 65535)
            return result_error;
        if (security_ && security_->callbacks.receive_ticket)
            security_->callbacks.receive_ticket(connection_, data + message_header_bytes,
                                                ticket_length);
        result = 0;
    } else {
        return result_error;
    }
    length = static_cast<uint32_t>(message_length);
    return result;
}

uint32_t tls_context::client_write_initial(process_state& state) {
    const auto message =
        write_client_initial(server_name_, alpn_list_, resumption_ticket_,
                             transport_parameter_type_, local_transport_parameters_);
    // Checked before anything is changed, so a failure leaves the state at 0 and the buffer as it
    // was.
    if (message.size() > free_room(state))
        return result_error;
    append(state, message);
    ticket_flag_ = !resumption_ticket_.empty();
    // Early data can be written before the server answers, so this key is derived from its kind
    // alone, with no exchanged secret. The server makes its matching read key by the same call.
    if (ticket_flag_) {
        state.write_key = key_zero_rtt;
        state.write_keys[key_zero_rtt] = packet_key_derive(key_zero_rtt);
    }
    state_ = 1;
    return result_data;
}

uint32_t tls_context::client_read_server_initial(const uint8_t* message, process_state& state) {
    uint32_t result = 0;
    // Without a ticket the flag byte is ignored and the early-data fields stay as they were.
    if (ticket_flag_) {
        const bool accepted = (message[4] & 2) != 0;
        state.session_resumed = accepted;
        state.early_data_state = accepted ? 3 : 2;
        result |= accepted ? result_early_data_accepted : result_early_data_rejected;
    }
    // Output from this offset on belongs to the handshake keys; the client's initial message lies
    // before it.
    state.handshake_offset = state.total_length;
    const secret handshake = secret_from(message + 5);
    result |= result_read_key | result_write_key;
    state.read_key = key_handshake;
    state.write_key = key_handshake;
    // One secret serves both directions, on both ends, so the server's keys match these without a
    // second value in the message.
    state.read_keys[key_handshake] = make_packet_key(key_handshake, handshake);
    state.write_keys[key_handshake] = make_packet_key(key_handshake, handshake);
    return result;
}

uint32_t tls_context::client_read_server_handshake(const uint8_t* message, size_t length,
                                                   process_state& state) {
    if (length < server_handshake_fixed_bytes + 3)
        return result_error;
    const size_t chain_length = read_le16(message + 36);
    const size_t list_length = read_le16(message + 38);
    // Covers the fixed part, both variable parts and the three filler bytes. A chain of 100 and a
    // list of 50 need 40 + 100 + 50 + 3 = 193 bytes.
    if (server_handshake_fixed_bytes + chain_length + list_length + 3 > length)
        return result_error;
    uint32_t result = 0;
    const uint8_t* list = message + server_handshake_fixed_bytes + chain_length;
    bool protocol_ok = true;
    const bool walked =
        walk_extensions(list, list_length, [&](uint16_t type, const uint8_t* data, size_t n) {
            if (type == extension_application_protocols) {
                const uint8_t* found = nullptr;
                // The data is a 16-bit list length, a one-byte name length and the name, so the
                // name may fill at most the data minus three bytes.
                if (n >= 3 && data[2] <= n - 3)
                    found = find_protocol(alpn_list_.data(), alpn_list_.size(), data + 3, data[2]);
                // Points into this context's own list rather than the message, so it stays valid
                // after the message buffer is gone.
                state.negotiated_alpn = found;
                if (!found)
                    protocol_ok = false;
            } else if (type == transport_parameter_type_) {
                if (security_ && security_->callbacks.receive_transport_parameters)
                    security_->callbacks.receive_transport_parameters(connection_, data, n);
            }
        });
    if (!walked)
        return result_error;
    // The error is only noted: the handshake still completes below, so that client_step can
    // consume the message.
    if (!protocol_ok)
        result |= result_error;
    // Without a security configuration no flag is set, so the chain is validated. This also means
    // the pointer is non-null wherever a flag tests true below.
    const uint32_t flags = security_ ? security_->credential_flags : 0;
    if (!(flags & credential_no_certificate_validation)) {
        if (!certificate_chain_parse(message + server_handshake_fixed_bytes, chain_length) ||
            !certificate_chain_validate()) {
            return result_error;
        }
    }
    if (flags & credential_indicate_certificate_received) {
        if (security_->callbacks.certificate_received &&
            !security_->callbacks.certificate_received(connection_)) {
            state.alert = alert_bad_certificate;
            return result_error;
        }
    }
    state.handshake_complete = true;
    result |= result_handshake_complete;
    // Returning here leaves the state at 1, so client_step reports nothing consumed.
    if (free_room(state) < client_finished_bytes)
        return result | result_error;
    std::vector<uint8_t> finished;
    put_header(finished, message_client_finished, client_finished_bytes - message_header_bytes);
    // The server requires this byte, at offset 4 of the message, to be nonzero.
    finished.push_back(1);
    finished.insert(finished.end(), 3, 0);
    append(state, finished);
    // Taken after the finished message is appended, so that message still belongs to the handshake
    // keys and what follows it to the one-RTT keys.
    state.one_rtt_offset = state.total_length;
    result |= result_data | result_read_key | result_write_key;
    const secret one_rtt = secret_from(message + 4);
    state.read_key = key_one_rtt;
    state.write_key = key_one_rtt;
    state.read_keys[key_one_rtt] = make_packet_key(key_one_rtt, one_rtt);
    state.write_keys[key_one_rtt] = make_packet_key(key_one_rtt, one_rtt);
    state_ = 2;
    return result;
}

uint32_t tls_context::server_step(const uint8_t* data, uint32_t& length, process_state& state) {
    const size_t message_length = read_be24(data + 1) + message_header_bytes;
    // Starts as an error, so a message that does not fit the current state is refused without a
    // branch of its own.
    uint32_t result = result_error;
    if (state_ == 0 && data[0] == message_client_initial) {
        result = server_read_client_initial(data, message_length, state);
    } else if (state_ == 4 && data[0] == message_client_finished) {
        if (message_length < 5 || data[4] == 0)
            return result_error;
        // The finished message carries no secret. The read key is rebuilt from the write key that
        // server_read_client_initial installed, so the caller must keep that key in place between
        // the two calls.
        const packet_key* sent = state.write_keys[key_one_rtt].get();
        if (sent == nullptr || !sent->has_secret)
            return result_error;
        secret one_rtt{};
        std::memcpy(one_rtt.data(), sent->secret.data(), one_rtt.size());
        security_ = nullptr;
        result = result_handshake_complete | result_read_key;
        state.read_key = key_one_rtt;
        state.read_keys[key_one_rtt] = make_packet_key(key_one_rtt, one_rtt);
        state.handshake_complete = true;
    }
    if (result & result_error)
        return result;
    length = static_cast<uint32_t>(message_length);
    return result;
}

uint32_t tls_context::server_read_client_initial(const uint8_t* message, size_t length,
                                                 process_state& state) {
    client_initial_view view;
    // The caller must have chosen the protocol before this message is processed; it is not
    // selected here.
    if (security_ == nullptr || state.negotiated_alpn == nullptr ||
        !parse_client_initial(message, length, transport_parameter_type_, view)) {
        return result_error;
    }
    ticket_flag_ = false;
    if (!view.server_name.empty())
        server_name_ = view.server_name;
    if (view.has_ticket) {
        ticket_flag_ = true;
        // A ticket counts as accepted only if a callback is set and says so; otherwise the
        // handshake goes on as a full one, with early data marked as rejected.
        const bool accepted =
            security_->callbacks.receive_ticket &&
            security_->callbacks.receive_ticket(connection_, view.ticket, view.ticket_length);
        state.session_resumed = accepted;
        state.early_data_state = accepted ? 3 : 2;
    }
    uint16_t chosen = 0;
    if (free_room(state) < server_initial_bytes ||
        !certificate_select(&offered_signature_algorithm, 1, chosen)) {
        return result_error;
    }
    // The ticket flag is tested too, because without a ticket the early-data state is whatever the
    // caller left in it.
    const bool early_accepted = state.early_data_state == 3 && ticket_flag_;
    secret handshake{};
    random_(handshake.data(), handshake.size());
    append(state, write_server_initial(early_accepted, handshake));
    // Splits the output by key. Starting from a total of 0, the 40-byte initial message puts this
    // offset at 40; a flight of 603 bytes then puts the one-RTT offset at 643.
    state.handshake_offset = state.total_length;

    secret one_rtt{};
    random_(one_rtt.data(), one_rtt.size());
    const auto flight = write_server_handshake(one_rtt, security_->chain, security_->chain_length,
                                               state.negotiated_alpn, transport_parameter_type_,
                                               local_transport_parameters_);
    // On this failure the initial message is already in the buffer, but no key is installed and
    // the state is still 0.
    if (flight.size() > free_room(state))
        return result_error;
    uint32_t result = 0;
    if (early_accepted) {
        result |= result_early_data_accepted;
        state.read_keys[key_zero_rtt] = packet_key_derive(key_zero_rtt);
    }
    result |= result_read_key | result_write_key;
    state.read_key = key_handshake;
    state.write_key = key_handshake;
    state.read_keys[key_handshake] = make_packet_key(key_handshake, handshake);
    state.write_keys[key_handshake] = make_packet_key(key_handshake, handshake);
    append(state, flight);
    state.one_rtt_offset = state.total_length;
    result |= result_data | result_write_key;
    // Writing moves on to one-RTT at once, while reading stays on the handshake key until the
    // client's finished message arrives in server_step.
    state.write_key = key_one_rtt;
    state.write_keys[key_one_rtt] = make_packet_key(key_one_rtt, one_rtt);
    state_ = 4;
    return result;
}

status tls_context::get_parameter(uint32_t parameter, uint32_t& length, uint8_t* buffer) const {
    if (parameter != parameter_negotiated_alpn)
        return status_not_supported;
    if (buffer == nullptr)
        return status_invalid_parameter;
    if (negotiated_ == nullptr || negotiated_[0] == 0)
        return status_invalid_state;
    const uint32_t room = length;
    // The needed size is stored before the room check, so a caller with too small a buffer learns
    // it: for "h3" and room for 1, the length becomes 2. The name is copied without its length
    // byte or a terminator.
    length = negotiated_[0];
    if (room < length)
        return status_buffer_too_small;
    std::memcpy(buffer, negotiated_ + 1, length);
    return status_success;
}

}  // namespace wyq_quic::tls_stub
