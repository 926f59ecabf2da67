// The finder: gathers the sources its feeds report and hands out sorted snapshots.
#include "discovery/finder.hpp"

#include <chrono>

#include "core/config.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "discovery/finder_context.hpp"
#include "net/adapters.hpp"

namespace qiv::reference::mdns {
// Gathers the sources of several feeds behind one change signal. A feed's notice ends in
// sources_changed(), which raises generation_ and then a flag; wait_for_change() consumes the
// flag, while snapshot() compares the counter to decide whether its shared list must be built
// again. build_sources() copies the feeds' records, adds the configured apps and sorts the result.
// The receive groups settled at construction decide whether apps and plugins take part.
group_list finder_groups(const qiv::core::config_store* store, std::string_view caller_groups) {
    group_list groups =
        caller_groups.empty()
            ? parse_group_list(qiv::core::config_get_string(store, "qiv.groups.recv"), "")
            : parse_group_list(caller_groups, "");
    // A caller's text that parses to no group also ends here, without a look at the configuration.
    if (groups.empty())
        groups.emplace_back("public");
    return groups;
}

finder::finder(const qiv::core::config_store* store, const finder_settings& settings)
    : groups_(finder_groups(store, settings.groups)) {
    std::vector<uint32_t> local_addresses = qiv::net::list_ipv4_addresses();
    browse_ = std::make_unique<mdns_browser>(
        list_mutex_, [this] { sources_changed(); },
        mdns_settings{settings.service_type, groups_, settings.filter_groups, settings.show_local,
                      settings.show_remote, local_addresses});
    use_plugins_ = settings.use_plugins;
    browse_->start();
    if (settings.list_apps)
        start_apps(store);
    discovery_ = std::make_unique<tdns>(
        qiv::core::config_get_string(store, "qiv.networks.discovery"), settings.filter_groups,
        groups_, settings.show_local, settings.show_remote, local_addresses);
    // Attached before the count is read, so a list that arrives in between still raises a notice.
    discovery_->attach(&change_relay_);
    try {
        // Another finder may already share the server links: show their lists at once.
        if (discovery_->source_count() != 0)
            sources_changed();
        if (use_plugins_)
            start_plugins();
        // The clients' threads can call discovery_updated() before this constructor returns. That
        // works because the notice touches only the counter, the flag and its lock and condition,
        // all initialised before the body runs.
        if (settings.query_lists)
            clients_ = discovery_client_from_config(*this, store, settings.extra_addresses,
                                                    settings.filter_groups, groups_);
    } catch (...) {
        // Shared feeds must not keep a finder that never finished construction.
        browse_->mark_stopping();
        clients_.clear();
        if (use_plugins_)
            plugins_.get_find_interface()->remove_observer(&change_relay_);
        discovery_->detach(&change_relay_);
        throw;
    }
}

// Notices are cut off before the feeds are destroyed: clearing the clients waits for their
// handlers, and the relay is taken out of the plugin host and the discovery feed while both still
// exist.
finder::~finder() {
    browse_->mark_stopping();
    clients_.clear();
    if (use_plugins_)
        plugins_.get_find_interface()->remove_observer(&change_relay_);
    discovery_->detach(&change_relay_);
    discovery_.reset();
    browse_.reset();
}

void finder::start_apps(const qiv::core::config_store* store) {
    // Only the process-wide configuration says which groups this machine sends to.
    group_list send_groups =
        qiv::core::split_quoted_list_str(qiv::core::config_get_string(nullptr, "qiv.groups.send"));
    if (send_groups.empty())
        send_groups.emplace_back("public");
    // Apps are listed when at least one receive group is also a send group. The loop ends at the
    // first match, so two matching groups do not add the apps twice.
    for (const auto& group : groups_) {
        bool sends_there = false;
        for (const auto& send : send_groups)
            sends_there = sends_there || text_equal_nocase(group, send);
        if (!sends_there)
            continue;
        const auto& configured = qiv::core::config_get_object_list(store, "qiv.networks.apps");
        if (!configured.empty()) {
            std::string machine = qiv::core::config_machine_name(store);
            for (const auto& entry : configured) {
                app listed(entry.begin(), entry.end());
                auto name = listed.find("name");
                // The name "Viewer" on machine "STUDIO" becomes "STUDIO (Viewer)". An entry
                // without a name is stored too, but append_apps() passes over it.
                if (name != listed.end() && !name->second.empty())
                    name->second =
                        qiv::core::string_printf("%s (%s)", machine.c_str(), name->second.c_str());
                apps_.push_back(std::move(listed));
            }
            sources_changed();
        }
        break;
    }
}

void finder::start_plugins() {
    // From here on the flag means that the observer is registered: it stays false when "public" is
    // not a receive group, and then the destructor and plugin_records() leave the plugin host
    // alone.
    use_plugins_ = false;
    for (const auto& group : groups_) {
        if (!text_equal_nocase(group, "public"))
            continue;
        use_plugins_ = true;
        auto* host = plugins_.get_find_interface();
        host->add_observer(&change_relay_);
        if (host->get_sources(nullptr)) {
            sources_changed();
            host->free_sources();
        }
        break;
    }
}

bool finder::wait_for_change(int64_t timeout_ms) {
    std::unique_lock lock(change_mutex_);
    // Adding the largest value to the current time would overflow, so it gets its own wait. Zero
    // or less does not wait and only looks at the flag.
    if (timeout_ms == INT64_MAX) {
        change_condition_.wait(lock, [this] { return changed_; });
    } else if (timeout_ms > 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        change_condition_.wait_until(lock, deadline, [this] { return changed_; });
    }
    if (!changed_)
        return false;
    // Several notices before a wait count as one. With two waiters, the first to get here takes
    // the change from the other.
    changed_ = false;
    return true;
}

void finder::sources_changed() {
    // Raised before the flag: a waiter woken by the flag then finds the new count in snapshot().
    // The other way round it could take the old list and get no second wake-up.
    generation_.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard lock(change_mutex_);
        changed_ = true;
    }
    change_condition_.notify_all();
}

void finder::discovery_updated(discovery_client*) {
    sources_changed();
}

// The plugins' sources as records, the host's list given back before anything else is
// locked: the host keeps its own lock until then, and plugins' change notices reach this
// finder's change lock from under the plugins' locks.
source_list finder::plugin_records() {
    source_list records;
    if (!use_plugins_)
        return records;
    auto* host = plugins_.get_find_interface();
    uint32_t count = 0;
    const plugin_source_record* plugin_list = host->get_sources(&count);
    if (!plugin_list)
        return records;
    try {
        records.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            source_record record;
            record.name = plugin_list[i].name ? plugin_list[i].name : "";
            record.address = plugin_list[i].url ? plugin_list[i].url : "";
            record.url = record.address;
            records.push_back(std::move(record));
        }
    } catch (...) {
        host->free_sources();
        throw;
    }
    host->free_sources();
    return records;
}

std::shared_ptr<const source_list> finder::snapshot() {
    // Held during the build too, so callers that arrive together wait for one list instead of each
    // building their own.
    std::lock_guard lock(snapshot_mutex_);
    // A feed reports a change after making it: a snapshot built after reading this count
    // holds every change counted in it, and a later change moves the count again.
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    if (!snapshot_ || snapshot_generation_ != generation) {
        snapshot_ = std::make_shared<const source_list>(build_sources());
        // Stores the count read before the build: if it was 7 and a change made it 8 meanwhile, 7
        // is kept and the next call builds again. If the build throws, the old list and count
        // stay.
        snapshot_generation_ = generation;
    }
    return snapshot_;
}

source_list finder::build_sources() {
    size_t server_count = discovery_->source_count();
    source_list plugin_sources = plugin_records();

    source_list list;
    {
        std::scoped_lock lock(list_mutex_, change_mutex_);
        list.reserve(browse_->entry_count() + apps_.size() + plugin_sources.size() + server_count);
        browse_->append_sources(list);
        discovery_->merge(list);
        for (auto& client : clients_)
            client->append_sources(list);
        for (auto& record : plugin_sources)
            list.push_back(std::move(record));
        append_apps(list);
    }
    source_list_sort(list);
    return list;
}

void finder::append_apps(source_list& list) const {
    // Fixed before the loop: apps are compared with the feeds' sources, not with each other, so
    // two apps of one name both stay.
    size_t listed = list.size();
    for (const auto& entry : apps_) {
        auto name = entry.find("name");
        if (name == entry.end())
            continue;
        bool taken = false;
        for (size_t i = 0; i < listed && !taken; ++i)
            taken = text_equal_nocase(list[i].name, name->second);
        if (taken)
            continue;
        source_record record;
        record.name = name->second;
        try {
            Processing::QIV::Plugins::Lib::URL::parser url;
            url.set_scheme("qiv-app");
            url.set_path(name->second);
            record.url = url.text();
        } catch (const std::exception&) {
            // A name too long for a URL leaves the app without one.
        }
        list.push_back(std::move(record));
    }
}

bool finder::find_source(std::string_view name, source_record& found) {
    // The local pointer keeps the list alive while it is searched, even if another thread replaces
    // the snapshot. The first match in sorted order wins, and found is left untouched when there
    // is none.
    const std::shared_ptr<const source_list> list = snapshot();
    for (const auto& record : *list) {
        if (text_equal_nocase(record.name, name)) {
            found = record;
            return true;
        }
    }
    return false;
}

}  // namespace qiv::reference::mdns
