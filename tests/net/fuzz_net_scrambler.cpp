// Scrambler on peer input: a 12-byte header checked against the format's limits,
// then extension and payload bytes from the input. Unscrambling and scrambling again
// must give back the bytes received.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/network_message.hpp"
#include "net/scrambler.hpp"

// Builds one message from the input and compares its bytes across the round trip. The input's
// header goes through message_from_header, the bytes after it fill the extension and then the
// payload, and copies taken beforehand serve as the reference. A refused header or a message that
// does not unscramble ends the run without a comparison.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qiv::net;
    if (size < 12)
        return 0;
    uint8_t header[12];
    std::memcpy(header, data, 12);
    network_message_header h;
    std::memcpy(&h, header, 12);
    const size_t rest = size - 12;
    // Derived from the input length so that the header matches the bytes that follow: 112 bytes
    // with an extension of 57 give 100 - 57 = 43. An extension longer than the rest gives 0
    // instead of wrapping.
    h.payload_size = static_cast<uint32_t>(rest > h.extension_size ? rest - h.extension_size : 0);
    std::memcpy(header, &h, 12);
    message_ref m(message_from_header(header, 0));
    if (!m)
        return 0;
    const uint32_t extension = message_extension_size(m.get());
    const size_t extension_bytes = std::min<size_t>(extension, rest);
    std::memcpy(message_extension(m.get()), data + 12, extension_bytes);
    const size_t payload = rest - extension_bytes;
    if (payload > 0)
        message_append_payload(m.get(), data + 12 + extension_bytes, payload);

    std::vector<uint8_t> before(message_extension(m.get()), message_extension(m.get()) + extension);
    std::vector<uint8_t> payload_before(payload);
    if (payload > 0)
        std::memcpy(payload_before.data(), message_payload_chunk(m.get(), 0), payload);
    if (!unscramble_message(m.get()))
        return 0;
    scramble_message(m.get());
    if (std::memcmp(before.data(), message_extension(m.get()), extension) != 0)
        std::abort();
    if (payload > 0 &&
        std::memcmp(payload_before.data(), message_payload_chunk(m.get(), 0), payload) != 0)
        std::abort();
    return 0;
}
