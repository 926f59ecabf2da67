// The QUIC layer's protocols, settings, credentials and worker threads.
#include "net/quic/library.hpp"

#include "core/thread_util.hpp"
#include "net/quic/crypto_adapter.hpp"

namespace wyq_quic::details {
namespace {

// Sets up what the connections of the layer share and runs the event loop they work on. The
// constructor encodes the protocols, makes the server and then the client credential, and starts
// the threads; leaving early at a step keeps failed_ true, which create turns into a null result.
// Each worker marks itself in this thread-local flag before it runs a handler, and
// on_worker_thread reads the flag of its caller. The destructor ends the loop and joins the
// threads.
thread_local bool is_worker_thread = false;

}  // namespace

bool library_type::on_worker_thread() {
    return is_worker_thread;
}

credential_type::credential_type(const request& flags,
                                 const tls_stub::handshake_callbacks& callbacks)
    : flags_(flags) {
    // The argument is the role inverted: true for the connecting side.
    auto credential = tls_stub::credential_config_make(!flags.server_role);
    if (flags.require_client_authentication)
        credential.flags |= tls_stub::credential_require_client_authentication;
    if (!flags.validate_certificates)
        credential.flags |= tls_stub::credential_no_certificate_validation;
    credential.flags |= tls_stub::credential_indicate_certificate_received;
    // failed_ starts out true, so a refused configuration needs no handling here.
    if (tls_stub::security_config_create(credential, 0, callbacks, security_) ==
        tls_stub::status_success) {
        failed_ = false;
    }
}

// No security configuration is made here, so security() is null although failed() is false.
credential_type::credential_type() : flags_{true, false, false}, failed_(false) {}

library_type::library_type(const std::vector<std::string>& protocols, unsigned worker_threads,
                           const peer_bounds& bounds)
    : protocols_(protocols), bounds_(bounds) {
    if (protocols_.empty())
        return;
    for (const auto& protocol : protocols_) {
        // The length has to fit the single byte written before the name: "QIV_SDK_v5" becomes 11
        // bytes, a 10 and then its ten characters.
        if (protocol.empty() || protocol.size() > 255)
            return;
        protocol_list_.push_back(static_cast<uint8_t>(protocol.size()));
        protocol_list_.insert(protocol_list_.end(), protocol.begin(), protocol.end());
    }
    // The handshake calls back into the connection it runs for.
    server_credential_ = std::make_unique<credential_type>(
        credential_type::request{true, true, false}, crypto_adapter::provider_callbacks());
    if (server_credential_->failed())
        return;
    client_credential_ = std::make_unique<credential_type>(
        credential_type::request{false, true, false}, crypto_adapter::provider_callbacks());
    if (client_credential_->failed())
        return;
    // Without this guard run() would return as soon as no work is pending, and the workers would
    // end before the first socket exists.
    work_.emplace(context_.get_executor());
    for (unsigned i = 0; i < worker_threads; ++i) {
        threads_.emplace_back([this] {
            qiv::core::set_thread_name("quic_worker");
            is_worker_thread = true;
            for (;;) {
                try {
                    // Returns normally once the context is stopped, which ends the thread; after
                    // an exception the loop enters it again.
                    context_.run();
                    return;
                } catch (...) {
                    // A handler that throws loses its own work only.
                }
            }
        });
    }
    failed_ = false;
}

library_type::~library_type() {
    work_.reset();
    // Handlers still queued are not waited for. The join that follows must finish before the
    // members go, since the workers use context_; a worker thread therefore must not destroy the
    // library, as it would join itself.
    context_.stop();
    for (auto& thread : threads_)
        thread.join();
}

std::unique_ptr<library_type> library_type::create(const std::vector<std::string>& protocols,
                                                   unsigned worker_threads,
                                                   const peer_bounds& bounds) {
    std::unique_ptr<library_type> library(new library_type(protocols, worker_threads, bounds));
    if (library->failed())
        return nullptr;
    return library;
}

std::vector<std::string> quic_alpn_list(const std::string& protocol) {
    return {protocol};
}

}  // namespace wyq_quic::details
