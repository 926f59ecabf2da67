#pragma once
// A UDP relay on loopback between one QUIC client and one server: it records every
// datagram it sees and drops every n-th one (0: none), or only the first few the server
// sends, so tests can look at the wire and make the transport recover from loss. It talks
// to the server from a socket of its own, which `rebind` replaces mid-stream as a NAT
// that gives the flow a new source port would.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qiv::test {

class quic_relay {
public:
    quic_relay(uint16_t server_port, unsigned drop_every, unsigned drop_first_from_server = 0)
        : drop_every_(drop_every), drop_first_from_server_(drop_first_from_server) {
        fd_ = bound_socket(port_);
        upstream_fd_ = bound_socket(upstream_port_);
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server_.sin_port = htons(server_port);
        thread_ = std::thread([this] { run(); });
    }
    ~quic_relay() {
        stop_ = true;
        thread_.join();
        close(fd_);
        close(upstream_fd_);
    }
    // The port the client sends to.
    uint16_t port() const { return port_; }
    // The port the server sees the client's datagrams come from.
    uint16_t upstream_port() const { return upstream_port_.load(); }
    // From now on the server sees the client's datagrams come from a new port; what the
    // server still sends to the old one is lost.
    void rebind() { rebind_wanted_ = true; }
    // While held, nothing the server sends reaches the client: a peer gone silent.
    void hold_from_server(bool held) { hold_from_server_ = held; }
    std::vector<std::vector<uint8_t>> recorded() {
        std::lock_guard lock(mutex_);
        return recorded_;
    }
    size_t dropped() const { return dropped_; }

private:
    static int bound_socket(std::atomic<uint16_t>& port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
        return fd;
    }
    static int bound_socket(uint16_t& port) {
        std::atomic<uint16_t> bound{0};
        const int fd = bound_socket(bound);
        port = bound.load();
        return fd;
    }

    void run() {
        std::vector<uint8_t> buffer(65536);
        sockaddr_in client{};
        bool have_client = false;
        unsigned seen = 0;
        unsigned from_server = 0;
        while (!stop_) {
            if (rebind_wanted_.exchange(false)) {
                const int old = upstream_fd_;
                upstream_fd_ = bound_socket(upstream_port_);
                close(old);
            }
            pollfd p[2] = {{fd_, POLLIN, 0}, {upstream_fd_, POLLIN, 0}};
            if (poll(p, 2, 20) <= 0)
                continue;
            for (int side = 0; side < 2; ++side) {
                if (!(p[side].revents & POLLIN))
                    continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = recvfrom(p[side].fd, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &length);
                if (n <= 0)
                    continue;
                {
                    std::lock_guard lock(mutex_);
                    recorded_.emplace_back(buffer.begin(), buffer.begin() + n);
                }
                ++seen;
                const bool server_side = side == 1;
                if ((drop_every_ != 0 && seen % drop_every_ == 0) ||
                    (server_side && from_server++ < drop_first_from_server_) ||
                    (server_side && hold_from_server_)) {
                    ++dropped_;
                    continue;
                }
                if (!server_side) {
                    client = from;
                    have_client = true;
                    sendto(upstream_fd_, buffer.data(), static_cast<size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
                } else if (have_client) {
                    sendto(fd_, buffer.data(), static_cast<size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(&client), sizeof client);
                }
            }
        }
    }

    int fd_ = -1;
    int upstream_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<uint16_t> upstream_port_{0};
    sockaddr_in server_{};
    unsigned drop_every_;
    unsigned drop_first_from_server_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> rebind_wanted_{false};
    std::atomic<bool> hold_from_server_{false};
    std::atomic<size_t> dropped_{0};
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> recorded_;
    std::thread thread_;
};

}  // namespace qiv::test
