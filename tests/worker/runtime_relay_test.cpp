// The worker program on the real runtime: its finder lists a source that a discovery
// server on loopback names, its receiver connects to a test sender on loopback, and the
// decoded pictures and sound reach the (fake) encoder as packed BGRX rows and 16-bit
// samples.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "test_sender.hpp"
#include "test_servers.hpp"
#include "test_support.hpp"
#include "tools/quorvex_encoder/encoder.hpp"

namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> grey_picture(int width, int height) {
    qvx_enc::picture422 picture(width, height);
    std::fill(picture.y.begin(), picture.y.end(), 128);
    std::fill(picture.cb.begin(), picture.cb.end(), 128);
    std::fill(picture.cr.begin(), picture.cr.end(), 128);
    return qvx_enc::encode(picture, qvx_enc::options{}).bytes;
}

// Interleaved 16-bit values of sound frame `index` (little-endian on this machine).
std::vector<std::int16_t> coded_samples(int index, int count) {
    std::vector<std::int16_t> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        values[i] = static_cast<std::int16_t>(((index * 977 + i * 131) % 60001) - 30000);
    }
    return values;
}

// The runtime's own sound format: one float scale per channel, then the interleaved
// 16-bit values of the coded channels.
std::vector<std::uint8_t> fowt_payload(const std::vector<std::int16_t>& values, int channels) {
    std::vector<std::uint8_t> payload;
    const float scale = 1.0f;
    for (int k = 0; k < channels; ++k) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&scale);
        payload.insert(payload.end(), bytes, bytes + sizeof scale);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
    payload.insert(payload.end(), bytes, bytes + values.size() * 2);
    return payload;
}

std::string event_name(const std::string& line) {
    const std::string key = R"("event":")";
    const auto at = line.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const auto start = at + key.size();
    return line.substr(start, line.find('"', start) - start);
}

TEST(RuntimeRelay, FindsTheSourceAndFeedsDecodedPicturesAndSoundToTheEncoder) {
    constexpr int kWidth = 64;
    constexpr int kHeight = 32;
    qiv::test::test_sender sender;
    qiv::test::test_discovery_server server;
    const std::string name = "RELAYTEST (worker " + std::to_string(::getpid()) + ")";
    Processing::QIV::tDNS::source listed;
    listed.name = name;
    listed.address = asio::ip::make_address("127.0.0.1");
    listed.port = sender.port();
    listed.groups = {"public"};
    server.add_source(listed);

    worker_test::TempDir dir;
    const std::string encoder = dir.file("encoder.sh");
    std::ofstream(encoder) << "#!/bin/sh\nexec '" << FAKE_ENCODER_PATH << "' --video-out '"
                           << dir.file("video") << "' --audio-out '" << dir.file("audio") << "'\n";
    chmod(encoder.c_str(), 0755);
    // Kept to this machine: no user configuration and no system bus (no mDNS browsing).
    worker_test::BackgroundProgram worker(
        {WORKER_PROGRAM_PATH, "--source", name, "--url", "srt://127.0.0.1:9", "--audio",
         "--ffmpeg-path", encoder},
        {"QIV_CONFIG_DIR=" + dir.path(), "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir.file("no-bus"),
         "qiv.networks.discovery=127.0.0.1:" + std::to_string(server.port())});
    ASSERT_TRUE(sender.wait_connected(20000)) << worker.out() << worker.err();
    ASSERT_TRUE(sender.wait_for_text("<qiv_tally ", 10000));

    const auto coded = grey_picture(kWidth, kHeight);
    qiv::test::video_frame_spec spec(Processing::QIV::Codecs::fourcc::QVX2);
    spec.width = kWidth;
    spec.height = kHeight;
    spec.rate_numerator = 30000;
    spec.rate_denominator = 1001;
    // With each picture, its period of stereo samples (1601.6 at 48 kHz: 1602, 1602, 1601,
    // 1602, 1601) in the runtime's own sound format, both channels coded with the scale
    // 1.0: the runtime hands out coded / 32767, which the worker turns back into exactly
    // the coded 16-bit values.
    qiv::test::audio_frame_spec sound(Processing::QIV::Codecs::fourcc::fowt);
    sound.channels = 2;
    std::string sent_sound;
    for (int i = 0; i < 90 && sender.connected(); ++i) {  // three seconds
        sound.samples = (i % 5 == 2 || i % 5 == 4) ? 1601 : 1602;
        ASSERT_TRUE(sender.send_video(spec, coded));
        const auto samples = coded_samples(i, sound.samples * sound.channels);
        ASSERT_TRUE(sender.send_audio(sound, fowt_payload(samples, sound.channels)));
        sent_sound.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
        std::this_thread::sleep_for(33ms);
    }
    ASSERT_TRUE(worker.wait_for_output("\"heartbeat\"", 5s)) << worker.out();
    worker.send(SIGINT);
    ASSERT_EQ(worker.wait(20s), 0) << worker.err();

    std::vector<std::string> names;
    for (const auto& line : worker_test::split_lines(worker.out())) {
        if (event_name(line) != "heartbeat") {
            names.push_back(event_name(line));
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"started", "qiv-searching", "qiv-source-found",
                                        "qiv-connecting", "media-starting", "media-started",
                                        "encoder-started", "signal", "media-exited", "completed"}))
        << worker.out();
    EXPECT_NE(worker.out().find(R"("fps":"30000/1001","height":"32",)"), std::string::npos)
        << worker.out();

    const std::string audio = worker_test::read_file(dir.file("audio"));
    // The encoder starts with the sound gathered (at least 38,400 bytes) from the instant
    // of the newest picture handed out, which the decoding may leave a period or two behind
    // its sound, then every sample, without a gap.
    ASSERT_GE(audio.size(), 6408u);
    const std::size_t from = sent_sound.find(audio.substr(0, 6408));
    ASSERT_NE(from, std::string::npos);
    EXPECT_GE(from + 4 * 6408, 38'400u);
    EXPECT_EQ(audio, sent_sound.substr(from, audio.size()));

    const std::string video = worker_test::read_file(dir.file("video"));
    const std::size_t picture = kWidth * kHeight * 4;
    EXPECT_GE(video.size() / picture, 30u);
    EXPECT_EQ(video.size() % picture, 0u);
    int far = 0;
    for (std::size_t i = 0; i < video.size(); ++i) {
        if (i % 4 != 3) {
            far += std::abs(static_cast<std::uint8_t>(video[i]) - 128) > 2;
        }
    }
    EXPECT_EQ(far, 0);
}

}  // namespace
