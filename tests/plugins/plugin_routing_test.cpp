// A native receiver routed by its source to a source a plugin serves: the routed front gets a
// plugin receiver, the top-level receiver's tally and connection metadata reach the plugin on
// its connection, and its pictures reach the top-level capture.
#include <qivlib.h>

#include <chrono>
#include <cstring>

#include "codecs/codec_interface.hpp"
#include "plugins/plugin_test_support.hpp"
#include "test_sender.hpp"

namespace {

using namespace qiv::test;
using Processing::QIV::Codecs::video_frame_header;
namespace fourcc = Processing::QIV::Codecs::fourcc;

constexpr int wait_ms = 60000;

TEST(PluginRouting, ARoutedFrontServedByAPluginCarriesTheTopLevelState) {
    loaded_test_plugin builtin{"libqivkz.so"};
    ASSERT_TRUE(builtin.loaded());
    builtin.hub().set_sources({{"Plugin Target", "kz://target"}});
    fake_user_database nobody;
    ASSERT_TRUE(QIVlib_initialize());
    test_sender own;
    const std::string address = own.address();
    QIVlib_recv_create_v3_t settings(QIVlib_source_t("OWN (A)", address.c_str()),
                                     QIVlib_recv_color_format_BGRX_BGRA,
                                     QIVlib_recv_bandwidth_highest, true, "plugin-routing-test");
    receiver_handle receiver = QIVlib_recv_create_v3(&settings);
    ASSERT_NE(receiver, nullptr);
    const tally_state program{true, false};
    QIVlib_recv_set_tally(receiver, &program);
    recv_metadata_frame meta(0, 0, const_cast<char*>("<app_meta v=\"1\"/>"));
    QIVlib_recv_add_connection_metadata(receiver, &meta);
    ASSERT_TRUE(own.wait_connected(wait_ms));
    ASSERT_TRUE(own.wait_for_text("<qiv_tally ", wait_ms));

    own.send_routing("Plugin Target", "kz://target");
    test_plugin_receiver* side =
        builtin.hub().receiver("Plugin Target", std::chrono::milliseconds(wait_ms));
    ASSERT_NE(side, nullptr);
    side->callbacks->connection_changed(1);
    const auto texts = side->texts();
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0], "<qiv_version text=\"3\" video=\"6\" audio=\"4\"/>");
    auto count = [&](const std::string& text) {
        int n = 0;
        for (const auto& t : texts)
            n += t == text;
        return n;
    };
    // The routed front may still be replaying what it keeps when the connection comes, so a
    // text can arrive twice; what matters is that the top-level state arrives.
    EXPECT_GE(count("<qiv_tally on_program=\"true\" on_preview=\"false\"/>"), 1);
    EXPECT_GE(count("<app_meta v=\"1\"/>"), 1);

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

}  // namespace
