// The encoder process seen by the run loop and the pipe writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvrane {

class ProcessBackend {
public:
    virtual ~ProcessBackend() = default;

    // Starts the encoder: arguments[0] looked up on the search path, pictures on its
    // stdin, sound (when audio) on its descriptor 3. Throws std::runtime_error.
    virtual void start(const std::vector<std::string>& arguments, bool audio) = 0;
    // Collects the child's status without blocking; false once it has ended.
    virtual bool running() = 0;
    virtual bool has_audio_pipe() const = 0;
    // Write the whole buffer; size on success, -1 on failure or requested shutdown.
    virtual std::int64_t write_video(const std::uint8_t* data, std::size_t size) = 0;
    virtual std::int64_t write_audio(const std::uint8_t* data, std::size_t size) = 0;
    virtual void close_video_pipe() = 0;
    virtual void close_audio_pipe() = 0;
    // SIGINT to the encoder's process group.
    virtual void send_interrupt() = 0;
    // Waits for the child and returns its exit code (see exit_code_from_wait_status).
    virtual std::int32_t wait_blocking() = 0;
    // Closes the pipes, SIGTERM, up to about 5 s of grace, then SIGKILL and reap.
    virtual void stop() = 0;
    virtual std::int32_t pid() const = 0;
    // The name under which the encoder reads descriptor 3.
    virtual std::string audio_input_target() const = 0;
};

std::unique_ptr<ProcessBackend> create_process_backend();

// 0 when nothing was collected; the exit status of a normal end; 128 + the signal
// number of a child ended by a signal; 1 for anything else.
std::int32_t exit_code_from_wait_status(bool exited, int status);

}  // namespace tolvrane
