#pragma once
// The control room of the test plugin: shared by the plugin library and the tests that steer
// it. Each plugin library holds one hub (found with dlsym under "qiv_test_plugin_hub"); the
// tests set what the plugin lists and accepts, and reach the receivers it made to push frames
// through the runtime's callbacks as a plugin's own thread would.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plugins/plugin_interface.hpp"

namespace qiv::test {

// How the entry point answers.
enum class entry_mode { give, refuse, give_nothing, throw_exception };

// Holds the first text sent to a plugin-side receiver that begins with a prefix, inside the
// send, until the test releases it: the runtime's thread then stands in that send. The hold
// is bounded so that a failing test cannot hang.
class text_hold {
public:
    void hold(std::string prefix) {
        std::lock_guard lock(mutex_);
        prefix_ = std::move(prefix);
        reached_ = released_ = false;
    }
    bool wait_reached(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return reached_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // Called by a plugin-side receiver with every text it is sent.
    void pass(const std::string& text) {
        std::unique_lock lock(mutex_);
        if (prefix_.empty() || reached_ || text.rfind(prefix_, 0) != 0)
            return;
        reached_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string prefix_;
    bool reached_ = false, released_ = false;
};

// A plugin-side receiver: its handle is its address; it keeps every text sent to the source.
class test_plugin_receiver final : public plugin_side_receiver {
public:
    test_plugin_receiver(std::string name_, std::string url_, QIV_recv_callbacks* callbacks_,
                         text_hold* hold_ = nullptr)
        : name(std::move(name_)), url(std::move(url_)), callbacks(callbacks_), hold(hold_) {}
    ~test_plugin_receiver() = default;

    void send_text(const char* text) override {
        if (hold && text)
            hold->pass(text);
        {
            std::lock_guard lock(mutex_);
            texts_.emplace_back(text ? text : "");
        }
        changed_.notify_all();
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    void clear_texts() {
        std::lock_guard lock(mutex_);
        texts_.clear();
    }

    const std::string name, url;
    QIV_recv_callbacks* const callbacks;
    text_hold* const hold;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

class test_plugin_hub {
public:
    using find_changed_interface = QIV_plugin_interface_v2::find_interface::find_changed_interface;

    // Settings the tests change; read by the plugin under the lock.
    struct settings {
        entry_mode mode = entry_mode::give;
        bool offer_find = true;
        bool offer_recv = true;
        bool accept_receivers = true;
        bool throw_in_get_sources = false;
        bool connect_in_create = false;  // reports the connection before create returns
        std::vector<std::pair<std::string, std::string>> sources;  // name, URL
    };

    void configure(const settings& wanted) {
        std::lock_guard lock(mutex_);
        settings_ = wanted;
    }
    settings current() {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    void set_sources(std::vector<std::pair<std::string, std::string>> sources) {
        std::lock_guard lock(mutex_);
        settings_.sources = std::move(sources);
    }

    // Tells every observer (the host) that the list changed, as a plugin thread would. Called
    // under the observers' lock: an observer may be called only until its removal returns.
    void notify_changed() {
        std::lock_guard lock(observers_mutex_);
        for (auto* observer : observers_)
            observer->sources_changed();
    }

    // The receiver the plugin made for a source of this name, waiting up to the time-out.
    test_plugin_receiver* receiver(const std::string& name,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        test_plugin_receiver* found = nullptr;
        changed_.wait_for(lock, timeout, [&] {
            for (auto& r : receivers_)
                if (r->name == name)
                    found = r.get();
            return found != nullptr;
        });
        return found;
    }
    size_t receiver_count() {
        std::lock_guard lock(mutex_);
        return receivers_.size();
    }

    // Run by the plugin at the end of every create it accepts, on the host's thread.
    void set_after_create(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        after_create_ = std::move(hook);
    }
    void run_after_create() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = after_create_;
        }
        if (hook)
            hook();
    }

    // The hold every receiver the plugin makes passes its texts through.
    text_hold& texts_held() { return text_hold_; }

    // Counters of what the host asked.
    int entry_calls() { return read(entry_calls_); }
    int live_plugins() { return read(live_plugins_); }
    int get_sources_calls() { return read(get_sources_calls_); }
    int free_sources_calls() { return read(free_sources_calls_); }
    size_t observer_count() {
        std::lock_guard lock(observers_mutex_);
        return observers_.size();
    }

    // Called by the plugin.
    void plugin_made() { bump(entry_calls_, live_plugins_); }
    void plugin_gone() {
        std::lock_guard lock(mutex_);
        --live_plugins_;
    }
    void add_observer(find_changed_interface* observer) {
        std::lock_guard lock(observers_mutex_);
        observers_.push_back(observer);
    }
    void remove_observer(find_changed_interface* observer) {
        std::lock_guard lock(observers_mutex_);
        for (auto it = observers_.begin(); it != observers_.end(); ++it)
            if (*it == observer) {
                observers_.erase(it);
                break;
            }
    }
    void counted_get_sources() { bump(get_sources_calls_); }
    void counted_free_sources() { bump(free_sources_calls_); }
    test_plugin_receiver* add_receiver(std::unique_ptr<test_plugin_receiver> made) {
        test_plugin_receiver* raw = made.get();
        {
            std::lock_guard lock(mutex_);
            receivers_.push_back(std::move(made));
        }
        changed_.notify_all();
        return raw;
    }
    void remove_receiver(const test_plugin_receiver* gone) {
        std::unique_ptr<test_plugin_receiver> doomed;
        std::lock_guard lock(mutex_);
        for (auto it = receivers_.begin(); it != receivers_.end(); ++it)
            if (it->get() == gone) {
                doomed = std::move(*it);
                receivers_.erase(it);
                break;
            }
    }

private:
    int read(const int& counter) {
        std::lock_guard lock(mutex_);
        return counter;
    }
    template <typename... Counters>
    void bump(Counters&... counters) {
        std::lock_guard lock(mutex_);
        (++counters, ...);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    settings settings_;
    int entry_calls_ = 0, live_plugins_ = 0, get_sources_calls_ = 0, free_sources_calls_ = 0;
    std::mutex observers_mutex_;
    std::vector<find_changed_interface*> observers_;
    std::vector<std::unique_ptr<test_plugin_receiver>> receivers_;
    text_hold text_hold_;
    std::function<void()> after_create_;
};

inline constexpr const char* test_plugin_hub_symbol = "qiv_test_plugin_hub";
using test_plugin_hub_fn = test_plugin_hub* (*)();

}  // namespace qiv::test
