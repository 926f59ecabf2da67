// Multicast reception end to end, only ever inside a network namespace this test makes:
// the source sits at an address of its own (10.77.0.5, routed to loopback without being
// an adapter's, so the receiver treats it as remote and eligible for multicast), announces
// a 239.255.x.y group and streams pictures into it; a new announcement moves the receiver
// to another group.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "net/namespace_runner.hpp"
#include "net/network_message.hpp"
#include "recv/receiver_wrapper.hpp"
#include "test_sender.hpp"
#include "udp_sender.hpp"

namespace qr = qiv::reference::recv;
namespace fcc = Processing::QIV::Codecs::fourcc;

namespace {

constexpr int wait_ms = 10000;
constexpr const char* child_marker = "QIV_RECV_MULTICAST_NAMESPACE";
constexpr const char* namespace_setup =
    "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && "
    "ip route add local 10.77.0.0/24 dev lo";
constexpr const char* source_ip = "10.77.0.5";

std::string group_text(const char* type, const std::string& address, uint32_t id) {
    return std::string("<stream type=\"") + type + "\" address=\"" + address + "\" id=\"" +
           std::to_string(id) + "\"/>";
}

std::vector<uint8_t> picture(uint8_t tag) {
    const qiv::test::video_frame_spec spec(fcc::QVX2);
    return qiv::test::serialize_message(qiv::net::message_video, spec.version,
                                        qiv::test::video_extension(spec),
                                        std::vector<uint8_t>(64, tag), true);
}

// Sends pictures tagged `tag` into the group (and, when given, pictures tagged `other_tag`
// into another group) until the receiver captures one of the group's; counts the captured
// pictures of the other group in `others`.
bool picture_through(qr::receiver_wrapper& front, qiv::test::udp_sender& group, uint8_t tag,
                     qiv::test::udp_sender* other = nullptr, uint8_t other_tag = 0,
                     int* others = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (other)
            other->send_message(picture(other_tag));
        group.send_message(picture(tag));
        QIVlib_video_frame_v2_t frame;
        if (front.capture(&frame, nullptr, nullptr, 50) != capture_video)
            continue;
        const uint8_t seen = frame.data ? frame.data[0] : 0;
        front.free_video(frame, false);
        if (seen == tag)
            return true;
        if (others && other && seen == other_tag)
            ++*others;
    }
    return false;
}

void multicast_body() {
    qiv::test::test_sender source(source_ip);
    const std::string settings = R"({"qiv.multicast.recv.subnets":"10.77.0.0/24"})";
    qr::receiver_wrapper front("SOURCE (M)", source.address().c_str(), nullptr, settings.c_str(),
                               false, false, false, *qr::settings_for_color_format(300, true));
    ASSERT_TRUE(source.wait_for_text("<qiv_enabled_streams ", wait_ms));
    const std::string request = source.latest_text("<qiv_enabled_streams ");
    ASSERT_NE(request.find("video_multicast_v2=\"true\""), std::string::npos) << request;

    const uint16_t port = 47011;
    qiv::test::udp_sender first(port, 21, "239.255.7.1");
    source.send_text("<qiv_multicast_v2>" + group_text("vmchq", "239.255.7.1:47011", 21) +
                     "</qiv_multicast_v2>");
    ASSERT_TRUE(picture_through(front, first, 'M'));

    qiv::test::udp_sender second(port + 2, 22, "239.255.7.2");
    source.send_text("<qiv_multicast_v2>" + group_text("vmchq", "239.255.7.2:47013", 22) +
                     "</qiv_multicast_v2>");
    ASSERT_TRUE(picture_through(front, second, 'N'));
    // The first group was left: its pictures no longer arrive.
    int from_first = 0;
    for (int round = 0; round < 5; ++round)
        ASSERT_TRUE(picture_through(front, second, 'N', &first, 'M', &from_first));
    EXPECT_EQ(from_first, 0);
}

TEST(ReceiverMulticast, JoinsTheAnnouncedGroupAndMovesWithIt) {
    if (qiv::test::inside_namespace(child_marker)) {
        multicast_body();
        return;
    }
    qiv::test::run_in_namespace(child_marker, namespace_setup, "ReceiverMulticast.*");
}

}  // namespace
