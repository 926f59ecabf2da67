#pragma once
// What the plugin tests share: temporary home folders behind the user-database seam, plugin
// files written into them, and the hub of a loaded test plugin library.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/temp_dir.hpp"
#include "plugins/plugin_file.hpp"
#include "plugins/test_plugin_hub.hpp"

namespace qiv::test {

// Users' home folders as the tests declare them; a user not listed has no entry.
class fake_user_database {
public:
    fake_user_database() { Processing::QIV::plugins::set_home_lookup(&lookup); }
    ~fake_user_database() {
        Processing::QIV::plugins::set_home_lookup(&no_one);
        homes().clear();
    }
    fake_user_database(const fake_user_database&) = delete;
    fake_user_database& operator=(const fake_user_database&) = delete;

    void set_home(uid_t uid, const std::string& home) { homes()[uid] = home; }

    // Nobody has a home: what every plugin test starts from, so no real home is read.
    static std::optional<std::string> no_one(uid_t) { return std::nullopt; }

private:
    static std::map<uid_t, std::string>& homes() {
        static std::map<uid_t, std::string> table;
        return table;
    }
    static std::optional<std::string> lookup(uid_t uid) {
        const auto found = homes().find(uid);
        if (found == homes().end())
            return std::nullopt;
        return found->second;
    }
};

// A temporary home of the effective user holding a plugin file.
class plugin_home {
public:
    plugin_home() { users_.set_home(geteuid(), folder_.path()); }

    void write_plugin_file(const std::string& text) {
        std::filesystem::create_directories(folder_.path() + "/.qiv");
        std::ofstream(folder_.path() + "/.qiv/qiv-plugins.v1.json", std::ios::binary) << text;
    }
    const std::string& path() const { return folder_.path(); }
    fake_user_database& users() { return users_; }

private:
    temp_dir folder_;
    fake_user_database users_;
};

// Keeps a test plugin library loaded (so its hub outlives every host) and reaches its hub.
class loaded_test_plugin {
public:
    explicit loaded_test_plugin(const std::string& path)
        : handle_(::dlopen(path.c_str(), RTLD_NOW)) {
        if (!handle_)
            return;
        auto hub_of =
            reinterpret_cast<test_plugin_hub_fn>(::dlsym(handle_, test_plugin_hub_symbol));
        hub_ = hub_of ? hub_of() : nullptr;
        if (hub_)
            hub_->configure({});
    }
    ~loaded_test_plugin() {
        if (hub_)
            hub_->configure({});
        if (handle_)
            ::dlclose(handle_);
    }
    loaded_test_plugin(const loaded_test_plugin&) = delete;
    loaded_test_plugin& operator=(const loaded_test_plugin&) = delete;

    test_plugin_hub& hub() { return *hub_; }
    bool loaded() const { return hub_ != nullptr; }

private:
    void* handle_;
    test_plugin_hub* hub_ = nullptr;
};

// A plugin file with the two versions, the given "Plugins" members and "Sources" members.
inline std::string plugin_file(const std::string& plugins, const std::string& sources = "") {
    std::string text =
        R"({"QIV_MAJOR_VERSION": 1, "QIV_MINOR_VERSION": 0, "Plugins": {)" + plugins + "}";
    if (!sources.empty())
        text += R"(, "Sources": {)" + sources + "}";
    return text + "}";
}

inline std::string dylib_entry(const std::string& name, const std::string& path) {
    return "\"" + name + "\": {\"dylib\": \"" + path + "\"}";
}

// A plugin thread that sends one change notice to the hub's observers and is then left alone:
// returns once the notice was delivered, with nothing between that thread and the caller that
// orders the notice before what the caller does next (the flag is relaxed). Whatever the caller
// tears down next must still be safe against the notice it just had; ThreadSanitizer reports
// any access that is not. Join the thread afterwards. ThreadSanitizer keeps only a few accesses
// of each word, so a test goes through such a teardown `notice_rounds` times to see a race on
// every run.
inline constexpr int notice_rounds = 40;
inline std::thread notice_on_a_plugin_thread(test_plugin_hub& hub) {
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    std::thread plugin_thread([&hub, delivered] {
        hub.notify_changed();
        delivered->store(true, std::memory_order_relaxed);
    });
    while (!delivered->load(std::memory_order_relaxed))
        std::this_thread::yield();
    return plugin_thread;
}

inline std::string source_entry(const std::string& key, const std::string& name,
                                const std::string& ip) {
    return "\"" + key + "\": {\"Name\": \"" + name + "\", \"IP\": \"" + ip + "\"}";
}

}  // namespace qiv::test
