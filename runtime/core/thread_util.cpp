// Thread naming and priority, and the process-wide trace hook.
#include "core/thread_util.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/log.hpp"
#include "core/text.hpp"

namespace qiv::core {

namespace {

// Sends diagnostic lines to a replaceable hook and, at trace level, to the log, and sets the name
// and scheduling priority of the calling thread. The hook lives in one slot that set_trace_hook
// writes under the exclusive lock and trace_print reads under the shared lock. The thread
// functions report what they attempt or fail to do through that same path.
struct trace_slot {
    std::shared_mutex lock;
    trace_hook hook;
};

trace_slot& tracing() {
    static trace_slot slot;
    return slot;
}

// Builds the slot while statics are set up, so it outlives objects constructed after it, which can
// then still trace while being destroyed.
[[maybe_unused]] const bool trace_slot_built_at_load = (tracing(), true);

}  // namespace

void set_trace_hook(trace_hook hook) {
    auto& slot = tracing();
    std::unique_lock lock(slot.lock);
    slot.hook = std::move(hook);
}

void trace_print(const char* category, const char* format, ...) {
    // While logging runs at trace level the line goes to the log file as well: a trace line
    // is a line the runtime writes, and an operator who asked for everything gets it.
    const bool to_log = Processing::QIV::Config::log_takes_trace_lines();
    auto& slot = tracing();
    // The shared lock stays held while the hook runs: threads may trace at the same time, and
    // set_trace_hook waits for running hooks, so a hook must not call it.
    std::shared_lock lock(slot.lock);
    if (!slot.hook && !to_log)
        return;
    va_list args;
    va_start(args, format);
    std::string text = string_vprintf(format, args);
    va_end(args);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    if (to_log)
        Processing::QIV::Config::log_trace_line(category, text);
    if (!slot.hook)
        return;
    std::string line;
    line.reserve(text.size() + std::strlen(category) + 4);
    line += '[';
    line += category;
    line += "] ";
    line += text;
    line += '\n';
    slot.hook(line);
}

bool set_thread_name(const char* name) {
    trace_print("THREAD", "Name=%s", name);
    return pthread_setname_np(pthread_self(), name) == 0;
}

bool map_thread_priority(int priority, int min, int max, int& mapped) {
    if (max <= 0 || min >= max)
        return false;
    // The added 100 rounds to the nearest step: for 1..99, priority 0 gives 1 + (98 * 100 + 100) /
    // 200 = 50. The clamps below catch priorities outside -100..100.
    int p = min + ((max - min) * (priority + 100) + 100) / 200;
    if (p < min)
        p = min;
    if (p > max)
        p = max;
    mapped = p;
    return true;
}

void set_thread_priority(int priority) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        trace_print("THREAD", "Can't create thread attributes");
        return;
    }
    int policy = 0;
    // Freshly initialized attributes yield the default policy, not the one the thread runs under
    // now.
    if (pthread_attr_getschedpolicy(&attr, &policy) == 0) {
        int mapped = 0;
        if (!map_thread_priority(priority, sched_get_priority_min(policy),
                                 sched_get_priority_max(policy), mapped)) {
            trace_print("THREAD",
                        "Can't change thread priority because there is no priority range.");
        } else {
            sched_param param{};
            param.sched_priority = mapped;
            if (pthread_setschedparam(pthread_self(), policy, &param) != 0) {
                trace_print("THREAD", "Failure to set the thread priority level");
            }
        }
    }
    pthread_attr_destroy(&attr);
}

}  // namespace qiv::core
