// Feeds arbitrary bytes to the per-machine service-list reader, split at zero bytes the
// way the client splits its stream.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/service_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qiv::reference::mdns;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const group_list groups = {"public"};
    size_t start = 0;
    bool filter = false;
    while (start <= bytes.size()) {
        size_t zero = bytes.find('\0', start);
        std::string_view message = bytes.substr(
            start, zero == std::string_view::npos ? std::string_view::npos : zero - start);
        parse_service_list(message, 0x0a00000a, filter, groups);
        filter = !filter;
        if (zero == std::string_view::npos)
            break;
        start = zero + 1;
    }
    return 0;
}
