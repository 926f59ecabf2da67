#pragma once
// The plugin host: the one process-wide object that loads the transport plugins named in the
// user's plugin file (and the built-in one), keeps the sources the file lists, and answers
// every plugin interface for all loaded plugins together, so the rest of the runtime sees a
// single plugin. Users reach it only through a qiv_plugin_handler.
//
// Lock order: sources_lock_ may be held while plugins_lock_ is taken for reading (building
// the source table); no other operation holds two of the host's locks. Plugins are called
// with plugins_lock_ held (for writing while interfaces are fetched or a plugin is added,
// for reading otherwise), never with receivers_lock_ held. Observers are called under
// observers_lock_ (read) and must only record that a change came.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/url.hpp"
#include "plugins/plugin_interface.hpp"
#include "plugins/source_change_relay.hpp"

namespace Processing::QIV::plugins {

// The one built-in plugin: its name and the library file looked for on the loader's path.
struct builtin_plugin {
    const char* name;
    const char* library;
};
inline constexpr builtin_plugin builtin_plugins[] = {{"QIV-KZ-1", "libqivkz.so"}};

// Scheme of a listed source whose URL is kept enciphered; only duplicate matching reads the
// plain form.
inline constexpr const char* enciphered_source_scheme = "QIV-KZ-CRYPTO-V1";
// Configuration key of the cipher key text (its built-in default lives in the key table).
inline constexpr const char* source_key_setting = "qiv.plugins.sources.key";

// Where a host looks for its plugin file and how it deciphers listed sources.
struct host_environment {
    std::vector<std::string> homes;  // candidate home folders, in order
    std::string cipher_key;
};
// The environment of this process: the effective, real and "SUDO_UID" users' homes and the
// configured cipher key.
host_environment process_host_environment();

class plugin_detection : public QIV_plugin_interface_v2::recv_interface,
                         public QIV_plugin_interface_v2::find_interface,
                         public QIV_plugin_interface_v2::send_interface,
                         public QIV_plugin_interface_v2_ex {
public:
    using find_changed_interface = QIV_plugin_interface_v2::find_interface::find_changed_interface;

    // The live host, created (plugin file read, plugins loaded) when there is none.
    static std::shared_ptr<plugin_detection> p_get();

    plugin_detection(const plugin_detection&) = delete;
    plugin_detection& operator=(const plugin_detection&) = delete;

    // Receive interface: the first loaded plugin that accepts makes the receiver.
    bool create(uint64_t* receiver, const plugin_recv_settings* settings) override;
    void destroy(uint64_t receiver) override;

    // Find interface over every loaded plugin and the listed sources.
    void add_observer(find_changed_interface* observer) override;
    void remove_observer(find_changed_interface* observer) override;
    const plugin_source_record* get_sources(uint32_t* count) override;
    void free_sources() override;

    // A plugin's change notice, reached through the host's relay.
    void sources_changed();

    // Sending is not part of this runtime.
    bool create(void** instance, const void* settings) override;
    void release(void* instance) override;

    bool is_usable() override { return true; }
    QIV_plugin_interface_v2::recv_interface* get_recv_interface() override;
    QIV_plugin_interface_v2::send_interface* get_send_interface() override;
    QIV_plugin_interface_v2::find_interface* get_find_interface() override;
    int64_t query(int64_t value) override { return query_plugin(nullptr, value); }
    bool add_plugin(const char* name, std::shared_ptr<QIV_plugin_interface_v2_ex> plugin) override;
    int64_t query_plugin(const char* name, int64_t value) override;

    // Names of the loaded plugins in load order (for diagnostics and tests).
    std::vector<std::string> plugin_names();

protected:
    explicit plugin_detection(const host_environment& environment);
    ~plugin_detection();

private:
    struct library_handle {
        void* handle = nullptr;
        library_handle() = default;
        explicit library_handle(void* h) : handle(h) {}
        library_handle(library_handle&& other) noexcept
            : handle(std::exchange(other.handle, nullptr)) {}
        library_handle& operator=(library_handle&&) = delete;
        ~library_handle();
    };
    struct loaded_plugin {
        std::string name;
        library_handle library;  // declared first: closed after the interface is dropped
        std::shared_ptr<QIV_plugin_interface_v2_ex> plugin;
        QIV_plugin_interface_v2::recv_interface* recv = nullptr;
        QIV_plugin_interface_v2::find_interface* find = nullptr;
        QIV_plugin_interface_v2::send_interface* send = nullptr;
    };
    using url_record = Processing::QIV::Plugins::Lib::URL::parser;

    void load_from_file(const std::string& path, const std::string& text,
                        const std::string& cipher_key);
    void load_builtins();
    // Loads one plugin and logs the outcome: a listed plugin that does not load is a
    // warning, an absent built-in one only information.
    void load_library(const std::string& name, const std::string& path, bool listed);
    void list_source(const std::string& name, const std::string& ip, const std::string& cipher_key);
    void fetch_find(loaded_plugin& plugin);
    void fetch_recv(loaded_plugin& plugin);
    void fetch_send(loaded_plugin& plugin);
    template <typename Fetch>
    void fetch_all(std::atomic<bool>& fetched, Fetch&& fetch);
    void rebuild_source_table();
    bool listed_duplicate(url_record& reported);

    std::vector<loaded_plugin> plugins_;
    std::shared_mutex plugins_lock_;
    std::atomic<bool> find_fetched_{false}, recv_fetched_{false}, send_fetched_{false};

    std::shared_mutex observers_lock_;
    std::vector<find_changed_interface*> find_observers_;
    // What the plugins' find interfaces are given to observe.
    source_change_relay<plugin_detection> change_relay_{*this};

    // Held from a get_sources that hands out a table to its free_sources, which may come
    // from another thread: a flag under a mutex rather than the mutex itself.
    std::mutex sources_mutex_;
    std::condition_variable sources_released_;
    bool sources_held_ = false;
    std::atomic<bool> sources_stale_{true};
    int32_t lists_out_ = 0;
    std::vector<std::pair<std::string, std::string>> plugin_sources_;
    std::vector<std::pair<std::string, std::string>> listed_sources_;
    std::vector<url_record> listed_source_urls_;
    std::vector<plugin_source_record> source_table_;

    std::shared_mutex receivers_lock_;
    std::map<uint64_t, QIV_plugin_interface_v2::recv_interface*> plugin_receivers_;
};

}  // namespace Processing::QIV::plugins
