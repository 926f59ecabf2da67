// The mDNS feed of a finder: browses a DNS-SD service type through the host's Avahi
// daemon, resolves every service to an IPv4 address, port and TXT keys, and keeps one
// entry per service. Every callback runs on the feed's own Avahi poll thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "discovery/source_record.hpp"

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiServiceBrowser;
struct AvahiServiceResolver;

namespace qiv::reference::mdns {

struct mdns_settings {
    std::string service_type;
    group_list groups;  // the finder's receive groups
    bool filter_groups = true;
    bool show_local = true;
    bool show_remote = true;
    std::vector<uint32_t> local_addresses;  // network byte order
};

class mdns_browser {
public:
    // `list_mutex` guards the entries against snapshots; `raise_changed` marks the
    // finder changed and is called with no lock of the feed held.
    mdns_browser(std::mutex& list_mutex, std::function<void()> raise_changed,
                 mdns_settings settings);
    ~mdns_browser();
    mdns_browser(const mdns_browser&) = delete;
    mdns_browser& operator=(const mdns_browser&) = delete;

    // Creates the poll, the client and the poll thread; without a poll or a client the
    // feed simply has no sources.
    void start();
    // After this, callbacks that still run change nothing.
    void mark_stopping();

    // Both are called with the list mutex held.
    size_t entry_count() const { return entries_.size(); }
    // On how many (interface, protocol) pairs the service of this instance name is
    // announced now (0 when there is no entry for it).
    size_t announcement_count(const std::string& instance_name) const;
    void append_sources(source_list& list) const;

private:
    struct entry {
        source_record record;
        AvahiServiceResolver* resolver = nullptr;
        int resolver_interface = -1;
        std::string instance_name;  // to resolve again through another interface
        std::string domain;
        std::vector<std::pair<int, int>> interfaces;  // (interface, protocol) announcing it
        bool local = false;
        bool visible = false;
        std::string announced_name;
    };

    struct callbacks;  // the Avahi callback entry points
    friend struct callbacks;

    void client_changed(AvahiClient* client, int state);
    void service_announced(int interface, int protocol, const std::string& full_name,
                           const char* name, const char* type, const char* domain);
    bool service_withdrawn(int interface, int protocol, const std::string& full_name);
    bool resolved(const std::string& full_name, uint32_t ipv4, uint16_t port, void* txt);
    bool create_client();
    void drop_all_entries();
    void quit_if_running();
    bool is_local(uint32_t ipv4) const;
    AvahiServiceResolver* new_resolver(int interface, int protocol, const char* name,
                                       const char* type, const char* domain);

    std::mutex& list_mutex_;
    std::function<void()> raise_changed_;
    mdns_settings settings_;
    std::list<entry> entries_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
};

}  // namespace qiv::reference::mdns
