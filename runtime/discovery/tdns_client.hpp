// Client side of the discovery-server protocol: one long-lived TCP connection per
// server that re-sends its message after every connect, the query client that keeps a
// server's list of sources, and the registration that announces one source.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "discovery/tdns_protocol.hpp"
#include "net/io_worker.hpp"

namespace Processing::QIV::tDNS::client {

// Connects, sends its outgoing message and a zero byte, then hands every received
// zero-ended message to its handler; reconnects without end after failures. All of it
// runs on the connection's own "qiv:io" thread.
class connection {
public:
    using message_handler = std::function<void(std::string_view)>;

    connection(const asio::ip::tcp::endpoint& endpoint, std::string outgoing,
               message_handler handler);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

private:
    void connect();
    void on_connected(const asio::error_code& error);
    void start_read();
    void on_read(const asio::error_code& error, size_t count);
    void send_outgoing();
    void retry_after(std::chrono::milliseconds delay);
    void drop_connection();

    std::unique_ptr<QIV_multicast::details::device::instance> worker_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer retry_timer_;
    asio::ip::tcp::endpoint endpoint_;
    std::vector<char> buffer_;
    size_t held_ = 0;
    std::string outgoing_;  // the message and its zero byte
    message_handler handler_;
    // The server has been said to be unreachable since the last connection that worked.
    bool unreachable_reported_ = false;
};

// Keeps one server's list of sources: sends "<query/>" after every connect and applies
// the server's messages. The list survives lost connections.
class query {
public:
    query(const asio::ip::tcp::endpoint& endpoint, std::function<void()> change_callback);
    ~query();
    query(const query&) = delete;
    query& operator=(const query&) = delete;

    // The list, with the query's mutex held until unlock_sources.
    const std::vector<source>& lock_sources();
    void unlock_sources();
    // Bytes the list's entries hold (bounded by max_source_bytes_per_server).
    std::size_t held_bytes();

private:
    void on_message(std::string_view text);

    const std::string endpoint_text_;
    std::mutex mutex_;
    server_list sources_;
    bool over_bound_ = false;  // the last message met the list's bound (under mutex_)
    std::function<void()> change_callback_;
    std::unique_ptr<connection> connection_;  // last: stopped before the list goes
};

// Announces one source to a server for as long as it lives.
class registration {
public:
    registration(const asio::ip::tcp::endpoint& endpoint, source announced);

private:
    source announced_;
    std::unique_ptr<connection> connection_;
};

}  // namespace Processing::QIV::tDNS::client
