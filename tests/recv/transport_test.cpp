// Media over the stream endpoints: with the loopback keys on, a loopback source is
// offered unicast UDP and multi-TCP, and the first transport to deliver a kind wins it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "codecs/codec_interface.hpp"
#include "message_builder.hpp"
#include "recv/receiver_wrapper.hpp"
#include "tcp_sender.hpp"
#include "test_sender.hpp"
#include "udp_sender.hpp"

namespace fcc = Processing::QIV::Codecs::fourcc;
namespace qr = qiv::reference::recv;
using qiv::test::test_sender;
using qiv::test::xml_attribute;

namespace {

// Upper bound for steps that must succeed: they return as soon as the event arrives, so a large
// value costs time only on failure. A capture expected to return nothing runs its whole timeout
// and is given a shorter one.
constexpr int wait_ms = 5000;

bool udp_port_free(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool wait_until(const std::function<bool()>& condition) {
    return qiv::test::wait_until(condition, wait_ms);
}

std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
    return qiv::test::pattern_payload(n, seed);
}

}  // namespace

// Runs in an order that matters: read the offered ports from the receiver's request, deliver video
// over TCP, see the video UDP port close, then deliver audio over UDP to show that the choice is
// made separately for each kind.
TEST(ReceiverTransports, LoopbackKeysOpenUnicastAndMultiTcp) {
    test_sender sender;
    const std::string url = sender.address();
    const auto settings = *qr::settings_for_color_format(308, true);
    qr::receiver_wrapper front("SOURCE (T)", url.c_str(), nullptr,
                               R"({"qiv.tcp.recv.loopback":true,"qiv.unicast.recv.loopback":true})",
                               false, false, false, settings);
    // The ports come from the receiver, so nothing can be sent until its request has arrived.
    ASSERT_TRUE(sender.wait_for_text("<qiv_enabled_streams ", wait_ms));
    const std::string request = sender.latest_text("<qiv_enabled_streams ");
    const auto video_tcp =
        static_cast<uint16_t>(std::stoi(xml_attribute(request, "video_tcp_port_v1")));
    // std::stoi throws on an empty string, so an offer without this port ends the test here
    // instead of sending to port 0.
    const auto video_udp =
        static_cast<uint16_t>(std::stoi(xml_attribute(request, "video_unicast_port_v2")));
    const auto audio_udp =
        static_cast<uint16_t>(std::stoi(xml_attribute(request, "audio_unicast_port_v2")));
    // Parsed as unsigned long because a 32-bit id above 2147483647 would make std::stoi throw.
    const auto audio_id =
        static_cast<uint32_t>(std::stoul(xml_attribute(request, "audio_unicast_id_v2")));
    ASSERT_FALSE(xml_attribute(request, "audio_tcp_port_v1").empty()) << request;
    EXPECT_TRUE(xml_attribute(request, "qvx_skip_block").empty());  // a pass-through receiver
    // Baseline for the later check: the port has to be held now, or finding it free after the
    // video arrives would prove nothing.
    EXPECT_FALSE(udp_port_free(video_udp));

    // Video over multi-TCP, in 16 KiB packets spread over two connections.
    qiv::test::multi_tcp_sender tcp(video_tcp, 2);
    ASSERT_TRUE(tcp.connected());
    const auto picture = pattern(200'000, 7);
    qiv::test::video_frame_spec spec(fcc::QVX2);
    // The 200,000-byte picture alone fills twelve packets of 16,384 bytes and part of a
    // thirteenth, so the receiver has to reassemble it from both connections.
    ASSERT_TRUE(tcp.send_message(
        qiv::test::serialize_message(0, 6, qiv::test::video_extension(spec), picture, true),
        16384));
    QIVlib_video_frame_v2_t frame;
    ASSERT_EQ(front.capture(&frame, nullptr, nullptr, wait_ms), capture_video);
    // Here bytes_per_row carries the size of the whole payload. The assertion stops the test
    // before memcmp could read past a shorter frame.
    ASSERT_EQ(frame.bytes_per_row, static_cast<int32_t>(picture.size()));
    EXPECT_EQ(std::memcmp(frame.data, picture.data(), picture.size()), 0);
    front.free_video(frame, false);
    // The first transport that delivered video closed the other video endpoints.
    EXPECT_TRUE(wait_until([&] { return udp_port_free(video_udp); }));
    // Only the kind that was delivered is settled; audio has not arrived yet, so its UDP endpoint
    // must still be open for the next step.
    EXPECT_FALSE(udp_port_free(audio_udp));

    // Audio over unicast UDP, one data datagram of every full group lost and rebuilt from
    // the group's parity.
    qiv::test::udp_sender udp(audio_udp, audio_id);
    qiv::test::audio_frame_spec opus(fcc::Opus);
    const auto sound = pattern(40'000, 9);
    const auto extension = qiv::test::audio_extension(opus);
    auto datagrams = udp.datagrams_for(qiv::test::serialize_message(1, 4, extension, sound, true));
    // Thirty-two datagrams make two full groups of 16, so at least indices 4 and 20 are dropped
    // below.
    ASSERT_GE(datagrams.size(), 32u);
    std::vector<qiv::test::datagram> lossy;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        // Rounds i down to its group's start and checks that all 16 members exist. With 40
        // datagrams, i = 20 gives 32 <= 40 and is dropped, while i = 36 gives 48 > 40 and is kept,
        // so a short last group is sent whole.
        const bool full_group = i / 16 * 16 + 16 <= datagrams.size();
        if (!(full_group && i % 16 == 4))
            lossy.push_back(datagrams[i]);
    }
    ASSERT_TRUE(udp.send_all(lossy));
    recv_audio_queue_item item;
    ASSERT_EQ(front.capture_v3(nullptr, &item, nullptr, wait_ms), capture_audio);
    ASSERT_EQ(item.bytes_per_channel, static_cast<int32_t>(sound.size()));
    EXPECT_EQ(std::memcmp(item.data, sound.data(), sound.size()), 0);
    front.free_audio_v3(item, false);

    // Unscrambled media on a unicast transport never reach the caller.
    ASSERT_TRUE(udp.send_message(qiv::test::serialize_message(1, 4, extension, sound, false)));
    // The message differs from the delivered one only in its last argument, so the path is known
    // to work and a timeout means the receiver dropped it. Nothing is handed out, so there is no
    // item to free.
    EXPECT_EQ(front.capture_v3(nullptr, &item, nullptr, 300), capture_none);
}

// Runs the sender as a separate process and learns its address from the first line it prints.
// Needs QIV_TEST_BINARY_DIR to point at the build tree.
TEST(ReceiverTransports, TestSenderProgramOverLossyUdp) {
    const char* binary_dir = std::getenv("QIV_TEST_BINARY_DIR");
    ASSERT_NE(binary_dir, nullptr);
    const std::string command = std::string(binary_dir) +
                                "/tests/tools/test_sender/qiv-test-sender --frames 5 "
                                "--transport udp --loss";
    FILE* program = ::popen(command.c_str(), "r");
    ASSERT_NE(program, nullptr);
    char line[256] = {};
    // Blocks until the program prints its line, so the receiver is not created before the address
    // is known.
    ASSERT_NE(std::fgets(line, sizeof line, program), nullptr);
    const std::string address = std::string(line).substr(std::strlen("listening on "));
    // fgets keeps the newline, which must not end up in the URL. Without one, find returns npos
    // and substr keeps the whole text.
    const std::string url = address.substr(0, address.find('\n'));
    {
        // Scoped so that the receiver is destroyed before pclose, which waits for the program to
        // exit.
        qr::receiver_wrapper front("SOURCE (P)", url.c_str(), nullptr,
                                   R"({"qiv.unicast.recv.loopback":true})", false, false, false,
                                   *qr::settings_for_color_format(300, true));
        // The program announces its capabilities (one status change, reported by
        // whichever capture comes first) and sends five pictures.
        int pictures = 0, changes = 0;
        while (pictures < 5) {
            QIVlib_video_frame_v2_t frame;
            const auto result = front.capture(&frame, nullptr, nullptr, wait_ms);
            if (result == capture_status_change) {
                ++changes;
                continue;
            }
            ASSERT_EQ(result, capture_video) << pictures;
            EXPECT_EQ(frame.bytes_per_row, 20'000);
            // The picture's index is its pattern seed, 0 to 4, so a lost, repeated or reordered
            // picture fails the comparison.
            EXPECT_EQ(std::memcmp(frame.data,
                                  pattern(20'000, static_cast<uint32_t>(pictures)).data(), 20'000),
                      0);
            front.free_video(frame, false);
            ++pictures;
        }
        QIVlib_video_frame_v2_t frame;
        // If the loop already saw the status change, another capture would have nothing to wait
        // for; otherwise the change must still be pending.
        if (changes == 0) {
            EXPECT_EQ(front.capture(&frame, nullptr, nullptr, wait_ms), capture_status_change);
        }
        EXPECT_LE(changes, 1);
    }
    // Also requires the sender itself to have finished with exit status 0.
    EXPECT_EQ(::pclose(program), 0);
}
