#pragma once
// Receiving end of the multi-TCP media transport. The sender connects to the
// receiver's port and the receiver connects back from each usable adapter, so one
// stream runs over several connections; the packets are put back in counter order
// and the joining thread "qiv:tcp" delivers each message to the destination.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "net/adapters.hpp"
#include "net/io_worker.hpp"
#include "net/message_destination.hpp"
#include "net/tcp_stream.hpp"

namespace QIV_tcp {

class receive {
public:
    using buffer_destination_t = QIV_multicast::buffer_destination_t;

    // Listens on `port` (0: any free port). Check failed() afterwards.
    receive(uint16_t port, std::vector<qiv::net::network_entry> networks,
            buffer_destination_t* destination);
    ~receive();
    receive(const receive&) = delete;
    receive& operator=(const receive&) = delete;

    bool failed() const { return failed_; }
    uint16_t port() const { return port_; }
    // Stops accepting, reading and the joining thread; a second call does nothing.
    void close();

private:
    class connection;
    void start_accept();
    void on_acceptable(const asio::error_code& error);
    void pause_accepting();
    void handle_accepted(int fd);
    void connect_back(const asio::ip::tcp::endpoint& peer,
                      const std::vector<qiv::net::network_adapter>& from);
    void start_reading(std::shared_ptr<connection> c);

    std::unique_ptr<QIV_multicast::details::device::instance> worker_;
    bool failed_ = true;
    bool closed_ = false;
    uint16_t port_;
    std::vector<qiv::net::network_adapter> adapters_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<asio::steady_timer> accept_timer_;
    std::atomic<int> live_connections_{0};
    qiv::net::tcp_stream stream_;
    std::thread joiner_;
};

}  // namespace QIV_tcp

namespace qiv::net {

inline std::unique_ptr<QIV_tcp::receive> tcp_receive_start(
    uint16_t port, std::vector<network_entry> networks,
    QIV_multicast::buffer_destination_t* destination) {
    return std::make_unique<QIV_tcp::receive>(port, std::move(networks), destination);
}
inline bool tcp_receive_failed(const QIV_tcp::receive& receiver) {
    return receiver.failed();
}
inline void tcp_receive_close(QIV_tcp::receive& receiver) {
    receiver.close();
}

}  // namespace qiv::net
