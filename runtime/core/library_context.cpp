// The process-wide library context shared by finders, receivers and the lifetime calls.
#include "core/library_context.hpp"

#include <qivlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "core/config.hpp"

namespace qiv::core {

namespace {

// Keeps one context per process behind a weak pointer, so the holders own it and the slot never
// prolongs its life. library_context_get takes the exclusive lock, reuses a live context or has
// create_context build one, and library_context_current only looks under the shared lock. A
// network provider must be registered before the context is created, since an existing one is not
// updated.
struct context_slot {
    std::shared_mutex lock;
    std::weak_ptr<qivlib_init::context> current;
    std::atomic<network_init_provider> network_provider{nullptr};
};

context_slot& slot() {
    static context_slot s;
    return s;
}

[[maybe_unused]] const bool built_at_load = (slot(), true);

std::shared_ptr<qivlib_init::context> create_context() {
    auto created = std::make_shared<qivlib_init::context>();
    if (const network_init_provider provider = slot().network_provider.load()) {
        created->network = provider();
    }
    config_global();
    raise_open_file_limit();
    using namespace Processing::QIV::Config;
    created->log = get_logger("qiv");
    log_print(created->log, log_info, "%s: runtime started in process %d", QIVlib_version(),
              static_cast<int>(getpid()));
    return created;
}

}  // namespace

void set_network_init_provider(network_init_provider provider) {
    slot().network_provider.store(provider);
}

void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur == limit.rlim_max)
        return;
    // Only the soft limit moves, for example from 1024 to a hard 4096, which needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

std::shared_ptr<qivlib_init::context> library_context_get(bool set_flag) {
    auto& s = slot();
    std::shared_ptr<qivlib_init::context> context;
    {
        std::unique_lock lock(s.lock);
        context = s.current.lock();
        if (!context) {
            // Runs with the lock held, so nothing create_context calls may ask for the context
            // again. If it throws, the slot stays expired and the next call retries.
            context = create_context();
            s.current = context;
        }
    }
    if (set_flag)
        context->pinned_by_lifetime.store(true);
    return context;
}

std::shared_ptr<qivlib_init::context> library_context_current() {
    auto& s = slot();
    std::shared_lock lock(s.lock);
    return s.current.lock();
}

qivlib_init::qivlib_init(bool set_flag) : context_(library_context_get(set_flag)) {}

}  // namespace qiv::core
