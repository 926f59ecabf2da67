#pragma once
// What the runtime embeds to reach the transport plugins: shares the process-wide plugin
// host for as long as it lives and forwards each slot to the host. The last handler to go
// unloads the plugins; the next one made loads them again.

#include <memory>

#include "plugins/plugin_interface.hpp"

namespace qiv::reference {

class qiv_plugin_handler final : public QIV_plugin_interface_v2_ex {
public:
    using find_interface = QIV_plugin_interface_v2::find_interface;
    using find_changed_interface = QIV_plugin_interface_v2::find_interface::find_changed_interface;

    qiv_plugin_handler();
    ~qiv_plugin_handler() = default;
    qiv_plugin_handler(const qiv_plugin_handler&) = delete;
    qiv_plugin_handler& operator=(const qiv_plugin_handler&) = delete;

    bool is_usable() override { return host_->is_usable(); }
    recv_interface* get_recv_interface() override { return host_->get_recv_interface(); }
    send_interface* get_send_interface() override { return host_->get_send_interface(); }
    find_interface* get_find_interface() override { return host_->get_find_interface(); }
    int64_t query(int64_t value) override { return host_->query(value); }
    bool add_plugin(const char* name, std::shared_ptr<QIV_plugin_interface_v2_ex> plugin) override {
        return host_->add_plugin(name, std::move(plugin));
    }
    int64_t query_plugin(const char* name, int64_t value) override {
        return host_->query_plugin(name, value);
    }

private:
    // Points at the host's QIV_plugin_interface_v2_ex part and owns the whole host.
    std::shared_ptr<QIV_plugin_interface_v2_ex> host_;
};

}  // namespace qiv::reference
