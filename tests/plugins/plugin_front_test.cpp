// A receiver opened through the exported API gets a plugin receiver for a source a plugin
// serves: at once when the address is given, through the wait by name otherwise.
#include <qivlib.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "codecs/codec_interface.hpp"
#include "plugins/plugin_test_support.hpp"

namespace {

using namespace qiv::test;
using Processing::QIV::Codecs::video_frame_header;
namespace fourcc = Processing::QIV::Codecs::fourcc;

// The fixture starts the library around each test with the test plugin already loaded, so a test
// can look at one receiver from two sides: the handle an application holds, and the plugin's own
// record of it reached through builtin.hub(). The members are built before SetUp and go after
// TearDown, so the library starts and stops while the plugin library and the fake user database
// are still in place.
class PluginFront : public ::testing::Test {
protected:
    loaded_test_plugin builtin{"libqivkz.so"};
    fake_user_database nobody;  // no plugin file: the built-in test plugin alone

    void SetUp() override {
        ASSERT_TRUE(builtin.loaded());
        ASSERT_TRUE(QIVlib_initialize());
    }
    void TearDown() override { QIVlib_destroy(); }

    // A null url leaves the name as the only way to find the source, which is what sends an open
    // down the wait.
    static receiver_handle open(const char* name, const char* url,
                                QIVlib_recv_color_format_e format) {
        QIVlib_recv_create_v3_t settings(QIVlib_source_t(name, url), format,
                                         QIVlib_recv_bandwidth_highest, true, "plugin-front-test");
        return QIVlib_recv_create_v3(&settings);
    }
    // Polls as an application does until a picture comes, for at most a minute.
    static capture_result_kind capture_picture(receiver_handle receiver,
                                               QIVlib_video_frame_v2_t& frame) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < give_up) {
            // Each call waits at most 1000 ms, so the deadline is overrun by about a second at
            // most. Another result, such as a status change or nothing yet, just starts the next
            // round.
            const auto result = QIVlib_recv_capture_v2(receiver, &frame, nullptr, nullptr, 1000);
            if (result == capture_video)
                return result;
        }
        return capture_none;
    }
};

TEST_F(PluginFront, ASourceWaitedForByNameIsReceivedThroughThePluginThatListsIt) {
    receiver_handle receiver = open("Plugin Cam", nullptr, QIVlib_recv_color_format_BGRX_BGRA);
    ASSERT_NE(receiver, nullptr);
    tally_state tally(true, false);
    EXPECT_FALSE(QIVlib_recv_set_tally(receiver, &tally));  // kept until a receiver exists
    std::string app_text = "<app one/>";
    // The length counts the terminating null: "<app one/>" has 10 characters, so 11 is passed.
    recv_metadata_frame app(static_cast<int32_t>(app_text.size() + 1), 0, app_text.data());
    QIVlib_recv_add_connection_metadata(receiver, &app);

    // The list is set before the notice because the notice is what makes the wait read it. The
    // other way round, the wait could read the old list and miss the source.
    builtin.hub().set_sources({{"plugin cam", "kz://cam"}});
    builtin.hub().notify_changed();
    // Matched ignoring case; the receiver keeps the name it was asked for.
    test_plugin_receiver* side = builtin.hub().receiver("Plugin Cam", std::chrono::minutes(1));
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(side->url, "kz://cam");

    // The front answers once it has finished making the receiver (replays included).
    EXPECT_EQ(QIVlib_recv_get_no_connections(receiver), 0);
    side->callbacks->connection_changed(1);
    EXPECT_EQ(QIVlib_recv_get_no_connections(receiver), 1);
    const auto texts = side->texts();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "<qiv_version text=\"3\" video=\"6\" audio=\"4\"/>");
    // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
    // rest of the quality text open.
    EXPECT_EQ(texts[1].rfind("<qiv_video quality=\"high\"", 0), 0u);
    EXPECT_EQ(texts[2], "<qiv_enabled_streams video=\"true\" audio=\"true\" text=\"true\"/>");
    // The tally was refused and the application's text handed over while no plugin receiver
    // existed; both are replayed here, after the texts the front sends on its own.
    EXPECT_EQ(texts[3], "<qiv_tally on_program=\"true\" on_preview=\"false\"/>");
    EXPECT_EQ(texts[4], "<app one/>");

    std::string later = "<later/>";
    recv_metadata_frame text(static_cast<int32_t>(later.size() + 1), 0, later.data());
    EXPECT_TRUE(QIVlib_recv_send_metadata(receiver, &text));
    tally = tally_state(false, true);
    EXPECT_TRUE(QIVlib_recv_set_tally(receiver, &tally));
    EXPECT_EQ(side->texts().back(), "<qiv_tally on_program=\"false\" on_preview=\"true\"/>");

    video_frame_header description;
    description.fourcc = fourcc::UYVY;
    description.width = 16;
    description.height = 2;
    uint32_t code = 0;
    int32_t stride = 0;
    uint8_t* data = nullptr;
    void* frame_object = side->callbacks->allocate_video(&description, &code, &stride, &data);
    ASSERT_NE(data, nullptr);
    // The plugin described UYVY, yet the buffer is BGRX because the application asked for that
    // format. The plugin has to write what the allocation names, not what it described.
    EXPECT_EQ(code, fourcc::BGRX);
    std::memset(data, 0x5A, static_cast<size_t>(stride) * 2);
    // The description handed in must name the layout really written, so it takes over the code the
    // allocation returned.
    description.fourcc = code;
    side->callbacks->video_in(frame_object, 0, &description);

    QIVlib_video_frame_v2_t frame;
    ASSERT_EQ(capture_picture(receiver, frame), capture_video);
    EXPECT_EQ(static_cast<uint32_t>(frame.fourcc), fourcc::BGRX);
    EXPECT_EQ(frame.width, 16);
    // A row of 16 pixels at 4 bytes each is 64 bytes, so this is the last picture byte of the
    // second row. Using the plugin's stride also shows that the captured picture keeps it.
    EXPECT_EQ(frame.data[stride + 63], 0x5A);
    QIVlib_recv_free_video_v2(receiver, &frame);

    QIVlib_recv_destroy(receiver);
    // Destroying the front's receiver has destroyed the plugin's by the time the call returns, so
    // no wait is needed before counting.
    EXPECT_EQ(builtin.hub().receiver_count(), 0u);
}

TEST_F(PluginFront, ASourceWithAPluginAddressIsOpenedThroughThePluginAtOnce) {
    builtin.hub().set_sources({{"Cam U", "kz://u"}});
    receiver_handle receiver = open("Cam U", "kz://u", QIVlib_recv_color_format_UYVY_BGRA);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(builtin.hub().receiver_count(), 1u);  // made during the open itself
    QIVlib_recv_destroy(receiver);
    EXPECT_EQ(builtin.hub().receiver_count(), 0u);
}

TEST_F(PluginFront, ColourFormat300NeverUsesAPlugin) {
    builtin.hub().set_sources({{"Cam P", "kz://p"}});
    receiver_handle receiver =
        open("Cam P", "kz://p", QIVlib_recv_color_format_compressed_qvx_only);
    ASSERT_NE(receiver, nullptr);
    // The wait looks at the plugins' list again after a notice, and still makes nothing.
    const int looked = builtin.hub().get_sources_calls();
    builtin.hub().notify_changed();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (builtin.hub().get_sources_calls() == looked &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(builtin.hub().get_sources_calls(), looked);
    EXPECT_EQ(builtin.hub().receiver_count(), 0u);
    QIVlib_recv_destroy(receiver);
}

TEST_F(PluginFront, ARefusedSourceFallsBackToTheWait) {
    // Starting from the current configuration keeps every setting this test does not name.
    auto wanted = builtin.hub().current();
    wanted.accept_receivers = false;
    wanted.sources = {{"Cam R", "kz://r"}};
    builtin.hub().configure(wanted);
    receiver_handle receiver = open("Cam R", "kz://r", QIVlib_recv_color_format_BGRX_BGRA);
    ASSERT_NE(receiver, nullptr);
    QIVlib_video_frame_v2_t frame;
    // With a timeout of 0 the capture returns at once; a refused receiver behaves like one that is
    // still waiting for its source, not like an error.
    EXPECT_EQ(QIVlib_recv_capture_v2(receiver, &frame, nullptr, nullptr, 0), capture_none);
    EXPECT_EQ(QIVlib_recv_get_no_connections(receiver), 0);
    // Once the plugin accepts, a notice lets the wait make the receiver.
    wanted.accept_receivers = true;
    builtin.hub().configure(wanted);
    builtin.hub().notify_changed();
    EXPECT_NE(builtin.hub().receiver("Cam R", std::chrono::minutes(1)), nullptr);
    QIVlib_recv_destroy(receiver);
}

}  // namespace
