// The whole road with real programs: the test source, the worker (which starts ffmpeg)
// and an SRT listener writing the relayed stream to a file, all on loopback. Inside the
// Avahi namespace wrapper the source announces itself through mDNS; elsewhere through a
// discovery server of its own on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "worker/test_support.hpp"

namespace e2e {

using namespace std::chrono_literals;

struct worker_event {
    std::string name;
    std::map<std::string, std::string> fields;
};

// What ffprobe says of the relayed file.
struct probed_file {
    std::string video_codec, audio_codec;
    int width = 0, height = 0;
    std::string frame_rate;  // r_frame_rate
    int audio_rate = 0, audio_channels = 0;
    double duration = 0;
    long video_packets = 0, audio_packets = 0;
};

// The program's full path from PATH, empty when it is not there.
std::string find_program(const std::string& name);

// An empty text when every program the tests need is there and the worker can relay,
// else why the relay tests cannot run.
std::string relay_unavailable_reason();

class relay_run : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Starts the test source with extra options and waits until it listens.
    void start_source(const std::vector<std::string>& extra = {});
    // One command line to the source (see the test source's usage).
    void source_command(const std::string& command);
    std::string source_output() const { return source_->out(); }
    int source_lines(const std::string& text) const;
    void start_listener();
    // Starts the worker for this test's source (or `source_name`), with extra options
    // and environment entries.
    void start_worker(const std::vector<std::string>& extra = {},
                      const std::vector<std::string>& environment = {},
                      const std::string& source_name = "");

    std::vector<worker_event> events() const;
    std::optional<worker_event> wait_for_event(const std::string& name,
                                               std::chrono::milliseconds limit,
                                               size_t occurrence = 1) const;
    // frames_received of the last heartbeat, -1 when none yet.
    long last_frames_received() const;
    // SIGINT to the worker; its exit status (-1 when it did not end within the limit).
    int interrupt_worker(std::chrono::milliseconds limit = 20s);
    int wait_worker(std::chrono::milliseconds limit);
    std::string worker_errors() const { return worker_->err(); }
    // The listener's file, after stopping the listener.
    probed_file probe_output();
    std::string output_file() const { return dir_->file("relay.ts"); }
    // Video packets the listener has written so far (the listener goes on).
    long relayed_video_packets() const;
    // Waits until the listener has written at least `packets` video packets; the count
    // reached (below `packets` when the limit passed first).
    long wait_for_relayed_video(long packets, std::chrono::milliseconds limit) const;

protected:
    // Stops this row's programs and prepares a fresh source name, folder and port, for a
    // table of runs in one test.
    void next_row();

    std::string name_;
    std::unique_ptr<worker_test::TempDir> dir_;
    std::unique_ptr<worker_test::BackgroundProgram> source_, listener_, worker_;
    std::string discovery_server_;
    int srt_port_ = 0;
    int command_fd_ = -1;
};

// VmRSS of a process in KiB; -1 once it is gone.
long resident_kib(int pid);

// The status the worker derives from the encoder's: 0, 130 and 143 read as 0, and 255
// too when the worker itself interrupted the encoder.
int derived_exit_status(int encoder_status, bool interrupted_by_worker);

}  // namespace e2e
