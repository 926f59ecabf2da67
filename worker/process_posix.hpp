// The POSIX encoder process: fork/exec with two pipes and non-blocking writes.
#pragma once

#include <sys/types.h>

#include "process_backend.hpp"

namespace tolvrane {

class ProcessBackendPosix final : public ProcessBackend {
public:
    ProcessBackendPosix() = default;
    ~ProcessBackendPosix() override;
    ProcessBackendPosix(const ProcessBackendPosix&) = delete;
    ProcessBackendPosix& operator=(const ProcessBackendPosix&) = delete;

    void start(const std::vector<std::string>& arguments, bool audio) override;
    bool running() override;
    bool has_audio_pipe() const override { return audio_fd_ >= 0; }
    std::int64_t write_video(const std::uint8_t* data, std::size_t size) override;
    std::int64_t write_audio(const std::uint8_t* data, std::size_t size) override;
    void close_video_pipe() override;
    void close_audio_pipe() override;
    void send_interrupt() override;
    std::int32_t wait_blocking() override;
    void stop() override;
    std::int32_t pid() const override { return pid_; }
    std::string audio_input_target() const override { return "pipe:3"; }

private:
    void record_status(int status);
    void signal_group(int signal_number) const;

    pid_t pid_ = -1;
    int video_fd_ = -1;
    int audio_fd_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

// Writes the whole buffer to a non-blocking descriptor, waiting for room in slices of
// 200 ms and reporting "pipe-stall" every 2 s of stall. Returns size, or -1 when the
// descriptor is invalid, the write fails or shutdown is requested (errno EINTR).
std::int64_t write_all(int fd, const std::uint8_t* data, std::size_t size, const char* name);

}  // namespace tolvrane
