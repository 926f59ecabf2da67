// The library context: one per process, shared by every long-lived runtime object that
// needs the network layer and the configuration (finders, receivers and, between the first
// initialise and the last destroy, the lifetime calls). Creating it loads the configuration
// (once per process), brings up the process-wide network object and raises the open-file
// limit to its hard maximum. It lives exactly as long as some qivlib_init holds it.
#pragma once

#include <atomic>
#include <memory>

#include "core/log.hpp"

namespace qiv::core {

// The network layer registers how to get its process-wide initialisation object; the core
// keeps the reference without knowing its type.
using network_init_provider = std::shared_ptr<void> (*)();
void set_network_init_provider(network_init_provider provider);

class qivlib_init {
public:
    struct context {
        std::shared_ptr<void> network;
        // The runtime's own logger: with logging on, the log file exists (and says which
        // runtime wrote it) from the moment the context is made, not from the first failure.
        std::shared_ptr<Processing::QIV::Config::logger> log;
        // Set when the lifetime calls took their reference.
        std::atomic<bool> pinned_by_lifetime{false};
    };

    // Gets or creates the process-wide context; set_flag marks it as pinned by the lifetime
    // calls (only they pass true).
    explicit qivlib_init(bool set_flag = false);
    qivlib_init(const qivlib_init&) = delete;
    qivlib_init& operator=(const qivlib_init&) = delete;

    const std::shared_ptr<context>& get() const { return context_; }

private:
    std::shared_ptr<context> context_;
};

std::shared_ptr<qivlib_init::context> library_context_get(bool set_flag = false);

// The context that exists now, if any (does not create one).
std::shared_ptr<qivlib_init::context> library_context_current();

// Sets the soft open-file limit to the hard one when they differ; failures are ignored.
void raise_open_file_limit();

}  // namespace qiv::core
