// Logging: named loggers share one process-wide sink whose writer thread "logger" formats
// the queued messages into lines and writes them in large blocks to
// "<qiv.log.dir or the temporary folder>/qiv_log_<pid>.txt". Logging is off unless
// "qiv.log.enable" is true; a logger without a sink costs one comparison per call.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

namespace Processing::QIV::Config {

enum log_level : int32_t {
    log_trace = 0,
    log_debug = 1,
    log_info = 2,
    log_warning = 3,
    log_error = 4,
    log_critical = 5,
    log_off = 6,
    log_print_level = 7,
};

// The printed name of a level ("trace" .. "critical", "off", "print"); "?" outside.
const char* log_level_name(int level);
// A configurable level name ("trace" .. "off", case-sensitive) to its level; -1 otherwise.
int log_level_from_name(const std::string& name);

// What a logger takes from the configuration when it is created.
struct log_settings {
    bool enable = false;
    int threshold = log_info;
    std::string dir;  // empty: the temporary folder
};
log_settings log_settings_from_config();

// The log file of this process for a folder setting.
std::string log_file_path(const std::string& dir);

class logger {
public:
    class sink;

    // Reads the settings from the configuration.
    explicit logger(std::string name);
    logger(std::string name, const log_settings& settings);
    ~logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    const std::string& name() const { return name_; }
    int threshold() const { return threshold_; }
    // True when the logger writes at this level; callers may skip building arguments.
    bool enabled_for(int level) const { return sink_ != nullptr && level >= threshold_; }

    void vprint(int level, const char* format, va_list args);

private:
    std::string name_;
    int threshold_ = log_info;
    std::shared_ptr<sink> sink_;
};

// The logger of that name, created on first use; existed tells whether it was alive.
std::shared_ptr<logger> get_logger(const std::string& name, bool* existed = nullptr);

// Trace lines ("[category] text") reach the log file at level trace while logging is on at
// that level; trace_print asks first, so nothing is formatted otherwise.
bool log_takes_trace_lines();
void log_trace_line(const char* category, const std::string& text);

void log_print(const std::shared_ptr<logger>& log, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_vprint(const std::shared_ptr<logger>& log, int level, const char* format, va_list args);

}  // namespace Processing::QIV::Config
