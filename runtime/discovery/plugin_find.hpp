// The transport plugins' find interface as a finder sees it, and the forwarder a finder
// embeds to reach it. The plugin host of the receiver installs its own find interface;
// until one is installed the finder reaches a find interface that lists no sources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace QIV_plugin_interface_v2::find_interface {

// Change notices from the plugin host (and from discovery-server contexts).
class find_changed_interface {
public:
    virtual void sources_changed() = 0;
    virtual ~find_changed_interface() = default;
};

// One plugin source: name and URL texts, owned by the find interface.
struct plugin_source {
    const char* name = nullptr;
    const char* url = nullptr;
};

class find_interface {
public:
    virtual ~find_interface() = default;
    virtual void find_add_observer(find_changed_interface* observer) = 0;
    virtual void find_remove_observer(find_changed_interface* observer) = 0;
    // The plugins' sources, or null when there are none. A non-null list stays valid,
    // and the host's list lock held, until find_free_list, called once per such list.
    virtual const plugin_source* find_list_sources(uint32_t* count) = 0;
    virtual void find_free_list() = 0;
};

}  // namespace QIV_plugin_interface_v2::find_interface

namespace qiv::reference {

// Shares the process-wide plugin host for as long as it lives.
class qiv_plugin_handler {
public:
    using find_interface = QIV_plugin_interface_v2::find_interface::find_interface;
    using host_factory = std::function<std::shared_ptr<find_interface>()>;

    qiv_plugin_handler();
    find_interface* get_find_interface() const { return host_.get(); }

    // Installs how the plugin host is found or created; handlers made afterwards use it.
    static void set_host_factory(host_factory factory);

private:
    std::shared_ptr<find_interface> host_;
};

}  // namespace qiv::reference
