// The discovery-server feed of a finder, with one shared server context per endpoint.
#include "discovery/finder_context.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <arpa/inet.h>

#include "core/text.hpp"
#include "net/address.hpp"

namespace qiv::reference::mdns {
namespace {

// Feeds finders with the sources that discovery servers list. The tdns constructor parses the
// endpoint text and takes each server's context from the registry, making one where no live
// context exists. Once a finder is attached, a change reported by a query client runs notify,
// which calls sources_changed on the finders of that context. source_count and merge read the
// lists directly, holding one query's lock at a time. Contexts store bare pointers and may outlive
// a finder, so a finder must detach before it goes away.
constexpr uint16_t default_server_port = 5959;

// Process-wide: one server context per endpoint, held weakly so that it lives exactly as
// long as some finder uses it.
struct server_registry {
    std::mutex lock;
    std::map<asio::ip::tcp::endpoint, std::weak_ptr<finder::tdns::context>> contexts;
};

server_registry& registry() {
    static server_registry* instance = new server_registry;  // outlives every finder
    return *instance;
}

// A server's list, read under its query's mutex for as long as this lives.
struct locked_sources {
    explicit locked_sources(Processing::QIV::tDNS::client::query& q)
        : query(q), list(q.lock_sources()) {}
    // Unlocks on every way out, also when copying an entry in merge throws. The list reference
    // must not be used after that.
    ~locked_sources() { query.unlock_sources(); }
    Processing::QIV::tDNS::client::query& query;
    const std::vector<Processing::QIV::tDNS::source>& list;
};

}  // namespace

finder::tdns::context::context(const asio::ip::tcp::endpoint& endpoint) {
    // lock_ and finders_ are declared before query_, so they already exist if the callback runs
    // while the client is still being created.
    query_ = std::make_unique<Processing::QIV::tDNS::client::query>(endpoint, [this] { notify(); });
}

// The query client goes first: its connection thread is joined before the finder list.
finder::tdns::context::~context() {
    query_.reset();
}

void finder::tdns::context::attach(change_target* target) {
    std::unique_lock lock(lock_);
    finders_.push_back(target);
}

void finder::tdns::context::detach(change_target* target) {
    // The exclusive lock waits for a running notify to end, so this context makes no further call
    // to the target after detach returns, provided it was attached once.
    std::unique_lock lock(lock_);
    auto it = std::find(finders_.begin(), finders_.end(), target);
    if (it != finders_.end())
        finders_.erase(it);
}

void finder::tdns::context::notify() {
    // Held during the calls, so sources_changed must not attach to or detach from this context:
    // that would wait for a lock its own thread holds.
    std::shared_lock lock(lock_);
    for (change_target* finder : finders_)
        finder->sources_changed();
}

std::vector<asio::ip::tcp::endpoint> finder::tdns::parse_endpoints(std::string_view text) {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const std::string& item : qiv::core::split_quoted_list(text.data(), text.size())) {
        asio::ip::udp::endpoint parsed = qiv::net::parse_socket_address(item, default_server_port);
        if (parsed.address().is_unspecified() || parsed.port() == 0)
            continue;
        endpoints.emplace_back(parsed.address(), parsed.port());
    }
    // unique drops only neighbours, hence the sort. Items B, A, B become A, B; a repeated server
    // would otherwise be counted and notified twice.
    std::sort(endpoints.begin(), endpoints.end());
    endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
    return endpoints;
}

finder::tdns::tdns(std::string_view endpoints_text, bool filter_groups, group_list groups,
                   bool show_local, bool show_remote, std::vector<uint32_t> local_addresses)
    : filter_groups_(filter_groups),
      groups_(std::move(groups)),
      show_local_(show_local),
      show_remote_(show_remote),
      local_addresses_(std::move(local_addresses)) {
    std::vector<asio::ip::tcp::endpoint> endpoints = parse_endpoints(endpoints_text);
    if (endpoints.empty())
        return;
    server_registry& shared = registry();
    // Held over lookup and creation together, so two finders naming the same new endpoint cannot
    // each make a context.
    std::lock_guard lock(shared.lock);
    for (const auto& endpoint : endpoints) {
        // An endpoint seen for the first time gets an empty weak pointer, and one whose finders
        // are gone has an expired pointer. Both lock to null and lead to a new context.
        std::shared_ptr<context> server = shared.contexts[endpoint].lock();
        if (!server) {
            server = std::make_shared<context>(endpoint);
            shared.contexts[endpoint] = server;
        }
        servers_.push_back(std::move(server));
    }
}

finder::tdns::~tdns() = default;

void finder::tdns::attach(change_target* target) {
    for (auto& server : servers_)
        server->attach(target);
}

void finder::tdns::detach(change_target* target) {
    for (auto& server : servers_)
        server->detach(target);
}

size_t finder::tdns::source_count() {
    size_t count = 0;
    for (auto& server : servers_)
        count += locked_sources(server->query()).list.size();
    return count;
}

void finder::tdns::merge(source_list& snapshot) {
    source_list built;
    for (auto& server : servers_) {
        locked_sources entries(server->query());
        for (const auto& entry : entries.list) {
            // A source record holds an IPv4 address only.
            if (!entry.address.is_v4())
                continue;
            // to_uint gives host order, while the address is compared and stored in network order.
            uint32_t ipv4 = htonl(entry.address.to_v4().to_uint());
            bool local = std::find(local_addresses_.begin(), local_addresses_.end(), ipv4) !=
                         local_addresses_.end();
            if (local ? !show_local_ : !show_remote_)
                continue;
            if (filter_groups_ && !groups_intersect(entry.groups, groups_))
                continue;
            source_record record;
            record.name = entry.name;
            record.ipv4 = ipv4;
            record.port = entry.port;
            record.address = ipv4_address_text(ipv4, entry.port);
            record.url = record.address;
            record.groups = entry.groups;
            record.metadata = entry.metadata;
            built.push_back(std::move(record));
        }
    }
    source_list_sort(built);
    // A source that several servers list shows once, wherever the sort placed its copies.
    std::set<std::tuple<std::string, uint32_t, uint16_t>> seen;
    // The first copy in sorted order wins and brings its groups and metadata. The same name and
    // address on ports 5961 and 5962 remain two sources.
    for (auto& record : built) {
        if (!seen.emplace(record.name, record.ipv4, record.port).second)
            continue;
        snapshot.push_back(std::move(record));
    }
}

}  // namespace qiv::reference::mdns
