// The receiver front's own finder, used to look sources up by name.
#include "recv/finder_directory.hpp"

#include "discovery/finder.hpp"

namespace qiv::reference::recv {
namespace {

class finder_directory final : public source_directory {
public:
    explicit finder_directory(const core::config_store* store) : finder_(store, settings()) {}

    bool find_address(const std::string& name, std::string& address) override {
        mdns::source_record found;
        if (!finder_.find_source(name, found) || found.address.empty())
            return false;
        address = found.address;
        return true;
    }

    std::vector<entry> sources() override {
        std::vector<entry> out;
        for (const auto& record : *finder_.snapshot()) {
            out.push_back({record.name, record.url.empty() ? record.address : record.url});
        }
        return out;
    }

    bool wait_for_change(int64_t timeout_ms) override {
        return finder_.wait_for_change(timeout_ms);
    }

private:
    // The front opens whatever source it was asked for by name: every group is kept, and
    // the configured apps, which are no sources to receive, are not listed.
    static mdns::finder_settings settings() {
        mdns::finder_settings s;
        s.service_type = "_qiv._tcp";
        s.filter_groups = false;
        s.show_local = true;
        s.use_plugins = false;
        s.list_apps = false;
        return s;
    }

    mdns::finder finder_;
};

}  // namespace

std::unique_ptr<source_directory> make_finder_directory(const core::config_store* store) {
    try {
        return std::make_unique<finder_directory>(store);
    } catch (...) {
        // Without a finder the front resolves only sources that carry an address.
        return nullptr;
    }
}

}  // namespace qiv::reference::recv
