#pragma once
// Log lines of the network transports.

#include <cstddef>

namespace qiv::net {

// An exception that escaped an I/O handler; the worker thread runs on.
void log_handler_failure(const char* what) noexcept;

// A failed socket call or asynchronous receive, with its error code.
void log_receive_failure(const char* where, int code, const char* text) noexcept;

// A listener refuses new connections because `limit` are open; logged once each time it
// fills up.
void log_connection_limit(const char* transport, std::size_t limit) noexcept;

// setsockopt() with an int value; a refusal is logged with the option's name.
bool set_socket_option(int fd, int level, int name, int value, const char* option_name) noexcept;

}  // namespace qiv::net
