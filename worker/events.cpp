// JSON event lines on standard output, the shutdown flag and the signal handling.
#include "events.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "event_output.hpp"
#include "standard_error.hpp"

namespace tolvrane {

// Both are stored from a signal handler, which is only sound for lock-free atomics.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_shutdown_requested{false};
std::atomic<int> g_pending_signal{0};

namespace {

constexpr const char* kWorkerName = "tolvrane-worker-native";

// At exit, the time the last events get to reach a reader that is slow, or that stopped
// reading; then the worker ends all the same.
constexpr std::chrono::milliseconds kExitDrainLimit{2000};

// Made at the first event and never destroyed: its thread may still wait on the reader
// while the process ends, so it is finished (drained for a bounded time, then joined)
// at exit instead of being torn down among the static objects.
EventOutput& event_output() {
    static EventOutput* const output = [] {
        auto* made = new EventOutput(STDOUT_FILENO, standard_error_lines());
        std::atexit([] { event_output().finish(kExitDrainLimit); });
        return made;
    }();
    return *output;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    out += json_escape(text);
    out += '"';
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
    if (out.size() > 1) {
        out += ',';
    }
    append_json_string(out, key);
    out += ':';
    append_json_string(out, value);
}

extern "C" void on_shutdown_signal(int signal_number) {
    // Only lock-free atomic stores: nothing here may lock, allocate or write.
    g_shutdown_requested.store(true);
    g_pending_signal.store(signal_number);
}

}  // namespace

std::string json_escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case 0x22:
                out += "\\\"";
                break;
            case 0x5C:
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0D:
                out += "\\r";
                break;
            case 0x09:
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string format_utc(std::time_t seconds) {
    std::tm parts{};
    if (gmtime_r(&seconds, &parts) == nullptr) {
        return {};
    }
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

std::string utc_now() {
    return format_utc(std::time(nullptr));
}

std::string format_event_line(std::string_view event, const EventFields& fields,
                              std::string_view timestamp) {
    std::string line = "{";
    append_member(line, "worker", kWorkerName);
    append_member(line, "event", event);
    append_member(line, "ts", timestamp);
    for (const auto& [key, value] : fields) {  // std::map: byte-wise ascending keys
        append_member(line, key, value);
    }
    line += '}';
    return line;
}

void emit_json_event(std::string_view event, const EventFields& fields) {
    std::string line = format_event_line(event, fields, utc_now());
    line += '\n';
    event_output().post(std::move(line), event == "heartbeat");
}

bool flush_events(std::chrono::milliseconds limit) {
    return event_output().flush(limit);
}

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = on_shutdown_signal;
    sigemptyset(&action.sa_mask);
    // Stays installed; interrupted system calls restart, so a blocking wait for the
    // encoder is not cut short by a second signal.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    // An ignored SIGCHLD survives exec: a parent that ignores it would have the kernel
    // reap the encoder at once, and the worker could never collect its exit status.
    struct sigaction child_default {};
    child_default.sa_handler = SIG_DFL;
    sigemptyset(&child_default.sa_mask);
    sigaction(SIGCHLD, &child_default, nullptr);

    // A blocked signal mask survives exec too: with SIGINT or SIGTERM blocked the worker
    // would never hear a request to stop, and the encoder, which inherits the mask from
    // this thread, never its interrupt.
    sigset_t shutdown_signals;
    sigemptyset(&shutdown_signals);
    sigaddset(&shutdown_signals, SIGINT);
    sigaddset(&shutdown_signals, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &shutdown_signals, nullptr);
}

const char* signal_event_name(int signal_number) {
    switch (signal_number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "UNKNOWN";
    }
}

void emit_pending_signal_event() {
    const int signal_number = g_pending_signal.exchange(0);
    if (signal_number != 0) {
        emit_json_event("signal", {{"signal", signal_event_name(signal_number)}});
    }
}

}  // namespace tolvrane
