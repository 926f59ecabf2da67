// Test peers of the two discovery protocols, on loopback ports of their own:
// a discovery server (answers "<query/>" with its list, pushes additions and removals,
// takes announcements) and a machine's service-list server (pushes its whole list on
// every connect and every change).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "discovery/tdns_protocol.hpp"
#include "zero_framed_server.hpp"

namespace qiv::test {

class test_discovery_server : public zero_framed_server {
public:
    explicit test_discovery_server(uint16_t port = 0) : zero_framed_server(port) {
        start_accepting();
    }
    ~test_discovery_server() override { shutdown(); }

    // Adds or replaces a source and tells every querying connection.
    void add_source(const Processing::QIV::tDNS::source& source);
    void remove_source(const std::string& name);
    size_t query_count() const;  // "<query/>" messages received
    std::vector<std::string> source_names() const;

    // The texts the server sends.
    static std::string sources_message(const std::vector<Processing::QIV::tDNS::source>& list);
    static std::string add_message(const Processing::QIV::tDNS::source& source);
    static std::string remove_message(const std::string& name);

protected:
    void on_message(connection_id id, std::string_view text) override;
    void on_closed(connection_id id) override;

private:
    void broadcast_locked(const std::string& message);
    std::vector<Processing::QIV::tDNS::source> list_locked() const;

    std::vector<Processing::QIV::tDNS::source> sources_;
    std::map<connection_id, std::string> announced_by_;  // announcing connection -> name
    std::vector<connection_id> queriers_;
    size_t queries_ = 0;
};

struct listed_service {
    std::string name;
    std::string port;  // as written in the attribute
    std::vector<std::string> groups;
    bool routing = false;
};

class test_service_list_server : public zero_framed_server {
public:
    explicit test_service_list_server(uint16_t port = 0) : zero_framed_server(port) {
        start_accepting();
    }
    ~test_service_list_server() override { shutdown(); }
    // Replaces the list and pushes it to every connection.
    void set_services(const std::vector<listed_service>& services);
    static std::string list_message(const std::vector<listed_service>& services);

protected:
    void on_connected(connection_id id) override;

private:
    std::vector<listed_service> services_;
};

}  // namespace qiv::test
