// The relay run end to end inside the worker program on a scripted runtime (see
// relay_run_fixture.hpp), and once with the real encoder writing a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "relay_run_fixture.hpp"

namespace {

using namespace relay_test;

const std::string kReceiverCreate =
    "recv_create name=Studio (Main) url=tcp://127.0.0.1:2 color=0 bandwidth=100 "
    "fields_allowed=0 receiver=tolvrane-worker-native";

TEST_F(RelayRun, RelaysPicturesAndSoundThenStopsInOrderOnSigint) {
    // Only the exact name is the source; the pictures come at 100 per second with 10 ms
    // of stereo sound each, so the sound pre-buffer fills with the 20th.
    write_script(
        "list_after_ms 200\n"
        "source tcp://127.0.0.1:1 studio (main)\n"
        "source tcp://127.0.0.1:3 Studio (Main) \n"
        "source tcp://127.0.0.1:2 Studio (Main)\n"
        "av 64 36 30000 1001 48000 2 480 240 10\n");
    BackgroundProgram worker =
        start({"--source", "Studio (Main)", "--audio", "--ffmpeg-path", recording_encoder()});
    ASSERT_TRUE(worker.wait_for_output("\"heartbeat\"", 10s)) << worker.out() << worker.err();
    worker.send(SIGINT);
    ASSERT_EQ(worker.wait(20s), 0) << worker.err();

    const auto events = parse_events(worker.out());
    EXPECT_EQ(
        names_of(events),
        (std::vector<std::string>{"started", "qiv-searching", "qiv-source-found", "qiv-connecting",
                                  "media-starting", "media-started", "encoder-started", "heartbeat",
                                  "signal", "media-exited", "completed"}))
        << worker.out();
    EXPECT_EQ(events[0].fields,
              (std::map<std::string, std::string>{{"audio_enabled", "true"},
                                                  {"media_mode", "qiv-native"},
                                                  {"mode", "low-latency"},
                                                  {"source", "Studio (Main)"},
                                                  {"url", "srt://127.0.0.1:9/out"},
                                                  {"video_codec", "libx264"}}));
    EXPECT_EQ(events[2].fields.at("name"), "Studio (Main)");
    EXPECT_EQ(events[3].fields.at("output"), "srt://127.0.0.1:9/out");
    EXPECT_GT(std::stoi(events[5].fields.at("pid")), 0);
    const auto& encoder = events[6].fields;
    EXPECT_EQ(encoder.at("width"), "64");
    EXPECT_EQ(encoder.at("height"), "36");
    EXPECT_EQ(encoder.at("fps"), "30000/1001");
    EXPECT_EQ(encoder.at("audio"), "enabled");
    EXPECT_EQ(encoder.at("audio_sample_rate"), "48000");
    EXPECT_EQ(encoder.at("audio_channels"), "2");
    EXPECT_EQ(events[8].fields.at("signal"), "SIGINT");
    // The fake encoder dies of the interrupt: 130, which the worker reads as success.
    EXPECT_EQ(events[9].fields.at("returncode"), "130");
    EXPECT_EQ(events[10].fields.at("child_returncode"), "130");

    // The encoder got the command line the event reported, with the source's format.
    const std::string command = events[4].fields.at("command");
    std::string joined;
    for (const auto& item : worker_test::split_lines(file("args"))) {
        joined += " " + item;
    }
    EXPECT_NE(command.find(joined.substr(1)), std::string::npos) << command;
    EXPECT_NE(joined.find(" -video_size 64x36 -framerate 30000/1001 -i -"), std::string::npos);
    EXPECT_NE(joined.find(" -ar 48000 -ac 2 -i pipe:3"), std::string::npos);

    // Pictures: the newest one when the sound pre-buffer filled (picture 19), then live
    // pictures in order, packed; with 10 ms of sound each, two in three are dropped to
    // stay with the sound.
    const auto pictures = picture_indices(file("video"), 64, 36);
    ASSERT_GE(pictures.size(), 10u);
    EXPECT_EQ(pictures[0], 19);
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        ASSERT_GT(pictures[i], pictures[i - 1]) << "at " << i;
    }
    // Sound: of the pre-buffer (frames 0 to 19) only what lies from the first picture's
    // instant on (frame 19, sent with picture 19), then every frame, without a gap.
    const std::string sound = file("audio");
    const std::string expected = expected_sound(frames_handed_out("audio"), 2, 480);
    ASSERT_GE(sound.size(), 2 * 1920u);
    EXPECT_EQ(sound, expected.substr(19 * 1920, sound.size()));
    const double sound_seconds = static_cast<double>(sound.size()) / (48000 * 4);
    const double picture_seconds = static_cast<double>(pictures.size()) * 1001 / 30000;
    EXPECT_LT(std::abs(sound_seconds - picture_seconds), 2.0 * 1001 / 30000);
    EXPECT_EQ(std::stoull(find_event(events, "heartbeat")->fields.at("audio_bytes")) % 1920, 0u);

    EXPECT_EQ(runtime_calls(),
              (std::vector<std::string>{
                  "initialize", "find_create show_local=1 groups=<null> extra=<null>",
                  kReceiverCreate, "recv_destroy", "find_destroy", "destroy"}));
}

TEST_F(RelayRun, ShutdownDuringTheSearchEndsWithSourceNotFound) {
    // Names that differ in case or by a blank are other sources.
    write_script(
        "source tcp://127.0.0.1:1 studio (main)\n"
        "source tcp://127.0.0.1:3 Studio (Main) \n");
    BackgroundProgram worker = start({"--source", "Studio (Main)"});
    ASSERT_TRUE(worker.wait_for_output("\"qiv-searching\"", 10s));
    std::this_thread::sleep_for(1500ms);  // the list has been read at least once
    const auto signalled = std::chrono::steady_clock::now();
    worker.send(SIGINT);
    EXPECT_EQ(worker.wait(10s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2500ms);  // within one slice
    EXPECT_EQ(worker.err(), "Error: QIV source not found: Studio (Main)\n");
    const auto events = parse_events(worker.out());
    EXPECT_EQ(names_of(events), (std::vector<std::string>{"started", "qiv-searching", "signal"}));
    EXPECT_EQ(runtime_calls(),
              (std::vector<std::string>{"initialize",
                                        "find_create show_local=1 groups=<null> extra=<null>",
                                        "find_destroy", "destroy"}));
}

TEST_F(RelayRun, StartUpFailuresReportReleaseWhatWasMadeAndExit1) {
    struct Case {
        const char* script_line;
        const char* error;
        std::vector<std::string> events;
        std::vector<std::string> calls;
    };
    const std::string find_create = "find_create show_local=1 groups=<null> extra=<null>";
    const Case cases[] = {
        {"initialize fail", "Error: QIVlib_initialize() failed.\n", {}, {"initialize"}},
        {"finder fail",
         "Error: QIVlib_find_create_v2() failed.\n",
         {"started"},
         {"initialize", find_create, "destroy"}},
        {"receiver fail",
         "Error: QIVlib_recv_create_v3() failed.\n",
         {"started", "qiv-searching", "qiv-source-found"},
         {"initialize", find_create, kReceiverCreate, "find_destroy", "destroy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script_line);
        std::remove(dir_.file("log").c_str());
        write_script(std::string(c.script_line) + "\nsource tcp://127.0.0.1:2 Studio (Main)\n");
        BackgroundProgram worker = start({"--source", "Studio (Main)"});
        EXPECT_EQ(worker.wait(10s), 1);
        EXPECT_EQ(worker.err(), c.error);
        EXPECT_EQ(names_of(parse_events(worker.out())), c.events);
        EXPECT_EQ(runtime_calls(), c.calls);
    }
}

TEST_F(RelayRun, EncoderEndingByItselfEndsTheRunWithItsStatus) {
    struct Case {
        const char* encoder;
        const char* reported;
        int worker_status;
    };
    const Case cases[] = {
        {"exit 3", "3", 3},
        {"exit 1", "1", 1},
        {"exit 0", "0", 0},
        {"kill -TERM $$", "143", 0},
        // Nobody interrupted it: 255 is a failure like any other status.
        {"exit 255", "255", 255},
        {nullptr, "127", 127},  // the encoder program does not exist
    };
    write_script("source tcp://127.0.0.1:2 Studio (Main)\nvideo 32 18 25 1 200 20\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoder != nullptr ? c.encoder : "missing program");
        const std::string program =
            c.encoder != nullptr ? encoder_running(c.encoder) : dir_.file("no-such-encoder");
        BackgroundProgram worker = start({"--source", "Studio (Main)", "--ffmpeg-path", program});
        EXPECT_EQ(worker.wait(15s), c.worker_status) << worker.err();
        const auto events = parse_events(worker.out());
        ASSERT_GE(events.size(), 2u) << worker.out();
        const Event& exited = events[events.size() - 2];
        EXPECT_EQ(exited.name, "media-exited");
        EXPECT_EQ(exited.fields.at("returncode"), c.reported);
        EXPECT_EQ(events.back().name, "completed");
        EXPECT_EQ(events.back().fields.at("child_returncode"), c.reported);
        EXPECT_EQ(find_event(events, "signal"), nullptr);
    }
}

TEST_F(RelayRun, EncoderIgnoringTheInterruptIsTerminatedAfterItsGraceAndTheRunFails) {
    // An encoder that ignores the interrupt and, its inputs closed, still does not end:
    // the worker does not wait for it forever (it runs in a process group of its own and
    // would outlive a worker killed while waiting). Its output may be cut short, so the
    // run is a failure although the encoder died of the terminate signal.
    write_script("source tcp://127.0.0.1:2 Studio (Main)\nvideo 32 18 25 1 1000 40\n");
    BackgroundProgram worker =
        start({"--source", "Studio (Main)", "--ffmpeg-path",
               encoder_running(std::string("trap '' INT\nexec '") + FAKE_ENCODER_PATH +
                               "' --video-out '" + dir_.file("video") + "' --hold")});
    // The encoder has set itself up once it records pictures.
    ASSERT_TRUE(worker_test::wait_until([&] { return !file("video").empty(); }, 10s));
    const auto signalled = std::chrono::steady_clock::now();
    worker.send(SIGINT);
    EXPECT_EQ(worker.wait(40s), 1) << worker.err();
    EXPECT_EQ(worker.err(), "Error: The encoder did not end within 15 s and was stopped.\n");
    const auto waited = std::chrono::steady_clock::now() - signalled;
    EXPECT_GE(waited, 14s);
    EXPECT_LT(waited, 30s);
    const auto events = parse_events(worker.out());
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3].name, "signal");
    EXPECT_EQ(events[events.size() - 2].fields.at("returncode"), "143");
    EXPECT_EQ(events.back().fields.at("child_returncode"), "143");
    EXPECT_FALSE(picture_indices(file("video"), 32, 18).empty());
}

TEST_F(RelayRun, FirstPictureFixesTheFormatAndOtherSizesAreDropped) {
    // A picture whose rows are shorter than width * 4 cannot be copied and fixes nothing.
    // Then no frame rate (0/0) and rows padded beyond width * 4; then a smaller size, then
    // the first size again. The pictures come at the encoder's rate of 30 a second.
    write_script(
        "source tcp://127.0.0.1:2 Studio (Main)\n"
        "video 48 36 25 1 1 20 100\n"
        "video 64 36 0 0 10 33.3333 300\n"
        "video 32 18 0 0 10 33.3333\n"
        "video 64 36 0 0 5 33.3333\n");
    BackgroundProgram worker =
        start({"--source", "Studio (Main)", "--ffmpeg-path", recording_encoder()});
    ASSERT_TRUE(worker.wait_for_output("\"heartbeat\"", 10s)) << worker.out();
    worker.send(SIGTERM);
    ASSERT_EQ(worker.wait(10s), 0);

    const auto events = parse_events(worker.out());
    EXPECT_EQ(find_event(events, "encoder-started")->fields.at("fps"), "30/1");
    EXPECT_EQ(find_event(events, "heartbeat")->fields.at("source_fps"), "30/1");
    EXPECT_EQ(find_event(events, "heartbeat")->fields.at("frames_received"), "15");
    EXPECT_EQ(find_event(events, "signal")->fields.at("signal"), "SIGTERM");
    EXPECT_NE(file("args").find("-framerate\n30/1\n"), std::string::npos);
    EXPECT_EQ(find_event(events, "encoder-started")->fields.at("width"), "64");
    // The time of the pictures of the other size is held by the last picture of the first.
    EXPECT_EQ(picture_indices(file("video"), 64, 36),
              (std::vector<int>{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 10, 10, 10,
                                10, 10, 10, 10, 10, 10, 10, 21, 22, 23, 24, 25}));
}

TEST_F(RelayRun, MonoIsCarriedInBothChannelsAndOtherSoundBecomesSilenceOfTheSameLength) {
    // Stereo fills the pre-buffer and starts the encoder; mono frames 30 to 39 go in both
    // channels; frames 40 to 49 at 44.1 kHz cannot be read by an encoder started for
    // 48 kHz: each becomes 10 ms of silence; stereo at 48 kHz again from frame 50.
    write_script(
        "source tcp://127.0.0.1:2 Studio (Main)\n"
        "av 64 36 30 1 48000 2 480 30 10\n"
        "av 64 36 30 1 48000 1 480 10 10\n"
        "av 64 36 30 1 44100 2 441 10 10\n"
        "av 64 36 30 1 48000 2 480 10 10\n");
    BackgroundProgram worker =
        start({"--source", "Studio (Main)", "--audio", "--ffmpeg-path", recording_encoder()});
    ASSERT_TRUE(worker.wait_for_output("\"heartbeat\"", 10s)) << worker.out();
    worker.send(SIGINT);
    ASSERT_EQ(worker.wait(10s), 0);
    const std::string stereo = expected_sound(60, 2, 480);
    const std::string mono = expected_sound(60, 1, 480);
    std::string mono_in_both;
    for (std::size_t at = 30 * 960; at < 40 * 960; at += 2) {
        mono_in_both += mono.substr(at, 2) + mono.substr(at, 2);
    }
    const std::size_t frame = 480 * 2 * 2;
    // The pre-buffer from the first picture's instant on: frame 19.
    EXPECT_EQ(file("audio"), stereo.substr(19 * frame, 11 * frame) + mono_in_both +
                                 std::string(10 * frame, '\0') +
                                 stereo.substr(50 * frame, 10 * frame));
    EXPECT_EQ(find_event(parse_events(worker.out()), "heartbeat")->fields.at("audio_bytes"),
              std::to_string(40 * frame + 10 * frame / 2 + 10 * 441 * 4));
    EXPECT_NE(
        worker.err().find("Note: the source's sound changed to 1 channels at 48000 Hz; "
                          "the encoder takes 2 channels: the one channel is carried in both."),
        std::string::npos)
        << worker.err();
    EXPECT_NE(worker.err().find("Warning: the source's sound changed to 2 channels at 44100 Hz; "
                                "the encoder takes 2 channels at 48000 Hz: it is replaced by "
                                "silence of the same length."),
              std::string::npos)
        << worker.err();
    EXPECT_NE(worker.err().find("Note: the source's sound is back to 2 channels at 48000 Hz."),
              std::string::npos);
}

TEST_F(RelayRun, FreezeRepeatsTheLastPictureWhileTheSourceIsSilent) {
    write_script(
        "source tcp://127.0.0.1:2 Studio (Main)\n"
        "video 64 36 30 1 20 33\n"
        "idle 2500\n"
        "video 64 36 30 1 90 33\n");
    BackgroundProgram worker =
        start({"--source", "Studio (Main)", "--freeze-on-loss", "--freeze-frame-rate", "20",
               "--ffmpeg-path", recording_encoder()});
    ASSERT_TRUE(worker.wait_for_output("\"freeze-ended\"", 15s)) << worker.out();
    std::this_thread::sleep_for(1s);  // the pictures after the gap
    worker.send(SIGINT);
    ASSERT_EQ(worker.wait(10s), 0);

    const auto events = parse_events(worker.out());
    const Event* started = find_event(events, "freeze-started");
    const Event* ended = find_event(events, "freeze-ended");
    ASSERT_NE(started, nullptr);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(count_events(events, "freeze-started"), 1u);
    EXPECT_EQ(started->fields.at("freeze_fps"), "20.000000");
    EXPECT_GE(std::stoi(started->fields.at("elapsed_ms")), 1000);
    EXPECT_LT(std::stoi(started->fields.at("elapsed_ms")), 2200);
    EXPECT_GE(std::stoi(ended->fields.at("elapsed_ms")), 2400);

    // Live pictures 0 to 19, repeats of picture 19 through the gap, then live pictures
    // again from 20 on. The repeats go out in rounds 20 times a second, but each round
    // makes up what the encoder's 30 pictures a second ask for since the last picture,
    // so the 2.5 s gap holds about 75 of them, not 50.
    const auto pictures = picture_indices(file("video"), 64, 36);
    std::vector<int> live;
    int repeats = 0;
    for (int index : pictures) {
        ASSERT_GE(index, 0);
        if (!live.empty() && index == live.back()) {
            ++repeats;
        } else {
            live.push_back(index);
        }
    }
    ASSERT_GE(live.size(), 30u);
    for (std::size_t i = 0; i < live.size(); ++i) {
        ASSERT_EQ(live[i], static_cast<int>(i));
    }
    EXPECT_GE(repeats, 60);
    EXPECT_LE(repeats, 80);
}

// The source goes away with its sound: every repeat carries the silence of one picture
// period in the encoder's sound layout, the first one included, so the encoder never waits
// on its sound input and sound and pictures come out of the gap in step; the sound goes on
// without silence once it is back. The repeats go out in rounds 20 times a second, each
// making up what the encoder's 30 pictures a second ask for.
TEST_F(RelayRun, FreezeWithSoundFillsTheSoundGapWithSilenceInStepWithTheRepeats) {
    write_script(
        "source tcp://127.0.0.1:2 Studio (Main)\n"
        "av 64 36 30 1 48000 2 1600 30 33\n"
        "idle 2500\n"
        "av 64 36 30 1 48000 2 1600 40 33\n");
    BackgroundProgram worker =
        start({"--source", "Studio (Main)", "--audio", "--freeze-on-loss", "--freeze-frame-rate",
               "20", "--ffmpeg-path", recording_encoder()});
    ASSERT_TRUE(worker.wait_for_output("\"freeze-ended\"", 15s)) << worker.out();
    ASSERT_TRUE(worker_test::wait_until([&] { return frames_handed_out("audio") == 70; }, 10s));
    worker.send(SIGTERM);
    ASSERT_EQ(worker.wait(10s), 0) << worker.err();

    // Picture 5 (the newest when the pre-buffer of six frames filled), 6 to 29, repeats of
    // picture 29, pictures from 30 on.
    const auto pictures = picture_indices(file("video"), 64, 36);
    ASSERT_GE(pictures.size(), 30u);
    EXPECT_EQ(pictures[0], 5);
    int repeats = 0;
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        repeats += pictures[i] == 29 && pictures[i - 1] == 29 ? 1 : 0;
    }
    EXPECT_GE(repeats, 60);
    EXPECT_LE(repeats, 80);

    // Sound: frames 5 to 29, then one picture period of zeros per repeat, then the frames
    // from 30 on.
    const std::size_t frame = 1600 * 2 * 2;
    const std::string expected = expected_sound(70, 2, 1600);
    const std::string sound = file("audio");
    ASSERT_GT(sound.size(), 25 * frame);
    EXPECT_EQ(sound.substr(0, 25 * frame), expected.substr(5 * frame, 25 * frame));
    const std::string after = sound.substr(25 * frame);
    const std::string resumed = expected.substr(30 * frame);
    std::size_t silence = 0;
    while (silence < after.size() && after[silence] == 0) {
        ++silence;
    }
    silence -= silence % frame;  // the resumed sound may open with zero bytes of its own
    while (silence >= frame &&
           after.compare(silence, std::string::npos, resumed, 0, after.size() - silence) != 0) {
        silence -= frame;
    }
    EXPECT_EQ(after.compare(silence, std::string::npos, resumed, 0, after.size() - silence), 0);
    EXPECT_GE(after.size() - silence, 10 * frame);  // sound came back without more silence
    // One period with each repeat, and perhaps one with the first live picture, which
    // comes before its sound while the sound still counts as missing.
    const long blocks = static_cast<long>(silence / frame);
    EXPECT_GE(blocks, repeats);
    EXPECT_LE(blocks, repeats + 1);
    const double lead =
        static_cast<double>(sound.size()) / (48000 * 4) - static_cast<double>(pictures.size()) / 30;
    EXPECT_LT(std::abs(lead), 2.0 / 30);
}

// The freeze rate is reported in full in fixed notation however large it is given: the
// text of 1e100 has 101 digits before its six decimals.
TEST_F(RelayRun, FreezeStartedReportsAVeryLargeFreezeRateInFull) {
    write_script(
        "source tcp://127.0.0.1:2 Studio (Main)\n"
        "video 64 36 30 1 5 33\n"
        "idle 3000\n");
    BackgroundProgram worker =
        start({"--source", "Studio (Main)", "--freeze-on-loss", "--freeze-frame-rate", "1e100",
               "--ffmpeg-path", recording_encoder()});
    ASSERT_TRUE(worker.wait_for_output("\"freeze-started\"", 15s)) << worker.out();
    worker.send(SIGINT);
    ASSERT_EQ(worker.wait(10s), 0);

    const auto events = parse_events(worker.out());
    const Event* started = find_event(events, "freeze-started");
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->fields.at("freeze_fps"),
              "100000000000000001590289110975991804683608085639452813897813275577478387721703810"
              "60813469985856815104.000000");
}

TEST_F(RelayRun, WithoutSoundTheEncoderNeverStartsAndShutdownEndsCleanly) {
    // Sound is asked for but the source sends pictures only.
    write_script("source tcp://127.0.0.1:2 Studio (Main)\nvideo 48 20 25 1 50 20\nstatus\n");
    BackgroundProgram worker =
        start({"--source", "Studio (Main)", "--audio", "--ffmpeg-path", recording_encoder()});
    ASSERT_TRUE(worker.wait_for_output("\"count\":\"2\"", 10s)) << worker.out();
    worker.send(SIGINT);
    ASSERT_EQ(worker.wait(10s), 0);

    const auto events = parse_events(worker.out());
    EXPECT_EQ(
        names_of(events),
        (std::vector<std::string>{"started", "qiv-searching", "qiv-source-found", "qiv-connecting",
                                  "heartbeat", "heartbeat", "signal", "completed"}));
    const auto& heartbeat = events[5].fields;
    EXPECT_EQ(heartbeat.at("frames_received"), "1");
    EXPECT_EQ(heartbeat.at("width"), "48");
    EXPECT_EQ(heartbeat.at("height"), "20");
    EXPECT_EQ(heartbeat.at("audio_bytes"), "0");
    EXPECT_EQ(heartbeat.at("freeze_active"), "false");
    EXPECT_EQ(heartbeat.at("input_fps"), "0.00");
    EXPECT_EQ(events.back().fields.at("child_returncode"), "0");
    EXPECT_FALSE(worker_test::file_exists(dir_.file("args")));
}

TEST_F(RelayRun, StuckEncoderBoundsThePictureQueueAndShutdownStillEnds) {
    // 1280x720 pictures (3.7 MB) at 50 per second into an encoder that reads nothing:
    // the bounded queue drops pictures instead of growing, and reports it once.
    write_script("source tcp://127.0.0.1:2 Studio (Main)\nvideo 1280 720 50 1 1000 20\n");
    BackgroundProgram worker =
        start({"--source", "Studio (Main)", "--ffmpeg-path",
               encoder_running(std::string("exec '") + FAKE_ENCODER_PATH + "' --no-read")});
    // 128 MiB of pictures must be made first: a sanitizer build on a loaded machine makes
    // them at a few MB per second.
    ASSERT_TRUE(worker.wait_for_output("\"queue-full\"", 120s)) << worker.out();
    ASSERT_TRUE(worker.wait_for_output("\"pipe-stall\"", 10s)) << worker.out();
    worker.send(SIGINT);
    ASSERT_EQ(worker.wait(15s), 0) << worker.err();

    const auto events = parse_events(worker.out());
    EXPECT_EQ(count_events(events, "queue-full"), 1u);
    const Event* full = find_event(events, "queue-full");
    EXPECT_EQ(full->fields.at("pipe"), "video");
    EXPECT_EQ(full->fields.at("limit_bytes"), std::to_string(std::size_t{128} << 20));
    EXPECT_EQ(full->fields.at("dropped"), "1");
    EXPECT_EQ(events.back().name, "completed");
    EXPECT_EQ(events.back().fields.at("child_returncode"), "130");
}

TEST_F(RelayRun, RealEncoderInterruptedByTheWorkerEndsWith255AndTheRunWith0) {
    write_script("source tcp://127.0.0.1:2 Studio (Main)\nav 160 90 25 1 48000 2 1920 400 40\n");
    const std::string output = dir_.file("out.ts");
    BackgroundProgram worker(
        {SCRIPTED_WORKER_PATH, "--source", "Studio (Main)", "--url", output, "--mode", "test",
         "--audio", "--gop", "25"},
        {"FAKE_QIV_SCRIPT=" + dir_.file("script"), "FAKE_QIV_LOG=" + dir_.file("log")});
    ASSERT_TRUE(worker.wait_for_output("\"count\":\"2\"", 20s)) << worker.out() << worker.err();
    worker.send(SIGINT);
    // The encoder exits with 255 when interrupted; the events keep its status, and the
    // worker, which asked for the stop, reports success.
    ASSERT_EQ(worker.wait(30s), 0) << worker.err();
    for (const auto& line : worker_test::split_lines(worker.err())) {
        EXPECT_NE(line.rfind("Error: ", 0), 0u) << line;  // the encoder's progress only
    }
    const auto events = parse_events(worker.out());
    EXPECT_EQ(events[events.size() - 2].fields.at("returncode"), "255");
    EXPECT_EQ(events.back().fields.at("child_returncode"), "255");

    const auto probe = worker_test::run_program(
        {"/usr/bin/ffprobe", "-v", "error", "-show_entries",
         "stream=codec_name,width,height,r_frame_rate,sample_rate,channels", "-of", "compact",
         output},
        30s);
    EXPECT_NE(probe.out.find("codec_name=h264|width=160|height=90|r_frame_rate=25/1"),
              std::string::npos)
        << probe.out << probe.err;
    EXPECT_NE(probe.out.find("codec_name=aac"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("sample_rate=48000|channels=2"), std::string::npos) << probe.out;
}

}  // namespace
