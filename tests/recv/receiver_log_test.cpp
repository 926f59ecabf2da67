// The receiver's first-message log line names the receiver that receives, checked in a
// process of its own whose configuration turns the log on.
#include <gtest/gtest.h>
#include <qivlib.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "codecs/codec_interface.hpp"
#include "support/log_reading.hpp"
#include "test_sender.hpp"

namespace {

using namespace std::chrono_literals;
using qiv::test::log_this_process;
using qiv::test::wait_for_log_line;

int first_message_line_names_the_receiver() {
    const std::string log = log_this_process();
    int result = 0;
    {
        qiv::test::test_sender sender;
        const std::string url = sender.address();
        const std::string name = "RX log " + std::to_string(getpid());
        const QIVlib_recv_create_v3_t settings(QIVlib_source_t("SOURCE (Log)", url.c_str()),
                                               QIVlib_recv_color_format_compressed_all,
                                               QIVlib_recv_bandwidth_highest, true, name.c_str());
        receiver_handle rx = QIVlib_recv_create_v3(&settings);
        if (rx == nullptr || !sender.wait_connected(5000) ||
            !sender.wait_for_text("<qiv_tally ", 5000))
            result = 10;
        // A frame on the control connection itself is the first message.
        const qiv::test::video_frame_spec frame(Processing::QIV::Codecs::fourcc::QVX2);
        QIVlib_video_frame_v2_t video;
        if (result == 0 &&
            (!sender.send_video(frame, std::vector<uint8_t>(100, 7)) ||
             QIVlib_recv_capture_v2(rx, &video, nullptr, nullptr, 5000) != capture_video))
            result = 11;
        if (result == 0)
            QIVlib_recv_free_video_v2(rx, &video);
        if (result == 0) {
            const std::string line = wait_for_log_line(log, " receiving via ", 15s);
            if (line.empty())
                result = 12;
            else if (line.find("(" + name + ") receiving via single-TCP") == std::string::npos)
                result = 13;  // the receiver's full name is "MACHINE (name)"
        }
        QIVlib_recv_destroy(rx);
    }
    return result;
}

// Two sources that route every receiver to each other: the chain of nested receivers
// stops at the routing depth and the log says where.
int routing_loop_logs_the_depth_limit() {
    const std::string log = log_this_process();
    int result = 0;
    {
        qiv::test::test_sender a, b;
        a.keep_earlier_connections();
        b.keep_earlier_connections();
        a.route_every_connection(b.address());
        b.route_every_connection(a.address());
        const std::string url = a.address();
        const QIVlib_recv_create_v3_t settings(QIVlib_source_t("SOURCE (Loop)", url.c_str()),
                                               QIVlib_recv_color_format_compressed_all);
        receiver_handle rx = QIVlib_recv_create_v3(&settings);
        // The receiver at depth 1 is connected to B and makes the last one, to A.
        if (rx == nullptr || !a.wait_for_text("<qiv_version ", 10000, 5))
            result = 10;
        else if (wait_for_log_line(log, "at the routing depth", 15s).empty())
            result = 11;
        QIVlib_recv_destroy(rx);
    }
    return result;
}

TEST(ReceiverLog, RoutingLoopSaysWhereItStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(routing_loop_logs_the_depth_limit()), ::testing::ExitedWithCode(0), "");
}

TEST(ReceiverLog, FirstMessageLineNamesTheReceiver) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(first_message_line_names_the_receiver()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
