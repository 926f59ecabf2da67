// Named loggers and the shared sink whose "logger" thread writes the log file.
#include "core/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "core/lockfree_ring.hpp"
#include "core/process.hpp"

namespace Processing::QIV::Config {

namespace {

constexpr const char* printed_level_names[] = {"trace", "debug",    "info", "warning",
                                               "error", "critical", "off",  "print"};
constexpr size_t text_buffer_size = 8192;
constexpr size_t write_buffer_size = 1 << 20;
constexpr size_t line_buffer_size = 16384;

int64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

const std::map<std::string, int>& configurable_levels() {
    static const std::map<std::string, int> table = {
        {"trace", log_trace},     {"debug", log_debug}, {"info", log_info},
        {"warning", log_warning}, {"error", log_error}, {"critical", log_critical},
        {"off", log_off}};
    return table;
}

// Counts the live sinks at trace level, so that trace lines are formatted only while one lives.
std::atomic<int> trace_sinks{0};

struct log_entry {
    int64_t time_ns;
    int level;
    std::string logger_name;
    char* text;
};

}  // namespace

const char* log_level_name(int level) {
    if (level < 0 || level > log_print_level)
        return "?";
    return printed_level_names[level];
}

int log_level_from_name(const std::string& name) {
    const auto& table = configurable_levels();
    const auto it = table.find(name);
    return it == table.end() ? -1 : it->second;
}

log_settings log_settings_from_config() {
    using namespace qiv::core;
    log_settings s;
    s.enable = config_get_bool(nullptr, "qiv.log.enable");
    if (!s.enable)
        return s;
    const int level = log_level_from_name(config_get_string(nullptr, "qiv.log.level"));
    if (level >= 0)
        s.threshold = level;
    s.dir = config_get_string(nullptr, "qiv.log.dir");
    return s;
}

std::string log_file_path(const std::string& dir) {
    std::string path = dir.empty() ? qiv::core::temp_directory() : dir;
    if (path.back() != '/')
        path += '/';
    return path + "qiv_log_" + std::to_string(getpid()) + ".txt";
}

namespace {

// Opens the log file for appending. Its name is predictable and its folder is often shared
// (the temporary folder), so what another user may have put there first is refused rather
// than written through: a link at the name, and anything that is not a regular file (a pipe
// there would block the open until somebody read it). Null with errno set on failure.
std::FILE* open_log_file(const std::string& path) {
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);  // writes wait again, as they do on any regular file
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

}  // namespace

class logger::sink {
public:
    sink(const std::string& path, int threshold)
        : buffer_(write_buffer_size), threshold_(threshold) {
        file_ = open_log_file(path);
        open_error_ = file_ == nullptr ? errno : 0;
        if (file_ == nullptr)
            return;
        writer_ = std::thread([this] { writer_loop(); });
        // Only a sink that writes counts: a folder that failed before the fallback opened
        // must not take the fallback's count away.
        if (takes_trace_lines())
            trace_sinks.fetch_add(1);
    }

    ~sink() {
        if (takes_trace_lines())
            trace_sinks.fetch_sub(1);
        if (writer_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stop_ = true;
            }
            wake_.notify_all();
            writer_.join();
        }
        if (file_ != nullptr) {
            write_out();
            std::fclose(file_);
        }
        pool_.drain([](char* text) { delete[] text; });
    }

    bool opened() const { return file_ != nullptr; }
    int open_error() const { return open_error_; }
    // The trace lines of the process go into this sink when the loggers that made it are at
    // trace level and its file opened.
    bool takes_trace_lines() const { return opened() && threshold_ <= log_trace; }

    void submit(int64_t time_ns, int level, const std::string& name, const char* format,
                va_list args) {
        char* text = take_text();
        const int n = std::vsnprintf(text, text_buffer_size, format, args);
        if (n <= 0) {
            give_back(text);
            return;
        }
        queue_text(time_ns, level, name, text);
    }

    // A line already formatted elsewhere (a trace line), cut like a formatted one.
    void submit_text(int64_t time_ns, int level, const std::string& name, const std::string& line) {
        if (line.empty())
            return;
        char* text = take_text();
        const size_t length = std::min(line.size(), text_buffer_size - 1);
        std::memcpy(text, line.data(), length);
        text[length] = '\0';
        queue_text(time_ns, level, name, text);
    }

private:
    using clock = std::chrono::steady_clock;

    // Ends the text with a newline and queues it; the entry owns the buffer from here. A text
    // that begins with NUL is queued as it is: it is the flush request, which the writer
    // answers by writing out what it holds, in order with the lines queued before it.
    void queue_text(int64_t time_ns, int level, const std::string& name, char* text) {
        const size_t length = std::strlen(text);
        if (length > 0 && text[length - 1] != '\n') {
            // The buffer has one byte beyond the formatting limit for this newline.
            text[length] = '\n';
            text[length + 1] = '\0';
        }
        {
            std::lock_guard lock(mutex_);
            if (stop_) {
                give_back(text);
                return;
            }
            queue_.push_back(log_entry{time_ns, level, name, text});
        }
        wake_.notify_all();
    }

    char* take_text() {
        char* text = pool_.take();
        return text != nullptr ? text : new char[text_buffer_size + 1];
    }

    void give_back(char* text) {
        if (!pool_.give_back(text))
            delete[] text;
    }

    void write_out() {
        if (fill_ > 0) {
            std::fwrite(buffer_.data(), 1, fill_, file_);
            std::fflush(file_);
            fill_ = 0;
        }
    }

    // Formats one entry into the write buffer; with timed, also writes when the period has
    // passed since the last write.
    void append_entry(const log_entry& entry, bool timed) {
        if (entry.text[0] == '\0') {
            last_write_ = clock::now();
            write_out();
            return;
        }
        const time_t seconds = static_cast<time_t>(entry.time_ns / 1'000'000'000);
        tm local{};
        localtime_r(&seconds, &local);
        char time_text[64];
        std::strftime(time_text, sizeof(time_text), "%Y-%m-%d %H:%M:%S", &local);
        const long ms = static_cast<long>((entry.time_ns / 1'000'000) % 1000);
        int n = std::snprintf(line_.data(), line_.size(), "[%s.%03ld] [%s] [%s] %s", time_text, ms,
                              entry.logger_name.c_str(), log_level_name(entry.level), entry.text);
        if (n < 0)
            return;
        size_t length = std::min(static_cast<size_t>(n), line_.size() - 1);
        const char* p = line_.data();
        while (length > 0) {
            const size_t piece = std::min(length, buffer_.size() - fill_);
            std::memcpy(buffer_.data() + fill_, p, piece);
            fill_ += piece;
            p += piece;
            length -= piece;
            const auto now = clock::now();
            if (fill_ == buffer_.size()) {
                write_out();
                last_write_ = now;
            } else if (timed && now - last_write_ >= period_) {
                last_write_ = now;
                write_out();
            }
        }
    }

    void writer_loop() {
        // Named without a trace line: a trace line from this thread could hold the last
        // reference to its own sink, whose release joins this thread.
        pthread_setname_np(pthread_self(), "logger");
        std::unique_lock lock(mutex_);
        bool last_write_set = false;
        for (;;) {
            if (stop_)
                break;
            if (queue_.empty() && fill_ == 0) {
                wake_.wait(lock);
                continue;
            }
            if (queue_.empty()) {
                const auto deadline = clock::now() + period_;
                wake_.wait_until(lock, deadline, [&] { return stop_ || !queue_.empty(); });
                if (stop_)
                    break;
                if (queue_.empty()) {
                    // The period ran out while idle: write and let the cached buffers go.
                    last_write_ = clock::now();
                    last_write_set = true;
                    lock.unlock();
                    write_out();
                    pool_.drain([](char* text) { delete[] text; });
                    lock.lock();
                    continue;
                }
            }
            if (!last_write_set) {
                last_write_ = clock::now();
                last_write_set = true;
            }
            log_entry entry = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            append_entry(entry, true);
            give_back(entry.text);
            lock.lock();
        }
        // Stopping: everything still queued is written, nothing is lost.
        while (!queue_.empty()) {
            log_entry entry = std::move(queue_.front());
            queue_.pop_front();
            append_entry(entry, false);
            give_back(entry.text);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<log_entry> queue_;
    bool stop_ = false;
    std::thread writer_;
    std::FILE* file_ = nullptr;
    int open_error_ = 0;
    std::vector<char> buffer_;
    const int threshold_;
    size_t fill_ = 0;
    const std::chrono::seconds period_{5};
    clock::time_point last_write_{};
    std::vector<char> line_ = std::vector<char>(line_buffer_size);
    qiv::core::recycle_pool<char, 256> pool_;
};

namespace {

struct logging_state {
    std::mutex registry_lock;
    std::map<std::string, std::weak_ptr<logger>> registry;
    std::mutex sink_creation;
    std::weak_ptr<logger::sink> sink_slot;
    // The last configured folder that could not take the log file; reported once.
    std::string unusable_dir_reported;
};

logging_state& state() {
    static logging_state s;
    return s;
}

[[maybe_unused]] const bool built_at_load = (configurable_levels(), state(), true);

// An operator who set a log folder must hear that it is not used, even with no log file to
// read: one line on standard error per folder setting.
void report_unusable_dir(logging_state& s, const std::string& dir, int error,
                         const std::string& fallback) {
    if (s.unusable_dir_reported == dir)
        return;
    s.unusable_dir_reported = dir;
    std::fprintf(stderr, "qiv: the log folder \"%s\" cannot be used (%s); the log goes to %s\n",
                 dir.c_str(), std::strerror(error), fallback.c_str());
}

// Opens the sink for the settings; a configured folder that cannot take the file falls back
// to the temporary folder. Runs under the creation mutex.
std::shared_ptr<logger::sink> open_sink(logging_state& s, const log_settings& settings) {
    auto created = std::make_shared<logger::sink>(log_file_path(settings.dir), settings.threshold);
    if (!created->opened() && !settings.dir.empty()) {
        const std::string fallback = log_file_path(std::string());
        report_unusable_dir(s, settings.dir, created->open_error(), fallback);
        created = std::make_shared<logger::sink>(fallback, settings.threshold);
    }
    return created->opened() ? created : nullptr;
}

}  // namespace

logger::logger(std::string name) : logger(std::move(name), log_settings_from_config()) {}

logger::logger(std::string name, const log_settings& settings) : name_(std::move(name)) {
    if (!settings.enable)
        return;
    threshold_ = settings.threshold;
    auto& s = state();
    std::lock_guard lock(s.sink_creation);
    if ((sink_ = s.sink_slot.lock()))
        return;
    sink_ = open_sink(s, settings);
    if (sink_)
        s.sink_slot = sink_;
}

logger::~logger() = default;

void logger::vprint(int level, const char* format, va_list args) {
    const int64_t now = realtime_ns();
    if (!enabled_for(level))
        return;
    sink_->submit(now, level, name_, format, args);
}

std::shared_ptr<logger> get_logger(const std::string& name, bool* existed) {
    auto& s = state();
    std::lock_guard lock(s.registry_lock);
    auto& slot = s.registry[name];
    if (auto live = slot.lock()) {
        if (existed)
            *existed = true;
        return live;
    }
    auto created = std::make_shared<logger>(name);
    slot = created;
    if (existed)
        *existed = false;
    return created;
}

bool log_takes_trace_lines() {
    return trace_sinks.load(std::memory_order_relaxed) > 0;
}

void log_trace_line(const char* category, const std::string& text) {
    std::shared_ptr<logger::sink> target;
    {
        auto& s = state();
        std::lock_guard lock(s.sink_creation);
        target = s.sink_slot.lock();
    }
    if (target && target->takes_trace_lines())
        target->submit_text(realtime_ns(), log_trace, category, text);
}

void log_vprint(const std::shared_ptr<logger>& log, int level, const char* format, va_list args) {
    if (log)
        log->vprint(level, format, args);
}

void log_print(const std::shared_ptr<logger>& log, int level, const char* format, ...) {
    if (!log || !log->enabled_for(level))
        return;
    va_list args;
    va_start(args, format);
    log->vprint(level, format, args);
    va_end(args);
}

}  // namespace Processing::QIV::Config

namespace qiv::core {

bool config_validate_log_level(std::string& text, config_object_list* list) {
    if (list != nullptr)
        return false;
    const int level = Processing::QIV::Config::log_level_from_name(text);
    return level >= 0 && level <= Processing::QIV::Config::log_critical;
}

}  // namespace qiv::core
