// One UDP socket of the QUIC layer and the connections that share it, found by the
// destination connection ID of each packet.
#include <fcntl.h>

#include <asio/bind_executor.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include <sys/socket.h>

#include <cstring>
#include <string_view>

#include "net/quic/connection_impl.hpp"

namespace wyq_quic::details {
namespace {

// Receives datagrams on the socket's strand and routes each by its destination connection ID.
// start_receiving() begins a loop in which receive_one() waits for the socket to become readable,
// receive_ready() drains it and dispatch() hands each datagram to its connection, or to the accept
// callback when the ID is unknown. The connection table is shared with other threads and guarded
// by its own mutex; it holds weak references, so it keeps no connection alive. The socket closes
// once accepting has stopped and no live connection remains in the table.
constexpr size_t datagram_room = 65536;
constexpr int socket_buffer_bytes = 8 * 1024 * 1024;
// Datagrams read in one turn before other work on the strand gets its turn.
constexpr int datagrams_per_turn = 64;

// A view of the caller's bytes, good for a lookup while they last; add() copies them into a string
// to store.
std::string_view cid_key(const uint8_t* data, size_t length) {
    return std::string_view(reinterpret_cast<const char*>(data), length);
}

}  // namespace

// The steady clock does not jump when the wall clock is set, so differences between two readings
// stay meaningful.
ngtcp2_tstamp now_ns() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

quic_addr address_of(const asio::ip::udp::endpoint& endpoint) {
    quic_addr address{};
    std::memcpy(&address, endpoint.data(), std::min<size_t>(endpoint.size(), sizeof address));
    return address;
}

asio::ip::udp::endpoint endpoint_of(const quic_addr& address) {
    asio::ip::udp::endpoint endpoint;
    const socklen_t length = quic_address_length(address);
    // The length follows the address family, and resize() then tells the endpoint how many of the
    // copied bytes count.
    std::memcpy(endpoint.data(), &address, length);
    endpoint.resize(length);
    return endpoint;
}

void prepare_socket(asio::ip::udp::socket& socket) {
    // Children the process starts must not inherit the layer's sockets.
    fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    asio::error_code ignored;
    // The sizes are requests: if the system refuses one, the socket goes on with the buffer it
    // has.
    socket.set_option(asio::socket_base::receive_buffer_size(socket_buffer_bytes), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(socket_buffer_bytes), ignored);
    socket.non_blocking(true, ignored);
}

socket_demux::socket_demux(library_type& library, strand_type strand)
    : library_(library), strand_(strand), socket_(strand), receive_buffer_(datagram_room) {}

bool socket_demux::bind(const quic_addr& address, bool& address_in_use) {
    address_in_use = false;
    asio::error_code ec;
    asio::ip::udp::endpoint endpoint;
    if (address.base.sa_family == AF_UNSPEC) {
        // Any family, any interface: one dual-stack socket.
        endpoint = asio::ip::udp::endpoint(asio::ip::udp::v6(), quic_address_port(address));
        socket_.open(asio::ip::udp::v6(), ec);
        if (!ec)
            socket_.set_option(asio::ip::v6_only(false), ec);
        // Without IPv6, or without dual-stack mode, the same port is tried on IPv4 alone. close()
        // overwrites `ec`, so it is cleared before the second open.
        if (ec) {
            socket_.close(ec);
            endpoint = asio::ip::udp::endpoint(asio::ip::udp::v4(), quic_address_port(address));
            ec.clear();
            socket_.open(asio::ip::udp::v4(), ec);
        }
    } else {
        endpoint = endpoint_of(address);
        socket_.open(endpoint.protocol(), ec);
    }
    if (ec)
        return false;
    prepare_socket(socket_);
    socket_.bind(endpoint, ec);
    if (ec) {
        // Read before close() replaces `ec`. It lets the caller tell a taken port, where another
        // may be tried, from other failures.
        address_in_use = ec == asio::error::address_in_use;
        socket_.close(ec);
        return false;
    }
    // Asks the system for the address actually bound: after a bind to port 0 this holds the port
    // it chose.
    local_ = address_of(socket_.local_endpoint(ec));
    descriptor_ = socket_.native_handle();
    accepting_ = true;
    return !ec;
}

void socket_demux::start_receiving() {
    asio::post(strand_, [self = shared_from_this()] { self->receive_one(); });
}

void socket_demux::receive_one() {
    if (!socket_.is_open())
        return;
    // The handler's shared pointer keeps this object alive while a wait is outstanding. Closing
    // the socket aborts the wait, which ends the loop and drops that reference.
    socket_.async_wait(
        asio::socket_base::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
                !self->socket_.is_open()) {
                return;
            }
            self->receive_ready();
            self->receive_one();
        }));
}

void socket_demux::receive_ready() {
    // What has arrived, up to a bound, without going back to the event loop for each.
    for (int i = 0; i < datagrams_per_turn; ++i) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const ssize_t n =
            ::recvfrom(descriptor_, receive_buffer_.data(), receive_buffer_.size(), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&from), &from_length);
        // Usually the queue is empty; on any error the turn ends and receive_one() waits again.
        if (n < 0)
            return;
        quic_addr remote{};
        std::memcpy(&remote, &from, std::min<size_t>(from_length, sizeof remote));
        dispatch(static_cast<size_t>(n), remote);
    }
}

void socket_demux::dispatch(size_t length, const quic_addr& remote) {
    const uint8_t* data = receive_buffer_.data();
    ngtcp2_version_cid ids{};
    // Packets with a short header do not carry the length of their connection ID, so it has to be
    // supplied: IDs issued here all have `local_cid_length` bytes.
    if (ngtcp2_pkt_decode_version_cid(&ids, data, length, local_cid_length) != 0)
        return;
    std::shared_ptr<connection_impl> connection;
    bool known = false;
    {
        // Held for the lookup alone, so the connection is called without the table locked.
        std::lock_guard lock(connections_mutex_);
        const auto found = connections_.find(cid_key(ids.dcid, ids.dcidlen));
        if (found != connections_.end()) {
            // An entry whose connection is gone still counts as known: its late packets are
            // dropped below rather than offered as a new connection.
            known = true;
            connection = found->second.lock();
        }
    }
    if (known) {
        // Read on the connection's own strand; the buffer goes with the datagram and
        // this strand goes on receiving into another.
        if (connection)
            connection->receive(receive_buffer_, length, remote);
        return;
    }
    if (!accepting_ || !accept_)
        return;
    ngtcp2_pkt_hd header{};
    // Passes only a packet that can open a connection, and fills `header` for the callback.
    if (ngtcp2_accept(&header, data, length) != 0)
        return;
    accept_(header, remote, data, length);
}

void socket_demux::set_accept(accept_fn accept) {
    accept_ = std::move(accept);
}

void socket_demux::add(const ngtcp2_cid& cid, const std::shared_ptr<connection_impl>& connection) {
    std::lock_guard lock(connections_mutex_);
    // Adding an ID again replaces its connection. One connection may be entered under several IDs.
    connections_[std::string(cid_key(cid.data, cid.datalen))] = connection;
}

void socket_demux::remove(const ngtcp2_cid& cid) {
    {
        std::lock_guard lock(connections_mutex_);
        const auto found = connections_.find(cid_key(cid.data, cid.datalen));
        if (found != connections_.end())
            connections_.erase(found);
    }
    // Posted because the caller may be on another strand, while the socket is closed on this one;
    // the captured pointer keeps the object alive until then.
    asio::post(strand_, [self = shared_from_this()] { self->close_when_unused(); });
}

void socket_demux::send(const quic_addr& remote, const uint8_t* data, size_t length) {
    // Straight to the system from any connection's strand; the descriptor lives as long
    // as this object. A full send buffer drops the datagram; loss recovery sends it again.
    if (descriptor_ < 0)
        return;
    ::sendto(descriptor_, data, length, MSG_DONTWAIT, &remote.base, quic_address_length(remote));
}

void socket_demux::stop_accepting() {
    // Connections already in the table keep the socket open; the remove() that leaves no live one
    // closes it later.
    accepting_ = false;
    accept_ = nullptr;
    close_when_unused();
}

void socket_demux::close_when_unused() {
    if (accepting_)
        return;
    {
        std::lock_guard lock(connections_mutex_);
        // Entries of connections that ended without remove() are swept first, or they would hold
        // the socket open for good.
        std::erase_if(connections_, [](const auto& entry) { return entry.second.expired(); });
        if (!connections_.empty())
            return;
    }
    asio::error_code ignored;
    socket_.close(ignored);
}

}  // namespace wyq_quic::details
