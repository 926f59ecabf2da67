// Feeds arbitrary bytes to the discovery-server message handling: as one message applied
// to a list, and as a stream split at zero bytes the way the connection splits it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "discovery/tdns_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Processing::QIV::tDNS;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    server_list list;
    bool refused = false;
    size_t start = 0;
    while (start <= bytes.size()) {
        size_t zero = bytes.find('\0', start);
        std::string_view message = bytes.substr(
            start, zero == std::string_view::npos ? std::string_view::npos : zero - start);
        apply_query_message(message, list, refused);
        source parsed = parse_source_text(message);
        if (!parsed.name.empty())
            parse_source_text(write_source_element(parsed));
        if (zero == std::string_view::npos)
            break;
        start = zero + 1;
    }
    return 0;
}
