// The real encoder end to end: raw pictures and sound pushed through the writers into
// the encoder command line, streamed over SRT on loopback to a listener that records
// the transport stream, which ffprobe then inspects.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "audio_convert.hpp"
#include "events.hpp"
#include "ffmpeg_command.hpp"
#include "freeze_frame.hpp"
#include "pipe_writer.hpp"
#include "process_posix.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tolvrane::AsyncPipeWriter;
using tolvrane::ByteBuffer;
using worker_test::wait_until;

constexpr int kWidth = 320;
constexpr int kHeight = 180;
constexpr int kFps = 30;

// True once a UDP socket is bound to 127.0.0.1:port.
bool loopback_udp_bound(int port) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    return worker_test::read_file("/proc/net/udp").find(wanted) != std::string::npos;
}

// The recording side: an SRT listener on loopback that copies the stream to a file and
// ends when the caller disconnects.
class SrtRecorder {
public:
    SrtRecorder(int port, const std::string& out) {
        std::vector<std::string> argv = {
            "ffmpeg",    "-hide_banner",
            "-loglevel", "error",
            "-nostats",  "-y",
            "-i",        "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener",
            "-c",        "copy",
            "-f",        "mpegts",
            out};
        std::vector<char*> args;
        for (auto& item : argv) {
            args.push_back(item.data());
        }
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, "ffmpeg", nullptr, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    ~SrtRecorder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // Waits for the listener to end by itself; false when it did not within the limit.
    bool wait_end(std::chrono::milliseconds limit) {
        int status = 0;
        const bool ended =
            wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (ended) {
            pid_ = -1;
        }
        return ended;
    }

private:
    pid_t pid_ = -1;
};

ByteBuffer bgra_picture(int index) {
    ByteBuffer picture(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* pixel = picture.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
            pixel[0] = static_cast<std::uint8_t>(x + index * 4);
            pixel[1] = static_cast<std::uint8_t>(y * 2);
            pixel[2] = static_cast<std::uint8_t>(index * 8);
            pixel[3] = 255;
        }
    }
    return picture;
}

// 20 ms of a 440 Hz tone, planar float converted as the capture loop converts it.
ByteBuffer sound_block(int index, int sample_rate, int channels) {
    const int samples = sample_rate / 50;
    std::vector<float> plane(static_cast<std::size_t>(samples) * channels);
    for (int k = 0; k < channels; ++k) {
        for (int s = 0; s < samples; ++s) {
            const double t = static_cast<double>(index * samples + s) / sample_rate;
            plane[static_cast<std::size_t>(k) * samples + s] =
                static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * t));
        }
    }
    const auto interleaved = tolvrane::convert_qiv_audio_to_interleaved_s16(
        {reinterpret_cast<const std::uint8_t*>(plane.data()), channels, samples,
         static_cast<std::int32_t>(samples * sizeof(float))});
    return tolvrane::to_s16le_bytes(interleaved);
}

std::string probe(const std::string& file, const std::string& entries, bool count_frames) {
    worker_test::TempDir dir;
    std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error"};
    if (count_frames) {
        argv.insert(argv.end(), {"-count_frames", "-select_streams", "v:0"});
    }
    argv.insert(argv.end(), {"-show_entries", entries, "-of", "default=noprint_wrappers=1", file});
    return worker_test::run_program(argv, 60s).out;
}

class EncoderRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        tolvrane::g_shutdown_requested.store(false);
        signal(SIGPIPE, SIG_IGN);
        port_ = worker_test::free_udp_port();
        ASSERT_GT(port_, 0);
        recorder_ = std::make_unique<SrtRecorder>(port_, output_);
        ASSERT_TRUE(recorder_->started());
        ASSERT_TRUE(wait_until([&] { return loopback_udp_bound(port_); }, 20s));
    }

    tolvrane::Args args(bool audio) const {
        tolvrane::Args a;
        a.source = "test source";
        a.url = "srt://127.0.0.1:" + std::to_string(port_) + "?mode=caller";
        a.audio = audio;
        return a;
    }

    // Closes the inputs and waits (bounded) for the encoder and the recorder to end.
    void finish(tolvrane::ProcessBackend& process) {
        process.close_video_pipe();
        process.close_audio_pipe();
        ASSERT_TRUE(wait_until([&] { return !process.running(); }, 60s));
        EXPECT_EQ(process.wait_blocking(), 0);
        EXPECT_TRUE(recorder_->wait_end(30s));
    }

    int port_ = -1;
    worker_test::TempDir dir_;
    std::string output_ = dir_.file("recorded.ts");
    std::unique_ptr<SrtRecorder> recorder_;
};

TEST_F(EncoderRoundTrip, PicturesAndSoundArriveAsH264AndAac) {
    auto process = tolvrane::create_process_backend();
    const auto command = tolvrane::build_ffmpeg_cmd_qiv_native(
        args(true), kWidth, kHeight, kFps, 1, true, 48000, 2, process->audio_input_target());
    process->start(command, true);
    AsyncPipeWriter video, audio;
    video.start(process.get(), false);
    audio.start(process.get(), true);
    for (int i = 0; i < 2 * kFps; ++i) {  // 2 s of pictures
        video.push(bgra_picture(i));
    }
    for (int block = 0; block < 100; ++block) {  // 2 s of sound
        audio.push(sound_block(block, 48000, 2));
    }
    video.stop();
    audio.stop();
    EXPECT_FALSE(tolvrane::g_shutdown_requested.load());
    finish(*process);

    const std::string streams =
        probe(output_, "stream=codec_type,codec_name,width,height,sample_rate,channels", false);
    EXPECT_NE(streams.find("codec_name=h264\ncodec_type=video\nwidth=320\nheight=180"),
              std::string::npos)
        << streams;
    EXPECT_NE(streams.find("codec_name=aac\ncodec_type=audio\nsample_rate=48000\nchannels=2"),
              std::string::npos)
        << streams;
}

// Pictures stop; the repeater keeps the encoder fed with the last one until they return.
TEST_F(EncoderRoundTrip, FreezeFrameRepeatsKeepTheEncoderFed) {
    auto process = tolvrane::create_process_backend();
    process->start(tolvrane::build_ffmpeg_cmd_qiv_native(args(false), kWidth, kHeight, kFps, 1,
                                                         false, 48000, 2, ""),
                   false);
    AsyncPipeWriter video;
    video.start(process.get(), false);
    tolvrane::FreezeFrameSender freeze;
    freeze.start(&video, kFps);

    constexpr int kLive = 10;
    for (int i = 0; i < kLive; ++i) {
        auto picture = std::make_shared<const ByteBuffer>(bgra_picture(i));
        freeze.update_frame(picture);
        video.push_shared(std::move(picture));
    }
    freeze.activate();  // the source went silent
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(process->running());
    freeze.deactivate();
    for (int i = kLive; i < 2 * kLive; ++i) {
        auto picture = std::make_shared<const ByteBuffer>(bgra_picture(i));
        freeze.update_frame(picture);
        video.push_shared(std::move(picture));
    }
    freeze.stop();
    video.stop();
    finish(*process);

    const std::string text = probe(output_, "stream=codec_name,width,height,nb_read_frames", true);
    EXPECT_NE(text.find("codec_name=h264\nwidth=320\nheight=180"), std::string::npos) << text;
    const auto at = text.find("nb_read_frames=");
    ASSERT_NE(at, std::string::npos) << text;
    const int frames = std::stoi(text.substr(at + 15));
    // 20 live pictures plus about 45 repeats (1.5 s at 30 per second); allow for a slow
    // machine but require that the repeats clearly outnumber the live pictures.
    EXPECT_GE(frames, 2 * kLive + 20) << text;
}

}  // namespace
