// The stub security provider: message bytes, key vectors and the handshake between a
// client and a server context, with no network.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/quic/stub_handshake.hpp"

namespace {

using namespace wyq_quic::tls_stub;

// Runs a stub TLS client and server against each other in memory and pins the bytes, result flags,
// offsets and keys they produce. A handshake_pair builds both contexts and their output buffers; a
// test calls process on one side and hands the bytes it left in that side's buffer to the other
// side. The length argument works both ways, bytes offered going in and bytes consumed coming out,
// so it is set again before each call. A caller resets buffer_length once it has taken the output,
// while the stream offsets keep counting. Keys, hashing and credentials are tested without a
// handshake.
const std::vector<uint8_t> protocol_list = {10, 'Q', 'I', 'V', '_', 'S', 'D', 'K', '_', 'v', '5'};

std::vector<uint8_t> parameters(size_t n, uint8_t value) {
    return std::vector<uint8_t>(n, value);
}

// A pair must stay where it was built: the client's callback captures this, and both states point
// at the arrays inside the struct. The security configurations are declared before the contexts,
// so they are destroyed after them; tls_config hands them over as raw pointers.
struct handshake_pair {
    std::unique_ptr<security_config> client_security;
    std::unique_ptr<security_config> server_security;
    std::unique_ptr<tls_context> client;
    std::unique_ptr<tls_context> server;
    process_state client_state;
    process_state server_state;
    uint8_t client_buffer[4096] = {};
    uint8_t server_buffer[4096] = {};
    std::vector<uint8_t> server_saw_parameters;
    std::vector<uint8_t> client_saw_parameters;

    // Failures here are EXPECT, not ASSERT, because a fatal assertion returns from its function
    // and cannot be used in a constructor. Only the client's protocol list can be varied; the
    // server's is fixed, which is how a mismatch is set up.
    explicit handshake_pair(const std::vector<uint8_t>& client_protocols = protocol_list,
                            const std::string& name = "h") {
        handshake_callbacks client_calls;
        client_calls.receive_transport_parameters = [this](void*, const uint8_t* d, size_t n) {
            client_saw_parameters.assign(d, d + n);
            return true;
        };
        auto client_credential = credential_config_make(true);
        client_credential.flags |=
            credential_no_certificate_validation | credential_indicate_certificate_received;
        EXPECT_EQ(security_config_create(client_credential, 0, client_calls, client_security),
                  status_success);
        EXPECT_EQ(security_config_create(credential_config_make(false), 0, {}, server_security),
                  status_success);
        tls_config client_config;
        client_config.alpn_list = client_protocols;
        client_config.security = client_security.get();
        client_config.server_name = name;
        // The two sides fill their 20 parameter bytes with different values, 0xC1 and 0x5E, so a
        // test can tell whose parameters arrived.
        client_config.local_transport_parameters = parameters(20, 0xC1);
        EXPECT_EQ(tls_context::initialise(client_config, client), status_success);
        tls_config server_config;
        server_config.server = true;
        server_config.alpn_list = protocol_list;
        server_config.security = server_security.get();
        server_config.local_transport_parameters = parameters(20, 0x5E);
        EXPECT_EQ(tls_context::initialise(server_config, server), status_success);
        uint8_t next = 0;
        // The counter lives in the mutable lambda, so each request for random bytes gets one
        // repeated value: 1 for the first, 2 for the second. That makes the server's flight
        // predictable and shows which message drew which random field.
        server->set_random_source([next](uint8_t* out, size_t n) mutable {
            ++next;
            std::memset(out, next, n);
        });
        client_state.buffer = client_buffer;
        client_state.buffer_alloc_length = sizeof client_buffer;
        server_state.buffer = server_buffer;
        server_state.buffer_alloc_length = sizeof server_buffer;
        // The server's choice of protocol is given from outside, before any message arrives. The
        // pointer stays valid because protocol_list has static storage.
        server_state.negotiated_alpn = protocol_list.data();
    }
};

TEST(QuicStubProvider, ClientInitialIs96Bytes) {
    handshake_pair pair;
    uint32_t length = 0;
    EXPECT_EQ(pair.client->process(tls_context::crypto_data, nullptr, length, pair.client_state),
              uint32_t{result_data});
    EXPECT_EQ(length, 0u) << "the client's first call consumes nothing";
    ASSERT_EQ(pair.client_state.buffer_length, 96);
    EXPECT_EQ(pair.client_state.total_length, 96u);
    EXPECT_EQ(pair.client->handshake_state(), 1u);

    // The header's length leaves out its own 4 bytes: 96 - 4 = 92. The client has no random source
    // set, and its 32 random bytes are expected as zeros.
    std::vector<uint8_t> expected = {1, 0, 0, 92, 3, 2};
    expected.insert(expected.end(), 32, 0);
    // The last two bytes are the extension list's length, 10 + 17 + 24 = 51. The list starts at
    // offset 4 + 2 + 32 + 7 = 45, and 45 + 51 gives the 96 bytes of the message.
    expected.insert(expected.end(), {0, 0, 0, 1, 0, 0, 51});
    expected.insert(expected.end(), {0, 0, 0, 6, 0, 4, 0, 0, 1, 'h'});            // 10 bytes
    expected.insert(expected.end(), {0, 16, 0, 13, 0, 11});                       // 17 bytes
    expected.insert(expected.end(), protocol_list.begin(), protocol_list.end());  //
    expected.insert(expected.end(), {0, 0x39, 0, 20});                            // 24 bytes
    expected.insert(expected.end(), 20, 0xC1);
    EXPECT_EQ(std::vector<uint8_t>(pair.client_buffer, pair.client_buffer + 96), expected);
}

TEST(QuicStubProvider, FullHandshakeGoldenServerFlight) {
    handshake_pair pair;
    uint32_t length = 0;
    pair.client->process(tls_context::crypto_data, nullptr, length, pair.client_state);

    // A cut message consumes nothing and reports nothing.
    length = 60;
    EXPECT_EQ(pair.server->process(tls_context::crypto_data, pair.client_buffer, length,
                                   pair.server_state),
              0u);
    EXPECT_EQ(length, 0u);

    // Since the cut attempt consumed nothing, the message is offered again from its first byte,
    // not from byte 60.
    length = 96;
    const uint32_t server_result = pair.server->process(
        tls_context::crypto_data, pair.client_buffer, length, pair.server_state);
    EXPECT_EQ(server_result, uint32_t{result_data | result_read_key | result_write_key});
    EXPECT_EQ(length, 96u);
    EXPECT_EQ(pair.server->server_name(), "h");
    ASSERT_EQ(pair.server_state.buffer_length, 127);
    // The offsets mark where each encryption level begins in the server's output: bytes 0 to 39
    // are the initial message, 40 to 126 the handshake message, and 1-RTT data would start at 127.
    EXPECT_EQ(pair.server_state.handshake_offset, 40u);
    EXPECT_EQ(pair.server_state.one_rtt_offset, 127u);
    // The directions move separately. The server may already write with 1-RTT keys, but it reads
    // with the handshake key until the client's finished message arrives.
    EXPECT_EQ(pair.server_state.write_key, key_one_rtt);
    EXPECT_EQ(pair.server_state.read_key, key_handshake);

    const uint8_t* flight = pair.server_buffer;
    std::vector<uint8_t> initial = {3, 0, 0, 36, 0};
    initial.insert(initial.end(), 32, 1);
    initial.insert(initial.end(), 3, 0);
    EXPECT_EQ(std::vector<uint8_t>(flight, flight + 40), initial);
    const uint8_t* handshake = flight + 40;
    // The length 83 is 32 random bytes + 7 fixed bytes + 41 of extensions + 3 of certificate
    // chain. E is 17 for the protocol and 24 for the parameters; F counts the three zero bytes at
    // the very end.
    std::vector<uint8_t> head = {4, 0, 0, 83};
    head.insert(head.end(), 32, 2);
    head.insert(head.end(), {3, 0, 41, 0, 0, 0, 0});  // F = 3, E = 41, empty chain
    head.insert(head.end(), {0, 16, 0, 13, 0, 11});
    head.insert(head.end(), protocol_list.begin(), protocol_list.end());
    head.insert(head.end(), {0, 0x39, 0, 20});
    head.insert(head.end(), 20, 0x5E);
    head.insert(head.end(), 3, 0);
    EXPECT_EQ(std::vector<uint8_t>(handshake, handshake + 87), head);

    // The client takes the two messages one call each.
    pair.client_state.buffer_length = 0;
    // Offering 127 bytes shows that the client stops at the message boundary by itself: it reports
    // 40 consumed and new keys, and the caller passes the other 87 in a second call.
    length = 127;
    EXPECT_EQ(pair.client->process(tls_context::crypto_data, flight, length, pair.client_state),
              uint32_t{result_read_key | result_write_key});
    EXPECT_EQ(length, 40u);
    length = 87;
    EXPECT_EQ(
        pair.client->process(tls_context::crypto_data, handshake, length, pair.client_state),
        uint32_t{result_handshake_complete | result_data | result_read_key | result_write_key});
    EXPECT_EQ(length, 87u);
    EXPECT_EQ(pair.client_saw_parameters, parameters(20, 0x5E));
    EXPECT_TRUE(pair.client_state.handshake_complete);
    // These count from the start of the client's whole output, not from the buffer, which was
    // emptied in between. The first message took 96 bytes and the finished message takes 8, so
    // 1-RTT starts at 104.
    EXPECT_EQ(pair.client_state.handshake_offset, 96u);
    EXPECT_EQ(pair.client_state.one_rtt_offset, 104u);
    ASSERT_EQ(pair.client_state.buffer_length, 8);
    const std::vector<uint8_t> finished = {2, 0, 0, 4, 1, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(pair.client_buffer, pair.client_buffer + 8), finished);

    length = 8;
    // Only the read key changes now, because the server moved its write side to 1-RTT when it sent
    // its flight.
    EXPECT_EQ(pair.server->process(tls_context::crypto_data, pair.client_buffer, length,
                                   pair.server_state),
              uint32_t{result_handshake_complete | result_read_key});
    EXPECT_TRUE(pair.server_state.handshake_complete);

    // Both ends hold the same keys at every level.
    for (const auto type : {key_handshake, key_one_rtt}) {
        ASSERT_TRUE(pair.client_state.write_keys[type] && pair.server_state.read_keys[type]);
        // The comparison is crosswise: what one end writes with, the other must read with.
        EXPECT_EQ(pair.client_state.write_keys[type]->packet,
                  pair.server_state.read_keys[type]->packet);
        EXPECT_EQ(pair.server_state.write_keys[type]->packet,
                  pair.client_state.read_keys[type]->packet);
    }

    uint8_t name[16];
    // With too little room the call fails but sets room to the size needed. That is 10, not 11, as
    // the list's leading length byte is not part of the name.
    uint32_t room = 4;
    EXPECT_EQ(pair.client->get_parameter(parameter_negotiated_alpn, room, name),
              status_buffer_too_small);
    EXPECT_EQ(room, 10u);
    room = sizeof name;
    EXPECT_EQ(pair.client->get_parameter(parameter_negotiated_alpn, room, name), status_success);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), room), "QIV_SDK_v5");
    EXPECT_EQ(pair.client->get_parameter(1, room, name), status_not_supported);
}

// The server still answers with its own protocol, which the client did not offer, so it is the
// client that detects the mismatch.
TEST(QuicStubProvider, UnknownProtocolIsAnErrorButConsumed) {
    const std::vector<uint8_t> other = {3, 'a', 'b', 'c'};
    handshake_pair pair(other);
    uint32_t length = 0;
    pair.client->process(tls_context::crypto_data, nullptr, length, pair.client_state);
    // Taken from the state because this first message is not 96 bytes: its protocol list is 4
    // bytes instead of 11, which makes 89.
    length = pair.client_state.buffer_length;
    pair.server->process(tls_context::crypto_data, pair.client_buffer, length, pair.server_state);
    pair.client_state.buffer_length = 0;
    length = 40;
    pair.client->process(tls_context::crypto_data, pair.server_buffer, length, pair.client_state);
    length = 87;
    const uint32_t result = pair.client->process(tls_context::crypto_data, pair.server_buffer + 40,
                                                 length, pair.client_state);
    EXPECT_TRUE(result & result_error);
    // A mismatch differs from a malformed message: the bytes are well formed, so they are consumed
    // despite the error. The parameters come after the protocol in the list, so their arrival
    // proves that parsing did not stop at the mismatch.
    EXPECT_EQ(length, 87u);
    EXPECT_EQ(pair.client_saw_parameters, parameters(20, 0x5E)) << "the walk went on";
    EXPECT_EQ(pair.client_state.negotiated_alpn, nullptr);
}

TEST(QuicStubProvider, MalformedMessagesAreErrorsNotCrashes) {
    struct row {
        const char* what;
        std::vector<uint8_t> message;
        bool to_server;
    };
    // The header's 49 equals the 32 + 4 + 13 bytes that follow. A length larger than the data
    // would count as a cut message, which gives no error.
    std::vector<uint8_t> running_extension = {4, 0, 0, 49};
    running_extension.insert(running_extension.end(), 32, 0);
    running_extension.insert(running_extension.end(), {0, 0, 10, 0});  // E = 10, nothing there
    running_extension.insert(running_extension.end(), 13, 0);
    std::vector<uint8_t> bad_initial = write_client_initial("x", protocol_list, {}, 0x39, {});
    // Offset 44 is the low byte of the extension list's length, the last byte before the list
    // itself. The list now claims 255 bytes, far more than follow.
    bad_initial[44] = 0xFF;  // extension list longer than the message
    const std::vector<row> rows = {
        {"server handshake with an extension list past its end", running_extension, false},
        {"client initial with a list past its end", bad_initial, true},
        {"wrong message for the state", {2, 0, 0, 4, 1, 0, 0, 0}, true},
        {"client finished before anything", {2, 0, 0, 4, 1, 0, 0, 0}, false},
    };
    for (const auto& r : rows) {
        // A new pair per row keeps one row's error from affecting the next.
        handshake_pair pair;
        uint32_t length = 0;
        // The client has to send its first message before it can expect a reply, so the client
        // rows test a context that is waiting for the server. The server is still untouched.
        pair.client->process(tls_context::crypto_data, nullptr, length, pair.client_state);
        pair.client_state.buffer_length = 0;
        length = static_cast<uint32_t>(r.message.size());
        auto& context = r.to_server ? *pair.server : *pair.client;
        auto& state = r.to_server ? pair.server_state : pair.client_state;
        EXPECT_TRUE(context.process(tls_context::crypto_data, r.message.data(), length, state) &
                    result_error)
            << r.what;
        EXPECT_EQ(length, 0u) << r.what;
    }
}

TEST(QuicStubProvider, KeyVectors) {
    struct row {
        uint32_t kind;
        size_t raw_length;
        key expected;
    };
    // The vectors fit a sum over eight key bytes: 32 ones give 4 in each, 16 ones give 2. The
    // first byte also depends on the kind, adding 1 for AES-256, 0 for AES-128 and 2 for ChaCha20.
    const row rows[] = {
        {aead_aes_256_gcm, 32, {5, 4, 4, 4, 4, 4, 4, 4}},
        {aead_aes_128_gcm, 16, {2, 2, 2, 2, 2, 2, 2, 2}},
        {aead_chacha20, 32, {6, 4, 4, 4, 4, 4, 4, 4}},
    };
    for (const auto& r : rows) {
        const std::vector<uint8_t> raw(r.raw_length, 1);
        key made{};
        ASSERT_TRUE(key_create(r.kind, raw.data(), raw.size(), made));
        EXPECT_EQ(made, r.expected) << r.kind;
    }
    key unused{};
    const std::vector<uint8_t> raw(32, 1);
    EXPECT_FALSE(key_create(7, raw.data(), raw.size(), unused)) << "unknown kind: no abort";
    // The raw length must match the kind exactly; 32 bytes are too many for AES-128.
    EXPECT_FALSE(key_create(aead_aes_128_gcm, raw.data(), 32, unused));

    uint8_t cid[20];
    for (int i = 0; i < 20; ++i)
        cid[i] = static_cast<uint8_t>(i + 1);
    const secret s = initial_secret(quic_v1_initial_salt.data(), cid, sizeof cid);
    for (size_t i = 0; i < 32; ++i) {
        // Salt and connection ID are laid end to end, 40 bytes, and folded onto 32 by addition
        // modulo 256. Bytes 12 to 19 of the ID wrap round onto the salt: s[0] is salt[0] + 13,
        // while s[20] is just cid[0], 1.
        uint8_t expected = i < 20 ? quic_v1_initial_salt[i] : 0;
        if (i >= 20)
            expected = static_cast<uint8_t>(expected + cid[i - 20]);
        if (i < 8)
            expected = static_cast<uint8_t>(expected + cid[12 + i]);
        EXPECT_EQ(s[i], expected) << i;
    }
    std::unique_ptr<packet_key> read, write;
    initial_packet_keys(quic_v1_initial_salt.data(), cid, sizeof cid, &read, &write);
    // The stub gives both directions the same initial key, so neither end needs to know which side
    // it is on.
    EXPECT_EQ(read->packet, write->packet);

    // Eight bytes of 0xFF test the wraparound: an update has to turn them into 0.
    secret ones{};
    std::fill(ones.begin(), ones.begin() + 8, 0xFF);
    auto old_key = make_packet_key(key_one_rtt, ones);
    std::unique_ptr<packet_key> updated;
    ASSERT_EQ(packet_key_update(old_key.get(), updated), status_success);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(updated->secret[i], 0);
    EXPECT_NE(updated->packet, old_key->packet);
    auto handshake_key = make_packet_key(key_handshake, ones);
    // Only a 1-RTT key can be updated. A handshake key and a null key are both refused with a
    // status.
    EXPECT_EQ(packet_key_update(handshake_key.get(), updated), status_invalid_state);
    EXPECT_EQ(packet_key_update(nullptr, updated), status_invalid_state);
}

TEST(QuicStubProvider, PacketProtectionAndHash) {
    const key k = {9, 8, 7, 6, 5, 4, 3, 2};
    std::vector<uint8_t> packet(100);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<uint8_t>(i * 3);
    const auto before = packet;
    // The last 16 of the 100 bytes are room for the tag. The first 84 stay as they were, since the
    // stub does not hide the payload.
    ASSERT_EQ(encrypt(k, packet.data(), packet.size()), status_success);
    EXPECT_TRUE(std::equal(packet.begin(), packet.begin() + 84, before.begin()));
    EXPECT_EQ(decrypt(k, packet.data(), packet.size()), status_success);
    packet[84] ^= 1;
    EXPECT_EQ(decrypt(k, packet.data(), packet.size()), status_invalid_parameter);
    EXPECT_EQ(decrypt(k, packet.data(), 15), status_invalid_parameter) << "too short for a tag";

    uint8_t mask[32];
    // The buffer starts as 0xAA so that zeros afterwards prove the mask was written. XOR with a
    // zero mask leaves a packet header unchanged.
    std::memset(mask, 0xAA, sizeof mask);
    header_protection_mask(2, mask);
    for (uint8_t b : mask)
        EXPECT_EQ(b, 0);

    const uint8_t input[4] = {1, 2, 3, 4};
    // The output is longer than the input: the 4 input bytes are copied and the other 12 must be
    // set to zero.
    uint8_t output[16];
    hash_compute(input, 4, 16, output);
    const uint8_t expected[16] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(output, expected, 16), 0);

    uint8_t chain[3] = {0, 0, 2};
    EXPECT_FALSE(certificate_chain_parse(chain, 3));
    EXPECT_EQ(certificate_chain_format(2, chain), 0u);
    // Formatting overwrites the bytes that were just rejected, which is why the same array parses
    // afterwards. With room for only 2 bytes it returns 0.
    EXPECT_EQ(certificate_chain_format(3, chain), 3u);
    EXPECT_TRUE(certificate_chain_parse(chain, 3));
}

TEST(QuicStubProvider, SecurityConfigurationChecks) {
    struct row {
        uint32_t type;
        uint32_t flags;
        status expected;
    };
    // Having no credential is valid for a client only. Type 2 is known but not supported, whereas
    // type 7 is invalid.
    const row rows[] = {
        {credential_type_none, credential_client, status_success},
        {credential_type_stub_server, 0, status_success},
        {credential_type_none, 0, status_invalid_parameter},
        {2, credential_client, status_not_supported},
        {credential_type_stub_server, credential_load_asynchronous, status_invalid_parameter},
        {credential_type_stub_server, credential_enable_ocsp, status_not_supported},
        {7, 0, status_invalid_parameter},
    };
    for (const auto& r : rows) {
        credential_config credential;
        credential.type = r.type;
        credential.flags = r.flags;
        std::unique_ptr<security_config> made;
        EXPECT_EQ(security_config_create(credential, 0, {}, made), r.expected)
            << r.type << " " << r.flags;
        EXPECT_EQ(made != nullptr, r.expected == status_success);
    }
}

TEST(QuicStubProvider, ResumptionTicketAcceptedOnBothSides) {
    handshake_pair pair;
    // The callback is set after the server context was created, so it takes effect only because
    // the context uses the shared configuration.
    pair.server_security->callbacks.receive_ticket = [](void*, const uint8_t*, size_t) {
        return true;
    };
    // This replaces the pair's client with one that has a ticket; the client security
    // configuration is reused and must outlive it.
    tls_config client_config;
    client_config.alpn_list = protocol_list;
    client_config.security = pair.client_security.get();
    client_config.resumption_ticket = {1, 2, 3};
    ASSERT_EQ(tls_context::initialise(client_config, pair.client), status_success);
    uint32_t length = 0;
    pair.client->process(tls_context::crypto_data, nullptr, length, pair.client_state);
    EXPECT_EQ(pair.client_state.write_key, key_zero_rtt);
    length = pair.client_state.buffer_length;
    const uint32_t server_result = pair.server->process(
        tls_context::crypto_data, pair.client_buffer, length, pair.server_state);
    EXPECT_TRUE(server_result & result_early_data_accepted);
    // This byte is 0 in a full handshake and 2 when the ticket is accepted. The client learns of
    // it from the 40-byte initial message alone, before the handshake message.
    EXPECT_EQ(pair.server_buffer[4], 2);
    length = 40;
    EXPECT_TRUE(pair.client->process(tls_context::crypto_data, pair.server_buffer, length,
                                     pair.client_state) &
                result_early_data_accepted);
    EXPECT_TRUE(pair.client_state.session_resumed);
}

}  // namespace
