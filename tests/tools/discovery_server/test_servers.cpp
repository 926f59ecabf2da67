// Test peers of the discovery protocols: a discovery server and a service-list server.
#include "test_servers.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace qiv::test {

using Processing::QIV::tDNS::source;

// Builds the whole list as one element around the entries, in stored order; an empty list still
// gives the opening and closing tags with nothing between. The terminating zero byte is left to
// the sender.
std::string test_discovery_server::sources_message(const std::vector<source>& list) {
    std::string text = "<sources>";
    for (const auto& entry : list)
        text += Processing::QIV::tDNS::write_source_element(entry);
    return text + "</sources>";
}

std::string test_discovery_server::add_message(const source& entry) {
    return "<add_source>" + Processing::QIV::tDNS::write_source_element(entry) + "</add_source>";
}

// Fills in the name alone and leaves the other fields of the source at their defaults, because
// removal goes by name.
std::string test_discovery_server::remove_message(const std::string& name) {
    source entry;
    entry.name = name;
    return "<remove_source>" + Processing::QIV::tDNS::write_source_element(entry) +
           "</remove_source>";
}

// Frames the message once and sends it to the connections that have queried; one that only
// announced gets no pushes. The caller holds the lock.
void test_discovery_server::broadcast_locked(const std::string& message) {
    std::string framed = message;
    framed.push_back('\0');
    for (auto id : queriers_)
        send_locked(id, framed);
}

// Erases any entry of that name before appending, so names stay unique and a replaced source moves
// to the end: adding A to A, B leaves B, A. List change and push happen under one lock on the
// server's thread, so queriers get pushes in the order of the changes.
void test_discovery_server::add_source(const source& entry) {
    run_on_server_thread([&] {
        std::lock_guard lock(lock_);
        auto same = [&](const source& s) { return s.name == entry.name; };
        sources_.erase(std::remove_if(sources_.begin(), sources_.end(), same), sources_.end());
        sources_.push_back(entry);
        broadcast_locked(add_message(entry));
    });
}

void test_discovery_server::remove_source(const std::string& name) {
    run_on_server_thread([&] {
        std::lock_guard lock(lock_);
        auto same = [&](const source& s) { return s.name == name; };
        sources_.erase(std::remove_if(sources_.begin(), sources_.end(), same), sources_.end());
        // Sent even when no source had that name.
        broadcast_locked(remove_message(name));
    });
}

size_t test_discovery_server::query_count() const {
    std::lock_guard lock(lock_);
    return queries_;
}

std::vector<std::string> test_discovery_server::source_names() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> names;
    for (const auto& entry : sources_)
        names.push_back(entry.name);
    return names;
}

// Runs on the server's thread with the lock held, so it edits the list directly; calling
// add_source here would wait for the very thread it is on.
void test_discovery_server::on_message(connection_id id, std::string_view text) {
    if (text == "<query/>") {
        ++queries_;
        // A repeated query counts again and gets a fresh list, but the connection is registered
        // once, so later pushes reach it once.
        if (std::find(queriers_.begin(), queriers_.end(), id) == queriers_.end())
            queriers_.push_back(id);
        std::string framed = sources_message(sources_);
        framed.push_back('\0');
        send_locked(id, framed);
        return;
    }
    // An announcement: the source element of the announcing party.
    source entry = Processing::QIV::tDNS::parse_source_text(text);
    if (entry.name.empty())
        return;
    auto same = [&](const source& s) { return s.name == entry.name; };
    sources_.erase(std::remove_if(sources_.begin(), sources_.end(), same), sources_.end());
    sources_.push_back(entry);
    // Ties the source to its connection, so that on_closed can withdraw it.
    announced_by_[id] = entry.name;
    broadcast_locked(add_message(entry));
}

void test_discovery_server::on_closed(connection_id id) {
    // Leaves the queriers first, so the broadcast below no longer addresses the closed connection.
    queriers_.erase(std::remove(queriers_.begin(), queriers_.end(), id), queriers_.end());
    auto announced = announced_by_.find(id);
    if (announced == announced_by_.end())
        return;
    // Copied before the erase, which destroys the map's string.
    std::string name = announced->second;
    announced_by_.erase(announced);
    auto same = [&](const source& s) { return s.name == name; };
    sources_.erase(std::remove_if(sources_.begin(), sources_.end(), same), sources_.end());
    broadcast_locked(remove_message(name));
}

// Writes the routing attribute only when it is true and the groups element only when there are
// groups. The port is text and goes out escaped but unchecked, so a test can list a malformed one.
std::string test_service_list_server::list_message(const std::vector<listed_service>& services) {
    std::string text = "<qiv_service_list>";
    for (const auto& service : services) {
        text += "<service name=\"" + qiv::core::xml_escape(service.name) + "\" port=\"" +
                qiv::core::xml_escape(service.port) + "\"";
        if (service.routing)
            text += " routing=\"true\"";
        text += ">";
        if (!service.groups.empty()) {
            text += "<groups>";
            for (const auto& group : service.groups)
                text += "<group>" + qiv::core::xml_escape(group) + "</group>";
            text += "</groups>";
        }
        text += "</service>";
    }
    return text + "</qiv_service_list>";
}

// Clients need not ask: every open connection gets the complete new list, not a difference.
void test_service_list_server::set_services(const std::vector<listed_service>& services) {
    run_on_server_thread([&] {
        std::lock_guard lock(lock_);
        services_ = services;
        std::string framed = list_message(services_);
        framed.push_back('\0');
        for (auto id : open_ids_locked())
            send_locked(id, framed);
    });
}

// The peer is already registered when this hook runs, so send_locked finds it; the lock is held
// too, so it must not be taken again.
void test_service_list_server::on_connected(connection_id id) {
    std::string framed = list_message(services_);
    framed.push_back('\0');
    send_locked(id, framed);
}

}  // namespace qiv::test
