// The receiving end of the UDP media transport, multicast or unicast.
#include "net/udp_receive.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>

#include "core/thread_util.hpp"
#include "net/address.hpp"
#include "net/block_pool.hpp"
#include "net/net_log.hpp"
#include "net/scrambler.hpp"

namespace QIV_multicast {

namespace {

using namespace qiv::net;

constexpr int receive_buffer_bytes = 2 * 1024 * 1024;
constexpr int decode_idle_ms = 500;
constexpr int max_drained_per_completion = 64;
// The decode thread looks for new datagrams this many times before it sleeps: within
// a burst the next datagram is microseconds away, and a sleep costs a wake-up.
constexpr int decode_spins_before_sleep = 64;

// Failed receives in a row after which a receive is restarted only after a pause, so a
// socket that keeps failing cannot spin an I/O thread.
constexpr int errors_before_pause = 16;
constexpr auto error_pause = std::chrono::milliseconds(100);

// Tuning only: a refused size is logged and the socket used as it is.
void set_receive_buffer(int fd) {
    set_socket_option(fd, SOL_SOCKET, SO_RCVBUF, receive_buffer_bytes, "SO_RCVBUF");
}

timespec monotonic_deadline(int milliseconds) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns = now.tv_nsec + int64_t{milliseconds} * 1000000;
    now.tv_sec += ns / 1000000000;
    now.tv_nsec = ns % 1000000000;
    return now;
}

ip_mreq group_request(const asio::ip::address& group) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(group.to_v4().to_uint());
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    return request;
}

}  // namespace

void receive::note(const char*) {}

receive::receive(const asio::ip::address& group, uint16_t port, uint32_t stream_id,
                 buffer_destination_t* destination)
    : multicast_(qiv::net::is_multicast_group(group)),
      address_(group),
      bound_port_(port),
      stream_id_(stream_id),
      destination_(destination) {
    start();
}

receive::receive(uint16_t port, uint32_t stream_id, std::vector<network_entry> networks,
                 buffer_destination_t* destination)
    : multicast_(false),
      address_(asio::ip::address_v4::any()),
      networks_(std::move(networks)),
      bound_port_(port),
      stream_id_(stream_id),
      destination_(destination) {
    start();
}

void receive::start() {
    sem_init(&wakeup_, 0, 0);
    udp_packet_pool().users.fetch_add(1);
    // A start that throws (no memory, no thread) leaves the pool as it found it: the
    // destructor does not run for an object whose constructor threw.
    try {
        reassembly_ = std::make_unique<udp_reassembly>(destination_, note);
        worker_ = std::make_unique<details::device::instance>(2, 0);
        const bool opened = multicast_ ? open_multicast() : open_unicast();
        if (!opened) {
            sockets_.clear();
            return;
        }
        // Taken now, so that closing needs no memory: a close that threw would leave
        // the decode thread running.
        stop_marker_ = udp_packet_take();
        stop_marker_->bytes[2] = datagram_stop;
        stop_marker_->payload_length = 0;
        for (size_t r = 0; r < 2 * sockets_.size(); ++r) {
            pending_.push_back(udp_packet_take());
            retry_timers_.push_back(std::make_unique<asio::steady_timer>(worker_->context()));
        }
        for (size_t r = 0; r < pending_.size(); ++r)
            start_receive(r);
        decoder_ = std::thread([this] { decode_thread(); });
    } catch (...) {
        close();
        sem_destroy(&wakeup_);
        throw;
    }
    failed_ = false;
}

receive::~receive() {
    close();
    sem_destroy(&wakeup_);
}

bool receive::open_socket(int& fd) {
    fd = socket_open(AF_INET, SOCK_DGRAM, 0);
    return fd >= 0;
}

bool receive::open_multicast() {
    if (!address_.is_v4())
        return false;  // an IPv6 group cannot be joined from IPv4
    int fd;
    if (!open_socket(fd))
        return false;
    auto socket = std::make_unique<udp::socket>(worker_->context());
    asio::error_code error;
    socket->assign(udp::v4(), fd, error);
    if (error) {
        ::close(fd);
        return false;
    }
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(bound_port_);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        log_receive_failure("UDP multicast bind", errno, std::strerror(errno));
        return false;
    }
    set_receive_buffer(fd);
    // Bound to the port on every address, the socket would also get the datagrams of
    // every other group joined on this machine with that port; only its own group's
    // are wanted. Where the option is refused, the stream id still tells them apart.
    set_socket_option(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0, "IP_MULTICAST_ALL");
    const ip_mreq request = group_request(address_);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        log_receive_failure("UDP multicast join", errno, std::strerror(errno));
        return false;
    }
    bound_port_ = socket->local_endpoint(error).port();
    if (error) {
        log_receive_failure("UDP multicast", error.value(), error.message().c_str());
        return false;
    }
    sockets_.push_back(std::move(socket));
    return true;
}

bool receive::open_unicast() {
    auto adapters = enumerate_adapters();
    if (!networks_.empty())
        adapters = adapters_in_networks(adapters, networks_);
    adapters = adapters_preferred(adapters);
    if (adapters_share_hardware(adapters) || adapters.size() <= 1)
        adapters = {network_adapter_any()};
    else
        adapters.insert(adapters.begin(), network_adapter_default());

    bool first = true;
    for (const auto& adapter : adapters) {
        int fd;
        if (!open_socket(fd))
            continue;
        auto socket = std::make_unique<udp::socket>(worker_->context());
        asio::error_code error;
        socket->assign(udp::v4(), fd, error);
        if (error) {
            ::close(fd);
            continue;
        }
        set_receive_buffer(fd);
        if (adapter.interface_index > 0) {
            // Replies (probe answers) leave by this adapter; without it they follow routing.
            set_socket_option(fd, IPPROTO_IP, IP_UNICAST_IF,
                              static_cast<int>(htonl(adapter.interface_index)), "IP_UNICAST_IF");
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(bound_port_);
        local.sin_addr.s_addr = htonl(adapter.address.to_v4().to_uint());
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            // The first bind fails when the port is taken, which the caller handles by
            // trying another; a later adapter that cannot have the port is worth a line.
            if (first)
                return false;
            log_receive_failure("UDP unicast bind", errno, std::strerror(errno));
            continue;
        }
        if (first && bound_port_ == 0) {
            bound_port_ = socket->local_endpoint(error).port();
            if (error) {
                log_receive_failure("UDP unicast", error.value(), error.message().c_str());
                return false;
            }
        }
        first = false;
        sockets_.push_back(std::move(socket));
    }
    return !sockets_.empty();
}

void receive::start_receive(size_t record) {
    udp_datagram* datagram = pending_[record];
    sockets_[record / 2]->async_receive_from(
        asio::buffer(datagram->bytes.data(), datagram->bytes.size()), datagram->source,
        [this, record](const asio::error_code& error, size_t bytes) {
            on_received(record, error, bytes);
        });
}

void receive::on_receive_error(size_t record, const asio::error_code& error) {
    if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
        return;  // closing
    const int in_a_row = ++receive_errors_;
    if (in_a_row == 1)
        log_receive_failure(multicast_ ? "UDP multicast" : "UDP unicast", error.value(),
                            error.message().c_str());
    if (in_a_row < errors_before_pause) {
        start_receive(record);
        return;
    }
    retry_timers_[record]->expires_after(error_pause);
    retry_timers_[record]->async_wait([this, record](const asio::error_code& cancelled) {
        if (!cancelled)
            start_receive(record);
    });
}

void receive::on_received(size_t record, const asio::error_code& error, size_t bytes) {
    if (error) {
        on_receive_error(record, error);
        return;
    }
    receive_errors_.store(0, std::memory_order_relaxed);
    // Take what else is already queued on the socket before waiting again: one
    // readiness round trip then serves a burst of datagrams.
    const int fd = sockets_[record / 2]->native_handle();
    for (int drained = 0;; ++drained) {
        if (accept_datagram(*pending_[record], bytes, stream_id_))
            hand_on(record);
        if (drained == max_drained_per_completion)
            break;
        udp_datagram* next = pending_[record];
        socklen_t length = static_cast<socklen_t>(next->source.capacity());
        const ssize_t n = ::recvfrom(fd, next->bytes.data(), next->bytes.size(), MSG_DONTWAIT,
                                     next->source.data(), &length);
        if (n < 0)
            break;  // nothing more queued (or an error the next wait reports)
        next->source.resize(length);
        bytes = static_cast<size_t>(n);
    }
    start_receive(record);
}

void receive::hand_on(size_t record) {
    // The record's replacement is taken first: once pushed, the datagram belongs to the
    // decode thread, and the slot must never be left pointing at it.
    udp_datagram* replacement;
    try {
        replacement = udp_packet_take();
    } catch (const std::bad_alloc&) {
        // Dropped; the record receives the next datagram, which may find memory again.
        if (!out_of_records_.exchange(true, std::memory_order_relaxed))
            log_receive_failure(multicast_ ? "UDP multicast" : "UDP unicast", ENOMEM,
                                "no memory for a datagram record; datagrams are dropped");
        return;
    }
    if (out_of_records_.load(std::memory_order_relaxed))
        out_of_records_.store(false, std::memory_order_relaxed);
    if (!push(pending_[record])) {
        udp_packet_release(replacement);
        note("Receiving messages to fast.");
        return;
    }
    pending_[record] = replacement;
}

bool receive::push(udp_datagram* datagram) {
    if (!ring_.try_push(datagram))
        return false;
    if (queued_.fetch_add(1) < 0)
        sem_post(&wakeup_);
    return true;
}

udp_datagram* receive::take(bool with_timeout, bool& timed_out) {
    timed_out = false;
    for (int spin = 0; spin < decode_spins_before_sleep; ++spin) {
        int32_t count = queued_.load(std::memory_order_acquire);
        if (count > 0 && queued_.compare_exchange_weak(count, count - 1)) {
            udp_datagram* datagram;
            while ((datagram = ring_.try_pop()) == nullptr)
                qiv::core::spin_pause();
            return datagram;
        }
        qiv::core::spin_pause();
    }
    if (queued_.fetch_sub(1) <= 0) {
        if (!with_timeout) {
            while (sem_wait(&wakeup_) != 0 && errno == EINTR) {
            }
        } else {
            const timespec deadline = monotonic_deadline(decode_idle_ms);
            int result;
            while ((result = sem_clockwait(&wakeup_, CLOCK_MONOTONIC, &deadline)) != 0 &&
                   errno == EINTR) {
            }
            if (result != 0) {
                // Undo the decrement unless a producer counted a datagram meanwhile:
                // then its post is on the way and the datagram is ours.
                int32_t count = queued_.load();
                while (count < 0) {
                    if (queued_.compare_exchange_weak(count, count + 1)) {
                        timed_out = true;
                        return nullptr;
                    }
                }
                while (sem_wait(&wakeup_) != 0 && errno == EINTR) {
                }
            }
        }
    }
    udp_datagram* datagram;
    while ((datagram = ring_.try_pop()) == nullptr)
        qiv::core::spin_pause();
    return datagram;
}

void receive::decode_thread() {
    qiv::core::set_thread_name("qiv:udp-dec");
    bool reanchor = false;
    for (;;) {
        bool timed_out;
        udp_datagram* datagram = take(!reanchor, timed_out);
        if (timed_out) {
            // A pause: forget the partial groups and re-anchor the window seven
            // groups before the next data or parity datagram.
            reassembly_->reset(reassembly_->base());
            reanchor = true;
            continue;
        }
        const uint8_t type = datagram->type();
        // A probe carries no stream position: it is answered and leaves the window
        // where it is, so the anchor waits for the data that follows.
        if (reanchor && type != datagram_probe && type != datagram_stop) {
            reassembly_->reset(static_cast<uint16_t>((datagram->sequence() & 0xfff0) - 112));
            reanchor = false;
        }
        if (type == datagram_stop) {
            udp_packet_release(datagram);
            while (udp_datagram* left = ring_.try_pop())
                udp_packet_release(left);
            reassembly_->reset(0);
            return;
        }
        try {
            if (type == datagram_probe) {
                answer_probe(*datagram);
                udp_packet_release(datagram);
            } else {
                reassembly_->reassemble(datagram);
            }
        } catch (const std::exception& error) {
            log_handler_failure(error.what());
        } catch (...) {
            log_handler_failure("unknown exception");
        }
    }
}

void receive::answer_probe(const udp_datagram& probe) {
    uint8_t reply[datagram_header_size];
    write_datagram_header(reply, probe_reply_sequence, datagram_probe, stream_id_);
    mixing_scramble(reply, sizeof reply, probe.source.port());
    // Never waits: this thread decodes the stream. A send buffer that cannot take the
    // reply is full of replies waiting for an address resolution (probes with sources
    // nobody answers for); the reply is dropped, and a real sender probes again.
    for (const auto& socket : sockets_)
        ::sendto(socket->native_handle(), reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL,
                 probe.source.data(), probe.source.size());
}

void receive::close() {
    if (closed_)
        return;
    closed_ = true;
    if (worker_)
        worker_->stop();
    // The decode thread answers probes on these sockets: it ends before they close, so it
    // never sends on a closed (or already reused) descriptor.
    if (decoder_.joinable()) {
        while (!push(stop_marker_))
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        stop_marker_ = nullptr;  // the decode thread gives it back
        decoder_.join();
    }
    udp_packet_release(stop_marker_);
    for (auto& socket : sockets_) {
        if (multicast_) {
            const ip_mreq request = group_request(address_);
            if (setsockopt(socket->native_handle(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &request,
                           sizeof request) != 0)
                log_receive_failure("UDP multicast leave", errno, std::strerror(errno));
        }
        asio::error_code ignored;
        socket->shutdown(udp::socket::shutdown_both, ignored);
        socket->close(ignored);
    }
    for (auto* datagram : pending_)
        udp_packet_release(datagram);
    pending_.clear();
    retry_timers_.clear();
    reassembly_.reset();
    while (udp_datagram* left = ring_.try_pop())
        udp_packet_release(left);
    sockets_.clear();
    worker_.reset();
    if (udp_packet_pool().users.fetch_sub(1) == 1)
        udp_packet_pool().drain();
}

}  // namespace QIV_multicast

namespace qiv::net {

bool is_multicast_group(const asio::ip::address& address) {
    if (address.is_v4())
        return (address.to_v4().to_uint() >> 28) == 0xe;
    return address.to_v6().to_bytes()[0] == 0xff;
}

}  // namespace qiv::net
