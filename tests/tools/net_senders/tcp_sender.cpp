// The multi-TCP test sender.
#include "tcp_sender.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/address.hpp"
#include "net/tcp_stream.hpp"

namespace qiv::test {

namespace {

// Generous: a loaded machine running sanitizer builds may take seconds to accept.
constexpr int opening_wait_ms = 30000;

// The limit wait_ms starts afresh for each piece that arrives, so a slow trickle can take longer
// in total. A zero from recv means the peer ended the stream and fails like an error; bytes read
// until then stay in out.
bool read_exactly(int fd, uint8_t* out, size_t length, int wait_ms) {
    size_t got = 0;
    while (got < length) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, wait_ms) <= 0)
            return false;
        const ssize_t n = ::recv(fd, out + got, length - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Each attempt is stored, even a failed one, so an index in sockets_ stays equal to the connection
// number the send methods take. One failure makes connected_ false for the whole object, but the
// loop still tries the rest.
multi_tcp_sender::multi_tcp_sender(uint16_t port, unsigned connections) {
    connected_ = true;
    for (unsigned i = 0; i < connections; ++i) {
        const int fd = net::socket_open(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint8_t opening[6];
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The order of these tests matters: connect needs a valid descriptor, and memcmp may look
        // at opening once read_exactly has filled all six bytes.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            !read_exactly(fd, opening, sizeof opening, opening_wait_ms) ||
            std::memcmp(opening, net::tcp_opening_packet, sizeof opening) != 0) {
            connected_ = false;
        }
        sockets_.push_back(fd);
    }
}

multi_tcp_sender::~multi_tcp_sender() {
    for (int fd : sockets_)
        if (fd >= 0)
            ::close(fd);
}

// The size field counts the header too and is stored low byte first, like the counter. A payload
// of 1000 bytes gives 1006, or 0x03EE, so the packet starts with EE 03. The field has 16 bits, so
// header and payload together must stay within 65535 bytes.
std::vector<uint8_t> multi_tcp_sender::packet(uint16_t counter, uint8_t flags,
                                              const uint8_t* payload, size_t length) {
    const size_t size = length + net::tcp_packet_header_size;
    std::vector<uint8_t> bytes(size);
    bytes[0] = static_cast<uint8_t>(size);
    bytes[1] = static_cast<uint8_t>(size >> 8);
    bytes[2] = static_cast<uint8_t>(counter);
    bytes[3] = static_cast<uint8_t>(counter >> 8);
    bytes[4] = 0;
    bytes[5] = flags;
    if (length > 0)
        std::memcpy(bytes.data() + 6, payload, length);
    return bytes;
}

std::vector<std::vector<uint8_t>> multi_tcp_sender::packets_for(const std::vector<uint8_t>& message,
                                                                size_t packet_size) {
    // packet_size must exceed the header size, or chunk would be zero or wrap around.
    const size_t chunk = packet_size - net::tcp_packet_header_size;
    std::vector<std::vector<uint8_t>> packets;
    size_t at = 0;
    // The body runs once even for an empty message, giving a lone header with both flags set. With
    // packet_size 16384 and a six-byte header, 40000 bytes become payloads of 16378, 16378 and
    // 7244.
    do {
        const size_t n = std::min(chunk, message.size() - at);
        uint8_t flags = 0;
        if (at == 0)
            flags |= net::tcp_flag_first;
        if (at + n == message.size())
            flags |= net::tcp_flag_last;
        packets.push_back(packet(next_counter++, flags, message.data() + at, n));
        at += n;
    } while (at < message.size());
    return packets;
}

bool multi_tcp_sender::send_message(const std::vector<uint8_t>& message, size_t packet_size) {
    // Header and payload go out together from the message itself, without copies.
    const size_t chunk = packet_size - net::tcp_packet_header_size;
    size_t at = 0;
    do {
        const size_t n = std::min(chunk, message.size() - at);
        uint8_t flags = 0;
        if (at == 0)
            flags |= net::tcp_flag_first;
        if (at + n == message.size())
            flags |= net::tcp_flag_last;
        // Built for its counter bytes alone: its size field covers no payload, so raw gets a size
        // computed from n.
        const auto header = packet(next_counter++, flags, nullptr, 0);
        const uint16_t size = static_cast<uint16_t>(n + net::tcp_packet_header_size);
        uint8_t raw[6] = {static_cast<uint8_t>(size),
                          static_cast<uint8_t>(size >> 8),
                          header[2],
                          header[3],
                          0,
                          flags};
        iovec parts[2] = {{raw, sizeof raw}, {const_cast<uint8_t*>(message.data() + at), n}};
        if (!send_parts(next_connection_, parts, n > 0 ? 2 : 1))
            return false;
        // The turn carries over between messages: with two connections, three packets starting on
        // 0 leave the next message to start on 1. A failed send returns before this step, though
        // next_counter has already moved on.
        next_connection_ = (next_connection_ + 1) % static_cast<unsigned>(sockets_.size());
        at += n;
    } while (at < message.size());
    return true;
}

// Changes the caller's iovec entries in place to track what is still unsent, so they can't be
// reused afterwards.
bool multi_tcp_sender::send_parts(unsigned connection, iovec* parts, int count) {
    const int fd = sockets_.at(connection);
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL turns a send on a broken connection into an error return; SIGPIPE would by
        // default end the process.
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // The kernel may take less than offered. With parts of 6 and 1000 bytes and n = 506, the
        // first entry is dropped and the second moves on by 500, leaving 500 for the next round.
        while (count > 0 && static_cast<size_t>(n) >= parts->iov_len) {
            n -= static_cast<ssize_t>(parts->iov_len);
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + n;
            parts->iov_len -= static_cast<size_t>(n);
        }
    }
    return true;
}

bool multi_tcp_sender::send_raw(unsigned connection, const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const int fd = sockets_.at(connection);
    while (length > 0) {
        const ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// poll reports end of stream as readable too, so recv tells the cases apart: a byte means still
// open, and that byte is consumed. A slot closed on this side holds -1, which poll ignores, so the
// answer is then false.
bool multi_tcp_sender::closed_by_peer(unsigned connection, int wait_ms) {
    const int fd = sockets_.at(connection);
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, wait_ms) <= 0)
        return false;
    uint8_t byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The slot stays in place with -1, which keeps the other connection numbers valid and stops the
// destructor from closing the descriptor twice.
void multi_tcp_sender::close_connection(unsigned connection) {
    int& fd = sockets_.at(connection);
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int bound_reusable_tcp_socket(const char* address, uint16_t port) {
    const int fd = net::socket_open(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    // Both options have to be set before bind, which is where the kernel checks for address
    // conflicts. On success the caller owns the descriptor.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace qiv::test
