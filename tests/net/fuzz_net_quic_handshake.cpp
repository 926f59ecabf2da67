// Fuzzes the stub security provider's message parsing: the input is offered as received
// crypto data to a server waiting for a client initial and to a client waiting for the
// server's messages, one message at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/quic/stub_handshake.hpp"

using namespace wyq_quic::tls_stub;

namespace {

// The leading 10 is the length of the name after it, so the list holds one length-prefixed entry.
const std::vector<uint8_t> protocols = {10, 'Q', 'I', 'V', '_', 'S', 'D', 'K', '_', 'v', '5'};

// Offers all the remaining bytes each round. process() takes length by reference and leaves in it
// how much it consumed: with 10 bytes offered and 4 taken, the next round starts at data + 4 with
// 6 left.
void feed(tls_context& context, process_state& state, const uint8_t* data, size_t size) {
    for (int messages = 0; messages < 8 && size > 0; ++messages) {
        uint32_t length = static_cast<uint32_t>(size);
        context.process(tls_context::crypto_data, data, length, state);
        // Zero means no progress, so another round would offer the same bytes; a length above size
        // would wrap the subtraction below.
        if (length == 0 || length > size)
            return;
        data += length;
        size -= length;
        // Drops the output written so far, so replies don't pile up in the fixed buffer over the
        // rounds.
        state.buffer_length = 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    handshake_callbacks calls;
    calls.receive_transport_parameters = [](void*, const uint8_t*, size_t) { return true; };
    calls.receive_ticket = [](void*, const uint8_t*, size_t) { return true; };
    calls.certificate_received = [](void*) { return true; };
    std::unique_ptr<security_config> server_security, client_security;
    security_config_create(credential_config_make(false), 0, calls, server_security);
    security_config_create(credential_config_make(true), 0, calls, client_security);

    uint8_t buffer[4096];
    {
        tls_config config;
        config.server = true;
        config.alpn_list = protocols;
        config.security = server_security.get();
        std::unique_ptr<tls_context> server;
        tls_context::initialise(config, server);
        process_state state;
        state.buffer = buffer;
        state.buffer_alloc_length = sizeof buffer;
        state.negotiated_alpn = protocols.data();
        feed(*server, state, data, size);
        // Parses the raw input directly as well, however far the server got with it.
        client_initial_view view;
        parse_client_initial(data, size, extension_quic_transport_parameters, view);
    }
    {
        tls_config config;
        config.alpn_list = protocols;
        config.security = client_security.get();
        std::unique_ptr<tls_context> client;
        tls_context::initialise(config, client);
        process_state state;
        state.buffer = buffer;
        state.buffer_alloc_length = sizeof buffer;
        uint32_t none = 0;
        // The client gets an empty first call, before any input, and its output is discarded.
        client->process(tls_context::crypto_data, nullptr, none, state);
        state.buffer_length = 0;
        feed(*client, state, data, size);
    }
    return 0;
}
