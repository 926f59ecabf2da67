#pragma once
// A UDP relay on loopback between one QUIC client and one server: it records every
// datagram it sees and drops every n-th one (0: none), only the first few the server
// sends, or the client's datagrams a test picks by their frames, so tests can look at the
// wire and make the transport recover from loss. It can limit the client's direction to a
// rate, as a slow link would. It talks to the server from a socket of its own, which
// `rebind` replaces mid-stream as a NAT that gives the flow a new source port would.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qiv::test {

// A STREAM frame as it travels in a 1-RTT packet of the layer (16-byte connection IDs,
// no packet protection, a 16-byte tag at the end).
struct stream_frame {
    uint64_t id = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool fin = false;
};

// Reads a QUIC variable-length integer from d[at, end); false past the end.
inline bool read_varint(const std::vector<uint8_t>& d, size_t end, size_t& at, uint64_t& value) {
    if (at >= end)
        return false;
    const size_t length = size_t{1} << (d[at] >> 6);
    if (at + length > end)
        return false;
    value = d[at] & 0x3F;
    for (size_t i = 1; i < length; ++i)
        value = (value << 8) | d[at + i];
    at += length;
    return true;
}

// The STREAM frames of a client's or server's 1-RTT datagram; none for anything else, or
// when a frame cannot be read.
inline std::vector<stream_frame> stream_frames_of(const std::vector<uint8_t>& d) {
    constexpr size_t cid_length = 16, tag_length = 16;
    std::vector<stream_frame> frames;
    if (d.empty() || (d[0] & 0x80) != 0)
        return frames;
    size_t at = 1 + cid_length + (d[0] & 3) + 1;
    if (d.size() < at + tag_length)
        return frames;
    const size_t end = d.size() - tag_length;
    auto varint = [&](uint64_t& value) { return read_varint(d, end, at, value); };
    auto skip = [&](int count) {
        uint64_t ignored;
        for (int i = 0; i < count; ++i) {
            if (!varint(ignored))
                return false;
        }
        return true;
    };
    while (at < end) {
        uint64_t type;
        if (!varint(type))
            return {};
        uint64_t value = 0;
        bool ok = true;
        if (type == 0x00 || type == 0x01 || type == 0x1e) {
        } else if (type == 0x02 || type == 0x03) {
            uint64_t ranges = 0;
            ok = skip(2) && varint(ranges) && skip(1) && skip(static_cast<int>(2 * ranges)) &&
                 (type == 0x02 || skip(3));
        } else if (type == 0x04) {
            ok = skip(3);
        } else if (type == 0x05 || type == 0x11 || type == 0x15) {
            ok = skip(2);
        } else if (type == 0x06 || type == 0x07) {
            ok = (type == 0x07 || skip(1)) && varint(value) && (at += value) <= end;
        } else if (type >= 0x08 && type <= 0x0f) {
            stream_frame frame;
            frame.fin = (type & 0x01) != 0;
            ok = varint(frame.id) && ((type & 0x04) == 0 || varint(frame.offset));
            if (ok && (type & 0x02) != 0)
                ok = varint(frame.length);
            else if (ok)
                frame.length = end - at;
            ok = ok && (at += frame.length) <= end;
            frames.push_back(frame);
        } else if ((type >= 0x10 && type <= 0x14) || type == 0x16 || type == 0x17 || type == 0x19) {
            ok = skip(1);
        } else if (type == 0x18) {
            ok = skip(2) && at < end && (at += 1 + d[at] + 16) <= end;
        } else if (type == 0x1a || type == 0x1b) {
            ok = (at += 8) <= end;
        } else if (type == 0x1c || type == 0x1d) {
            ok = skip(type == 0x1c ? 2 : 1) && varint(value) && (at += value) <= end;
        } else {
            ok = false;
        }
        if (!ok)
            return {};
    }
    return frames;
}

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
    // Drops each datagram of the client for which `drop` says so.
    using drop_fn = std::function<bool(const std::vector<uint8_t>& datagram)>;
    void drop_from_client_if(drop_fn drop) {
        std::lock_guard lock(mutex_);
        drop_from_client_ = std::move(drop);
    }
    // Holds every `every`-th datagram of the client back until `behind` more of them have
    // passed it (0: none): a path that reorders, where the sender takes for lost what
    // arrives late, and the late packet's acknowledgement follows the data sent again.
    void reorder_from_client(unsigned every, unsigned behind) {
        reorder_behind_ = behind;
        reorder_every_ = every;
    }
    // From now on the client's datagrams reach the server at no more than this rate; what
    // does not fit a queue of a quarter second's worth is lost.
    void limit_from_client(uint64_t bytes_per_second) { client_rate_ = bytes_per_second; }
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

    bool picked_for_dropping(const std::vector<uint8_t>& datagram) {
        drop_fn drop;
        {
            std::lock_guard lock(mutex_);
            drop = drop_from_client_;
        }
        return drop && drop(datagram);
    }

    // Sends what the client's rate allows of the datagrams queued toward the server.
    void forward_to_server(std::vector<uint8_t> datagram) {
        const uint64_t rate = client_rate_.load();
        if (rate == 0) {
            sendto(upstream_fd_, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
            return;
        }
        if (queued_bytes_ + datagram.size() > rate / 4) {
            ++dropped_;
            return;
        }
        queued_bytes_ += datagram.size();
        to_server_.push_back(std::move(datagram));
    }
    void release_to_server() {
        const uint64_t rate = client_rate_.load();
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - last_release_).count();
        last_release_ = now;
        allowance_ = std::min<double>(allowance_ + elapsed * static_cast<double>(rate),
                                      static_cast<double>(rate) / 50);
        while (!to_server_.empty() && allowance_ >= to_server_.front().size()) {
            auto& datagram = to_server_.front();
            allowance_ -= static_cast<double>(datagram.size());
            queued_bytes_ -= datagram.size();
            sendto(upstream_fd_, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
            to_server_.pop_front();
        }
    }

    // Counts one more client datagram past those held back; sends the ones it was the last for.
    void release_held_back() {
        for (auto& held : held_back_) {
            if (held.behind > 0)
                --held.behind;
        }
        while (!held_back_.empty() && held_back_.front().behind == 0) {
            forward_to_server(std::move(held_back_.front().datagram));
            held_back_.pop_front();
        }
    }

    void run() {
        std::vector<uint8_t> buffer(65536);
        sockaddr_in client{};
        bool have_client = false;
        unsigned seen = 0;
        unsigned from_server = 0;
        unsigned from_client = 0;
        while (!stop_) {
            if (rebind_wanted_.exchange(false)) {
                const int old = upstream_fd_;
                upstream_fd_ = bound_socket(upstream_port_);
                close(old);
            }
            release_to_server();
            pollfd p[2] = {{fd_, POLLIN, 0}, {upstream_fd_, POLLIN, 0}};
            if (poll(p, 2, to_server_.empty() ? 20 : 1) <= 0)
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
                // Only the server answers on the upstream side; anything else there is a
                // stranger's (another test program's peer that still sends to this port).
                if (side == 1 && (from.sin_port != server_.sin_port ||
                                  from.sin_addr.s_addr != server_.sin_addr.s_addr))
                    continue;
                std::vector<uint8_t> datagram(buffer.begin(), buffer.begin() + n);
                {
                    std::lock_guard lock(mutex_);
                    recorded_.push_back(datagram);
                }
                ++seen;
                const bool server_side = side == 1;
                if ((drop_every_ != 0 && seen % drop_every_ == 0) ||
                    (server_side && from_server++ < drop_first_from_server_) ||
                    (server_side && hold_from_server_) ||
                    (!server_side && picked_for_dropping(datagram))) {
                    ++dropped_;
                    continue;
                }
                if (!server_side) {
                    client = from;
                    have_client = true;
                    const unsigned every = reorder_every_.load();
                    if (every != 0 && ++from_client % every == 0) {
                        held_back_.push_back({std::move(datagram), reorder_behind_.load()});
                        continue;
                    }
                    forward_to_server(std::move(datagram));
                    release_held_back();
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
    std::atomic<uint64_t> client_rate_{0};
    // The client's datagrams waiting for their turn at the limited rate; the relay's thread only.
    std::deque<std::vector<uint8_t>> to_server_;
    struct held_datagram {
        std::vector<uint8_t> datagram;
        unsigned behind;
    };
    // The client's datagrams waiting for others to pass them; the relay's thread only.
    std::deque<held_datagram> held_back_;
    std::atomic<unsigned> reorder_every_{0};
    std::atomic<unsigned> reorder_behind_{0};
    size_t queued_bytes_ = 0;
    double allowance_ = 0;
    std::chrono::steady_clock::time_point last_release_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    drop_fn drop_from_client_;
    std::vector<std::vector<uint8_t>> recorded_;
    std::thread thread_;
};

}  // namespace qiv::test
