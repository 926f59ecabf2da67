#pragma once
// Builds serialised network messages (12-byte header, extension, payload) the way a
// sender puts them on the wire, through the runtime's own message code.

#include <cstdint>
#include <string_view>
#include <vector>

namespace qiv::test {

struct message_spec {
    uint16_t type = 0;               // 0 video, 1 audio, 2 metadata
    uint16_t version = 0;            // 0: the type's current version
    uint32_t extension_size = 0;     // 0: the version's size
    std::vector<uint8_t> extension;  // copied over the zero-filled extension
    std::vector<uint8_t> payload;
    bool scrambled = true;
};

std::vector<uint8_t> build_message(const message_spec& spec);

// A payload of `size` bytes with a recognisable pattern that depends on `seed`.
std::vector<uint8_t> pattern_payload(size_t size, uint32_t seed);

// A scrambled metadata message carrying `xml`.
std::vector<uint8_t> build_metadata(std::string_view xml);

}  // namespace qiv::test
