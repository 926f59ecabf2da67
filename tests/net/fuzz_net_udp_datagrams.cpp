// UDP datagram checks, window placement, parity recovery and delivery: the input is
// a series of datagrams (two length bytes, then the datagram).
#include <cstdint>
#include <cstring>

#include "fuzz_destination.hpp"
#include "net/udp_reassembly.hpp"

namespace {

constexpr uint32_t stream_id = 0x01020304;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qiv::test::fuzz_destination destination;
    qiv::net::udp_reassembly reassembly(&destination);
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = data[at] | (data[at + 1] << 8);
        at += 2;
        length = std::min(length, size - at);
        qiv::net::udp_datagram* d = qiv::net::udp_packet_take();
        const size_t copied = std::min(length, d->bytes.size());
        std::memcpy(d->bytes.data(), data + at, copied);
        // The stream id is forced so that most inputs reach the reassembly.
        if (copied >= 7)
            std::memcpy(d->bytes.data() + 3, &stream_id, 4);
        at += length;
        if (!qiv::net::accept_datagram(*d, length, stream_id) ||
            d->type() == qiv::net::datagram_probe) {
            qiv::net::udp_packet_release(d);
            continue;
        }
        reassembly.reassemble(d);
    }
    return 0;
}
