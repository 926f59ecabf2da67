// A stream endpoint's message rebuilding takes whatever a transport hands it: the input
// is cut into messages (a 4-byte total each) and offered in pieces of varying size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/network_message.hpp"
#include "recv/stream_endpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t delivered = 0;
    auto stream = qiv::reference::recv::tcp_udp_stream::create_detached(
        qiv::reference::recv::transport_multicast_udp, 32,
        [&](qiv::net::network_message* m, uint32_t) {
            delivered += qiv::net::message_payload_chunk_size(m, 0);
        });
    std::size_t at = 0;
    while (at + 5 <= size) {
        uint32_t total;
        std::memcpy(&total, data + at, sizeof total);
        const uint8_t piece = data[at + 4] | 1;
        at += 5;
        total %= 4096;
        if (!stream->begin(total))
            continue;
        uint64_t offered = 0;
        while (offered < total && at < size) {
            uint64_t n = piece;
            if (n > total - offered)
                n = total - offered;
            if (n > size - at)
                n = size - at;
            const uint64_t taken = stream->write(data + at, n);
            if (taken == 0 || taken > n)
                __builtin_trap();  // the transport's loop must end
            at += taken;
            offered += taken;
        }
        stream->end(offered == total);
    }
    return 0;
}
