// The mDNS feed of a finder: browses and resolves services through the Avahi daemon.
#include "discovery/mdns_browser.hpp"

#include <algorithm>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "core/log.hpp"

namespace qiv::reference::mdns {
namespace {

// mDNS that cannot work is said once per episode in the process (every finder has its own
// browser, and a worker has two finders): again only after some browser was running.
std::atomic<bool> mdns_trouble_reported{false};

// exchange returns the old value, so only one of several callers at the same moment gets to log.
// client_changed clears the flag when a client reaches the running state.
void report_mdns_trouble(const char* what, int avahi_error, const char* consequence) {
    if (mdns_trouble_reported.exchange(true))
        return;
    using namespace Processing::QIV::Config;
    log_print(get_logger("qiv:discovery"), log_warning, "mDNS browsing through Avahi: %s (%s); %s",
              what, avahi_strerror(avahi_error), consequence);
}

// The DNS-SD full name of a browse or resolve event, the key of the feed's entries.
bool full_name_of(const char* name, const char* type, const char* domain, std::string& out) {
    char buffer[AVAHI_DOMAIN_NAME_MAX];
    // Browse and resolve events both build their key here, so that a resolve result finds the
    // entry its announcement made. A name that cannot be joined gives false, and the event is
    // dropped.
    if (avahi_service_name_join(buffer, sizeof buffer, name, type, domain) < 0)
        return false;
    out = buffer;
    return true;
}

// Tells apart a missing key, a bare key and a key with a value. A bare "routing" is present
// without a value, while "n=" has a value that is empty.
struct txt_value {
    bool present = false;  // the key is in the list, with or without a value
    bool has_value = false;
    std::string value;
};

txt_value find_txt(AvahiStringList* txt, const char* key) {
    txt_value result;
    AvahiStringList* item = avahi_string_list_find(txt, key);
    if (!item)
        return result;
    result.present = true;
    char* value = nullptr;
    size_t size = 0;
    // Avahi allocates the value and leaves it null for a bare key. The copy goes by size rather
    // than by a terminating zero, because TXT values may hold any bytes.
    if (avahi_string_list_get_pair(item, nullptr, &value, &size) == 0 && value) {
        result.has_value = true;
        result.value.assign(value, size);
        avahi_free(value);
    }
    return result;
}

}  // namespace

// Avahi calls these from C: nothing may be thrown back through it.
struct mdns_browser::callbacks {
    static void client(AvahiClient* client, AvahiClientState state, void* self) noexcept {
        try {
            static_cast<mdns_browser*>(self)->client_changed(client, state);
        } catch (...) {
        }
    }

    static void browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type,
                       const char* domain, AvahiLookupResultFlags flags,
                       void* self_pointer) noexcept {
        try {
            browse_event(browser, interface, protocol, event, name, type, domain, flags,
                         self_pointer);
        } catch (...) {
        }
    }

    static void resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                        AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                        const char* type, const char* domain, const char* host,
                        const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                        AvahiLookupResultFlags flags, void* self_pointer) noexcept {
        try {
            resolve_event(resolver, interface, protocol, event, name, type, domain, host, address,
                          port, txt, flags, self_pointer);
        } catch (...) {
        }
    }

    static void browse_event(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                             AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                             const char* type, const char* domain, AvahiLookupResultFlags,
                             void* self_pointer) {
        auto* self = static_cast<mdns_browser*>(self_pointer);
        self->browser_ = browser;
        // Failure, cache-exhausted and all-for-now events name no service to add or remove, so
        // they leave the entries alone.
        if (self->stopping_.load() || (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE))
            return;
        std::string full_name;
        if (!full_name_of(name, type, domain, full_name))
            return;
        bool changed = false;
        {
            std::lock_guard lock(self->list_mutex_);
            // An announcement leaves changed false because the entry is not shown until it is
            // resolved; only a withdrawal can alter the visible list here.
            if (event == AVAHI_BROWSER_NEW)
                self->service_announced(interface, protocol, full_name, name, type, domain);
            else
                changed = self->service_withdrawn(interface, protocol, full_name);
        }
        if (changed)
            self->raise_changed_();
    }

    static void resolve_event(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol,
                              AvahiResolverEvent event, const char* name, const char* type,
                              const char* domain, const char*, const AvahiAddress* address,
                              uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                              void* self_pointer) {
        auto* self = static_cast<mdns_browser*>(self_pointer);
        // A failed resolve is ignored: a new entry stays hidden, and one resolved before keeps its
        // last values.
        if (self->stopping_.load() || event != AVAHI_RESOLVER_FOUND)
            return;
        if (!address || address->proto != AVAHI_PROTO_INET)
            return;
        std::string full_name;
        if (!full_name_of(name, type, domain, full_name))
            return;
        // resolved takes and releases the list mutex itself, so it is free again when the change
        // is raised.
        if (self->resolved(full_name, address->data.ipv4.address, port, txt))
            self->raise_changed_();
    }
};

mdns_browser::mdns_browser(std::mutex& list_mutex, std::function<void()> raise_changed,
                           mdns_settings settings)
    : list_mutex_(list_mutex),
      raise_changed_(std::move(raise_changed)),
      settings_(std::move(settings)) {}

// Call this once per object, as a second call would overwrite poll_ and client_. The poll comes
// first because the client is bound to its loop, and the thread starts last. Client callbacks made
// during the creation therefore run on the calling thread.
void mdns_browser::start() {
    poll_ = avahi_threaded_poll_new();
    stopping_.store(false);
    running_.store(false);
    if (!poll_)
        return;
    // A missing daemon does not fail the creation: the client waits for it.
    if (!create_client())
        return;
    // Set before the thread starts, so a callback on that thread can already quit the loop. While
    // it is false, quit_if_running leaves the unstarted loop alone.
    running_.store(true);
    avahi_threaded_poll_start(poll_);
}

bool mdns_browser::create_client() {
    int error = 0;
    // With AVAHI_CLIENT_NO_FAIL a missing daemon gives a client in the connecting state instead of
    // an error. The callback can run inside this call, before the result is stored below.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                           callbacks::client, this, &error);
    client_ = client;
    if (client == nullptr)
        report_mdns_trouble("the Avahi daemon cannot be reached", error,
                            "no source is found through mDNS");
    return client != nullptr;
}

void mdns_browser::mark_stopping() {
    // Only sets the flag that browse and resolve events check; the thread itself is stopped in the
    // destructor.
    stopping_.store(true);
}

mdns_browser::~mdns_browser() {
    stopping_.store(true);
    // Waits for the poll thread, which may be inside a callback that wants the list mutex. The
    // caller must therefore not hold that mutex, and must not be on the poll thread itself.
    if (poll_)
        avahi_threaded_poll_stop(poll_);
    // The poll thread is gone: nothing else touches the Avahi objects now.
    if (browser_)
        avahi_service_browser_free(browser_);
    // Resolvers and the browser belong to the client, and freeing the client frees what is left of
    // them, so they have to go first. The poll goes last because the client still uses its loop.
    for (auto& e : entries_)
        if (e.resolver)
            avahi_service_resolver_free(e.resolver);
    entries_.clear();
    if (client_)
        avahi_client_free(client_);
    if (poll_)
        avahi_threaded_poll_free(poll_);
}

void mdns_browser::quit_if_running() {
    // Asks the loop to end without waiting for it, since this is called from callbacks on the poll
    // thread. The destructor does the joining.
    if (running_.load())
        avahi_threaded_poll_quit(poll_);
}

void mdns_browser::client_changed(AvahiClient* client, int state) {
    // Runs before avahi_client_new returns for the first state change.
    client_ = client;
    switch (state) {
        case AVAHI_CLIENT_CONNECTING:
            report_mdns_trouble("the Avahi daemon is not running", avahi_client_errno(client),
                                "sources are found through mDNS once it starts");
            break;
        case AVAHI_CLIENT_S_RUNNING:
            // Allows the next outage to be logged again.
            mdns_trouble_reported.store(false);
            // A browser that already exists is kept, so a repeated running state does not start a
            // second one. The unspecified interface covers all interfaces, and the null domain
            // selects the default one.
            if (!browser_) {
                browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                     settings_.service_type.c_str(), nullptr,
                                                     AvahiLookupFlags(0), callbacks::browse, this);
                if (!browser_)
                    quit_if_running();
            }
            break;
        case AVAHI_CLIENT_S_REGISTERING:
            if (browser_)
                avahi_service_browser_free(browser_);
            // Entries stay while the daemon registers its names. The browser made on the next
            // running state announces the services again, and service_announced then finds the
            // existing entries by full name.
            browser_ = nullptr;
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away: its services go too, and a new client waits for
                // the daemon to come back.
                drop_all_entries();
                if (browser_)
                    avahi_service_browser_free(browser_);
                // Has to be null before create_client runs, because the new client can call back
                // at once; a running state that found the old pointer would not start a browser.
                browser_ = nullptr;
                // The resolvers and the browser were freed above, while their client still
                // existed, because freeing the client takes them with it.
                avahi_client_free(client);
                client_ = nullptr;
                if (!create_client())
                    quit_if_running();
            } else {
                report_mdns_trouble("the client failed", avahi_client_errno(client),
                                    "no source is found through mDNS");
                quit_if_running();
            }
            break;
        default:
            break;
    }
}

void mdns_browser::drop_all_entries() {
    bool had_entries = false;
    {
        std::lock_guard lock(list_mutex_);
        // Noted under the lock but raised after it. Entries not yet resolved count too, so a
        // change can be raised although no visible source went away.
        had_entries = !entries_.empty();
        for (auto& e : entries_)
            if (e.resolver)
                avahi_service_resolver_free(e.resolver);
        entries_.clear();
    }
    if (had_entries)
        raise_changed_();
}

AvahiServiceResolver* mdns_browser::new_resolver(int interface, int protocol, const char* name,
                                                 const char* type, const char* domain) {
    // Asks for an IPv4 address, the only kind resolve_event accepts. The result is null on
    // failure, and callers handle that.
    return avahi_service_resolver_new(client_, interface, protocol, name, type, domain,
                                      AVAHI_PROTO_INET, AvahiLookupFlags(0), callbacks::resolve,
                                      this);
}

// Matches the bare instance name, not the full service name. A service announced over IPv4 on
// interfaces 2 and 3 gives 2.
size_t mdns_browser::announcement_count(const std::string& instance_name) const {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const entry& e) { return e.instance_name == instance_name; });
    return found == entries_.end() ? 0 : found->interfaces.size();
}

// Runs with the list mutex held by browse_event. The first announcement of a service creates its
// entry and resolver; later ones only add their interface.
void mdns_browser::service_announced(int interface, int protocol, const std::string& full_name,
                                     const char* name, const char* type, const char* domain) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const entry& e) { return e.record.service_name == full_name; });
    if (found != entries_.end()) {
        // The same service seen on another interface stays one entry.
        auto key = std::make_pair(interface, protocol);
        // A repeated announcement of the same pair must not be added twice, or announcement_count
        // would be too high.
        if (std::find(found->interfaces.begin(), found->interfaces.end(), key) ==
            found->interfaces.end())
            found->interfaces.push_back(key);
        return;
    }
    entry created;
    created.record.name = name;
    created.record.service_type = settings_.service_type;
    created.record.service_name = full_name;
    created.resolver = new_resolver(interface, protocol, name, type, domain);
    // Without a resolver the entry could not become visible, so it is not kept. A later
    // announcement of the service then tries again from the start.
    if (!created.resolver)
        return;
    created.resolver_interface = interface;
    created.instance_name = name;
    created.domain = domain ? domain : "";
    created.interfaces.emplace_back(interface, protocol);
    // A new service becomes visible only once it is resolved.
    entries_.push_back(std::move(created));
}

// Returns true only when a source that was shown disappears. Take a service on interfaces 2 and 3
// that is resolved through 2: withdrawing 2 moves the resolver to 3 and returns false, and
// withdrawing 3 afterwards removes the entry.
bool mdns_browser::service_withdrawn(int interface, int protocol, const std::string& full_name) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const entry& e) { return e.record.service_name == full_name; });
    if (found == entries_.end())
        return false;
    auto key = std::make_pair(interface, protocol);
    auto& interfaces = found->interfaces;
    interfaces.erase(std::remove(interfaces.begin(), interfaces.end(), key), interfaces.end());
    if (!interfaces.empty()) {
        // Still announced elsewhere: keep the entry, and resolve it through an interface
        // that still carries it when its resolver's interface went.
        if (found->resolver_interface == interface) {
            // The replacement is made before the old resolver is freed, so a failure leaves the
            // entry with the resolver it had.
            AvahiServiceResolver* replacement = new_resolver(
                interfaces.front().first, interfaces.front().second, found->instance_name.c_str(),
                settings_.service_type.c_str(), found->domain.c_str());
            if (replacement) {
                avahi_service_resolver_free(found->resolver);
                found->resolver = replacement;
                found->resolver_interface = interfaces.front().first;
            }
        }
        return false;
    }
    // Worked out before the erase, which destroys the entry. A service that was unresolved,
    // outside the groups or hidden by the local and remote settings leaves without a change.
    bool changed = found->visible && (found->local ? settings_.show_local : settings_.show_remote);
    if (found->resolver)
        avahi_service_resolver_free(found->resolver);
    entries_.erase(found);
    return changed;
}

bool mdns_browser::is_local(uint32_t ipv4) const {
    return std::find(settings_.local_addresses.begin(), settings_.local_addresses.end(), ipv4) !=
           settings_.local_addresses.end();
}

// Takes over one resolve result and returns whether the finder is to be marked changed. The TXT
// keys are parsed before the lock, which keeps snapshots waiting only for the update of the entry.
bool mdns_browser::resolved(const std::string& full_name, uint32_t ipv4, uint16_t port,
                            void* txt_list) {
    auto* txt = static_cast<AvahiStringList*>(txt_list);
    txt_value groups_value = find_txt(txt, "groups");
    // A missing or bare "groups" key gives an empty group list.
    group_list groups =
        groups_value.has_value ? parse_group_list(groups_value.value, "") : group_list{};
    txt_value announced = find_txt(txt, "n");
    bool routing = find_txt(txt, "routing").present;
    bool routing_server = find_txt(txt, "routing_server").present;

    std::lock_guard lock(list_mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const entry& e) { return e.record.service_name == full_name; });
    if (found == entries_.end())
        return false;  // removed meanwhile
    entry& e = *found;
    // Taken before the fields below are overwritten, because a new address can change e.local.
    const bool was_shown = e.visible && (e.local ? settings_.show_local : settings_.show_remote);
    // Replaced on each resolve, so a service that stops sending "n" falls back to its instance
    // name in append_sources.
    e.announced_name = announced.has_value ? announced.value : std::string();
    e.record.port = port;
    e.record.ipv4 = ipv4;
    e.record.address = ipv4_address_text(ipv4, port);
    e.local = is_local(ipv4);
    e.record.groups = std::move(groups);
    e.record.routing = routing;
    e.record.routing_server = routing_server;
    if (!settings_.filter_groups || groups_intersect(settings_.groups, e.record.groups)) {
        e.visible = true;
        // A shown source counts as changed on each resolve, even when the new values equal the old
        // ones.
        return e.local ? settings_.show_local : settings_.show_remote;
    }
    // A shown source that leaves the groups leaves the list: that is a change too.
    e.visible = false;
    return was_shown;
}

void mdns_browser::append_sources(source_list& list) const {
    for (const auto& e : entries_) {
        // Leaves out services that are still unresolved and those outside the finder's groups.
        if (e.record.address.empty() || !e.visible)
            continue;
        if (e.local ? !settings_.show_local : !settings_.show_remote)
            continue;
        // Works on a copy, so the announced name replaces the instance name only in the snapshot
        // and the entry keeps its own.
        source_record record = e.record;
        record.url = record.address;
        if (!e.announced_name.empty())
            record.name = e.announced_name;
        list.push_back(std::move(record));
    }
}

}  // namespace qiv::reference::mdns
