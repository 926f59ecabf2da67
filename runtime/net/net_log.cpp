// The logger of the network transports.
#include "net/net_log.hpp"

#include "core/log.hpp"

namespace qiv::net {

void log_handler_failure(const char* what) noexcept {
    try {
        using namespace Processing::QIV::Config;
        log_print(get_logger("qiv:net"), log_error, "I/O handler failed: %s", what);
    } catch (...) {
        // Logging itself failed: nothing sensible is left to do with the report.
    }
}

}  // namespace qiv::net
