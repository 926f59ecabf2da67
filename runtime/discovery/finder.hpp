// The finder: owns the feeds that report sources (mDNS, discovery servers, per-machine
// lists, transport plugins, configured apps), keeps one change flag that every feed
// raises, and hands out sorted snapshots of all of them, built anew after each change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery_client.hpp"
#include "discovery/mdns_browser.hpp"
#include "discovery/source_record.hpp"
#include "plugins/qiv_plugin_handler.hpp"
#include "plugins/source_change_relay.hpp"

namespace qiv::core {
class config_store;
}

namespace qiv::reference::mdns {

struct finder_settings {
    std::string service_type = "_qiv._tcp";
    bool filter_groups = true;
    std::string groups;  // the caller's receive groups, empty for none
    bool query_lists = true;
    std::string extra_addresses;  // machines whose source lists are queried
    bool show_local = true;
    bool show_remote = true;
    bool use_plugins = true;
    bool list_apps = true;
};

class finder final : public i_discovery_update {
public:
    class tdns;  // the discovery-server feed

    // `store` is read during construction only; every feed is started on return.
    finder(const qiv::core::config_store* store, const finder_settings& settings);
    ~finder();
    finder(const finder&) = delete;
    finder& operator=(const finder&) = delete;

    // True when a change was signalled within the time-out (the flag is then cleared).
    // The largest value means no limit.
    bool wait_for_change(int64_t timeout_ms);
    // The sources of every feed, sorted: one immutable snapshot that every caller shares
    // until a feed reports a change, so a large list is not copied for each look.
    std::shared_ptr<const source_list> snapshot();
    // A copy of the snapshot for a caller that changes it.
    source_list get_sources() { return *snapshot(); }
    bool find_source(std::string_view name, source_record& found);

    // A feed's change notice; the plugins and the discovery servers reach it through the relay.
    void sources_changed();
    void discovery_updated(discovery_client* client) override;

    const group_list& receive_groups() const { return groups_; }

private:
    using app = std::map<std::string, std::string>;

    void start_apps(const qiv::core::config_store* store);
    void start_plugins();
    void append_apps(source_list& list) const;
    source_list plugin_records();
    source_list build_sources();

    group_list groups_;
    Processing::QIV::plugins::source_change_relay<finder> change_relay_{*this};
    std::mutex list_mutex_;
    std::mutex change_mutex_;
    std::condition_variable change_condition_;
    bool changed_ = false;
    // Counts the changes the feeds report; the snapshot is built anew when it moved.
    std::atomic<uint64_t> generation_{0};
    std::mutex snapshot_mutex_;
    std::shared_ptr<const source_list> snapshot_;  // guarded by snapshot_mutex_
    uint64_t snapshot_generation_ = 0;             // guarded by snapshot_mutex_
    std::unique_ptr<mdns_browser> browse_;
    std::unique_ptr<tdns> discovery_;
    bool use_plugins_ = false;
    qiv_plugin_handler plugins_;
    std::vector<std::unique_ptr<discovery_client>> clients_;
    std::vector<app> apps_;
};

// The finder's receive groups: the caller's text, else "qiv.groups.recv", else "public".
group_list finder_groups(const qiv::core::config_store* store, std::string_view caller_groups);

}  // namespace qiv::reference::mdns
