// The receiving end of the multi-TCP media transport: listener and connect-back sockets.
#include "net/tcp_receive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/thread_util.hpp"
#include "net/address.hpp"
#include "net/block_pool.hpp"
#include "net/net_log.hpp"

namespace QIV_tcp {

using namespace qiv::net;
using tcp = asio::ip::tcp;

namespace {

constexpr int listen_backlog = 128;
constexpr int receive_buffer_bytes = 1024 * 1024;
constexpr int opening_send_wait_ms = 1000;

void set_int_option(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);  // best effort
}

// Writes the opening packet; a connection that cannot take 6 bytes within the wait
// is left to fail on its own.
void send_opening_packet(int fd) {
    size_t sent = 0;
    while (sent < sizeof tcp_opening_packet) {
        const ssize_t n =
            ::send(fd, tcp_opening_packet + sent, sizeof tcp_opening_packet - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{fd, POLLOUT, 0};
            if (poll(&writable, 1, opening_send_wait_ms) > 0)
                continue;
        }
        return;
    }
}

}  // namespace

class receive::connection : public tcp_connection_state,
                            public std::enable_shared_from_this<connection> {
public:
    connection(tcp::socket socket, tcp_stream& stream)
        : socket_(std::move(socket)), stream_(stream) {}

    void read_more() override {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(buffer.data() + end, tcp_buffer_size - end),
                                [self](const asio::error_code& error, size_t bytes) {
                                    if (error)
                                        return;  // the connection ends with its holders
                                    self->end += static_cast<uint32_t>(bytes);
                                    self->stream_.consume(self);
                                });
    }

    void drop() override {
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    tcp::socket& socket() { return socket_; }

private:
    tcp::socket socket_;
    tcp_stream& stream_;
};

receive::receive(uint16_t port, std::vector<network_entry> networks,
                 buffer_destination_t* destination)
    : port_(port), stream_(destination) {
    worker_ = std::make_unique<QIV_multicast::details::device::instance>(2, 0);
    tcp_packet_pool().users.fetch_add(1);

    adapters_ = enumerate_adapters();
    if (!networks.empty())
        adapters_ = adapters_in_networks(adapters_, networks);
    adapters_ = adapters_preferred(adapters_);
    if (adapters_.empty() || adapters_share_hardware(adapters_))
        adapters_ = {network_adapter_any()};

    const int fd = socket_open(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return;
    acceptor_ = std::make_unique<tcp::acceptor>(worker_->context());
    asio::error_code error;
    acceptor_->assign(tcp::v4(), fd, error);
    if (error) {
        ::close(fd);
        return;
    }
    // Address reuse stays off: a port another socket holds must not be bound.
    set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        listen(fd, listen_backlog) != 0)
        return;
    acceptor_->non_blocking(true, error);
    port_ = acceptor_->local_endpoint(error).port();
    start_accept();
    joiner_ = std::thread([this] {
        qiv::core::set_thread_name("qiv:tcp");
        for (;;) {
            try {
                if (!stream_.join(true))
                    return;
            } catch (const std::exception& failure) {
                log_handler_failure(failure.what());
            }
        }
    });
    failed_ = false;
}

receive::~receive() {
    close();
}

void receive::start_accept() {
    acceptor_->async_wait(tcp::acceptor::wait_read,
                          [this](const asio::error_code& error) { on_acceptable(error); });
}

void receive::on_acceptable(const asio::error_code& error) {
    if (error)
        return;  // accepting ends for good
    for (;;) {
        const int fd =
            ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            handle_accepted(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        return;  // a real accept failure ends accepting
    }
    start_accept();
}

void receive::handle_accepted(int fd) {
    tcp::socket socket(worker_->context());
    asio::error_code error;
    socket.assign(tcp::v4(), fd, error);
    if (error) {
        ::close(fd);
        return;
    }
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error)
        return;
    tcp::endpoint local = socket.local_endpoint(error);
    if (error)
        local = tcp::endpoint(asio::ip::address_v4::any(), 0);

    send_opening_packet(fd);

    const bool loopback =
        is_loopback_address(peer.address()) || is_loopback_address(local.address());
    const std::vector<network_adapter> from =
        loopback ? std::vector<network_adapter>{network_adapter_default()} : adapters_;
    connect_back(peer, from);

    if (address_in_adapters(local.address(), from)) {
        start_reading(std::make_shared<connection>(std::move(socket), stream_));
    } else {
        socket.shutdown(tcp::socket::shutdown_both, error);
        socket.close(error);
    }
}

void receive::connect_back(const tcp::endpoint& peer, const std::vector<network_adapter>& from) {
    for (const auto& adapter : from) {
        const bool v4 = adapter.address.is_v4();
        const int fd = socket_open(v4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
        if (fd < 0)
            continue;
        tcp::socket socket(worker_->context());
        asio::error_code error;
        socket.assign(v4 ? tcp::v4() : tcp::v6(), fd, error);
        if (error) {
            ::close(fd);
            continue;
        }
        socket.bind(tcp::endpoint(adapter.address, 0), error);
        if (error)
            continue;
        auto c = std::make_shared<connection>(std::move(socket), stream_);
        c->socket().async_connect(peer, [this, c](const asio::error_code& failure) {
            if (!failure)
                start_reading(c);
        });
    }
}

void receive::start_reading(std::shared_ptr<connection> c) {
    const int fd = c->socket().native_handle();
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int_option(fd, SOL_SOCKET, SO_RCVBUF, receive_buffer_bytes);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
    stream_.consume(c);
}

void receive::close() {
    if (closed_)
        return;
    closed_ = true;
    if (worker_)
        worker_->stop();
    if (joiner_.joinable()) {
        stream_.stop();
        joiner_.join();
    }
    stream_.clear();
    if (acceptor_) {
        asio::error_code ignored;
        acceptor_->close(ignored);
        acceptor_.reset();
    }
    worker_.reset();
    if (tcp_packet_pool().users.fetch_sub(1) == 1)
        tcp_packet_pool().drain();
}

}  // namespace QIV_tcp
