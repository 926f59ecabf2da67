// The plugin host: loading plugins from the plugin file and answering for all of them.
#include "plugins/plugin_detection.hpp"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/api_guard.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread_util.hpp"
#include "plugins/plugin_file.hpp"

namespace Processing::QIV::plugins {
using Processing::QIV::Config::log_info;
using Processing::QIV::Config::log_print;
using Processing::QIV::Config::log_warning;

namespace {

// A plugin may throw; nothing it throws goes further than the call into it.
using qiv::core::call_or;
using qiv::core::call_or_nothing;

// The plugin host's logger: which plugins loaded, which were refused and why.
std::shared_ptr<Processing::QIV::Config::logger> plugin_log() {
    return Processing::QIV::Config::get_logger("qiv:plugins");
}

// Compares without regard to case, so a listed "qiv-kz-1" counts as the built-in "QIV-KZ-1". A
// null `b` matches nothing.
bool same_name(const std::string& a, const char* b) {
    return b != nullptr && ::strcasecmp(a.c_str(), b) == 0;
}

// More records than any plugin could mean are taken as a broken answer.
constexpr uint32_t max_reported_sources = 1u << 16;

// Length of "QIV-KZ-CRYPTO-V1://", after which the base64 text begins.
constexpr size_t enciphered_prefix_length = 19;

// The live host, if any. Its own small lock is held only to copy the reference, so a thread
// that finds the host alive never waits for a creation in progress.
class live_host_holder {
public:
    std::shared_ptr<plugin_detection> lock() {
        std::lock_guard guard(mutex_);
        return host_.lock();
    }
    // Keeps a weak reference, so the holder does not extend the host's life: once the last user
    // drops it, lock() gives null and the next p_get() builds a new host.
    void store(const std::shared_ptr<plugin_detection>& host) {
        std::lock_guard guard(mutex_);
        host_ = host;
    }

private:
    std::mutex mutex_;
    std::weak_ptr<plugin_detection> host_;
};

live_host_holder& live_host() {
    static live_host_holder holder;
    return holder;
}

std::mutex& creation_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

host_environment process_host_environment() {
    host_environment environment;
    environment.homes = plugin_home_candidates(geteuid(), getuid(), std::getenv("SUDO_UID"));
    environment.cipher_key = qiv::core::config_get_string(nullptr, source_key_setting);
    return environment;
}

std::shared_ptr<plugin_detection> plugin_detection::p_get() {
    if (auto host = live_host().lock())
        return host;
    std::lock_guard lock(creation_mutex());
    // Looks again under the creation mutex: another thread may have finished a host while this one
    // waited, and a second one would load every plugin twice.
    if (auto host = live_host().lock())
        return host;
    // std::make_shared needs a public constructor and destructor, while the host's own are
    // protected. This local subclass supplies them without opening the host to other code.
    class plugin_detection_impl final : public plugin_detection {
    public:
        explicit plugin_detection_impl(const host_environment& environment)
            : plugin_detection(environment) {}
    };
    auto host = std::make_shared<plugin_detection_impl>(process_host_environment());
    // Published after the constructor has returned, so the lock-only path above cannot hand out a
    // host whose plugins are still loading.
    live_host().store(host);
    return host;
}

plugin_detection::library_handle::~library_handle() {
    if (handle)
        ::dlclose(handle);
}

plugin_detection::plugin_detection(const host_environment& environment) {
    const auto file = read_first_plugin_file(environment.homes);
    if (file)
        load_from_file(file->path, file->text, environment.cipher_key);
    else
        load_builtins();
}

void plugin_detection::load_from_file(const std::string& path, const std::string& text,
                                      const std::string& cipher_key) {
    // A parse problem is logged but does not end the load: whatever entries the result holds are
    // still used, and the built-in plugins follow in either case.
    const plugin_file_contents contents = parse_plugin_file(text);
    if (contents.problem)
        log_print(plugin_log(), log_warning, "plugin file %s ignored: %s", path.c_str(),
                  contents.problem);
    for (const auto& plugin : contents.plugins)
        load_library(plugin.name, plugin.dylib, true);
    // Runs after the listed plugins so that a listed one of the same name takes the built-in's
    // place. Because plugins_ holds just those that loaded, a listed "QIV-KZ-1" that failed to
    // open still leaves room for the built-in library.
    load_builtins();
    for (const auto& source : contents.sources)
        list_source(source.name, source.ip, cipher_key);
}

void plugin_detection::load_builtins() {
    for (const auto& builtin : builtin_plugins) {
        const bool listed = std::any_of(plugins_.begin(), plugins_.end(), [&](const auto& p) {
            return same_name(p.name, builtin.name);
        });
        if (!listed)
            load_library(builtin.name, builtin.library, false);
    }
}

void plugin_detection::load_library(const std::string& name, const std::string& path, bool listed) {
    const auto refused = [&](const char* why) {
        log_print(plugin_log(), listed ? log_warning : log_info, "plugin %s not loaded from %s: %s",
                  name.c_str(), path.c_str(), why);
    };
    // With RTLD_LAZY, functions are resolved at their first call, so an unresolved function need
    // not stop the library from opening. The handle owns the library from here on, and each early
    // return below closes it again.
    library_handle library(::dlopen(path.c_str(), RTLD_LAZY));
    if (!library.handle) {
        // Read before any other dl call, since dlerror() reports the latest error and clears it.
        // It may also give null, hence the fallback text.
        const char* why = ::dlerror();
        refused(why ? why : "the library does not open");
        return;
    }
    const auto entry =
        reinterpret_cast<qiv_plugin_entry_fn>(::dlsym(library.handle, qiv_plugin_entry_name));
    if (!entry) {
        refused("the library has no \"qiv_plugin_v2\" entry point");
        return;
    }
    std::shared_ptr<QIV_plugin_interface_v2_ex> plugin;
    // An entry point that throws counts as one that refused. Success needs both a true result and
    // a stored interface, and the log text below tells the two failures apart.
    const bool made = call_or(false, [&] { return entry(&plugin); });
    if (!made || !plugin) {
        // Whatever the plugin stored goes before its library closes.
        call_or_nothing([&] { plugin.reset(); });
        refused(made ? "its entry point gave no interface" : "its entry point refused");
        return;
    }
    // When the vector grows, elements are moved and library_handle's move empties its source, so
    // destroying the old element does not close a library still in use.
    plugins_.push_back({name, std::move(library), std::move(plugin)});
    log_print(plugin_log(), log_info, "plugin %s loaded from %s", name.c_str(), path.c_str());
}

// Records the entry as written in the file, enciphered or not, and separately a parsed plain URL
// for matching. An entry whose text cannot be deciphered gets no parsed URL, so
// listed_source_urls_ may be shorter than listed_sources_ and the two must not be paired by index.
void plugin_detection::list_source(const std::string& name, const std::string& ip,
                                   const std::string& cipher_key) {
    listed_sources_.emplace_back(name, ip);
    try {
        url_record written(ip);
        if (::strcasecmp(written.scheme().c_str(), enciphered_source_scheme) != 0) {
            listed_source_urls_.emplace_back(ip);
            return;
        }
        // The prefix alone is 19 characters (16 for the scheme, 3 for "://"), so a text of 19 or
        // fewer has no payload, and one of 20 leaves a single character to decode.
        if (ip.size() <= enciphered_prefix_length)
            return;
        const auto coded = qiv::core::base64_decode(ip.c_str() + enciphered_prefix_length);
        if (coded.empty())
            return;
        const auto plain = qiv::core::url_payload_decipher(coded, cipher_key.c_str(), 0);
        if (plain.empty())
            return;
        // The URL ends at the first zero byte of the deciphered data. Without one, find() returns
        // end() and the whole data is the URL.
        const auto zero = std::find(plain.begin(), plain.end(), uint8_t{0});
        listed_source_urls_.emplace_back(std::string(plain.begin(), zero));
    } catch (...) {
        // The entry stays listed for callers, without a URL to match duplicates against.
    }
}

// Teardown runs in dependency order: the relay is withdrawn from the plugins, then leftover
// receivers are destroyed, then the interfaces are dropped, and the libraries close last.
// Receivers must go while their makers exist, because plugin_receivers_ holds bare pointers into
// the plugins.
plugin_detection::~plugin_detection() {
    {
        std::shared_lock lock(plugins_lock_);
        for (auto& plugin : plugins_) {
            if (plugin.find) {
                auto* find = plugin.find;
                call_or_nothing([&] { find->remove_observer(&change_relay_); });
            }
        }
    }
    {
        std::shared_lock lock(observers_lock_);
        if (!find_observers_.empty())
            qiv::core::trace_print("ERROR",
                                   "Host application did nore remove all of it's find instances.");
    }
    for (const auto& [handle, recv] : plugin_receivers_) {
        // Copied into plain locals because a lambda cannot capture structured bindings before
        // C++20.
        const uint64_t receiver = handle;
        auto* plugin_recv = recv;
        call_or_nothing([&] { plugin_recv->destroy(receiver); });
    }
    plugin_receivers_.clear();
    // The interfaces are released here, inside the guard, while every library is still open. The
    // clear() that follows then has just the handles left to close, so no plugin destructor runs
    // from unloaded code.
    for (auto& plugin : plugins_)
        call_or_nothing([&] { plugin.plugin.reset(); });
    plugins_.clear();
}

template <typename Fetch>
void plugin_detection::fetch_all(std::atomic<bool>& fetched, Fetch&& fetch) {
    if (fetched.load(std::memory_order_acquire))
        return;
    std::unique_lock lock(plugins_lock_);
    if (fetched.load(std::memory_order_relaxed))
        return;
    for (auto& plugin : plugins_)
        fetch(plugin);
    fetched.store(true, std::memory_order_release);
}

void plugin_detection::fetch_find(loaded_plugin& plugin) {
    auto* ex = plugin.plugin.get();
    plugin.find = call_or<QIV_plugin_interface_v2::find_interface*>(
        nullptr, [&] { return ex->get_find_interface(); });
    if (plugin.find) {
        auto* find = plugin.find;
        // Routes this plugin's change notices to sources_changed() through the relay. The
        // destructor undoes it with remove_observer().
        call_or_nothing([&] { find->add_observer(&change_relay_); });
    }
}

void plugin_detection::fetch_recv(loaded_plugin& plugin) {
    auto* ex = plugin.plugin.get();
    plugin.recv = call_or<QIV_plugin_interface_v2::recv_interface*>(
        nullptr, [&] { return ex->get_recv_interface(); });
}

void plugin_detection::fetch_send(loaded_plugin& plugin) {
    auto* ex = plugin.plugin.get();
    plugin.send = call_or<QIV_plugin_interface_v2::send_interface*>(
        nullptr, [&] { return ex->get_send_interface(); });
}

// Returns the host itself, not a plugin's interface. The call still matters: until it has run, the
// `recv` pointers are null and create() finds no plugin to ask.
QIV_plugin_interface_v2::recv_interface* plugin_detection::get_recv_interface() {
    fetch_all(recv_fetched_, [this](loaded_plugin& p) { fetch_recv(p); });
    return this;
}

QIV_plugin_interface_v2::send_interface* plugin_detection::get_send_interface() {
    fetch_all(send_fetched_, [this](loaded_plugin& p) { fetch_send(p); });
    return this;
}

QIV_plugin_interface_v2::find_interface* plugin_detection::get_find_interface() {
    fetch_all(find_fetched_, [this](loaded_plugin& p) { fetch_find(p); });
    return this;
}

bool plugin_detection::add_plugin(const char* name,
                                  std::shared_ptr<QIV_plugin_interface_v2_ex> plugin) {
    if (!name || !plugin)
        return false;
    auto* ex = plugin.get();
    if (!call_or(false, [&] { return ex->is_usable(); }))
        return false;
    std::unique_lock lock(plugins_lock_);
    for (const auto& loaded : plugins_)
        if (same_name(loaded.name, name))
            return false;
    // The empty library_handle means the host closes no library for a plugin added this way.
    loaded_plugin added{name, library_handle(), std::move(plugin)};
    // fetch_all() does nothing once its flag is set, so a plugin that arrives later must be
    // fetched here. The flags cannot change meanwhile, since they are set under the same exclusive
    // lock. Kinds not yet requested stay null until fetch_all() reaches them.
    if (find_fetched_.load())
        fetch_find(added);
    if (recv_fetched_.load())
        fetch_recv(added);
    if (send_fetched_.load())
        fetch_send(added);
    plugins_.push_back(std::move(added));
    return true;
}

// Zero stands for "no answer", also when a plugin throws. With a null name the plugins are asked
// in load order until one gives something else: answers 0, 7, 9 yield 7, and the third is not
// asked.
int64_t plugin_detection::query_plugin(const char* name, int64_t value) {
    std::shared_lock lock(plugins_lock_);
    for (auto& loaded : plugins_) {
        if (name && !same_name(loaded.name, name))
            continue;
        auto* ex = loaded.plugin.get();
        const int64_t answer = call_or<int64_t>(0, [&] { return ex->query(value); });
        if (answer != 0)
            return answer;
    }
    return 0;
}

std::vector<std::string> plugin_detection::plugin_names() {
    std::shared_lock lock(plugins_lock_);
    std::vector<std::string> names;
    for (const auto& loaded : plugins_)
        names.push_back(loaded.name);
    return names;
}

void plugin_detection::add_observer(find_changed_interface* observer) {
    // Duplicates are kept: an observer added twice is told twice and needs two removals.
    std::unique_lock lock(observers_lock_);
    find_observers_.push_back(observer);
}

void plugin_detection::remove_observer(find_changed_interface* observer) {
    // The exclusive lock waits for a sources_changed() in progress, so an observer registered once
    // gets no further call after this returns and may then be destroyed.
    std::unique_lock lock(observers_lock_);
    const auto found = std::find(find_observers_.begin(), find_observers_.end(), observer);
    if (found != find_observers_.end())
        find_observers_.erase(found);
}

void plugin_detection::sources_changed() {
    // Set before the observers are told, so a get_sources() prompted by the notice finds the flag
    // and rebuilds.
    sources_stale_.store(true, std::memory_order_seq_cst);
    std::shared_lock lock(observers_lock_);
    for (auto* observer : find_observers_)
        observer->sources_changed();
}

// Compares host and scheme without regard to case and nothing else of the URL. On a match the
// plugin's record is left out and the listed entry stays.
bool plugin_detection::listed_duplicate(url_record& reported) {
    for (auto& listed : listed_source_urls_) {
        if (::strcasecmp(listed.host().c_str(), reported.host().c_str()) == 0 &&
            ::strcasecmp(listed.scheme().c_str(), reported.scheme().c_str()) == 0)
            return true;
    }
    return false;
}

void plugin_detection::rebuild_source_table() {
    plugin_sources_.clear();
    {
        std::shared_lock lock(plugins_lock_);
        for (auto& loaded : plugins_) {
            auto* find = loaded.find;
            if (!find)
                continue;
            // Starts at zero, so a plugin that returns records without setting the count
            // contributes none.
            uint32_t count = 0;
            const plugin_source_record* records = call_or<const plugin_source_record*>(
                nullptr, [&] { return find->get_sources(&count); });
            if (!records)
                continue;
            count = std::min(count, max_reported_sources);
            for (uint32_t i = 0; i < count; ++i) {
                if (!records[i].name || !records[i].url)
                    continue;
                try {
                    url_record reported{std::string(records[i].url)};
                    // Name and URL are copied into strings, because the plugin's own table is
                    // given back by free_sources() below.
                    if (!listed_duplicate(reported))
                        plugin_sources_.emplace_back(records[i].name, records[i].url);
                } catch (...) {
                    // Out of memory for one record: leave it out.
                }
            }
            call_or_nothing([&] { find->free_sources(); });
        }
    }
    // Pointers are taken once both lists are complete. Taken earlier, they could dangle when
    // plugin_sources_ grows and moves its strings. Plugin sources come first, listed ones after.
    source_table_.clear();
    for (const auto* list : {&plugin_sources_, &listed_sources_})
        for (const auto& [name, url] : *list)
            source_table_.push_back({name.c_str(), url.c_str()});
}

const plugin_source_record* plugin_detection::get_sources(uint32_t* count) {
    std::unique_lock lock(sources_mutex_);
    // One table is out at a time: a second caller waits until the first calls free_sources(),
    // since a rebuild would free the strings the first is still reading. A thread must therefore
    // release its table before asking again.
    sources_released_.wait(lock, [this] { return !sources_held_; });
    // The flag is cleared before the rebuild, not after, so a change reported during it sets the
    // flag again and the next call rebuilds.
    if (sources_stale_.exchange(false, std::memory_order_seq_cst)) {
        try {
            rebuild_source_table();
        } catch (...) {
            // A failed rebuild may have freed strings the old table points to, so the table is
            // emptied. Setting the flag again makes the next call retry; this one returns null
            // with a count of 0.
            source_table_.clear();
            sources_stale_.store(true);
        }
    }
    if (count)
        *count = static_cast<uint32_t>(source_table_.size());
    // An empty table is not held, so a null result needs no free_sources().
    if (source_table_.empty())
        return nullptr;
    sources_held_ = true;
    ++lists_out_;
    return source_table_.data();
}

void plugin_detection::free_sources() {
    {
        std::lock_guard lock(sources_mutex_);
        // A release without a table handed out changes nothing.
        if (!sources_held_)
            return;
        // A flag, unlike a locked mutex, may be cleared by a thread other than the one that set
        // it. The notify wakes one waiting get_sources(), which is enough because just one can
        // take the table.
        sources_held_ = false;
        --lists_out_;
    }
    sources_released_.notify_one();
}

bool plugin_detection::create(uint64_t* receiver, const plugin_recv_settings* settings) {
    if (!receiver)
        return false;
    *receiver = 0;
    if (!settings || !settings->callbacks)
        return false;
    QIV_plugin_interface_v2::recv_interface* maker = nullptr;
    {
        // The shared lock covers the plugin calls but ends before receivers_lock_ is taken, so the
        // two are not held together. Zeroing the handle after each refusal keeps a value left by
        // one plugin from reaching the next or the caller.
        std::shared_lock lock(plugins_lock_);
        for (auto& loaded : plugins_) {
            auto* recv = loaded.recv;
            if (recv && call_or(false, [&] { return recv->create(receiver, settings); })) {
                maker = recv;
                break;
            }
            *receiver = 0;
        }
    }
    if (!maker)
        return false;
    try {
        std::unique_lock lock(receivers_lock_);
        plugin_receivers_.emplace(*receiver, maker);
    } catch (...) {
        // Not remembered, it could never be destroyed: the plugin's receiver goes now,
        // before its callbacks' owner gives up.
        const uint64_t made = *receiver;
        *receiver = 0;
        call_or_nothing([&] { maker->destroy(made); });
        return false;
    }
    return true;
}

void plugin_detection::destroy(uint64_t receiver) {
    QIV_plugin_interface_v2::recv_interface* maker = nullptr;
    {
        std::unique_lock lock(receivers_lock_);
        const auto found = plugin_receivers_.find(receiver);
        if (found == plugin_receivers_.end())
            return;
        maker = found->second;
        // Erased before the plugin is called, so of two threads destroying the same handle just
        // one finds it. The call itself runs after the lock is released; an unknown handle is
        // ignored.
        plugin_receivers_.erase(found);
    }
    call_or_nothing([&] { maker->destroy(receiver); });
}

bool plugin_detection::create(void**, const void*) {
    return false;
}

void plugin_detection::release(void*) {}

}  // namespace Processing::QIV::plugins
