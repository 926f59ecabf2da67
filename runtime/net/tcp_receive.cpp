// The receiving end of the multi-TCP media transport: listener and connect-back sockets.
#include "net/tcp_receive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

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
// Connections one receiver reads at a time (a sender uses a few); more are closed at once.
constexpr int max_connections = 64;
// After an accept failure that is not transient (out of descriptors, out of memory) the
// receiver waits this long before it accepts again.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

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
    connection(tcp::socket socket, tcp_stream& stream, std::atomic<int>& live)
        : socket_(std::move(socket)), stream_(stream), live_(live) {
        live_.fetch_add(1);
    }
    ~connection() override { live_.fetch_sub(1); }

    void read_more() override {
        auto self = shared_from_this();
        socket_.async_read_some(
            asio::buffer(buffer.data() + end, tcp_buffer_size - end),
            [self](const asio::error_code& error, size_t bytes) { self->on_read(error, bytes); });
    }

    void drop() override {
        asio::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    tcp::socket& socket() { return socket_; }

private:
    void on_read(const asio::error_code& error, size_t bytes) {
        if (error) {
            // The connection ends with its holders; the sender's other connections and the
            // receiver's own recovery go on. The end of the stream and a close of ours are
            // ordinary; anything else is worth a line.
            if (error != asio::error::eof && error != asio::error::operation_aborted &&
                error != asio::error::bad_descriptor)
                log_receive_failure("multi-TCP", error.value(), error.message().c_str());
            drop();
            return;
        }
        end += static_cast<uint32_t>(bytes);
        stream_.consume(shared_from_this());
    }

    tcp::socket socket_;
    tcp_stream& stream_;
    std::atomic<int>& live_;
};

receive::receive(uint16_t port, std::vector<network_entry> networks,
                 buffer_destination_t* destination)
    : port_(port), stream_(destination) {
    worker_ = std::make_unique<QIV_multicast::details::device::instance>(2, 0);
    accept_timer_ = std::make_unique<asio::steady_timer>(worker_->context());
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
    set_socket_option(fd, SOL_SOCKET, SO_REUSEADDR, 0, "SO_REUSEADDR");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // A port in use is an ordinary outcome here (the caller tries the next one): not logged.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return;
    if (listen(fd, listen_backlog) != 0) {
        log_receive_failure("multi-TCP listen", errno, std::strerror(errno));
        return;
    }
    acceptor_->non_blocking(true, error);
    if (error) {
        log_receive_failure("multi-TCP listen", error.value(), error.message().c_str());
        return;
    }
    port_ = acceptor_->local_endpoint(error).port();
    if (error) {
        log_receive_failure("multi-TCP listen", error.value(), error.message().c_str());
        return;
    }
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
    if (error == asio::error::operation_aborted)
        return;  // closing
    if (error) {
        log_receive_failure("multi-TCP accept", error.value(), error.message().c_str());
        pause_accepting();
        return;
    }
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
        // Out of descriptors or memory: say so and accept again after a pause rather than
        // spin on a listener that stays readable.
        log_receive_failure("multi-TCP accept", errno, std::strerror(errno));
        pause_accepting();
        return;
    }
    start_accept();
}

void receive::pause_accepting() {
    accept_timer_->expires_after(accept_retry_pause);
    accept_timer_->async_wait([this](const asio::error_code& error) {
        if (!error)
            start_accept();
    });
}

void receive::handle_accepted(int fd) {
    if (live_connections_.load() >= max_connections) {
        ::close(fd);  // a sender needs a few; more cannot be a sender's
        return;
    }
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
        start_reading(std::make_shared<connection>(std::move(socket), stream_, live_connections_));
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
        if (error) {
            log_receive_failure("multi-TCP connect-back bind", error.value(),
                                error.message().c_str());
            continue;
        }
        auto c = std::make_shared<connection>(std::move(socket), stream_, live_connections_);
        c->socket().async_connect(peer, [this, c](const asio::error_code& failure) {
            if (!failure)
                start_reading(c);
        });
    }
}

void receive::start_reading(std::shared_ptr<connection> c) {
    const int fd = c->socket().native_handle();
    // Tuning only: a refused option is logged and the connection read as it is.
    set_socket_option(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
    set_socket_option(fd, SOL_SOCKET, SO_RCVBUF, receive_buffer_bytes, "SO_RCVBUF");
    set_socket_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
    set_socket_option(fd, IPPROTO_TCP, TCP_QUICKACK, 1, "TCP_QUICKACK");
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
    accept_timer_.reset();
    worker_.reset();
    if (tcp_packet_pool().users.fetch_sub(1) == 1)
        tcp_packet_pool().drain();
}

}  // namespace QIV_tcp
