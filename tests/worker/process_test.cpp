// Tests of starting, feeding and stopping the encoder process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "event_capture.hpp"
#include "events.hpp"
#include "process_posix.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using tolvrane::exit_code_from_wait_status;
using worker_test::file_exists;
using worker_test::pattern_bytes;
using worker_test::read_file;
using worker_test::wait_until;

// Drives the real process backend with a fake encoder program and checks what comes back: bytes
// written to files, a start-up report, exit codes, or events on standard output. Most tests start
// a process, wait until it has reached the state they need, feed or signal it, and then collect
// its code with wait_blocking(). Tests that install the worker's signal handlers or close low
// descriptors do so inside EXPECT_EXIT, whose child process takes those changes with it when it
// exits.
class EncoderProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag is global and the full-pipe test leaves it set; a leftover true could make a
        // blocked write in the next test give up at once.
        tolvrane::g_shutdown_requested.store(false);
        signal(SIGPIPE, SIG_IGN);  // as the worker does
    }

    std::vector<std::string> fake(std::vector<std::string> options) const {
        // The first element of a command is the program to run: fake({"--exit", "3"}) becomes
        // {FAKE_ENCODER_PATH, "--exit", "3"}.
        options.insert(options.begin(), FAKE_ENCODER_PATH);
        return options;
    }

    // The report the fake encoder writes when it starts.
    std::string report(const std::string& path) const {
        // The file's existence also tells the caller that the encoder is up, so some tests call
        // this only to wait. ASSERT cannot be used in a function that returns a value; after a
        // timeout the read goes on and the caller's own checks fail.
        EXPECT_TRUE(wait_until([&] { return file_exists(path); }, 10s));
        return read_file(path);
    }

    // Members are destroyed in reverse order, so process_ goes first, while dir_ still exists.
    worker_test::TempDir dir_;
    std::unique_ptr<tolvrane::ProcessBackend> process_ = tolvrane::create_process_backend();
};

TEST_F(EncoderProcess, BothPipesDeliverEveryByteInOrder) {
    const std::string video_out = dir_.file("video");
    const std::string audio_out = dir_.file("audio");
    // Exit code 3 cannot be mistaken for a default of 0, so it proves that the encoder's own
    // status comes back.
    process_->start(fake({"--video-out", video_out, "--audio-out", audio_out, "--exit", "3"}),
                    true);
    ASSERT_GT(process_->pid(), 0);
    ASSERT_TRUE(process_->has_audio_pipe());
    EXPECT_EQ(process_->audio_input_target(), "pipe:3");

    // Chunks larger than a pipe's buffer, written from two threads as the writers do.
    std::vector<std::vector<std::uint8_t>> video, audio;
    for (std::uint32_t i = 0; i < 3; ++i) {
        video.push_back(pattern_bytes(700'001, i));
        audio.push_back(pattern_bytes(150'000 + i, 100 + i));
    }
    // Each input needs its own thread: with one, a write blocked on a full pipe would hold back
    // the other input, which the encoder may be waiting for.
    std::thread audio_thread([&] {
        for (const auto& chunk : audio) {
            EXPECT_EQ(process_->write_audio(chunk.data(), chunk.size()),
                      static_cast<std::int64_t>(chunk.size()));
        }
    });
    for (const auto& chunk : video) {
        EXPECT_EQ(process_->write_video(chunk.data(), chunk.size()),
                  static_cast<std::int64_t>(chunk.size()));
    }
    // An empty write succeeds with 0, not -1, and adds nothing to the stream compared below.
    EXPECT_EQ(process_->write_video(video[0].data(), 0), 0);
    audio_thread.join();
    // The encoder sees the end of an input only when its write end is closed, so both are closed
    // before the blocking wait.
    process_->close_video_pipe();
    process_->close_audio_pipe();
    process_->close_audio_pipe();  // twice is harmless
    EXPECT_EQ(process_->wait_blocking(), 3);
    // Collecting the child resets the pid, since the kernel may give the old number to another
    // process.
    EXPECT_EQ(process_->pid(), -1);
    EXPECT_FALSE(process_->running());

    std::string expected_video, expected_audio;
    for (const auto& chunk : video)
        expected_video.append(chunk.begin(), chunk.end());
    for (const auto& chunk : audio)
        expected_audio.append(chunk.begin(), chunk.end());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(read_file(video_out) == expected_video);
    EXPECT_TRUE(read_file(audio_out) == expected_audio);
}

// The encoder leads its own process group, gets SIGPIPE back at its default, and
// inherits no descriptor of the worker but its inputs, stdout and stderr.
TEST_F(EncoderProcess, ChildInheritsOnlyItsInputsAndLeadsItsOwnGroup) {
    // dup() returns a descriptor without close-on-exec, so it would survive into the encoder and
    // lengthen the "fds" line unless start() keeps it out.
    const int stray = dup(STDERR_FILENO);  // an inheritable descriptor of the worker
    ASSERT_GE(stray, 0);
    for (const bool audio : {true, false}) {
        SCOPED_TRACE(audio ? "with sound" : "without sound");
        const std::string path = dir_.file(audio ? "report-audio" : "report-video");
        auto process = tolvrane::create_process_backend();
        process->start(fake({"--report", path}), audio);
        const std::string text = report(path);
        // The newline is part of the match, so a further descriptor after the expected ones fails
        // it. Without sound, 3 must be absent too.
        EXPECT_NE(text.find(audio ? "fds 0 1 2 3\n" : "fds 0 1 2\n"), std::string::npos) << text;
        EXPECT_NE(text.find("pgid " + std::to_string(process->pid()) + "\n"), std::string::npos)
            << text;
        // An ignored signal stays ignored across exec, and SetUp ignores SIGPIPE, so 0 here means
        // it was reset for the child.
        EXPECT_NE(text.find("sigpipe_ignored 0"), std::string::npos) << text;
        EXPECT_EQ(process->has_audio_pipe(), audio);
        process->close_video_pipe();
        process->close_audio_pipe();
        EXPECT_EQ(process->wait_blocking(), 0);
    }
    close(stray);
}

TEST_F(EncoderProcess, ExitCodeMapping) {
    // A wait status holds the exit code in bits 8 to 15 and the ending signal in the low 7 bits.
    // So 3 << 8 (768) maps to 3, and a signal maps to 128 plus its number: SIGINT (2) gives 130,
    // SIGTERM (15) 143, SIGKILL (9) 137.
    const struct {
        bool exited;
        int status;
        int code;
    } cases[] = {
        {false, 0, 0},
        {true, 0, 0},
        {true, 3 << 8, 3},
        {true, 255 << 8, 255},
        {true, SIGINT, 130},
        {true, SIGTERM, 143},
        {true, SIGKILL, 137},
        {true, 0x7f | (SIGSTOP << 8), 1},  // stopped: neither exited nor signalled
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exit_code_from_wait_status(c.exited, c.status), c.code) << c.status;
    }
}

// A worker started by a parent that ignores SIGCHLD inherits that: without the worker's
// own signal set-up the kernel reaps the encoder itself and its status is lost ("waitpid()
// failed." instead of the encoder's code).
TEST_F(EncoderProcess, StatusIsCollectedWhenTheWorkerInheritedAnIgnoredChildSignal) {
    EXPECT_EXIT(
        {
            signal(SIGCHLD, SIG_IGN);
            tolvrane::install_signal_handlers();
            const auto process = tolvrane::create_process_backend();
            process->start({"/bin/sh", "-c", "exit 3"}, false);
            while (process->running()) {
                // running() collects the child once it has ended, and wait_blocking() then returns
                // the stored code.
                std::this_thread::sleep_for(10ms);
            }
            std::exit(process->wait_blocking() == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(EncoderProcess, InterruptEndsTheEncoderWith130) {
    const std::string path = dir_.file("report");
    process_->start(fake({"--hold", "--report", path}), false);
    // Waits for the report so that the interrupt reaches the running fake encoder, not a child
    // that has yet to exec it.
    report(path);
    process_->send_interrupt();
    EXPECT_TRUE(wait_until([&] { return !process_->running(); }, 10s));
    EXPECT_EQ(process_->wait_blocking(), 130);
    EXPECT_EQ(process_->wait_blocking(), 130);  // collected once, same code again
}

TEST_F(EncoderProcess, StopTerminatesAndEscalatesToKillWhenIgnored) {
    process_->start(fake({"--hold"}), true);
    process_->stop();
    // 143 is 128 + SIGTERM, so this encoder went at the first request; 137 would mean it had to be
    // killed.
    EXPECT_EQ(process_->wait_blocking(), 143);
    EXPECT_FALSE(process_->has_audio_pipe());

    const std::string path = dir_.file("report");
    auto stubborn = tolvrane::create_process_backend();
    stubborn->start(fake({"--hold", "--ignore-term", "--report", path}), false);
    report(path);  // SIGTERM is ignored from here on
    const auto begin = std::chrono::steady_clock::now();
    stubborn->stop();
    const auto took = std::chrono::steady_clock::now() - begin;
    // stop() blocks its caller while the encoder has time to finish; SIGKILL follows only after
    // that. The lower limit proves the grace period, the upper one that it ends.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(stubborn->wait_blocking(), 137);
    stubborn->stop();  // nothing left: closes nothing, signals nothing
    EXPECT_EQ(stubborn->pid(), -1);
}

TEST_F(EncoderProcess, EncoderThatEndedIsCollectedAndItsPipeFails) {
    process_->start(fake({"--exit", "5"}), true);
    ASSERT_TRUE(wait_until([&] { return !process_->running(); }, 10s));
    // No wait_blocking() has run yet: the running() call that returned false did the collecting.
    EXPECT_EQ(process_->pid(), -1);
    const auto data = pattern_bytes(200'000, 7);
    // Broken pipe: the reader is gone; SIGPIPE is ignored, the write reports failure.
    EXPECT_EQ(process_->write_video(data.data(), data.size()), -1);
    EXPECT_EQ(process_->write_audio(data.data(), data.size()), -1);
    EXPECT_EQ(process_->wait_blocking(), 5);  // no wait: already collected
    process_->stop();
    // A stop() after the end must not replace the stored code.
    EXPECT_EQ(process_->wait_blocking(), 5);
    EXPECT_EQ(process_->write_video(data.data(), data.size()), -1);  // pipes closed
}

TEST_F(EncoderProcess, StartFailures) {
    // An empty command throws in the caller. A program that cannot be found, below, does not:
    // start() returns and the child ends with 127.
    try {
        process_->start({}, false);
        FAIL() << "empty command accepted";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Cannot start empty command.");
    }
    // A name with a slash is tried as it stands, a bare name is looked up on PATH; both must fail
    // the same way.
    for (const std::string program : {"/nonexistent/encoder", "tolvrane-no-such-encoder"}) {
        ::testing::internal::CaptureStderr();
        // The capture begins before start() because the child inherits stderr as it is then, and
        // is read after the wait so that the message is complete.
        auto process = tolvrane::create_process_backend();
        process->start({program, "-i", "-"}, true);
        EXPECT_TRUE(wait_until([&] { return !process->running(); }, 10s));
        EXPECT_EQ(process->wait_blocking(), 127);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "execvp: No such file or directory\n")
            << program;
    }
}

TEST_F(EncoderProcess, ProgramIsFoundOnTheSearchPathAndScriptsRunThroughTheShell) {
    const std::string fake_path = FAKE_ENCODER_PATH;
    const std::string fake_dir = fake_path.substr(0, fake_path.rfind('/'));
    const std::string fake_name = fake_path.substr(fake_path.rfind('/') + 1);
    const char* old_path = std::getenv("PATH");
    // The missing folder comes first to show that the search goes on after a miss. The old PATH
    // stays at the end, as the change lasts beyond this test.
    const std::string path = "/nonexistent-folder:" + fake_dir + ":" + (old_path ? old_path : "");
    setenv("PATH", path.c_str(), 1);
    process_->start({fake_name, "--exit", "6"}, false);
    process_->close_video_pipe();
    EXPECT_EQ(process_->wait_blocking(), 6);

    // The kernel refuses such a file with ENOEXEC, and execvp then hands it to the shell.
    const std::string script = dir_.file("plain-script");  // no "#!" line
    std::ofstream(script) << "read -r line\nexit 9\n";
    chmod(script.c_str(), 0755);
    auto shell_run = tolvrane::create_process_backend();
    shell_run->start({script}, false);
    // The newline completes the script's read, so it reaches exit 9 without the pipe being closed.
    const std::string line = "hello\n";
    EXPECT_EQ(
        shell_run->write_video(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()),
        static_cast<std::int64_t>(line.size()));
    EXPECT_EQ(shell_run->wait_blocking(), 9);
}

// A signal to the worker while it waits for the encoder does not cut the wait short.
TEST_F(EncoderProcess, SignalDuringTheBlockingWaitDoesNotEndIt) {
    const std::string path = dir_.file("report");
    EXPECT_EXIT(
        {
            tolvrane::install_signal_handlers();
            auto process = tolvrane::create_process_backend();
            process->start(fake({"--hold", "--report", path}), false);
            report(path);
            const pid_t child = process->pid();
            const pthread_t waiter = pthread_self();
            std::thread signaller([&] {
                // Gives the main thread time to enter wait_blocking() before the signal arrives.
                std::this_thread::sleep_for(200ms);
                // Aimed at the waiting thread, because a signal sent to the whole process could be
                // handled by this one and leave the wait undisturbed.
                pthread_kill(waiter, SIGINT);
                std::this_thread::sleep_for(200ms);
                // Only this ends the encoder, so 143 shows that the wait outlasted the SIGINT.
                kill(child, SIGTERM);
            });
            const int code = process->wait_blocking();
            signaller.join();
            const bool ok = code == 143 && tolvrane::g_shutdown_requested.load() &&
                            tolvrane::g_pending_signal.load() == SIGINT;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(EncoderProcess, FullPipeReportsStallsEveryTwoSecondsUntilShutdown) {
    worker_test::StdoutToFile events(flush_worker_events);
    process_->start(fake({"--no-read"}), false);
    // 4 MiB is far more than a pipe holds, so with no reader the write must block.
    const auto data = pattern_bytes(4 << 20, 1);
    std::int64_t result = 0;
    int error = 0;
    std::thread writer([&] {
        result = process_->write_video(data.data(), data.size());
        // errno belongs to the thread, so it is copied here, right after the write.
        error = errno;
    });
    // EXPECT, not ASSERT: returning early would destroy a joinable thread and terminate the
    // program.
    EXPECT_TRUE(wait_until(
        [&] { return events.text().find("\"ms\":\"4000\"") != std::string::npos; }, 20s));
    tolvrane::g_shutdown_requested.store(true);
    writer.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EINTR);
    const auto lines = worker_test::split_lines(events.text());
    // A third report can arrive before the writer notices the flag, so only the first two are
    // fixed.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("event":"pipe-stall")"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(R"("ms":"2000","pipe":"video"})")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(R"("ms":"4000","pipe":"video"})")) << lines[1];
    process_->stop();
}

// A worker started with descriptors 0 and 3 closed: the pipes take those numbers, and
// the child must still end up with pictures on 0 and sound on 3.
TEST_F(EncoderProcess, LowDescriptorsFreeInTheWorker) {
    const std::string video_out = dir_.file("video");
    const std::string audio_out = dir_.file("audio");
    const auto video = pattern_bytes(300'000, 11);
    const auto audio = pattern_bytes(90'000, 12);
    // New descriptors take the lowest free numbers, so the first pipe gets 0 and 3, the very
    // numbers the child needs. Moving an end onto 3 could overwrite one still in use, and an end
    // already in place keeps its close-on-exec flag, as dup2() onto itself changes nothing.
    EXPECT_EXIT(
        {
            close(0);
            close(3);
            auto process = tolvrane::create_process_backend();
            process->start(fake({"--video-out", video_out, "--audio-out", audio_out}), true);
            std::thread sound([&] { process->write_audio(audio.data(), audio.size()); });
            const auto sent = process->write_video(video.data(), video.size());
            sound.join();
            process->close_video_pipe();
            process->close_audio_pipe();
            const int code = process->wait_blocking();
            const bool ok = sent == static_cast<std::int64_t>(video.size()) && code == 0 &&
                            read_file(video_out) == std::string(video.begin(), video.end()) &&
                            read_file(audio_out) == std::string(audio.begin(), audio.end());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
