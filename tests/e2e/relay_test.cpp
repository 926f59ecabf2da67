// The relay end to end: the worker finds the test source by name, receives it, and the
// SRT listener's file holds what the source sent; pauses, restarts, malformed input and a
// failing encoder or destination end the way the worker promises.
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "relay_fixture.hpp"
#include "test_source/media_frames.hpp"

namespace e2e {
namespace {

std::vector<std::string> names(const std::vector<worker_event>& events) {
    std::vector<std::string> result;
    for (const auto& e : events)
        result.push_back(e.name);
    return result;
}

// True when `wanted` appears in `all` in this order (other names may come between).
bool in_order(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
    size_t next = 0;
    for (const auto& name : all)
        if (next < wanted.size() && name == wanted[next])
            ++next;
    return next == wanted.size();
}

std::string field(const std::optional<worker_event>& event, const std::string& key) {
    if (!event || event->fields.count(key) == 0)
        return "";
    return event->fields.at(key);
}

// Ends the worker with SIGINT and checks the closing events and the exit status.
void expect_interrupted_end(relay_run& run, int status) {
    const auto all = run.events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().name, "completed") << run.worker_errors();
    std::optional<worker_event> exited, completed;
    for (const auto& e : all) {
        if (e.name == "media-exited")
            exited = e;
        if (e.name == "completed")
            completed = e;
    }
    ASSERT_TRUE(exited && completed);
    const int encoder_status = std::atoi(field(exited, "returncode").c_str());
    EXPECT_EQ(field(completed, "child_returncode"), field(exited, "returncode"));
    EXPECT_EQ(status, derived_exit_status(encoder_status, true));
}

}  // namespace

// The luma of frame `frame` of a relayed file, decoded by ffmpeg; empty when it has none.
std::vector<uint8_t> relayed_luma(const std::string& file, int frame, int width, int height) {
    const auto decoded =
        worker_test::run_program({find_program("ffmpeg"), "-nostdin", "-v", "error", "-i", file,
                                  "-vf", "select=eq(n\\," + std::to_string(frame) + ")",
                                  "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                 60s);
    const size_t size = static_cast<size_t>(width) * height;
    if (decoded.out.size() < size)
        return {};
    return std::vector<uint8_t>(decoded.out.begin(), decoded.out.begin() + size);
}

// How a relayed picture compares with the test source's loop: the loop frame its counter
// bar shows (-1 for none), the loop frame whose luma it is closest to, and the mean luma
// difference from that one.
struct loop_match {
    int shown = -1, closest = -1;
    double difference = 1e9;
};

loop_match match_the_source_loop(const std::vector<uint8_t>& luma, int width, int height,
                                 int period) {
    loop_match match;
    int bar_rows = 0;
    for (int y = 0; y < height; ++y)
        bar_rows += luma[static_cast<size_t>(y) * width + qiv::test::counter_bar_width / 2] > 128;
    match.shown =
        static_cast<int>(std::lround(static_cast<double>(bar_rows) * period / height)) - 1;
    for (int index = 0; index < period; ++index) {
        const auto expected = qiv::test::moving_picture(width, height, index, period).y;
        double total = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            total += std::abs(luma[i] - expected[i]);
        const double difference = total / static_cast<double>(expected.size());
        if (difference < match.difference) {
            match.difference = difference;
            match.closest = index;
        }
    }
    return match;
}

class Relay : public relay_run {
protected:
    // One run without audio: a second of pictures through the whole road, then SIGINT; the
    // file holds H.264 of the source's size and rate and all that was relayed before it.
    void relay_video_only(const std::vector<std::string>& source, int width, int height,
                          const std::string& rate) {
        ASSERT_NO_FATAL_FAILURE(start_source(source));
        start_listener();
        start_worker({"--no-audio"});
        const auto encoder = wait_for_event("encoder-started", 60s);
        ASSERT_TRUE(encoder) << worker_errors();
        EXPECT_EQ(field(encoder, "width"), std::to_string(width));
        EXPECT_EQ(field(encoder, "height"), std::to_string(height));
        const long relayed = wait_for_relayed_video(30, 90s);
        ASSERT_GE(relayed, 30) << worker_errors();
        expect_interrupted_end(*this, interrupt_worker());
        const probed_file file = probe_output();
        EXPECT_EQ(file.video_codec, "h264");
        EXPECT_EQ(file.width, width);
        EXPECT_EQ(file.height, height);
        EXPECT_EQ(file.frame_rate, rate);
        EXPECT_GE(file.video_packets, relayed);
        EXPECT_EQ(file.audio_codec, "");
    }
};

TEST_F(Relay, SourceToSrtFileWithEventsInOrderAndTheEncodersStatusOnInterrupt) {
    start_source({"--size", "1280x720", "--rate", "30000/1001"});
    start_listener();
    start_worker({"--audio"});
    const auto encoder = wait_for_event("encoder-started", 60s);
    ASSERT_TRUE(encoder) << worker_errors();
    EXPECT_EQ(field(encoder, "width"), "1280");
    EXPECT_EQ(field(encoder, "height"), "720");
    EXPECT_EQ(field(encoder, "fps"), "30000/1001");
    // Five seconds of pictures through the whole road, however long a loaded machine takes
    // to get there.
    constexpr long five_seconds = 150;
    ASSERT_TRUE(
        worker_test::wait_until([&] { return last_frames_received() >= five_seconds; }, 120s));
    const long relayed = wait_for_relayed_video(five_seconds, 120s);
    ASSERT_GE(relayed, five_seconds) << "pictures the worker received did not reach the file";
    const int status = interrupt_worker();
    ASSERT_NE(status, -1) << "the worker did not end after SIGINT";

    EXPECT_TRUE(
        in_order(names(events()), {"started", "qiv-searching", "qiv-source-found", "qiv-connecting",
                                   "media-starting", "media-started", "encoder-started",
                                   "heartbeat", "heartbeat", "media-exited", "completed"}))
        << ::testing::PrintToString(names(events()));
    expect_interrupted_end(*this, status);

    const probed_file file = probe_output();
    EXPECT_EQ(file.video_codec, "h264");
    EXPECT_EQ(file.width, 1280);
    EXPECT_EQ(file.height, 720);
    EXPECT_EQ(file.frame_rate, "30000/1001");
    EXPECT_EQ(file.audio_codec, "aac");
    EXPECT_EQ(file.audio_rate, 48000);
    EXPECT_EQ(file.audio_channels, 2);
    // What had reached the listener before the interrupt stays in the file.
    EXPECT_GE(file.video_packets, relayed);
    EXPECT_GE(file.duration, (relayed - 1) * 1001.0 / 30000.0);
}

// Other sources the test source can be: H.264 made by ffmpeg, and coded frames read from a
// file (each a 32-bit little-endian length and the frame's bytes).
TEST_F(Relay, H264SourcesAndCodedFramesFromAFileWithoutAudio) {
    const worker_test::TempDir frames_dir;  // outlives the per-row folders
    const std::string frame_file = frames_dir.file("frames.bin");
    {
        std::ofstream out(frame_file, std::ios::binary);
        for (const auto& picture : qiv::test::quorvex_loop(320, 240, 10, 80)) {
            const uint32_t length = static_cast<uint32_t>(picture.payload.size());
            const uint8_t prefix[4] = {
                static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
            out.write(reinterpret_cast<const char*>(prefix), 4);
            out.write(reinterpret_cast<const char*>(picture.payload.data()),
                      static_cast<std::streamsize>(picture.payload.size()));
        }
    }
    struct row {
        std::vector<std::string> source;
        int width, height;
        std::string rate;
    };
    const row rows[] = {
        {{"--video", "h264", "--size", "480x270", "--rate", "25/1"}, 480, 270, "25/1"},
        {{"--video", "file", "--file", frame_file, "--fourcc", "QVX2", "--size", "320x240",
          "--rate", "30/1"},
         320,
         240,
         "30/1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.source[1]);
        relay_video_only(r.source, r.width, r.height, r.rate);
        if (HasFatalFailure())
            return;
        next_row();
    }
}

// Every Quorvex layout the test source sends, with a moving alpha where the layout codes
// one, reaches the file as H.264 of the source's size (sizes that are not whole macroblocks
// included).
TEST_F(Relay, EveryQuorvexLayoutIsRelayedAtTheSourcesSize) {
    struct row {
        const char* video;
        int width, height;
    };
    const row rows[] = {{"qvx0", 320, 180},
                        {"qvx2", 328, 184},
                        {"qvx4", 320, 180},
                        {"qvx7", 344, 194},
                        {"qvx9", 320, 180}};
    constexpr int period = 15;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.video);
        const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
        relay_video_only({"--video", r.video, "--size", size, "--rate", "30/1", "--loop-frames",
                          std::to_string(period), "--no-audio"},
                         r.width, r.height, "30/1");
        if (HasFatalFailure())
            return;
        // The picture came through whole: a relayed frame is the one the source coded.
        const auto luma = relayed_luma(output_file(), 20, r.width, r.height);
        ASSERT_FALSE(luma.empty());
        // Neighbouring loop frames differ by about 8 on average (the ramp moves), a damaged
        // or misplaced picture by far more; colour conversion and H.264 add a little.
        const loop_match match = match_the_source_loop(luma, r.width, r.height, period);
        EXPECT_EQ(match.closest, match.shown);
        EXPECT_LT(match.difference, 12);
        next_row();
    }
}

// The worker finds a routing source, which sends no media and routes every receiver to
// another source: the file holds the target's pictures at the target's size.
TEST_F(Relay, RoutingSourceIsRelayedWithTheTargetsPictures) {
    constexpr int period = 15;
    worker_test::BackgroundProgram target(
        {SOURCE_PROGRAM_PATH, "--name", name_ + " target", "--publish", "none", "--video", "qvx2",
         "--size", "320x180", "--rate", "30/1", "--loop-frames", std::to_string(period),
         "--no-audio"},
        {});
    ASSERT_TRUE(target.wait_for_output("test-source: listening", 60s)) << target.err();
    std::smatch match;
    const std::string out = target.out();
    ASSERT_TRUE(std::regex_search(out, match, std::regex("listening (\\S+)")));
    relay_video_only({"--route", match[1].str(), "--size", "640x360", "--no-audio"}, 320, 180,
                     "30/1");
    if (HasFatalFailure())
        return;
    EXPECT_GE(source_lines("routed " + match[1].str()), 1) << source_output();
    const auto luma = relayed_luma(output_file(), 20, 320, 180);
    ASSERT_FALSE(luma.empty());
    const loop_match picture = match_the_source_loop(luma, 320, 180, period);
    EXPECT_EQ(picture.closest, picture.shown);
    EXPECT_LT(picture.difference, 12);
    EXPECT_EQ(target.err().find("Sanitizer"), std::string::npos) << target.err();
}

TEST_F(Relay, PausedVideoIsBridgedByTheFreezeFrameAtTheSourcesRate) {
    start_source({"--size", "640x360"});
    start_listener();
    start_worker({"--audio", "--freeze-on-loss"});
    ASSERT_TRUE(wait_for_event("encoder-started", 60s)) << worker_errors();
    // Two seconds of pictures in the file before the pause and two after it, however long
    // a loaded machine takes to relay them.
    constexpr long two_seconds = 60;
    const long before_pause = wait_for_relayed_video(two_seconds, 120s);
    ASSERT_GE(before_pause, two_seconds);
    source_command("pause-video 3000");
    const auto started = wait_for_event("freeze-started", 15s);
    ASSERT_TRUE(started) << source_output();
    ASSERT_TRUE(wait_for_event("freeze-ended", 20s));
    const long at_resume = relayed_video_packets();
    const long relayed = wait_for_relayed_video(at_resume + two_seconds, 120s);
    ASSERT_GE(relayed, at_resume + two_seconds);
    expect_interrupted_end(*this, interrupt_worker());

    const probed_file file = probe_output();
    EXPECT_EQ(file.frame_rate, "30000/1001");
    EXPECT_GE(file.video_packets, relayed);
    // Audio went on through the pause; pictures kept coming at the frame rate only if the
    // gap was filled, so both streams cover the same time, and the video holds at least
    // one second of the two the freeze frame bridges besides the pictures waited for.
    const double frame_seconds = 1001.0 / 30000.0;
    const double video_seconds = file.video_packets * frame_seconds;
    const double audio_seconds = file.audio_packets * 1024.0 / 48000.0;
    EXPECT_GE(video_seconds, 2 * two_seconds * frame_seconds + 1.0);
    EXPECT_NEAR(video_seconds, audio_seconds, 0.8);
}

// The source goes away and comes back. With the freeze frame and sound, the output goes on
// through the gap: the repeated pictures come with silence, so the encoder never waits on
// its sound input and the relayed picture count keeps growing while the source is away.
TEST_F(Relay, SourceRestartingMidStreamIsReconnectedAndTheRelayGoesOn) {
    struct row {
        std::vector<std::string> worker;
        int away_ms;
        bool freeze;
    };
    const row rows[] = {{{"--audio"}, 2000, false}, {{"--audio", "--freeze-on-loss"}, 5000, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.worker));
        ASSERT_NO_FATAL_FAILURE(start_source({"--size", "640x360"}));
        start_listener();
        start_worker(r.worker);
        ASSERT_TRUE(wait_for_event("encoder-started", 60s)) << worker_errors();
        ASSERT_TRUE(wait_for_event("heartbeat", 10s, 1));
        ASSERT_GE(wait_for_relayed_video(30, 120s), 30) << worker_errors();
        source_command("restart " + std::to_string(r.away_ms));
        if (r.freeze) {
            ASSERT_TRUE(wait_for_event("freeze-started", 15s)) << source_output();
            const long at_freeze = relayed_video_packets();
            // About four seconds of repeats at 30000/1001 fit in the gap; a stalled encoder
            // adds none.
            ASSERT_TRUE(worker_test::wait_until([&] { return source_lines("back") == 1; }, 20s));
            const long at_back = relayed_video_packets();
            EXPECT_GE(at_back - at_freeze, 30) << "the output stalled while the source was away";
        }
        ASSERT_TRUE(worker_test::wait_until([&] { return source_lines("back") == 1; }, 20s));
        ASSERT_TRUE(worker_test::wait_until([&] { return source_lines("streaming") >= 2; }, 30s))
            << source_output();
        const long at_reconnect = last_frames_received();
        ASSERT_TRUE(worker_test::wait_until(
            [&] { return last_frames_received() > at_reconnect + 30; }, 20s))
            << "no pictures after the source came back";
        for (const auto& e : events())
            EXPECT_NE(e.name, "completed");
        expect_interrupted_end(*this, interrupt_worker());
        EXPECT_EQ(probe_output().video_codec, "h264");
        next_row();
    }
}

TEST_F(Relay, MalformedInputOnTheControlConnectionAndMediaPortsDoesNotStopTheRelay) {
    start_source({"--size", "640x360"});
    start_listener();
    // Offer the unicast UDP and TCP media ports on loopback too, so they can be hit.
    start_worker({"--audio"}, {"qiv.unicast.recv.loopback=true", "qiv.tcp.recv.loopback=true"});
    ASSERT_TRUE(wait_for_event("encoder-started", 60s)) << worker_errors();
    source_command("garbage");
    ASSERT_TRUE(worker_test::wait_until(
        [&] { return source_output().find("garbage-sent") != std::string::npos; }, 10s));
    EXPECT_EQ(source_output().find("garbage-ports udp=0"), std::string::npos)
        << "the receiver offered no UDP port to aim at";
    const auto pictures_go_on = [&] {
        const long before = last_frames_received();
        return worker_test::wait_until([&] { return last_frames_received() > before + 30; }, 20s);
    };
    ASSERT_TRUE(pictures_go_on()) << "no pictures after the malformed messages\n"
                                  << source_output();
    // Bytes that are no message at all: the receiver drops the connection and reconnects.
    source_command("garbage-raw");
    ASSERT_TRUE(worker_test::wait_until([&] { return source_lines("garbage-sent 1") == 1; }, 10s))
        << source_output();
    ASSERT_TRUE(pictures_go_on()) << "no pictures after the raw bytes\n" << source_output();
    expect_interrupted_end(*this, interrupt_worker());
    EXPECT_EQ(probe_output().video_codec, "h264");
}

// With the QUIC keys on for a loopback source, the test source sends its pictures and its
// sound over QUIC streams, and the relay runs as it does over the control connection.
TEST_F(Relay, SourceOverQuicIsRelayed) {
    start_source({"--size", "640x360"});
    start_listener();
    start_worker({"--audio"}, {"qiv.rudp.recv.loopback=true"});
    ASSERT_TRUE(wait_for_event("encoder-started", 60s)) << worker_errors();
    ASSERT_TRUE(worker_test::wait_until(
        [&] {
            const std::string out = source_output();
            return out.find("test-source: quic-video ") != std::string::npos &&
                   out.find("test-source: quic-audio ") != std::string::npos;
        },
        20s))
        << source_output();
    constexpr long pictures = 60;
    const long at_start = last_frames_received();
    ASSERT_TRUE(
        worker_test::wait_until([&] { return last_frames_received() >= at_start + pictures; }, 60s))
        << source_output();
    const long relayed = wait_for_relayed_video(pictures, 60s);
    ASSERT_GE(relayed, pictures);
    EXPECT_EQ(source_output().find("-failed"), std::string::npos) << source_output();
    EXPECT_EQ(source_output().find("-lost"), std::string::npos) << "media left QUIC\n"
                                                                << source_output();
    expect_interrupted_end(*this, interrupt_worker());
    const probed_file file = probe_output();
    EXPECT_EQ(file.video_codec, "h264");
    EXPECT_EQ(file.audio_codec, "aac");
}

TEST_F(Relay, KilledEncoderEndsTheWorkerWithTheEncodersStatus) {
    start_source({"--size", "640x360"});
    start_listener();
    start_worker({"--audio"});
    const auto started = wait_for_event("media-started", 60s);
    ASSERT_TRUE(started) << worker_errors();
    ASSERT_TRUE(wait_for_event("heartbeat", 10s));
    const int encoder_pid = std::atoi(field(started, "pid").c_str());
    ASSERT_GT(encoder_pid, 0);
    ASSERT_EQ(::kill(encoder_pid, SIGKILL), 0);
    const int status = wait_worker(15s);
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_EQ(field(wait_for_event("media-exited", 1s), "returncode"), "137");
    EXPECT_EQ(field(wait_for_event("completed", 1s), "child_returncode"), "137");
}

TEST_F(Relay, NoSrtListenerEndsTheWorkerWithTheEncodersFailure) {
    start_source({"--size", "320x180", "--loop-frames", "10"});
    start_worker({"--no-audio"});  // nobody listens on the URL's port
    const int status = wait_worker(60s);
    const auto exited = wait_for_event("media-exited", 1s);
    ASSERT_TRUE(exited) << worker_errors();
    const int encoder_status = std::atoi(field(exited, "returncode").c_str());
    EXPECT_NE(encoder_status, 0);
    EXPECT_EQ(status, derived_exit_status(encoder_status, false));
    EXPECT_EQ(events().back().name, "completed");
}

TEST_F(Relay, UnknownSourceInterruptedDuringTheSearch) {
    start_source({"--size", "320x180", "--loop-frames", "5"});
    start_worker({}, {}, name_ + " (nobody)");
    ASSERT_TRUE(wait_for_event("qiv-searching", 10s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(interrupt_worker(10s), 1);
    EXPECT_NE(worker_errors().find("Error: QIV source not found: " + name_ + " (nobody)"),
              std::string::npos)
        << worker_errors();
    for (const auto& e : events()) {
        EXPECT_NE(e.name, "qiv-source-found");
        EXPECT_NE(e.name, "media-started");
    }
}

}  // namespace e2e

namespace e2e {
namespace {

// What reached the encoder, read by a stand-in that records both inputs.
struct recorded_inputs {
    std::vector<int> loop_indices;  // each picture's counter bar
    double sound_seconds = 0;
};

// A healthy source at ordinary rates, the real test source through the real worker: every
// picture reaches the encoder once, in order, none dropped and none repeated, and the sound
// written stays with the pictures, in both modes.
TEST_F(Relay, HealthySourceReachesTheEncoderWithoutADroppedOrRepeatedPicture) {
    struct Row {
        const char* rate;
        double period;
        bool freeze;
    };
    const Row rows[] = {{"30/1", 1.0 / 30, true}, {"30000/1001", 1001.0 / 30000, false}};
    constexpr int width = 320;
    constexpr int height = 180;
    constexpr int loop = 90;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.rate) + (row.freeze ? " with --freeze-on-loss" : ""));
        next_row();
        const std::string encoder = dir_->file("encoder.sh");
        std::ofstream(encoder) << "#!/bin/sh\nexec '" << FAKE_ENCODER_PATH << "' --video-out '"
                               << dir_->file("video") << "' --audio-out '" << dir_->file("audio")
                               << "'\n";
        ::chmod(encoder.c_str(), 0755);
        start_source(
            {"--size", "320x180", "--rate", row.rate, "--loop-frames", std::to_string(loop)});
        std::vector<std::string> options{"--audio", "--ffmpeg-path", encoder};
        if (row.freeze)
            options.push_back("--freeze-on-loss");
        start_worker(options);
        ASSERT_TRUE(wait_for_event("encoder-started", 60s)) << worker_errors();
        // Eight seconds of pictures, however long a loaded machine takes to send them.
        const long wanted = std::lround(8 / row.period);
        ASSERT_TRUE(worker_test::wait_until([&] { return last_frames_received() >= wanted; }, 60s));
        expect_interrupted_end(*this, interrupt_worker());

        const std::string video = worker_test::read_file(dir_->file("video"));
        const std::size_t picture = std::size_t{width} * height * 4;
        recorded_inputs inputs;
        for (std::size_t at = 0; at + picture <= video.size(); at += picture)
            inputs.loop_indices.push_back(qiv::test::counter_bar_index(
                reinterpret_cast<const uint8_t*>(video.data() + at), width, height, loop));
        inputs.sound_seconds =
            static_cast<double>(worker_test::read_file(dir_->file("audio")).size()) / (48000 * 4);
        ASSERT_GE(inputs.loop_indices.size(), static_cast<std::size_t>(wanted - 30));
        int out_of_order = 0;
        for (std::size_t i = 1; i < inputs.loop_indices.size(); ++i)
            out_of_order += inputs.loop_indices[i] != (inputs.loop_indices[i - 1] + 1) % loop;
        EXPECT_EQ(out_of_order, 0) << ::testing::PrintToString(inputs.loop_indices);
        // At the interrupt the writers may still hold what they were given last.
        const double picture_seconds = static_cast<double>(inputs.loop_indices.size()) * row.period;
        EXPECT_NEAR(inputs.sound_seconds, picture_seconds, 3 * row.period + 0.02);
    }
}

}  // namespace
}  // namespace e2e
