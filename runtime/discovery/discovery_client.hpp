// Per-machine source lists: one TCP connection to each listed machine's service-list
// server (port 5960), which pushes the machine's whole list whenever it changes. All
// clients of the process share one event loop run by two threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "discovery/source_record.hpp"
#include "net/io_worker.hpp"

namespace qiv::core {
class config_store;
}

namespace qiv::reference::mdns {

class discovery_client;

// How a client tells its finder that its list changed.
class i_discovery_update {
public:
    virtual void discovery_updated(discovery_client* client) = 0;

protected:
    ~i_discovery_update() = default;
};

class discovery_client {
public:
    class io_service;

    discovery_client(i_discovery_update& update_target, const asio::ip::tcp::endpoint& endpoint,
                     bool filter_groups, group_list groups);
    // Stops the cycle and returns once every handler already queued has run.
    ~discovery_client();
    discovery_client(const discovery_client&) = delete;
    discovery_client& operator=(const discovery_client&) = delete;

    // Appends copies of the machine's current sources.
    void append_sources(source_list& list);

    // The endpoints of a comma-separated machine list (default port 5960).
    static std::vector<asio::ip::tcp::endpoint> parse_endpoints(std::string_view text);

private:
    void connect();
    void on_connect_timeout(const asio::error_code& error);
    void on_connected(const asio::error_code& error);
    void schedule_reconnect();
    void on_reconnect_timer(const asio::error_code& error);
    void start_read();
    void on_read(const asio::error_code& error, size_t count);
    void connection_lost();
    void handle_message(std::string_view text);
    void replace_sources(source_list list);

    std::shared_ptr<io_service> service_;
    i_discovery_update& update_target_;
    asio::ip::tcp::endpoint endpoint_;
    group_list groups_;
    bool filter_groups_;
    qiv::net::counting_event pending_;
    std::mutex state_mutex_;
    bool stopping_ = false;
    bool connected_ = false;
    std::unique_ptr<asio::ip::tcp::socket> socket_;
    unsigned attempts_ = 0;
    asio::steady_timer connect_timer_;
    asio::steady_timer reconnect_timer_;
    std::vector<char> buffer_;
    size_t held_ = 0;
    std::mutex list_mutex_;
    source_list sources_;
};

// The clients of one finder, made from its extra addresses or "qiv.networks.ips".
std::vector<std::unique_ptr<discovery_client>> discovery_client_from_config(
    i_discovery_update& update_target, const qiv::core::config_store* store,
    std::string_view extra_addresses, bool filter_groups, const group_list& groups);

}  // namespace qiv::reference::mdns
