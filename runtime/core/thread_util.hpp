// Thread naming and priority, and the process-wide trace hook for diagnostic lines.
#pragma once

#include <functional>
#include <string>

namespace qiv::core {

// Names the calling thread; false when the system refuses (names over 15 bytes).
bool set_thread_name(const char* name);

// Maps -100 (lowest) .. 100 (highest) onto the default scheduling policy's range and applies
// it to the calling thread; with no range (the Linux default policy) nothing changes.
void set_thread_priority(int priority);

// The priority set_thread_priority applies for a policy range, or none when there is none.
// Returns false when the range is empty (max <= 0 or min >= max).
bool map_thread_priority(int priority, int min, int max, int& mapped);

using trace_hook = std::function<void(const std::string& line)>;

// Installs (or, with an empty function, removes) the hook that receives trace lines.
void set_trace_hook(trace_hook hook);

// "[category] text\n" to the hook, trailing CR/LF of the text replaced by one "\n"; while
// logging is on at level trace the text also goes to the log file at that level, under the
// category's name. Nothing is formatted when neither wants it.
void trace_print(const char* category, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace qiv::core
