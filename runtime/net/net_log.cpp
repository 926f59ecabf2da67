// The logger of the network transports, and socket options whose refusal it reports.
#include "net/net_log.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/log.hpp"

namespace qiv::net {

// Each function here writes one line to the "qiv:net" logger and swallows whatever the logging
// throws, because the noexcept promise would otherwise turn a failed log call into the end of the
// process. Callers can therefore report from inside a catch block or an I/O loop without a guard
// of their own.
void log_handler_failure(const char* what) noexcept {
    try {
        using namespace Processing::QIV::Config;
        log_print(get_logger("qiv:net"), log_error, "I/O handler failed: %s", what);
    } catch (...) {
        // Logging itself failed: nothing sensible is left to do with the report.
    }
}

void log_receive_failure(const char* where, int code, const char* text) noexcept {
    try {
        using namespace Processing::QIV::Config;
        log_print(get_logger("qiv:net"), log_error, "%s receive failed: error %d (%s)", where, code,
                  text);
    } catch (...) {
    }
}

void log_connection_limit(const char* transport, std::size_t limit) noexcept {
    try {
        using namespace Processing::QIV::Config;
        log_print(get_logger("qiv:net"), log_warning,
                  "%s listener full: %zu connections are open, new peers are not answered",
                  transport, limit);
    } catch (...) {
    }
}

// The result depends on setsockopt() alone: a refusal gives false even when its log line could not
// be written, and the caller decides whether to carry on.
bool set_socket_option(int fd, int level, int name, int value, const char* option_name) noexcept {
    if (setsockopt(fd, level, name, &value, sizeof value) == 0)
        return true;
    // Saved first, since the logging calls below may overwrite errno.
    const int code = errno;
    try {
        using namespace Processing::QIV::Config;
        log_print(get_logger("qiv:net"), log_warning, "socket option %s=%d refused: error %d (%s)",
                  option_name, value, code, std::strerror(code));
    } catch (...) {
    }
    return false;
}

}  // namespace qiv::net
