// The transport plugins' find interface and the forwarder a finder uses to reach it.
#include "discovery/plugin_find.hpp"

#include <mutex>
#include <shared_mutex>

namespace qiv::reference {
namespace {

using QIV_plugin_interface_v2::find_interface::find_changed_interface;
using QIV_plugin_interface_v2::find_interface::plugin_source;

// The find interface while no plugin host is installed: no plugins, so no sources and no
// change notices.
class no_plugins final : public qiv_plugin_handler::find_interface {
public:
    void find_add_observer(find_changed_interface*) override {}
    void find_remove_observer(find_changed_interface*) override {}
    const plugin_source* find_list_sources(uint32_t* count) override {
        if (count)
            *count = 0;
        return nullptr;
    }
    void find_free_list() override {}
};

std::shared_mutex factory_lock;
qiv_plugin_handler::host_factory& installed_factory() {
    static qiv_plugin_handler::host_factory factory;
    return factory;
}

}  // namespace

qiv_plugin_handler::qiv_plugin_handler() {
    {
        std::shared_lock lock(factory_lock);
        if (installed_factory())
            host_ = installed_factory()();
    }
    if (!host_)
        host_ = std::make_shared<no_plugins>();
}

void qiv_plugin_handler::set_host_factory(host_factory factory) {
    std::unique_lock lock(factory_lock);
    installed_factory() = std::move(factory);
}

}  // namespace qiv::reference
