#pragma once
// A UDP relay on loopback between one QUIC client and one server: it records every
// datagram it sees and drops every n-th one (0: none), so tests can look at the wire and
// make the transport recover from loss.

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
    quic_relay(uint16_t server_port, unsigned drop_every) : drop_every_(drop_every) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server_.sin_port = htons(server_port);
        thread_ = std::thread([this] { run(); });
    }
    ~quic_relay() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    std::vector<std::vector<uint8_t>> recorded() {
        std::lock_guard lock(mutex_);
        return recorded_;
    }
    size_t dropped() const { return dropped_; }

private:
    void run() {
        std::vector<uint8_t> buffer(65536);
        sockaddr_in client{};
        bool have_client = false;
        unsigned seen = 0;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0)
                continue;
            {
                std::lock_guard lock(mutex_);
                recorded_.emplace_back(buffer.begin(), buffer.begin() + n);
            }
            ++seen;
            if (drop_every_ != 0 && seen % drop_every_ == 0) {
                ++dropped_;
                continue;
            }
            const bool from_server = from.sin_port == server_.sin_port;
            if (!from_server) {
                client = from;
                have_client = true;
            }
            if (from_server && !have_client)
                continue;
            const sockaddr_in& to = from_server ? client : server_;
            sendto(fd_, buffer.data(), static_cast<size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_in server_{};
    unsigned drop_every_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> dropped_{0};
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> recorded_;
    std::thread thread_;
};

}  // namespace qiv::test
