#pragma once
// Floods of QUIC first packets for the layer's tests: the Initials of real client
// connections, sent over and over from many ports by senders that never answer, as a
// hostile peer (or a misbehaving network) sends them.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/quic_fixtures.hpp"

namespace qiv::test {

// Polls a condition that nothing signals, until it holds or the limit runs out.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A UDP socket on loopback that the test reads, or only sends from.
struct udp_socket {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    udp_socket() {
        const sockaddr_in local = loopback(0);
        bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        const int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~udp_socket() { close(fd); }
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;
    uint16_t port() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }
    void send_to(uint16_t port, const uint8_t* data, size_t length) const {
        const sockaddr_in to = loopback(port);
        sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The next datagram, or an empty one when none arrives within `limit_ms`.
    std::vector<uint8_t> receive(int limit_ms) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, limit_ms) <= 0)
            return {};
        std::vector<uint8_t> datagram(65536);
        const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
        datagram.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return datagram;
    }
};

// The destination connection ID of a long-header packet; empty for anything else.
inline std::vector<uint8_t> long_header_dcid(const std::vector<uint8_t>& packet) {
    if (packet.size() < 6 || (packet[0] & 0x80) == 0 || packet.size() < 6u + packet[5])
        return {};
    return {packet.begin() + 6, packet.begin() + 6 + packet[5]};
}

// The source connection ID of a long-header packet; empty for anything else.
inline std::vector<uint8_t> long_header_scid(const std::vector<uint8_t>& packet) {
    const size_t at = 6 + long_header_dcid(packet).size();
    if (packet.size() < at + 1 || packet.size() < at + 1 + packet[at])
        return {};
    return {packet.begin() + at + 1, packet.begin() + at + 1 + packet[at]};
}

// A QUIC v1 long-header packet type: 0 Initial, 2 Handshake, 3 Retry; -1 for a short header.
inline int long_header_type(const std::vector<uint8_t>& packet) {
    if (packet.empty() || (packet[0] & 0x80) == 0)
        return -1;
    return (packet[0] >> 4) & 3;
}

// The first packet of `count` real client connections, each with a connection ID of its
// own: what a flood of handshakes sends. The connections send to a socket that never
// answers and are closed at once.
inline std::vector<std::vector<uint8_t>> client_initials(size_t count) {
    udp_socket sink;
    auto library = library_type::create({wyq_quic::details::media_protocol});
    std::vector<std::vector<uint8_t>> initials;
    std::set<std::vector<uint8_t>> connection_ids;
    while (initials.size() < count) {
        constexpr int batch = 50;
        for (int i = 0; i < batch; ++i) {
            connection_type::info_type info;
            quic_address_parse(info.remote, "127.0.0.1:" + std::to_string(sink.port()));
            connection_type connection(library.get(), info);
            EXPECT_TRUE(connection.open(nullptr, nullptr, nullptr));
        }
        // Each sent its Initial, then its close with the same connection ID.
        for (auto datagram = sink.receive(1000); !datagram.empty(); datagram = sink.receive(50)) {
            if (datagram.size() < 1200 || (datagram[0] & 0xF0) != 0xC0)
                continue;
            const size_t id_length = datagram[5];
            std::vector<uint8_t> id(datagram.begin() + 6, datagram.begin() + 6 + id_length);
            if (connection_ids.insert(id).second)
                initials.push_back(std::move(datagram));
        }
    }
    initials.resize(count);
    return initials;
}

// Sends Initials over and over from 64 ports at a steady rate, and reads what the server
// answers. Each first packet gets one answer: a Retry, or the first packets of a
// connection the server keeps. An Initial that a kept connection answered is not sent
// again: it would reach that connection and no longer be a first packet. The flood runs
// no more than a few hundred packets ahead of the answers, so a server slower than the
// rate (a loaded machine, a sanitizer) gets it at its own pace instead of a socket buffer
// full of it, ahead of every other peer's packets.
class handshake_flood {
public:
    handshake_flood(std::vector<std::vector<uint8_t>> initials, uint16_t port, int per_second)
        : initials_(std::move(initials)), kept_(initials_.size(), false) {
        for (size_t i = 0; i < initials_.size(); ++i)
            index_of_[long_header_scid(initials_[i])] = i;
        thread_ = std::thread([this, port, per_second] { run(port, per_second); });
    }
    ~handshake_flood() {
        stop_ = true;
        thread_.join();
    }
    handshake_flood(const handshake_flood&) = delete;
    handshake_flood& operator=(const handshake_flood&) = delete;

    size_t sent() const { return sent_; }
    // Answered by a Retry, which costs the server nothing kept.
    size_t retries() const { return retries_; }
    // Answered by a connection the server keeps.
    size_t kept() const { return kept_count_; }
    // First packets a second, since the flood started.
    double rate() const {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        return seconds > 0 ? static_cast<double>(sent_) / seconds : 0;
    }

private:
    void read_answers() {
        for (auto& from : ports_) {
            uint8_t buffer[2048];
            for (;;) {
                const ssize_t n = recv(from->fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                const std::vector<uint8_t> answer(buffer, buffer + n);
                const int type = long_header_type(answer);
                if (type == 3) {
                    ++retries_;
                    ++answered_;
                } else if (type == 0) {
                    const auto found = index_of_.find(long_header_dcid(answer));
                    if (found != index_of_.end() && !kept_[found->second]) {
                        kept_[found->second] = true;
                        ++kept_count_;
                        ++answered_;
                    }
                }
            }
        }
    }
    void run(uint16_t port, int per_second) {
        constexpr size_t ahead = 256;
        for (int i = 0; i < 64; ++i)
            ports_.push_back(std::make_unique<udp_socket>());
        auto last_progress = started_;
        size_t forgiven = 0;  // answers lost on the way, no longer waited for
        size_t answered_before = 0;
        size_t next = 0;
        while (!stop_) {
            read_answers();
            const auto now = std::chrono::steady_clock::now();
            if (answered_ != answered_before) {
                answered_before = answered_;
                last_progress = now;
            }
            if (sent_ >= answered_ + forgiven + ahead &&
                now - last_progress > std::chrono::milliseconds(200)) {
                forgiven = sent_ - answered_;
                last_progress = now;
            }
            const double due = std::chrono::duration<double>(now - started_).count() * per_second;
            while (sent_ < due && sent_ < answered_ + forgiven + ahead &&
                   kept_count_ < initials_.size()) {
                next = (next + 1) % initials_.size();
                if (kept_[next])
                    continue;
                ports_[sent_ % ports_.size()]->send_to(port, initials_[next].data(),
                                                       initials_[next].size());
                ++sent_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    const std::vector<std::vector<uint8_t>> initials_;
    // The flood's thread's only.
    std::vector<bool> kept_;
    std::map<std::vector<uint8_t>, size_t> index_of_;
    std::vector<std::unique_ptr<udp_socket>> ports_;
    size_t answered_ = 0;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::atomic<size_t> sent_{0};
    std::atomic<size_t> retries_{0};
    std::atomic<size_t> kept_count_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qiv::test
