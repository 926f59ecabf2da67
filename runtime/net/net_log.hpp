#pragma once
// Log lines of the network transports.

namespace qiv::net {

// An exception that escaped an I/O handler; the worker thread runs on.
void log_handler_failure(const char* what) noexcept;

}  // namespace qiv::net
