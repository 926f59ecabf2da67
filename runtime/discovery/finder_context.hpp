// The discovery-server feed of a finder: one server context per configured server
// endpoint, shared by every finder of the process that names that endpoint, each owning
// the query client (and so the one connection) of its server.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "discovery/finder.hpp"
#include "discovery/source_record.hpp"
#include "discovery/tdns_client.hpp"

namespace qiv::reference::mdns {

class finder::tdns {
public:
    using change_target = QIV_plugin_interface_v2::find_interface::find_changed_interface;

    // One server endpoint's query client and the finders attached to it.
    class context {
    public:
        explicit context(const asio::ip::tcp::endpoint& endpoint);
        ~context();
        void attach(change_target* target);
        void detach(change_target* target);
        void notify();
        Processing::QIV::tDNS::client::query& query() { return *query_; }

    private:
        std::shared_mutex lock_;
        std::vector<change_target*> finders_;
        std::unique_ptr<Processing::QIV::tDNS::client::query> query_;
    };

    // Servers come from `endpoints_text` ("qiv.networks.discovery" of the finder's store).
    tdns(std::string_view endpoints_text, bool filter_groups, group_list groups, bool show_local,
         bool show_remote, std::vector<uint32_t> local_addresses);
    ~tdns();
    tdns(const tdns&) = delete;
    tdns& operator=(const tdns&) = delete;

    void attach(change_target* target);
    void detach(change_target* target);
    // Entries held by all servers, unfiltered.
    size_t source_count();
    // Appends the servers' sources that this finder shows, sorted, each (name, address,
    // port) once.
    void merge(source_list& snapshot);

    // The distinct server endpoints of a configuration text, in registry order.
    static std::vector<asio::ip::tcp::endpoint> parse_endpoints(std::string_view text);

private:
    std::vector<std::shared_ptr<context>> servers_;
    bool filter_groups_;
    group_list groups_;
    bool show_local_;
    bool show_remote_;
    std::vector<uint32_t> local_addresses_;
};

}  // namespace qiv::reference::mdns
