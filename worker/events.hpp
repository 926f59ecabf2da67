// JSON event lines on standard output, the shutdown flag and the signal handling.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

namespace tolvrane {

using EventFields = std::map<std::string, std::string>;

// Set by SIGINT/SIGTERM and by a pipe writer whose write failed; never cleared.
extern std::atomic<bool> g_shutdown_requested;
// Number of the last signal that has not been reported yet, 0 when none.
extern std::atomic<int> g_pending_signal;

// Escapes a text for a JSON string (without the surrounding quotes).
std::string json_escape(std::string_view text);

// "%Y-%m-%dT%H:%M:%SZ" of the given time (UTC); utc_now() formats the wall clock.
std::string format_utc(std::time_t seconds);
std::string utc_now();

// One event line without its line end: worker, event, ts, then the fields in key order.
std::string format_event_line(std::string_view event, const EventFields& fields,
                              std::string_view timestamp);

// Queues one event line for standard output, where a thread of its own writes it (see
// EventOutput): the caller never waits on the reader. Any thread, never a signal handler.
// Lines of concurrent callers never interleave.
void emit_json_event(std::string_view event, const EventFields& fields = {});

// Waits until every event emitted so far is written, at most `limit`; false when the
// time ran out first.
bool flush_events(std::chrono::milliseconds limit);

// SIGINT and SIGTERM request shutdown (and are unblocked in the calling thread, whose
// mask later threads and the encoder inherit); SIGPIPE is ignored; SIGCHLD gets its
// default back, so that the encoder's exit status can be collected.
void install_signal_handlers();

// Reports the signal that arrived since the last call, if any, as a "signal" event.
void emit_pending_signal_event();

// "SIGINT", "SIGTERM" or "UNKNOWN".
const char* signal_event_name(int signal_number);

}  // namespace tolvrane
