// The receiver's first-message log line names the receiver that receives, checked in a
// process of its own whose configuration turns the log on.
#include <gtest/gtest.h>
#include <qivlib.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "codecs/codec_interface.hpp"
#include "test_sender.hpp"

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The log line that tells how media first arrived, or an empty text when none came
// within the limit (the log writer writes at least every few seconds).
std::string receiving_line(const std::string& log, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        std::istringstream lines(read_file(log));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" receiving via ") != std::string::npos)
                return line;
        }
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return "";
}

// Runs in a fresh process: logging is read from the configuration once per process.
int first_message_line_names_the_receiver() {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("qiv-recv-log-" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(dir);
    setenv("qiv.log.enable", "true", 1);
    setenv("qiv.log.level", "info", 1);
    setenv("qiv.log.dir", dir.c_str(), 1);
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
            const std::string line =
                receiving_line(dir + "/qiv_log_" + std::to_string(getpid()) + ".txt", 15s);
            if (line.empty())
                result = 12;
            else if (line.find("(" + name + ") receiving via single-TCP") == std::string::npos)
                result = 13;  // the receiver's full name is "MACHINE (name)"
        }
        QIVlib_recv_destroy(rx);
    }
    std::filesystem::remove_all(dir);
    return result;
}

TEST(ReceiverLog, FirstMessageLineNamesTheReceiver) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(first_message_line_names_the_receiver()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
