// The TCP control connection from a receiver to its source's sender.
#include "recv/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/thread_util.hpp"
#include "net/scrambler.hpp"

namespace qiv::reference::recv {
namespace {

// Opens, reads, writes and ends one TCP connection to a sender. The constructor only binds a local
// port divisible by 3; connecting then dials with a time limit and starts the reader thread, which
// reads header, extension and payload in turn, unscrambles them and calls the handler. Sending
// scrambles a message and writes the same three parts on the caller's thread. Both directions
// share the socket and the connected_ flag, which either side clears on failure. Closing joins the
// reader before it gives up the descriptor, after which the object cannot connect again.
constexpr int attempts = 24;
constexpr int connect_wait_ms = 500;

// Returns the descriptor, -2 when no socket could be made (the constructor gives up) or -1 when
// the bind failed (it tries another port). With port 0 the system picks one, so the real number is
// read back into `bound`.
int bind_socket(uint32_t address, uint16_t port, uint16_t& bound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -2;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons(port);
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(fd);
        return -1;
    }
    bound = ntohs(local.sin_port);
    return fd;
}

void set_option(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof value);
}

void set_timeout(int fd, int name, int ms) {
    // Splits milliseconds into seconds and microseconds: 500 becomes 0 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv);
}

}  // namespace

// Checked before a message is allocated, so the sizes a peer announces cannot ask for more memory
// than these limits. Both ends of each range are accepted.
bool connection::header_acceptable(const net::network_message_header& header) {
    return header.extension_size >= net::min_extension_size &&
           header.extension_size <= net::max_extension_size &&
           header.payload_size <= net::max_metadata_payload &&
           (header.version & net::message_version_mask) != 0;
}

connection::connection(message_handler handler, uint32_t remote_ipv4, uint16_t remote_port,
                       uint32_t bind_ipv4)
    : handler_(std::move(handler)), remote_ipv4_(remote_ipv4), remote_port_(remote_port) {
    const uint32_t local = remote_ipv4 == htonl(INADDR_LOOPBACK) ? 0 : bind_ipv4;
    std::vector<int> held;
    uint16_t candidate = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        uint16_t bound = 0;
        const int fd = bind_socket(local, candidate, bound);
        if (fd == -2)
            break;
        // The rounded-down port was probably taken: go back to letting the system choose.
        if (fd < 0) {
            candidate = 0;
            continue;
        }
        if (bound % 3 == 0) {
            socket_ = fd;
            local_port_ = bound;
            break;
        }
        // Keep this port taken so the next bind cannot get it again.
        held.push_back(fd);
        // Aim for the nearest multiple of 3 below: 50000 / 3 * 3 gives 49998. If all attempts
        // fail, socket_ stays -1 and connect() returns false.
        candidate = static_cast<uint16_t>(bound / 3 * 3);
    }
    for (const int fd : held)
        ::close(fd);
}

connection::~connection() {
    close();
}

bool connection::connect(bool& timed_out) {
    timed_out = false;
    if (socket_ < 0)
        return false;
    if (connected_)
        return true;
    const int flags = ::fcntl(socket_, F_GETFL);
    // Non-blocking mode makes connect() return at once with EINPROGRESS, so that poll() below can
    // limit the wait.
    const bool nonblocking = flags >= 0 && ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK) == 0;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = remote_ipv4_;
    remote.sin_port = htons(remote_port_);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (errno != EINPROGRESS)
            return false;
        pollfd p{socket_, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, connect_wait_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready < 0)
            return false;
        if (ready == 0) {
            timed_out = true;
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // A socket also becomes writable when the attempt failed; SO_ERROR tells a refusal from a
        // success.
        if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return false;
        }
    }
    // Must be set before the reader starts, because receive_exact() gives up as soon as it sees
    // the flag cleared.
    connected_ = true;
    // Back to blocking mode, so that the 500 ms time-outs set below govern each send and receive.
    if (nonblocking)
        ::fcntl(socket_, F_SETFL, flags);
    set_option(socket_, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(socket_, IPPROTO_TCP, TCP_NODELAY, 1);
    set_timeout(socket_, SO_SNDTIMEO, 500);
    set_timeout(socket_, SO_RCVTIMEO, 500);
    set_option(socket_, IPPROTO_TCP, TCP_KEEPIDLE, 60);
    set_option(socket_, IPPROTO_TCP, TCP_KEEPINTVL, 10);
    reader_ = std::thread([this] {
        try {
            read_loop();
        } catch (...) {
            // No memory for a message, or a handler that threw: the connection ends here
            // like any other loss.
        }
        // However the loop ended, the loss is reported, so the receiver reconnects.
        connected_ = false;
        // Also reached after a deliberate close(), so the handler gets its null call then too. An
        // exception leaving the thread function would terminate the process, hence the catch.
        try {
            handler_(nullptr);
        } catch (...) {
        }
    });
    return true;
}

// The order matters: shutdown() wakes a reader blocked in recv(), the join waits until it no
// longer uses the socket, and only then is the descriptor closed, so its number cannot be reused
// under the reader. The join also waits for a running handler, so the caller must not hold a lock
// the handler needs. A second call does nothing.
void connection::close() {
    connected_ = false;
    if (socket_ >= 0)
        ::shutdown(socket_, SHUT_RDWR);
    if (reader_.joinable())
        reader_.join();
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

// Fills the whole buffer or returns false. Receive time-outs bring it back to the connected_ test,
// so a quiet source keeps its connection.
bool connection::receive_exact(uint8_t* buffer, std::size_t size) {
    using clock = std::chrono::steady_clock;
    std::size_t done = 0;
    while (done < size) {
        if (!connected_)
            return false;
        const auto start = clock::now();
        const ssize_t n = ::recv(socket_, buffer + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // An interrupted call is tried again; a receive time-out (the source is quiet)
        // just waits again. Anything else ends the connection.
        if (n < 0 && errno == EINTR)
            continue;
        // A real time-out takes about 500 ms. The same error within 1 ms means the socket is not
        // waiting at all, and retrying would spin, so it counts as a loss. A return of 0, the
        // peer's orderly close, also falls through to the loss below.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            clock::now() - start > std::chrono::milliseconds(1)) {
            continue;
        }
        connected_ = false;
        return false;
    }
    return true;
}

void connection::read_loop() {
    core::set_thread_name("qivr:conn");
    for (;;) {
        uint8_t header_bytes[net::message_header_size_bytes];
        if (!receive_exact(header_bytes, sizeof header_bytes))
            break;
        net::network_message_header header;
        std::memcpy(&header, header_bytes, sizeof header);
        if (!header_acceptable(header))
            break;
        const uint32_t extra = header.type == net::message_video ? 32 : 0;
        net::message_ref message(net::message_from_header(header_bytes, extra));
        if (!message)
            break;
        if (!receive_exact(net::message_extension(message.get()), header.extension_size))
            break;
        if (header.payload_size > 0) {
            uint8_t* payload = net::message_grow_payload(message.get(), header.payload_size);
            if (!payload || !receive_exact(payload, header.payload_size))
                break;
        }
        // Only scrambled messages come from a real sender; others are dropped.
        if (net::unscramble_message(message.get())) {
            // Set before the handler runs, and not for dropped messages, so a peer that sends only
            // those still counts as having sent nothing.
            message_seen_ = true;
            handler_(message.get());
        }
    }
}

bool connection::send_all(const uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (socket_ < 0 || !connected_)
            return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE. A
        // send that times out ends the connection too, since part of a message may already be out
        // and the stream could not be picked up again.
        const ssize_t n = ::send(socket_, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        connected_ = false;
        return false;
    }
    return true;
}

// Writes header, extension and payload in the order read_loop() expects. There is no lock across
// the three writes, so calls must not overlap. An empty payload makes the last write succeed
// without sending.
bool connection::send_message(net::network_message* message) {
    net::scramble_message(message);
    const auto* header = net::network_message_header_of(message);
    if (!send_all(reinterpret_cast<const uint8_t*>(header), net::message_header_size_bytes)) {
        return false;
    }
    if (!send_all(net::message_extension(message), net::message_extension_size(message))) {
        return false;
    }
    return send_all(net::message_payload_chunk(message, 0),
                    static_cast<std::size_t>(net::message_payload_chunk_size(message, 0)));
}

}  // namespace qiv::reference::recv
