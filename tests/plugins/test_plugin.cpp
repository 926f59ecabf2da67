// A transport plugin for the tests: lists the sources its hub names and makes receivers whose
// frames the tests push through the runtime's callbacks.
#include <stdexcept>

#include "plugins/test_plugin_hub.hpp"

namespace {

using qiv::test::entry_mode;
using qiv::test::test_plugin_hub;
using qiv::test::test_plugin_receiver;

// Built on the first call and shared by the entry point, every plugin object and the exported
// accessor below, so what a test sets through the accessor steers all of them. Its counts and
// receivers outlast any single plugin object.
test_plugin_hub& hub() {
    static test_plugin_hub one;
    return one;
}

class test_plugin final : public QIV_plugin_interface_v2_ex,
                          public QIV_plugin_interface_v2::find_interface,
                          public QIV_plugin_interface_v2::recv_interface {
public:
    test_plugin() { hub().plugin_made(); }
    ~test_plugin() { hub().plugin_gone(); }

    bool is_usable() override { return true; }
    QIV_plugin_interface_v2::recv_interface* get_recv_interface() override {
        // The setting is read on every call, so a test can withdraw or restore the interface while
        // the plugin lives. The pointer refers to a base of this object and dies with it.
        return hub().current().offer_recv ? this : nullptr;
    }
    QIV_plugin_interface_v2::send_interface* get_send_interface() override { return nullptr; }
    QIV_plugin_interface_v2::find_interface* get_find_interface() override {
        return hub().current().offer_find ? this : nullptr;
    }
    int64_t query(int64_t value) override { return value == 7 ? 42 : 0; }
    bool add_plugin(const char*, std::shared_ptr<QIV_plugin_interface_v2_ex>) override {
        return false;
    }
    int64_t query_plugin(const char*, int64_t) override { return 0; }

    void add_observer(find_changed_interface* observer) override { hub().add_observer(observer); }
    void remove_observer(find_changed_interface* observer) override {
        hub().remove_observer(observer);
    }
    const plugin_source_record* get_sources(uint32_t* count) override {
        hub().counted_get_sources();
        // One copy taken under the hub's lock, so the throw flag and the list belong to the same
        // settings even if a test changes them meanwhile.
        const auto wanted = hub().current();
        if (wanted.throw_in_get_sources)
            throw std::runtime_error("test plugin: listing failed");
        // The records point into the strings of this member copy, so it must be complete before
        // the loop takes their addresses. They hold until the next call replaces the list or the
        // plugin is destroyed; free_sources only counts.
        listed_ = wanted.sources;
        records_.clear();
        for (const auto& [name, url] : listed_)
            records_.push_back({name.c_str(), url.c_str()});
        if (count)
            *count = static_cast<uint32_t>(records_.size());
        return records_.empty() ? nullptr : records_.data();
    }
    void free_sources() override { hub().counted_free_sources(); }

    bool create(uint64_t* receiver, const plugin_recv_settings* settings) override {
        if (!hub().current().accept_receivers)
            return false;
        // The hub owns the receiver; the handle is only its address, taken as the base type
        // because destroy casts back through that same type.
        auto* made = hub().add_receiver(std::make_unique<test_plugin_receiver>(
            settings->name ? settings->name : "", settings->url ? settings->url : "",
            settings->callbacks, &hub().texts_held()));
        *receiver = reinterpret_cast<uintptr_t>(static_cast<plugin_side_receiver*>(made));
        // Comes after the handle is stored and the receiver is in the hub, so both are in place
        // when the callback runs.
        if (hub().current().connect_in_create)
            settings->callbacks->connection_changed(1);
        hub().run_after_create();
        return true;
    }
    void destroy(uint64_t receiver) override {
        auto* side = reinterpret_cast<plugin_side_receiver*>(static_cast<uintptr_t>(receiver));
        hub().remove_receiver(static_cast<test_plugin_receiver*>(side));
    }

private:
    std::vector<std::pair<std::string, std::string>> listed_;
    std::vector<plugin_source_record> records_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) bool qiv_plugin_v2(
    std::shared_ptr<QIV_plugin_interface_v2_ex>* out) {
    switch (hub().current().mode) {
        case entry_mode::refuse:
            return false;
        // Reports success but leaves *out untouched. Only the give mode constructs a plugin, and
        // so only it raises entry_calls.
        case entry_mode::give_nothing:
            return true;
        case entry_mode::throw_exception:
            throw std::runtime_error("test plugin: entry failed");
        case entry_mode::give:
            break;
    }
    *out = std::make_shared<test_plugin>();
    return true;
}

extern "C" __attribute__((visibility("default"))) test_plugin_hub* qiv_test_plugin_hub() {
    return &hub();
}
