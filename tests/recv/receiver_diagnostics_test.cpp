// What an operator reads in the log when a receiver cannot do its work: a source address that
// cannot be connected, pictures over the size bound. Each failure is made to happen in a
// process of its own whose configuration turns the log on, and its line read back from the
// log file: one warning per episode, not one per attempt or per picture.
#include <gtest/gtest.h>
#include <qivlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "support/closed_port.hpp"
#include "support/log_reading.hpp"
#include "test_sender.hpp"

namespace {

using namespace std::chrono_literals;
using qiv::test::closed_loopback_port;
using qiv::test::log_lines_with;
using qiv::test::log_this_process;
using qiv::test::wait_for_log_line;

int unconnectable_source_is_said_once() {
    const std::string log = log_this_process();
    const std::string url = "127.0.0.1:" + std::to_string(closed_loopback_port());
    const QIVlib_recv_create_v3_t settings(QIVlib_source_t("NOWHERE (Cam)", url.c_str()),
                                           QIVlib_recv_color_format_BGRX_BGRA);
    receiver_handle rx = QIVlib_recv_create_v3(&settings);
    if (rx == nullptr)
        return 10;
    // Each turn of a capture lets the receiver try again; several attempts fail meanwhile.
    QIVlib_video_frame_v2_t video;
    for (int turn = 0; turn < 3; ++turn) {
        if (QIVlib_recv_capture_v2(rx, &video, nullptr, nullptr, 500) == capture_video)
            return 11;
    }
    QIVlib_recv_destroy(rx);  // the last logger goes: the file is written
    const auto lines = log_lines_with(log, "cannot connect to NOWHERE (Cam) @ " + url);
    if (lines.size() != 1)
        return 12;
    if (lines[0].find("[warning] cannot connect to NOWHERE (Cam) @ " + url +
                      ": refused or unreachable; retrying") == std::string::npos)
        return 13;
    return 0;
}

int oversized_pictures_are_said_once() {
    const std::string log = log_this_process();
    setenv("qiv.recv.max_picture_pixels", "1000", 1);
    qiv::test::test_sender sender;
    const std::string url = sender.address();
    const QIVlib_recv_create_v3_t settings(QIVlib_source_t("SOURCE (Big)", url.c_str()),
                                           QIVlib_recv_color_format_BGRX_BGRA);
    receiver_handle rx = QIVlib_recv_create_v3(&settings);
    if (rx == nullptr || !sender.wait_connected(5000) || !sender.wait_for_text("<qiv_tally ", 5000))
        return 10;
    qiv::test::video_frame_spec spec(Processing::QIV::Codecs::fourcc::QVX2);
    spec.width = 64;  // 2048 pixels
    spec.height = 32;
    QIVlib_video_frame_v2_t video;
    for (int picture = 0; picture < 3; ++picture) {
        if (!sender.send_video(spec, std::vector<uint8_t>(100, 7)))
            return 11;
        if (QIVlib_recv_capture_v2(rx, &video, nullptr, nullptr, 300) == capture_video)
            return 12;  // over the bound: never delivered
    }
    const std::string line = wait_for_log_line(log, "Dropping pictures of 64x32", 15s);
    QIVlib_recv_destroy(rx);
    if (line.find("[warning] Dropping pictures of 64x32: more than 1000 pixels are not decoded") ==
        std::string::npos)
        return 13;
    if (log_lines_with(log, "Dropping pictures").size() != 1)
        return 14;
    return 0;
}

TEST(ReceiverDiagnostics, AnUnconnectableSourceIsOneWarning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(unconnectable_source_is_said_once()), ::testing::ExitedWithCode(0), "");
}

TEST(ReceiverDiagnostics, OversizedPicturesAreOneWarning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(oversized_pictures_are_said_once()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
