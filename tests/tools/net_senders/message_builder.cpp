// Builds serialised network messages the way a sender puts them on the wire.
#include "message_builder.hpp"

#include <algorithm>
#include <cstring>

#include "net/network_message.hpp"
#include "net/scrambler.hpp"

namespace qiv::test {

std::vector<uint8_t> build_message(const message_spec& spec) {
    net::message_ref message(net::message_create(spec.type, spec.version, spec.extension_size,
                                                 static_cast<uint32_t>(spec.payload.size()), 0));
    net::network_message* m = message.get();
    // An empty extension (or one the version has no room for) copies nothing: memcpy
    // must not see the null data pointer of an empty vector.
    const size_t extension_bytes =
        std::min<size_t>(spec.extension.size(), net::message_extension_size(m));
    if (extension_bytes > 0)
        std::memcpy(net::message_extension(m), spec.extension.data(), extension_bytes);
    net::message_append_payload(m, spec.payload.data(), spec.payload.size());
    if (spec.scrambled)
        net::scramble_message(m);
    std::vector<uint8_t> bytes;
    for (const auto& part : net::message_gather(m))
        bytes.insert(bytes.end(), part.data, part.data + part.size);
    return bytes;
}

std::vector<uint8_t> pattern_payload(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

std::vector<uint8_t> build_metadata(std::string_view xml) {
    message_spec spec;
    spec.type = net::message_metadata;
    spec.payload.assign(xml.begin(), xml.end());
    return build_message(spec);
}

}  // namespace qiv::test
