// A receiver with the QUIC keys on offers QUIC to a loopback source and takes video and
// audio from the test QUIC sender; without them it offers no QUIC at all.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codecs/codec_interface.hpp"
#include "message_builder.hpp"
#include "quic_sender.hpp"
#include "recv/receiver_wrapper.hpp"
#include "test_sender.hpp"

namespace fcc = Processing::QIV::Codecs::fourcc;
namespace qr = qiv::reference::recv;
using qiv::test::xml_attribute;

namespace {

constexpr int wait_ms = 5000;

// A timeout here is recorded but does not stop the test, since ASSERT macros cannot be used in a
// function that returns a value; callers must check the text they get.
std::string stream_request(qiv::test::test_sender& sender) {
    EXPECT_TRUE(sender.wait_for_text("<qiv_enabled_streams ", wait_ms));
    return sender.latest_text("<qiv_enabled_streams ");
}

TEST(ReceiverQuic, LoopbackKeyOffersQuicAndMediaArrive) {
    qiv::test::test_sender sender;
    const std::string url = sender.address();
    const auto settings = *qr::settings_for_color_format(308, true);
    qr::receiver_wrapper front("SOURCE (Q)", url.c_str(), nullptr,
                               R"({"qiv.rudp.recv.loopback":true})", false, false, false, settings);
    const std::string request = stream_request(sender);
    const std::string video_port = xml_attribute(request, "video_quic_port_v1");
    const std::string audio_port = xml_attribute(request, "audio_quic_port_v1");
    // Fatal on purpose: std::stoi below throws on an empty string.
    ASSERT_FALSE(video_port.empty()) << request;
    EXPECT_EQ(video_port, audio_port) << "every QUIC endpoint shares the process's server";
    // With one port for both kinds, the ids are what tell the streams apart, so they must differ.
    EXPECT_NE(xml_attribute(request, "video_quic_id_v1"),
              xml_attribute(request, "audio_quic_id_v1"));
    EXPECT_TRUE(xml_attribute(request, "video_unicast_port_v2").empty()) << "loopback: no UDP";

    const auto port = static_cast<uint16_t>(std::stoi(video_port));
    qiv::test::quic_sender video_stream(port);
    // The id from the request goes out as the key before any message on this connection, tying it
    // to the video stream.
    ASSERT_TRUE(video_stream.send_key(
        static_cast<uint32_t>(std::stoul(xml_attribute(request, "video_quic_id_v1")))));
    // At 300,000 bytes the picture is far larger than a single datagram, so it has to be put
    // together again from many pieces.
    const auto picture = qiv::test::pattern_payload(300'000, 7);
    qiv::test::video_frame_spec spec(fcc::QVX2);
    ASSERT_TRUE(video_stream.send_message(
        qiv::test::serialize_message(0, 6, qiv::test::video_extension(spec), picture, true)));
    QIVlib_video_frame_v2_t frame;
    ASSERT_EQ(front.capture(&frame, nullptr, nullptr, wait_ms), capture_video);
    // For this compressed picture bytes_per_row carries the whole payload length, 300,000;
    // checking it first also keeps memcmp within the delivered data.
    ASSERT_EQ(frame.bytes_per_row, static_cast<int32_t>(picture.size()));
    EXPECT_EQ(std::memcmp(frame.data, picture.data(), picture.size()), 0);
    front.free_video(frame, false);

    // A second connection to the same port, told apart from the first only by the audio id sent as
    // its key.
    qiv::test::quic_sender audio_stream(port);
    ASSERT_TRUE(audio_stream.send_key(
        static_cast<uint32_t>(std::stoul(xml_attribute(request, "audio_quic_id_v1")))));
    qiv::test::audio_frame_spec opus(fcc::Opus);
    const auto sound = qiv::test::pattern_payload(40'000, 9);
    const auto extension = qiv::test::audio_extension(opus);
    ASSERT_TRUE(
        audio_stream.send_message(qiv::test::serialize_message(1, 4, extension, sound, true)));
    recv_audio_queue_item item;
    ASSERT_EQ(front.capture_v3(nullptr, &item, nullptr, wait_ms), capture_audio);
    // As with the picture, the compressed length, 40,000, is checked before that many bytes are
    // compared.
    ASSERT_EQ(item.bytes_per_channel, static_cast<int32_t>(sound.size()));
    EXPECT_EQ(std::memcmp(item.data, sound.data(), sound.size()), 0);
    // Released before item is passed to the next capture, which could overwrite its data pointer.
    front.free_audio_v3(item, false);

    // Unscrambled media on QUIC never reach the caller.
    ASSERT_TRUE(
        audio_stream.send_message(qiv::test::serialize_message(1, 4, extension, sound, false)));
    // The same bytes arrived a moment ago with the last argument true, so that flag alone accounts
    // for the silence; 300 ms is how long the test waits to conclude that nothing comes.
    EXPECT_EQ(front.capture_v3(nullptr, &item, nullptr, 300), capture_none);
}

// The loopback key stays on as in the test above, so the missing attributes are down to the enable
// key, which wins over it.
TEST(ReceiverQuic, QuicOffKeyOffersNoQuic) {
    qiv::test::test_sender sender;
    const std::string url = sender.address();
    const auto settings = *qr::settings_for_color_format(308, true);
    qr::receiver_wrapper front("SOURCE (Q)", url.c_str(), nullptr,
                               R"({"qiv.rudp.recv.loopback":true,"qiv.rudp.recv.enable":false})",
                               false, false, false, settings);
    const std::string request = stream_request(sender);
    // One attribute of each kind is looked up, a port for video and an id for audio, so an offer
    // left on for either media type would probably show.
    EXPECT_TRUE(xml_attribute(request, "video_quic_port_v1").empty()) << request;
    EXPECT_TRUE(xml_attribute(request, "audio_quic_id_v1").empty()) << request;
}

}  // namespace
