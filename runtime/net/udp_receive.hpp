#pragma once
// Receiving end of the UDP media transport, multicast or unicast. Two I/O threads
// receive datagrams of the stream and hand them through a lock-free ring of 1024
// slots to the decode thread "qiv:udp-dec", which answers probes and feeds the
// reassembly; whole messages go to the message destination.

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "core/lockfree_ring.hpp"
#include "net/adapters.hpp"
#include "net/io_worker.hpp"
#include "net/message_destination.hpp"
#include "net/udp_datagram.hpp"
#include "net/udp_reassembly.hpp"

namespace QIV_multicast {

class receive {
public:
    using buffer_destination_t = QIV_multicast::buffer_destination_t;

    // Multicast: joins `group` (IPv4) on `port`.
    receive(const asio::ip::address& group, uint16_t port, uint32_t stream_id,
            buffer_destination_t* destination);
    // Unicast on `port` (0: any free port) on the adapters within `networks` (empty:
    // no restriction).
    receive(uint16_t port, uint32_t stream_id, std::vector<qiv::net::network_entry> networks,
            buffer_destination_t* destination);
    ~receive();
    receive(const receive&) = delete;
    receive& operator=(const receive&) = delete;

    bool failed() const { return failed_; }
    uint16_t port() const { return bound_port_; }
    size_t socket_count() const { return sockets_.size(); }
    // Stops receiving and the decode thread; a second call does nothing.
    void close();

    // Diagnostic hook for the transport's notes; has no effect.
    static void note(const char* text);

private:
    using udp = asio::ip::udp;
    bool open_multicast();
    bool open_unicast();
    bool open_socket(int& fd);
    void start_receive(size_t record);
    void on_received(size_t record, const asio::error_code& error, size_t bytes);
    // A receive that completed with an error: logged (the first of a run), and started
    // again at once or, while errors keep coming, after a pause.
    void on_receive_error(size_t record, const asio::error_code& error);
    // Hands the datagram in `record` to the decode thread and gives the record a fresh
    // one; when no record can be had or the ring is full, the datagram is dropped and the
    // record kept.
    void hand_on(size_t record);
    bool push(qiv::net::udp_datagram* datagram);
    qiv::net::udp_datagram* take(bool with_timeout, bool& timed_out);
    void decode_thread();
    void answer_probe(const qiv::net::udp_datagram& probe);
    void start();

    std::unique_ptr<QIV_multicast::details::device::instance> worker_;
    bool multicast_;
    asio::ip::address address_;
    std::vector<qiv::net::network_entry> networks_;
    std::vector<std::unique_ptr<udp::socket>> sockets_;
    uint16_t bound_port_;
    bool failed_ = true;
    bool closed_ = false;
    uint32_t stream_id_;
    std::vector<qiv::net::udp_datagram*> pending_;
    qiv::net::udp_datagram* stop_marker_ = nullptr;  // pushed by close() to end decoding
    // One per receive record: restarts a receive after a pause when errors persist.
    std::vector<std::unique_ptr<asio::steady_timer>> retry_timers_;
    std::atomic<int> receive_errors_{0};       // in a row, across the records
    std::atomic<bool> out_of_records_{false};  // logged once until records come again
    buffer_destination_t* destination_;
    qiv::core::lockfree_ring<qiv::net::udp_datagram, 1024> ring_;
    std::atomic<int32_t> queued_{0};
    sem_t wakeup_;
    std::unique_ptr<qiv::net::udp_reassembly> reassembly_;
    std::thread decoder_;
};

}  // namespace QIV_multicast

namespace qiv::net {

inline std::unique_ptr<QIV_multicast::receive> udp_receive_construct(
    const asio::ip::address& group, uint16_t port, uint32_t stream_id,
    QIV_multicast::buffer_destination_t* destination) {
    return std::make_unique<QIV_multicast::receive>(group, port, stream_id, destination);
}

inline std::unique_ptr<QIV_multicast::receive> udp_receive_construct_on_networks(
    uint16_t port, uint32_t stream_id, std::vector<network_entry> networks,
    QIV_multicast::buffer_destination_t* destination) {
    return std::make_unique<QIV_multicast::receive>(port, stream_id, std::move(networks),
                                                    destination);
}

inline bool udp_receive_failed(const QIV_multicast::receive& receiver) {
    return receiver.failed();
}

inline void udp_receive_close(QIV_multicast::receive& receiver) {
    receiver.close();
}

// True for IPv4 224.0.0.0/4 and IPv6 ff00::/8.
bool is_multicast_group(const asio::ip::address& address);

}  // namespace qiv::net
