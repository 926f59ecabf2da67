#include "pipe_writer.hpp"

#include "events.hpp"

namespace tolvrane {

AsyncPipeWriter::~AsyncPipeWriter() {
    stop();
}

void AsyncPipeWriter::start(ProcessBackend* backend, bool is_audio) {
    {
        const std::lock_guard lock(mutex_);
        backend_ = backend;
        is_audio_ = is_audio;
        running_ = true;
    }
    thread_ = std::thread(&AsyncPipeWriter::run, this);
}

void AsyncPipeWriter::push(ByteBuffer buffer) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(buffer));
    }
    condition_.notify_one();
}

void AsyncPipeWriter::stop() {
    {
        const std::lock_guard lock(mutex_);
        running_ = false;
    }
    condition_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void AsyncPipeWriter::run() {
    while (true) {
        ByteBuffer buffer;
        {
            std::unique_lock lock(mutex_);
            condition_.wait(lock, [this] {
                return !queue_.empty() || !running_ || g_shutdown_requested.load();
            });
            if (g_shutdown_requested.load() || (queue_.empty() && !running_)) {
                return;
            }
            buffer = std::move(queue_.front());
            queue_.pop_front();
        }
        if (buffer.empty() || backend_ == nullptr) {
            continue;
        }
        const std::int64_t result = is_audio_ ? backend_->write_audio(buffer.data(), buffer.size())
                                              : backend_->write_video(buffer.data(), buffer.size());
        if (result < 0) {
            emit_json_event("write-failed", {{"pipe", is_audio_ ? "audio" : "video"}});
            g_shutdown_requested.store(true);
            return;
        }
    }
}

}  // namespace tolvrane
