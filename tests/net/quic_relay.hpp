#pragma once
// A UDP relay on loopback between one QUIC client and one server: it records every
// datagram it sees and drops every n-th one (0: none), only the first few the server
// sends, or the client's datagrams a test picks by their frames, so tests can look at the
// wire and make the transport recover from loss. It can limit the client's direction to a
// rate, as a slow link would, and hold every datagram for a while in each direction, as a
// path with a real round trip does. It talks to the server from a socket of its own, which
// `rebind` replaces mid-stream as a NAT that gives the flow a new source port would.

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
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

// A frame of a 1-RTT datagram: its type, where it lies in the datagram, and for a STREAM
// frame what it carries.
struct frame_in_datagram {
    uint64_t type = 0;
    size_t start = 0;
    size_t end = 0;
    stream_frame stream;
};

// The frames of a client's or server's 1-RTT datagram; none for anything else, or when a
// frame cannot be read.
inline std::vector<frame_in_datagram> frames_of(const std::vector<uint8_t>& d) {
    constexpr size_t cid_length = 16, tag_length = 16;
    std::vector<frame_in_datagram> frames;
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
        frame_in_datagram found;
        found.start = at;
        uint64_t& type = found.type;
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
            stream_frame& frame = found.stream;
            frame.fin = (type & 0x01) != 0;
            ok = varint(frame.id) && ((type & 0x04) == 0 || varint(frame.offset));
            if (ok && (type & 0x02) != 0)
                ok = varint(frame.length);
            else if (ok)
                frame.length = end - at;
            ok = ok && (at += frame.length) <= end;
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
        found.end = at;
        frames.push_back(found);
    }
    return frames;
}

// The STREAM frames of a 1-RTT datagram, as frames_of reads them.
inline std::vector<stream_frame> stream_frames_of(const std::vector<uint8_t>& d) {
    std::vector<stream_frame> frames;
    for (const auto& frame : frames_of(d)) {
        if (frame.type >= 0x08 && frame.type <= 0x0f)
            frames.push_back(frame.stream);
    }
    return frames;
}

// Turns every frame of a 1-RTT datagram that `picked` picks into PADDING, which the stub's
// packet protection lets through: the peer gets the rest of the packet and never that
// frame. Whether there was one.
template <class Pick>
bool blank_frames(std::vector<uint8_t>& d, Pick picked) {
    bool blanked = false;
    for (const auto& frame : frames_of(d)) {
        if (picked(frame)) {
            std::fill(d.begin() + static_cast<std::ptrdiff_t>(frame.start),
                      d.begin() + static_cast<std::ptrdiff_t>(frame.end), uint8_t{0});
            blanked = true;
        }
    }
    return blanked;
}

// A UDP socket bound to a free port of loopback, which it tells in `port`.
inline int loopback_udp_socket(uint16_t& port) {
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

// The datagrams one direction of a path holds for its delay, in the order they came; the
// thread of the relay that owns it sends them when due. The delay and the pause may be set
// from any thread.
class delayed_datagrams {
public:
    using clock = std::chrono::steady_clock;
    std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};
    std::atomic<bool> paused{false};

    // Sends a datagram from `fd` to `to` now, or queues it behind those still held.
    void send(int fd, const sockaddr_in& to, std::vector<uint8_t> datagram) {
        const auto wait = delay.load();
        if (wait.count() == 0 && queue_.empty() && !paused) {
            sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
            return;
        }
        auto due = clock::now() + wait;
        if (!queue_.empty())
            due = std::max(due, queue_.back().due);
        queue_.push_back({due, std::move(datagram), to, fd});
    }
    // Sends every held datagram whose time has come, from `fd` when given (the socket in
    // use when it leaves, so that a rebind applies to what is still held), else from the
    // socket it was queued with.
    void release(int fd = -1) {
        if (paused)
            return;
        const auto now = clock::now();
        while (!queue_.empty() && queue_.front().due <= now) {
            const auto& next = queue_.front();
            sendto(fd >= 0 ? fd : next.fd, next.datagram.data(), next.datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&next.to), sizeof next.to);
            queue_.pop_front();
        }
    }
    // Milliseconds until the next datagram is due (at most 20).
    int wait_ms() const {
        if (queue_.empty() || paused)
            return 20;
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(queue_.front().due - clock::now());
        return std::clamp<int>(static_cast<int>(wait.count()), 0, 20);
    }

private:
    struct in_flight {
        clock::time_point due;
        std::vector<uint8_t> datagram;
        sockaddr_in to{};
        int fd = -1;
    };
    std::deque<in_flight> queue_;
};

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
    // Drops each datagram of the client for which `drop` says so; `drop` may change the
    // datagram it lets through (the relay has recorded it as it came).
    using drop_fn = std::function<bool(std::vector<uint8_t>& datagram)>;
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
    // From now on every datagram is held this long on its way to the server and to the
    // client (a round trip of their sum), in the order it came. Nothing is lost by the
    // delay; a shorter delay set later does not let a datagram overtake an earlier one.
    void set_delay(std::chrono::milliseconds to_server, std::chrono::milliseconds to_client) {
        late_to_server_.delay = to_server;
        late_to_client_.delay = to_client;
    }
    // While paused, the datagrams toward the server or the client are kept, not lost; once
    // resumed, all that have been held for their delay go out at once, as the burst a
    // queue lets go after an outage.
    void pause_to_server(bool paused) { late_to_server_.paused = paused; }
    void pause_to_client(bool paused) { late_to_client_.paused = paused; }
    std::vector<std::vector<uint8_t>> recorded() {
        std::lock_guard lock(mutex_);
        return recorded_;
    }
    size_t dropped() const { return dropped_; }

private:
    static int bound_socket(std::atomic<uint16_t>& port) {
        uint16_t bound = 0;
        const int fd = loopback_udp_socket(bound);
        port = bound;
        return fd;
    }
    static int bound_socket(uint16_t& port) { return loopback_udp_socket(port); }

    // How long the relay's thread may wait for a datagram before something is due.
    int poll_timeout_ms() const {
        const int timeout = to_server_.empty() ? 20 : 1;
        return std::min(timeout, std::min(late_to_server_.wait_ms(), late_to_client_.wait_ms()));
    }

    bool picked_for_dropping(std::vector<uint8_t>& datagram) {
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
            late_to_server_.send(upstream_fd_, server_, std::move(datagram));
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
            late_to_server_.send(upstream_fd_, server_, std::move(datagram));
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
            late_to_server_.release(upstream_fd_);
            late_to_client_.release(fd_);
            pollfd p[2] = {{fd_, POLLIN, 0}, {upstream_fd_, POLLIN, 0}};
            if (poll(p, 2, poll_timeout_ms()) <= 0)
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
                    late_to_client_.send(fd_, client, std::move(datagram));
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
    // What is held for the path's delay in each direction; the queues are the relay's
    // thread's only.
    delayed_datagrams late_to_server_;
    delayed_datagrams late_to_client_;
    std::mutex mutex_;
    drop_fn drop_from_client_;
    std::vector<std::vector<uint8_t>> recorded_;
    std::thread thread_;
};

// A relay on loopback between many QUIC clients and one server, with a delay in each
// direction as quic_relay has: each client's datagrams reach the server from a socket of
// the relay's own for that client, as through a NAT, so the server sees one peer a client.
class quic_path_relay {
public:
    explicit quic_path_relay(uint16_t server_port) {
        fd_ = loopback_udp_socket(port_);
        const int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server_.sin_port = htons(server_port);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        watch(fd_);
        thread_ = std::thread([this] { run(); });
    }
    ~quic_path_relay() {
        stop_ = true;
        thread_.join();
        for (const auto& [fd, client] : clients_)
            close(fd);
        close(fd_);
        close(epoll_);
    }
    quic_path_relay(const quic_path_relay&) = delete;
    quic_path_relay& operator=(const quic_path_relay&) = delete;

    // The port the clients send to.
    uint16_t port() const { return port_; }
    // As quic_relay's: every datagram is held this long toward the server and the clients.
    void set_delay(std::chrono::milliseconds to_server, std::chrono::milliseconds to_client) {
        to_server_.delay = to_server;
        to_client_.delay = to_client;
    }
    // The clients heard from so far.
    size_t clients() const { return client_count_; }

private:
    void watch(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
    // The relay's socket toward the server for a client, made when the client is new.
    int upstream_for(const sockaddr_in& client) {
        const uint64_t key = (uint64_t{client.sin_addr.s_addr} << 16) | client.sin_port;
        const auto found = upstream_.find(key);
        if (found != upstream_.end())
            return found->second;
        uint16_t ignored = 0;
        const int fd = loopback_udp_socket(ignored);
        upstream_[key] = fd;
        clients_[fd] = client;
        client_count_ = upstream_.size();
        watch(fd);
        return fd;
    }
    void run() {
        std::vector<uint8_t> buffer(65536);
        epoll_event events[64];
        while (!stop_) {
            to_server_.release();
            to_client_.release();
            const int ready = epoll_wait(epoll_, events, 64,
                                         std::min(to_server_.wait_ms(), to_client_.wait_ms()));
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                // What has arrived on this socket, a bounded batch at a time.
                for (int n = 0; n < 64; ++n) {
                    sockaddr_in from{};
                    socklen_t length = sizeof from;
                    const ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr*>(&from), &length);
                    if (got <= 0)
                        break;
                    std::vector<uint8_t> datagram(buffer.begin(), buffer.begin() + got);
                    if (fd == fd_) {
                        to_server_.send(upstream_for(from), server_, std::move(datagram));
                    } else if (from.sin_port == server_.sin_port) {
                        to_client_.send(fd_, clients_[fd], std::move(datagram));
                    }
                }
            }
        }
    }

    int fd_ = -1;
    int epoll_ = -1;
    uint16_t port_ = 0;
    sockaddr_in server_{};
    // The relay's thread's only.
    std::map<uint64_t, int> upstream_;
    std::map<int, sockaddr_in> clients_;
    delayed_datagrams to_server_;
    delayed_datagrams to_client_;
    std::atomic<size_t> client_count_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qiv::test
