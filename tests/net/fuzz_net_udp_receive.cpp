// The UDP receiving end with its sockets: each input is a series of datagrams (two
// length bytes, little-endian, then the datagram) sent over loopback to a receiver made
// for that input, which is closed at the end. The top bit of the length keeps the
// datagram's own stream id; otherwise the receiver's is written in, so that most inputs
// get past the stream check. Probes in the input are answered like any other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_destination.hpp"
#include "net/udp_receive.hpp"

namespace {

constexpr uint32_t stream_id = 0x01020304;
// The receiver is made to wait for every this many datagrams, so that no socket buffer
// on loopback overflows.
constexpr int datagrams_per_batch = 32;
constexpr int reply_wait_ms = 2000;

// A loopback UDP socket on a port of its own.
class loopback_socket {
public:
    loopback_socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {}
    ~loopback_socket() {
        if (fd_ >= 0)
            close(fd_);
    }
    loopback_socket(const loopback_socket&) = delete;
    loopback_socket& operator=(const loopback_socket&) = delete;

    void send(uint16_t port, const uint8_t* data, size_t size) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void drain() const {
        uint8_t ignored[64];
        while (recv(fd_, ignored, sizeof ignored, 0) >= 0) {
        }
    }
    bool wait_readable(int milliseconds) const {
        pollfd readable{fd_, POLLIN, 0};
        return poll(&readable, 1, milliseconds) == 1;
    }

private:
    int fd_;
};

// Returns once the receiver has decoded everything sent before: its decode thread answers
// probes in the order datagrams arrive (or the wait runs out).
void wait_until_decoded(const loopback_socket& prober, uint16_t port) {
    uint8_t probe[qiv::net::datagram_header_size];
    qiv::net::write_datagram_header(probe, 0, qiv::net::datagram_probe, stream_id);
    prober.drain();
    prober.send(port, probe, sizeof probe);
    prober.wait_readable(reply_wait_ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qiv::test::fuzz_destination destination;
    QIV_multicast::receive receiver(0, stream_id, {}, &destination);
    if (receiver.failed())
        return 0;
    const loopback_socket sender, prober;
    std::vector<uint8_t> datagram;
    size_t at = 0;
    for (int sent = 1; at + 2 <= size; ++sent) {
        const size_t header = data[at] | (data[at + 1] << 8);
        at += 2;
        const size_t length = std::min(header & 0x7fff, size - at);
        datagram.assign(data + at, data + at + length);
        at += length;
        if ((header & 0x8000) == 0 && datagram.size() >= qiv::net::datagram_header_size)
            std::memcpy(datagram.data() + 3, &stream_id, 4);
        sender.send(receiver.port(), datagram.data(), datagram.size());
        if (sent % datagrams_per_batch == 0)
            wait_until_decoded(prober, receiver.port());
    }
    wait_until_decoded(prober, receiver.port());
    receiver.close();
    return 0;
}
