// A native receiver routed by its source to a source a plugin serves: the routed front gets a
// plugin receiver, the top-level receiver's tally and connection metadata reach the plugin on
// its connection, and its pictures reach the top-level capture.
#include <qivlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "plugins/plugin_test_support.hpp"
#include "test_sender.hpp"

namespace {

using namespace qiv::test;
using Processing::QIV::Codecs::video_frame_header;
namespace fourcc = Processing::QIV::Codecs::fourcc;

constexpr int wait_ms = 60000;

const tally_state program{true, false};

// A receiver of `own` that is on program and keeps one connection metadata text, once its
// source has heard its tally; null when it did not get that far.
receiver_handle on_program_with_metadata(test_sender& own) {
    const std::string address = own.address();
    QIVlib_recv_create_v3_t settings(QIVlib_source_t("OWN (A)", address.c_str()),
                                     QIVlib_recv_color_format_BGRX_BGRA,
                                     QIVlib_recv_bandwidth_highest, true, "plugin-routing-test");
    receiver_handle receiver = QIVlib_recv_create_v3(&settings);
    if (!receiver)
        return nullptr;
    QIVlib_recv_set_tally(receiver, &program);
    recv_metadata_frame meta(0, 0, const_cast<char*>("<app_meta v=\"1\"/>"));
    QIVlib_recv_add_connection_metadata(receiver, &meta);
    if (!own.wait_connected(wait_ms) || !own.wait_for_text("<qiv_tally ", wait_ms)) {
        QIVlib_recv_destroy(receiver);
        return nullptr;
    }
    return receiver;
}

// True once the plugin-side receiver has been sent every one of `wanted`.
bool wait_for_texts(test_plugin_receiver& side, const std::vector<std::string>& wanted) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < give_up) {
        const auto texts = side.texts();
        bool all = true;
        for (const auto& text : wanted)
            all = all && std::find(texts.begin(), texts.end(), text) != texts.end();
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Returns once the receiver has read every text the source sent before: a capabilities
// text goes last and its status change is captured.
bool texts_read(test_sender& own, receiver_handle receiver) {
    own.send_text("<qiv_capabilities wyq_ptz=\"false\"/>");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < give_up) {
        QIVlib_video_frame_v2_t frame;
        const auto result = QIVlib_recv_capture_v2(receiver, &frame, nullptr, nullptr, 100);
        if (result == capture_status_change)
            return true;
        if (result == capture_video)
            QIVlib_recv_free_video_v2(receiver, &frame);
    }
    return false;
}

// Ends the process when the test has not finished in time: a lock cycle would otherwise
// hang it where no assertion can report.
class hang_watchdog {
public:
    explicit hang_watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_signal_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "test hung: no progress within %lld s\n",
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~hang_watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_signal_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_signal_;
    bool done_ = false;
    std::thread thread_;
};

TEST(PluginRouting, ARoutedFrontServedByAPluginCarriesTheTopLevelState) {
    loaded_test_plugin builtin{"libqivkz.so"};
    ASSERT_TRUE(builtin.loaded());
    builtin.hub().set_sources({{"Plugin Target", "kz://target"}});
    fake_user_database nobody;
    ASSERT_TRUE(QIVlib_initialize());
    test_sender own;
    receiver_handle receiver = on_program_with_metadata(own);
    ASSERT_NE(receiver, nullptr);

    own.send_routing("Plugin Target", "kz://target");
    test_plugin_receiver* side =
        builtin.hub().receiver("Plugin Target", std::chrono::milliseconds(wait_ms));
    ASSERT_NE(side, nullptr);
    // The plugin may report the connection while its create still runs on the receiver's
    // thread: the texts then follow once the routed front is made.
    side->callbacks->connection_changed(1);
    EXPECT_TRUE(wait_for_texts(
        *side, {"<qiv_tally on_program=\"true\" on_preview=\"false\"/>", "<app_meta v=\"1\"/>"}));
    const auto texts = side->texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "<qiv_version text=\"3\" video=\"6\" audio=\"4\"/>");

    video_frame_header description;
    description.fourcc = fourcc::UYVY;
    description.width = 8;
    description.height = 2;
    uint32_t code = 0;
    int32_t stride = 0;
    uint8_t* data = nullptr;
    void* object = side->callbacks->allocate_video(&description, &code, &stride, &data);
    ASSERT_NE(data, nullptr);
    std::memset(data, 0x77, static_cast<size_t>(stride) * 2);
    side->callbacks->video_in(object, 0, &description);
    bool got = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!got && std::chrono::steady_clock::now() < give_up) {
        QIVlib_video_frame_v2_t frame;
        if (QIVlib_recv_capture_v2(receiver, &frame, nullptr, nullptr, 100) != capture_video)
            continue;
        got = frame.data && frame.data[0] == 0x77 && static_cast<uint32_t>(frame.fourcc) == code;
        QIVlib_recv_free_video_v2(receiver, &frame);
    }
    EXPECT_TRUE(got);
    QIVlib_recv_destroy(receiver);
    EXPECT_EQ(builtin.hub().receiver_count(), 0u);
    QIVlib_destroy();
}

// The built-in test plugin serves a routing target and a failover target, and reports each
// receiver's connection before its create returns; a receiver of `own` is on program.
class PluginTargetsConnectingInsideCreate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(builtin.loaded());
        test_plugin_hub::settings plugin_settings;
        plugin_settings.connect_in_create = true;
        plugin_settings.sources = {{"Plugin Target", "kz://target"},
                                   {"Plugin Failover", "kz://failover"}};
        builtin.hub().configure(plugin_settings);
        nobody = std::make_unique<fake_user_database>();
        ASSERT_TRUE(QIVlib_initialize());
        initialized = true;
        receiver = on_program_with_metadata(own);
        ASSERT_NE(receiver, nullptr);
    }
    void TearDown() override {
        if (receiver)
            QIVlib_recv_destroy(receiver);
        if (initialized)
            QIVlib_destroy();
    }

    hang_watchdog watchdog{std::chrono::seconds(240)};
    loaded_test_plugin builtin{"libqivkz.so"};
    std::unique_ptr<fake_user_database> nobody;
    bool initialized = false;
    test_sender own;
    receiver_handle receiver = nullptr;
};

TEST_F(PluginTargetsConnectingInsideCreate, GetTheTopLevelStateWithoutAHang) {
    // Sends texts and tally the whole time, so a switch meets a caller holding the
    // receiver's text order.
    std::jthread caller([&](std::stop_token stop) {
        recv_metadata_frame text(0, 0, const_cast<char*>("<app_loop/>"));
        while (!stop.stop_requested()) {
            QIVlib_recv_send_metadata(receiver, &text);
            QIVlib_recv_set_tally(receiver, &program);
        }
    });
    const std::vector<std::string> top_level_state{
        "<qiv_tally on_program=\"true\" on_preview=\"false\"/>", "<app_meta v=\"1\"/>"};
    // The top-level receiver is on program the whole time: a target that hears "off" heard
    // a tally of the plugin receiver's own, which one with a parent must not send.
    auto off_program_tallies = [](test_plugin_receiver& side) {
        const auto texts = side.texts();
        return std::count(texts.begin(), texts.end(),
                          "<qiv_tally on_program=\"false\" on_preview=\"false\"/>");
    };

    own.send_routing("Plugin Target", "kz://target");
    test_plugin_receiver* routed =
        builtin.hub().receiver("Plugin Target", std::chrono::milliseconds(wait_ms));
    ASSERT_NE(routed, nullptr);
    EXPECT_TRUE(wait_for_texts(*routed, top_level_state));
    EXPECT_EQ(off_program_tallies(*routed), 0);

    // Back to the own source, then the source names its failover target and goes away.
    own.clear_routing();
    own.send_failover("Plugin Failover", "kz://failover");
    ASSERT_TRUE(texts_read(own, receiver));
    own.stop_listening();
    own.drop_connection();
    test_plugin_receiver* failover =
        builtin.hub().receiver("Plugin Failover", std::chrono::milliseconds(wait_ms));
    ASSERT_NE(failover, nullptr);
    EXPECT_TRUE(wait_for_texts(*failover, top_level_state));
    EXPECT_EQ(off_program_tallies(*failover), 0);

    caller.request_stop();
    caller.join();
}

// The replay that follows a switch to a target that connected inside create goes down
// through the new front's locks; a capture the switch kept waiting is let go before it, so
// that it holds no lock the replay takes for long.
TEST_F(PluginTargetsConnectingInsideCreate, ACaptureIsNotKeptWaitingByTheReplayAfterASwitch) {
    // The replay's tally is held in the plugin's send while a capture comes.
    text_hold& held = builtin.hub().texts_held();
    held.hold("<qiv_tally ");
    own.send_routing("Plugin Target", "kz://target");
    const bool reached = held.wait_reached(std::chrono::milliseconds(wait_ms));
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    std::thread capturing([&] {
        QIVlib_video_frame_v2_t frame;
        if (QIVlib_recv_capture_v2(receiver, &frame, nullptr, nullptr, 50) == capture_video)
            QIVlib_recv_free_video_v2(receiver, &frame);
        std::lock_guard lock(mutex);
        returned = true;
        changed.notify_all();
    });
    bool in_time;
    {
        std::unique_lock lock(mutex);
        in_time = changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned; });
    }
    held.release();
    capturing.join();
    EXPECT_TRUE(reached);
    EXPECT_TRUE(in_time) << "the capture waited for the replay";
}

}  // namespace
