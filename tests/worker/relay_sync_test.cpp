// Pictures and sound in step at the encoder's inputs, end to end through the worker
// program on the scripted runtime, from the start and through every kind of fault a live
// source brings: pauses of its pictures, losses, freezes, a change of channel count and a
// change of frame rate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "relay_run_fixture.hpp"

namespace {

using namespace relay_test;

std::size_t file_size(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

// The bytes waiting in the pipe that is descriptor `fd` of process `pid`, or -1 when it
// cannot be read.
long bytes_waiting_in_pipe(int pid, int fd) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0)
        return -1;
    int waiting = 0;
    const bool read = ::ioctl(reader, FIONREAD, &waiting) == 0;
    ::close(reader);
    return read ? waiting : -1;
}

// What the encoder has read, in seconds of each input.
struct Reading {
    double wall = 0;
    double pictures = 0;
    double sound = 0;
    std::string phase;
};

constexpr double kPicturePeriod = 1.0 / 30;
constexpr std::size_t kPictureBytes = 64 * 36 * 4;
constexpr double kSoundBytesPerSecond = 48000 * 2 * 2;

// Each phase ends when the runtime has handed out its last picture.
struct Phase {
    const char* name;
    const char* script;
    int pictures_at_end;
};

// 30 pictures a second with 1,600 sample frames of 48 kHz stereo each, and the faults.
const std::vector<Phase> kPhases = {
    {"start", "av 64 36 30 1 48000 2 1600 60 33\n", 60},
    {"pause 1", "audio 48000 2 1600 60 33\nav 64 36 30 1 48000 2 1600 30 33\n", 90},
    {"pause 2", "audio 48000 2 1600 60 33\nav 64 36 30 1 48000 2 1600 30 33\n", 120},
    {"pause 3", "audio 48000 2 1600 60 33\nav 64 36 30 1 48000 2 1600 30 33\n", 150},
    {"pause 4", "audio 48000 2 1600 60 33\nav 64 36 30 1 48000 2 1600 30 33\n", 180},
    {"loss 1", "idle 2000\nav 64 36 30 1 48000 2 1600 30 33\n", 210},
    {"loss 2", "idle 2000\nav 64 36 30 1 48000 2 1600 30 33\n", 240},
    {"loss 3", "idle 2000\nav 64 36 30 1 48000 2 1600 30 33\n", 270},
    {"loss 4", "idle 2000\nav 64 36 30 1 48000 2 1600 30 33\n", 300},
    // The sound goes on for half a second into a gap of pictures, then stops too.
    {"freeze 1", "audio 48000 2 1600 15 33\nidle 1500\nav 64 36 30 1 48000 2 1600 30 33\n", 330},
    {"freeze 2", "audio 48000 2 1600 15 33\nidle 1500\nav 64 36 30 1 48000 2 1600 30 33\n", 360},
    {"freeze 3", "audio 48000 2 1600 15 33\nidle 1500\nav 64 36 30 1 48000 2 1600 30 33\n", 390},
    {"mono", "av 64 36 30 1 48000 1 1600 45 33\nav 64 36 30 1 48000 2 1600 30 33\n", 465},
    {"60 per second", "av 64 36 60 1 48000 2 800 90 16\nav 64 36 30 1 48000 2 1600 60 33\n", 615},
};

// A run of the holds test: the rate, the sound frame size and the mode.
struct HoldRow {
    int rate;
    int samples;
    bool freeze;
};

class RelaySync : public RelayRun {
protected:
    // The encoder's process id, from the report it writes before it reads.
    int encoder_pid() {
        if (encoder_pid_ == 0) {
            worker_test::wait_until(
                [&] {
                    std::ifstream report(dir_.file("report"));
                    std::string key;
                    return report >> key >> encoder_pid_ && key == "pid";
                },
                10s);
        }
        return encoder_pid_;
    }

    // Holds the worker still while the encoder takes what is in its pipes (both empty, and
    // what it read written out), then reads how much of each input it has.
    Reading read_inputs(const BackgroundProgram& worker, const std::string& phase) {
        worker.send(SIGSTOP);
        const int encoder = encoder_pid();
        std::size_t video = 0;
        std::size_t audio = 0;
        int unchanged = 0;
        const bool drained = worker_test::wait_until(
            [&] {
                const bool pipes_empty = bytes_waiting_in_pipe(encoder, 0) == 0 &&
                                         bytes_waiting_in_pipe(encoder, 3) == 0;
                const std::size_t now_video = file_size(dir_.file("video"));
                const std::size_t now_audio = file_size(dir_.file("audio"));
                unchanged =
                    pipes_empty && now_video == video && now_audio == audio ? unchanged + 1 : 0;
                video = now_video;
                audio = now_audio;
                return unchanged >= 5;
            },
            30s);
        EXPECT_TRUE(drained) << "the encoder did not drain its pipes after " << phase;
        Reading reading;
        reading.wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
        reading.pictures = static_cast<double>(video / kPictureBytes) * kPicturePeriod;
        reading.sound = static_cast<double>(audio) / kSoundBytesPerSecond;
        reading.phase = phase;
        worker.send(SIGCONT);
        return reading;
    }

    // A reading sees what the encoder has read, not what the worker's two writer threads
    // still hold: a picture queued a moment before the stop and not yet written shows as
    // sound ahead by a picture more than the worker counts. That lag passes with the next
    // write; an offset the worker made does not. So a reading out of step is taken again a
    // little later, a few times, and only one out of step every time counts.
    Reading read_in_step(const BackgroundProgram& worker, const std::string& phase) {
        Reading reading = read_inputs(worker, phase);
        for (int again = 0; again < 4 && !in_step(reading); ++again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + 40 * again));
            reading = read_inputs(worker, phase);
        }
        return reading;
    }
    static bool in_step(const Reading& reading) {
        return std::abs(reading.sound - reading.pictures) < 2 * kPicturePeriod;
    }

    void ride_out_holds(const HoldRow& row);

    // Once what the writers hold has reached the encoder (its files stop growing), the
    // worker is interrupted and ends well.
    void interrupt_once_written(BackgroundProgram& worker) {
        std::size_t size = 0;
        ASSERT_TRUE(worker_test::wait_until(
            [&] {
                const std::size_t now = file("video").size() + file("audio").size();
                const bool still = now == size && now > 0;
                size = now;
                std::this_thread::sleep_for(300ms);
                return still;
            },
            30s));
        worker.send(SIGINT);
        ASSERT_EQ(worker.wait(20s), 0) << worker.err();
    }

    std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
    int encoder_pid_ = 0;
};

TEST_F(RelaySync, SoundStaysWithinTwoPicturePeriodsOfThePicturesThroughEveryFault) {
    std::string script = "source tcp://127.0.0.1:2 Studio (Main)\n";
    for (const Phase& phase : kPhases) {
        script += phase.script;
    }
    write_script(script);
    BackgroundProgram worker =
        start({"--source", "Studio (Main)", "--audio", "--freeze-on-loss", "--ffmpeg-path",
               recording_encoder("--report '" + dir_.file("report") + "'")});
    std::vector<Reading> readings;
    for (const Phase& phase : kPhases) {
        ASSERT_TRUE(worker_test::wait_until(
            [&] { return frames_handed_out("video") >= phase.pictures_at_end; }, 60s))
            << phase.name << "\n"
            << worker.out() << worker.err();
        readings.push_back(read_in_step(worker, phase.name));
    }
    worker.send(SIGTERM);
    EXPECT_EQ(worker.wait(20s), 0) << worker.err();

    for (const Reading& reading : readings) {
        EXPECT_TRUE(in_step(reading)) << "after " << reading.phase << ": " << reading.pictures
                                      << " s of pictures, " << reading.sound << " s of sound";
    }
    // Both inputs go on at their rates: between two readings each grows by about the time
    // that passed, gaps of the source included (the worker's own stops for reading are not
    // media time, hence the slack).
    for (std::size_t i = 1; i < readings.size(); ++i) {
        const double passed = readings[i].wall - readings[i - 1].wall;
        const double grown = readings[i].pictures - readings[i - 1].pictures;
        EXPECT_GT(grown, 0.8 * passed - 0.3) << "pictures in " << readings[i].phase;
        EXPECT_LT(grown, 1.2 * passed + 0.3) << "pictures in " << readings[i].phase;
    }
    EXPECT_NE(worker.err().find("Note: the source's frame rate changed to 60/1"), std::string::npos)
        << worker.err();
}

// The start under what a loaded machine does to a healthy source, with an encoder that
// takes half a second to start: from the first picture the encoder gets on, every picture
// arrives once and in order, in both modes, and the sound is there beside them. Rows:
// pictures handed on 70 ms after the sound stamped beside them (the receiver decodes
// them); the last sound frame gathered before the start stamped 60 ms late by its sender.
TEST_F(RelaySync, AHealthySourcesPicturesAllReachASlowStartingEncoder) {
    struct Row {
        const char* what;
        const char* script;
        bool freeze;
    };
    const Row rows[] = {
        {"pictures decoded", "decode 70\n", false},
        {"pictures decoded", "decode 70\n", true},
        {"sound stamped late", "late_stamp audio 9 60\n", false},
        {"sound stamped late", "late_stamp audio 9 60\n", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.what) + (row.freeze ? " with --freeze-on-loss" : ""));
        for (const char* name : {"video", "audio", "log"}) {
            std::remove(dir_.file(name).c_str());
        }
        write_script(std::string("source tcp://127.0.0.1:2 Studio (Main)\n") + row.script +
                     "media 64 36 30 1 48000 2 960 4000\n");
        std::vector<std::string> options{"--source", "Studio (Main)", "--audio", "--ffmpeg-path",
                                         recording_encoder("", "sleep 0.5")};
        if (row.freeze) {
            options.push_back("--freeze-on-loss");
        }
        BackgroundProgram worker = start(options);
        ASSERT_TRUE(worker_test::wait_until([&] { return frames_handed_out("video") >= 118; }, 60s))
            << worker.err();
        ASSERT_NO_FATAL_FAILURE(interrupt_once_written(worker));
        ASSERT_EQ(frames_handed_out("dropped video"), 0);

        const std::vector<int> pictures = picture_indices(file("video"), 64, 36);
        ASSERT_GT(pictures.size(), 90u);
        // Up to the source's end (the freeze repeats the last picture after it).
        const auto last = std::find(pictures.begin(), pictures.end(), pictures.back());
        std::vector<int> expected(static_cast<std::size_t>(last - pictures.begin()) + 1);
        std::iota(expected.begin(), expected.end(), pictures.front());
        EXPECT_EQ(std::vector<int>(pictures.begin(), last + 1), expected);
        const double sound_seconds = static_cast<double>(file("audio").size()) / (48000 * 4);
        EXPECT_NEAR(sound_seconds, static_cast<double>(pictures.size()) * kPicturePeriod,
                    1.5 * kPicturePeriod + 0.02);
    }
}

}  // namespace

namespace {

using namespace relay_test;

// A network that holds everything for 300 ms and then for a second, delivering each time
// at once in the receiver's capture order (at most 10 pictures wait, the oldest dropped),
// through the real worker program. The healthy stretch goes through unchanged; after each
// hold only the pictures the receiver's queue lost are made up (and, with the freeze, what
// it stood in for); every sound frame is written as it came, without silence; the counts
// end in step. Rows: sound frames of two picture periods in default mode, and of ten with
// --freeze-on-loss.

void RelaySync::ride_out_holds(const HoldRow& row) {
    {
        write_script(
            "source tcp://127.0.0.1:2 Studio (Main)\nhold 3000 300\nhold 6000 1000\n"
            "media 64 36 " +
            std::to_string(row.rate) + " 1 48000 2 " + std::to_string(row.samples) + " 9000\n");
        std::vector<std::string> options{"--source", "Studio (Main)", "--audio", "--ffmpeg-path",
                                         recording_encoder()};
        if (row.freeze) {
            options.push_back("--freeze-on-loss");
        }
        BackgroundProgram worker = start(options);
        const double period = 1.0 / row.rate;
        const int pictures_sent = 9 * row.rate;
        // Of the pictures of each hold, all but the ten newest at least.
        const int lost_in_receiver = static_cast<int>(std::lround(1.3 * row.rate)) - 20;
        // The script's end, then what the writers hold reaches the encoder.
        ASSERT_TRUE(worker_test::wait_until(
            [&] {
                return frames_handed_out("video") + frames_handed_out("dropped video") >=
                       pictures_sent - 2;
            },
            60s))
            << worker.err();
        ASSERT_NO_FATAL_FAILURE(interrupt_once_written(worker));

        const std::vector<int> pictures = picture_indices(file("video"), 64, 36);
        ASSERT_GT(pictures.size(), 100u);
        int repeated = 0;
        int skipped = 0;
        for (std::size_t i = 1; i < pictures.size(); ++i) {
            const int step = (pictures[i] - pictures[i - 1] + 256) % 256;
            repeated += step == 0;
            skipped += step > 1 ? step - 1 : 0;
            if (i < static_cast<std::size_t>(2.5 * row.rate)) {
                EXPECT_EQ(step, 1) << "a healthy source at picture " << i;
            }
        }
        const int dropped = frames_handed_out("dropped video");
        EXPECT_GE(dropped, lost_in_receiver);
        EXPECT_LE(skipped, dropped + (row.freeze ? repeated : 0) + 3);
        EXPECT_EQ(frames_handed_out("dropped audio"), 0);
        EXPECT_GE(repeated, skipped - 3);

        // The sound as the scripted source sent it, from the first picture's instant on (the
        // scripted sound repeats itself in short stretches: the whole must match).
        const std::string sound = file("audio");
        const std::string sent = expected_sound(frames_handed_out("audio"), 2, row.samples);
        ASSERT_GE(sound.size(), 4096u);
        std::size_t longest = 0;
        for (std::size_t from = sent.find(sound.substr(0, 4096)); from != std::string::npos;
             from = sent.find(sound.substr(0, 4096), from + 4)) {
            std::size_t same = 0;
            while (same < sound.size() && from + same < sent.size() &&
                   sound[same] == sent[from + same]) {
                ++same;
            }
            longest = std::max(longest, same);
        }
        EXPECT_EQ(longest, sound.size())
            << "silence or a gap in the sound after " << static_cast<double>(longest) / (48000 * 4)
            << " s of " << static_cast<double>(sound.size()) / (48000 * 4);
        const double sound_seconds = static_cast<double>(sound.size()) / (48000 * 4);
        EXPECT_NEAR(sound_seconds, static_cast<double>(pictures.size()) * period,
                    1.5 * period + row.samples / 48000.0);
    }
}

TEST_F(RelaySync, HoldsOfTheNetworkAreRiddenOutInStepInDefaultMode) {
    ride_out_holds({60, 1600, false});
}

TEST_F(RelaySync, HoldsOfTheNetworkAreRiddenOutInStepWithTheFreeze) {
    ride_out_holds({100, 4800, true});
}

}  // namespace
