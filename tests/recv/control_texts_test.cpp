// Control texts from the source (status, delivery) and to the source (catalogue,
// decoder preferences).
#include <gtest/gtest.h>

#include <string>

#include "recv/source_status.hpp"
#include "recv/source_texts.hpp"
#include "support/small_stack.hpp"

namespace qr = qiv::reference::recv;

namespace {

// Hands one text after another to a source_status and checks three things: whether handle_text
// passes it on, what state() then shows, and what the take_ calls report as changed. A take_ call
// clears what it reports, so a second one without new input returns false. Many tests keep one
// status through several texts, and there each expectation builds on the texts before it. The last
// tests check the builders and parsers for texts that travel the other way. The nested helper
// makes element chains too deep for the parser.
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text;
}

}  // namespace

TEST(SourceStatus, DeliveryTable) {
    struct row {
        const char* text;
        bool delivered;
    };
    // Texts outside the <qiv_ and <wyq_ families are passed on, and so is a short list inside
    // them; other names of those families stay internal. The last row lacks the underscore, so it
    // does not belong to the family.
    const row rows[] = {
        {"<my_app_data x=\"1\"/>", true},
        {"plain words", true},
        {"<qiv_tally_echo on_program=\"true\"/>", true},
        {"<qiv_product name=\"x\"/>", true},
        {"<qiv_format a=\"b\"/>", true},
        {"<qiv_metadata/>", true},
        {"<qiv_capabilities wyq_ptz=\"false\"/>", true},
        {"<qiv_version text=\"2\"/>", false},
        {"<qiv_close/>", false},
        {"<qiv_routing name=\"x\"/>", false},
        {"<qiv_failover name=\"x\"/>", false},
        {"<qiv_multicast_v2/>", false},
        {"<qiv_something/>", false},
        {"<wyq_record_started/>", true},
        {"<wyq_other/>", false},
        // A capabilities text whose root is another element is internal like any <qiv_ text.
        {"<qiv_capabilitiesX/>", false},
        {"<qiv", true},
    };
    for (const auto& r : rows) {
        // Each row gets its own status, so a version, routing or recording text cannot influence
        // the rows after it.
        qr::source_status status(8);
        EXPECT_EQ(status.handle_text(r.text, false), r.delivered) << r.text;
        // A redirected receiver delivers nothing.
        qr::source_status redirected(8);
        // A second status is needed because the first has already absorbed the text. Even plain
        // words are held back here.
        EXPECT_FALSE(redirected.handle_text(r.text, true)) << r.text;
    }
}

TEST(SourceStatus, CapabilitiesSetFlagsAndReportChangeOnce) {
    qr::source_status status(8);
    EXPECT_FALSE(status.changed());
    EXPECT_TRUE(
        status.handle_text("<qiv_capabilities wyq_ptz=\"TRUE\" wyq_record=\"true\" wyq_kvm=\"tr\" "
                           "web_control=\"http://%IP%/\"/>",
                           false));
    const auto state = status.state();
    EXPECT_TRUE(state.ptz_supported);
    EXPECT_TRUE(state.recording_supported);
    EXPECT_TRUE(state.kvm_supported);  // a leading part of "true" counts
    // The %IP% mark is stored as it came, not replaced.
    EXPECT_EQ(state.web_control, "http://%IP%/");
    // Three flags and an address arrived in one text, yet they make a single change, which the
    // first take clears.
    EXPECT_TRUE(status.take_changed());
    EXPECT_FALSE(status.take_changed());
}

// A native receiver compares a capability's value with "true" over the value's own length,
// ignoring case; a plugin receiver wants the whole word.
TEST(SourceStatus, CapabilityValuesAsNativeAndPluginReceiversReadThem) {
    struct row {
        const char* value;
        bool native, plugin;
    };
    // Over the value's own length, "Tru" compares three letters and matches, and "" compares none
    // and so matches as well. "truex" compares five and fails where "true" has ended, and "rue"
    // fails at its first letter.
    for (const row& r :
         {row{"true", true, true}, row{"TRUE", true, true}, row{"Tru", true, false},
          row{"t", true, false}, row{"", true, false}, row{"truex", false, false},
          row{"false", false, false}, row{"yes", false, false}, row{"rue", false, false}}) {
        const std::string text = std::string("<qiv_capabilities wyq_ptz=\"") + r.value + "\"/>";
        qr::source_status native(8);
        native.handle_text(text, false);
        EXPECT_EQ(native.state().ptz_supported, r.native) << "native: " << text;
        qr::source_status plugin(0, qr::status_reading::plugin);
        plugin.handle_text(text, false);
        EXPECT_EQ(plugin.state().ptz_supported, r.plugin) << "plugin: " << text;
    }
    // A missing attribute is not an empty one: for a native receiver the empty value above counts
    // as true, while a missing one leaves the flag off.
    qr::source_status absent(8);
    absent.handle_text("<qiv_capabilities web_control=\"x\"/>", false);
    EXPECT_FALSE(absent.state().ptz_supported);
}

TEST(SourceStatus, TextVersion) {
    qr::source_status status(8);
    EXPECT_EQ(status.text_version(), 1u);
    status.handle_text("<qiv_version text=\"2\" video=\"6\"/>", false);
    EXPECT_EQ(status.text_version(), 2u);
    // A value that is no number keeps the last good version instead of falling back to 1.
    status.handle_text("<qiv_version text=\"abc\"/>", false);
    EXPECT_EQ(status.text_version(), 2u);
    // 99999999999 is above 4294967295, the largest 32-bit value. It is refused as a whole, not cut
    // down to its low bits.
    status.handle_text("<qiv_version text=\"99999999999\"/>", false);
    EXPECT_EQ(status.text_version(), 2u);
    status.reset_text_version();
    EXPECT_EQ(status.text_version(), 1u);
    // Version texts and the reset leave the change flag alone, so they do not surface as a status
    // change to a capture.
    EXPECT_FALSE(status.changed());
}

TEST(SourceStatus, RecordingRootsMatchExactly) {
    qr::source_status status(8);
    // "wyq_record" is a leading part of the listed names, not one of them.
    EXPECT_TRUE(status.handle_text("<wyq_record/>", false));
    // Passing a text on and acting on it are separate: this one was delivered above but sets no
    // state.
    EXPECT_FALSE(status.state().recording);
    EXPECT_FALSE(status.changed());

    EXPECT_TRUE(status.handle_text("<wyq_record_started/>", false));
    EXPECT_TRUE(status.state().recording);
    EXPECT_TRUE(status.take_changed());

    status.handle_text(
        "<wyq_recording start_timecode=\"10\" last_timecode=\"20\" num_frames=\"30\"/>", false);
    EXPECT_EQ(status.state().frame_count, 30);
    // A number that does not parse keeps the old value; an absent one reads as 0.
    status.handle_text("<wyq_recording start_timecode=\"11\" num_frames=\"x\"/>", false);
    // Traced from the values 10, 20 and 30 set before: the start parses as 11, the absent last
    // timecode drops to 0, and "x" leaves 30 in place.
    EXPECT_EQ(status.state().start_timecode, 11);
    EXPECT_EQ(status.state().last_timecode, 0);
    EXPECT_EQ(status.state().frame_count, 30);
    // Progress figures move without raising the change flag; otherwise every such text would
    // interrupt the flow of frames with a status change.
    EXPECT_FALSE(status.changed());

    status.handle_text("<wyq_record_error error=\"disk full\"/>", false);
    EXPECT_EQ(status.state().recording_error, "disk full");
    status.handle_text("<wyq_record_stopped/>", false);
    EXPECT_FALSE(status.state().recording);
    // This take covers both the error and the stop, since nothing was taken between them.
    EXPECT_TRUE(status.take_changed());
}

// A plugin receiver reads recording texts without regard to the root name's case, keeps the
// file name of a started recording and clears the last error; a native receiver reads the
// exact names and keeps only the flag.
TEST(SourceStatus, RecordingTextsAsAPluginReceiverReadsThem) {
    qr::source_status plugin(0, qr::status_reading::plugin);
    plugin.handle_text("<wyq_record_error error=\"disk full\"/>", false);
    EXPECT_EQ(plugin.state().recording_error, "disk full");
    // Taking here separates the error's change from the one the started text must raise on its own
    // below.
    EXPECT_TRUE(plugin.take_changed());
    EXPECT_TRUE(plugin.handle_text("<wyq_record_STARTED filename=\"take1.mov\"/>", false));
    EXPECT_TRUE(plugin.state().recording);
    EXPECT_EQ(plugin.state().recording_filename, "take1.mov");
    // The start removed "disk full". The native status further down keeps it after the same two
    // texts.
    EXPECT_TRUE(plugin.state().recording_error.empty());
    EXPECT_TRUE(plugin.take_changed());
    plugin.handle_text("<wyq_record_Stopped/>", false);
    EXPECT_FALSE(plugin.state().recording);
    // Ignoring case applies to the recording names alone, so the upper-case QIV leaves this flag
    // off although its value is the whole word.
    plugin.handle_text("<QIV_capabilities wyq_ptz=\"TRUE\"/>", false);
    EXPECT_FALSE(plugin.state().ptz_supported);  // the text must begin "<qiv_capabilities"

    qr::source_status native(8);
    native.handle_text("<wyq_record_error error=\"disk full\"/>", false);
    native.handle_text("<wyq_record_started filename=\"take1.mov\"/>", false);
    EXPECT_TRUE(native.state().recording);
    EXPECT_TRUE(native.state().recording_filename.empty());
    EXPECT_EQ(native.state().recording_error, "disk full");
    // The odd case is not recognised, so the recording flag set above stays on.
    native.handle_text("<wyq_record_STOPPED/>", false);
    EXPECT_TRUE(native.state().recording);
}

TEST(SourceStatus, MulticastChangesOnlyWhatDiffers) {
    qr::source_status status(8);
    // The type is matched without regard to case, so VMCHQ fills slot 1 and amc fills slot 2. Slot
    // 0 stays empty: neither the unknown type nor the vmclq entry without an address fills it.
    const char* groups =
        "<qiv_multicast_v2><stream type=\"VMCHQ\" address=\"239.1.1.1:5000\" id=\"7\"/>"
        "<stream type=\"amc\" address=\"239.1.1.2:5002\" id=\"8\"/>"
        "<stream type=\"other\" address=\"239.1.1.3:5004\" id=\"9\"/>"
        "<stream type=\"vmclq\" address=\"\" id=\"9\"/></qiv_multicast_v2>";
    EXPECT_FALSE(status.handle_text(groups, false));
    qr::multicast_announcement slots[3];
    ASSERT_TRUE(status.take_multicast_change(slots));
    EXPECT_EQ(slots[1].address_text, "239.1.1.1:5000");
    EXPECT_EQ(slots[2].id_text, "8");
    EXPECT_TRUE(slots[0].address_text.empty());
    // The identical announcement must not count as a change, or a source repeating its groups
    // would report one each time.
    status.handle_text(groups, false);
    EXPECT_FALSE(status.take_multicast_change(slots));
    status.handle_text(
        "<qiv_multicast_v2><stream type=\"amc\" address=\"239.1.1.2:5002\" id=\"10\"/>"
        "</qiv_multicast_v2>",
        false);
    ASSERT_TRUE(status.take_multicast_change(slots));
    // Only the id differs from the earlier amc entry, 10 instead of 8, and that alone is a change.
    // Slot 1 still shows its address although this text does not name that stream.
    EXPECT_EQ(slots[2].id_text, "10");
    EXPECT_EQ(slots[1].address_text, "239.1.1.1:5000");
}

TEST(SourceStatus, MulticastGroupsCompareAsEndpoints) {
    qr::source_status status(8);
    qr::multicast_announcement slots[3];
    // Sends one announcement and returns whether it counted as a change. Each call is compared
    // with what the calls before it left behind, so the lines below cannot be reordered.
    auto announce = [&](const char* address, const char* id) {
        status.handle_text(std::string("<qiv_multicast_v2><stream type=\"amc\" address=\"") +
                               address + "\" id=\"" + id + "\"/></qiv_multicast_v2>",
                           false);
        return status.take_multicast_change(slots);
    };
    EXPECT_TRUE(announce("239.1.1.2:5002", "8"));
    // Ids compare as numbers as well: "08" equals the 8 stored before.
    EXPECT_FALSE(announce("239.1.1.2:05002", "08"));  // same endpoint, other spelling
    EXPECT_TRUE(announce("239.1.1.2:5003", "8"));
    EXPECT_TRUE(announce("ff02::1:5003", "8"));
    // Letter case and the way zeros are shortened differ, but both texts name the same IPv6
    // address.
    EXPECT_FALSE(announce("FF02:0::1:5003", "8"));
    EXPECT_TRUE(announce("ff02::1%1:5003", "8"));   // another scope
    // Losing a valid address is a change. The next line goes from no address to no address, which
    // is none, although both its texts differ.
    EXPECT_TRUE(announce("239.1.1.2:5003", "x"));   // no longer an address
    EXPECT_FALSE(announce("239.1.1.9:5009", "y"));  // still none
}

TEST(SourceStatus, RoutingAndFailoverTargets) {
    qr::source_status status(8);
    qr::source_status::routing_target target;
    status.handle_text("<qiv_routing name=\"HOST (Cam)\" ip=\"10.0.0.5:5961\"/>", false);
    ASSERT_TRUE(status.take_routing_change(target));
    EXPECT_EQ(target.name, "HOST (Cam)");
    EXPECT_EQ(target.port, 5961);
    EXPECT_EQ(target.ipv4, 0x0500000Au);
    // Same name with a new address: no change.
    status.handle_text("<qiv_routing name=\"HOST (Cam)\" ip=\"10.0.0.6:5961\"/>", false);
    // The name alone decides here, so the new address does not disturb a receiver already
    // following that name.
    EXPECT_FALSE(status.take_routing_change(target));
    // Empty routing text after a routing: back to the own source.
    status.handle_text("<qiv_routing/>", false);
    ASSERT_TRUE(status.take_routing_change(target));
    EXPECT_TRUE(target.name.empty());
    EXPECT_EQ(target.port, 0);
    // With no routing left to clear, a repeated empty text reports nothing.
    status.handle_text("<qiv_routing/>", false);
    EXPECT_FALSE(status.take_routing_change(target));

    // A target given by host name resolves, and a clear after it routes back; so does
    // one whose address does not parse (the address text is what is stored).
    for (const char* address : {"localhost:5961", "10.0.0.1:0"}) {
        status.handle_text(std::string("<qiv_routing ip=\"") + address + "\"/>", false);
        ASSERT_TRUE(status.take_routing_change(target)) << address;
        EXPECT_EQ(target.address_text, address);
        status.handle_text("<qiv_routing/>", false);
        // This second take shows that a target without a name still counted as a routing. Had only
        // the name been compared, the clear would have found nothing to undo and returned false.
        ASSERT_TRUE(status.take_routing_change(target)) << address;
        EXPECT_TRUE(target.address_text.empty());
    }
    status.handle_text("<qiv_routing ip=\"localhost:5961\"/>", false);
    ASSERT_TRUE(status.take_routing_change(target));
    EXPECT_EQ(target.ipv4, 0x0100007Fu);
    EXPECT_EQ(target.port, 5961);
    status.handle_text("<qiv_routing/>", false);
    ASSERT_TRUE(status.take_routing_change(target));

    qr::source_status::failover_target failover;
    // A clear without an earlier failover is no change, just as with routing.
    status.handle_text("<qiv_failover/>", false);
    EXPECT_FALSE(status.take_failover_change(failover));
    status.handle_text("<qiv_failover name=\"B\" ip=\"10.0.0.9:1\"/>", false);
    ASSERT_TRUE(status.take_failover_change(failover));
    EXPECT_EQ(failover.address_text, "10.0.0.9:1");

    qr::source_status leaf(0);  // no routing depth left: ignored
    leaf.handle_text("<qiv_routing name=\"A\"/>", false);
    EXPECT_FALSE(leaf.take_routing_change(target));
}

TEST(SourceStatus, HostileTextsChangeNothing) {
    qr::source_status status(8);
    const std::string deep =
        "<qiv_capabilities wyq_ptz=\"true\">" + nested(100000) + "</qiv_capabilities>";
    EXPECT_FALSE(status.handle_text(deep, false));  // too deep to parse: internal, dropped
    // The attribute stands on the root, ahead of all the nesting, and still has no effect: a text
    // is applied whole or not at all.
    EXPECT_FALSE(status.state().ptz_supported);
    // Bytes after a NUL are not part of the text.
    std::string with_nul("<app/>\0<qiv_version text=\"3\"/>", 30);
    // The length 30 is 6 for <app/>, 1 for the NUL and 23 for the version text. Without it the
    // string would end at the NUL and the case would not be tested. The leading <app/> alone
    // decides delivery.
    EXPECT_TRUE(status.handle_text(with_nul, false));
    EXPECT_EQ(status.text_version(), 1u);
    // The closing bracket is missing, so the version is not picked up from the part that can be
    // read.
    EXPECT_FALSE(status.handle_text("<qiv_version text=\"3\"", false));
    EXPECT_EQ(status.text_version(), 1u);
}

// The texts: a quote in the root's name once hid the nesting from the check, and
// the parser then recursed until the process died.
TEST(SourceStatus, QuotesInNamesDoNotHideNesting) {
    qr::source_status status(8);
    // This root is 14 characters long, which is why substr(14) below leaves exactly the run of <x>
    // elements to put behind another root.
    std::string deep = "<qiv_version'>";
    for (int i = 0; i < 300000; ++i)
        deep += "<x>";
    status.handle_text(deep, false);  // refused before parsing
    EXPECT_EQ(status.text_version(), 1u);
    EXPECT_TRUE(status.handle_text("<x\">" + deep.substr(14), false));  // metadata, not parsed
}

// Reading a text takes little stack beyond the parser's levels: the parsed documents, with
// their node pools, are not on it.
TEST(SourceStatus, ReadingATextTakesLittleStack) {
    // One text for each group of handlers: capabilities, version, multicast and recording. A new
    // handler that keeps a parsed document on the stack would only be noticed with a text of its
    // own here.
    const std::string texts[] = {
        "<qiv_capabilities wyq_ptz=\"true\"/>",
        "<qiv_version text=\"3\"/>",
        "<qiv_multicast_v2 enabled=\"true\"/>",
        "<wyq_record_started/>",
    };
    for (const std::string& text : texts) {
        // The status is built outside the measured call, so its own size is not counted against
        // the 48 KiB.
        qr::source_status status(8);
        const size_t used =
            qiv::test::stack_bytes_used(1 << 20, [&] { status.handle_text(text, false); });
        EXPECT_LT(used, 48u * 1024) << text;
    }
    // This parser is a free function apart from handle_text, so the loop above does not cover it.
    const size_t used = qiv::test::stack_bytes_used(1 << 20, [] {
        (void)qr::parse_decoder_preference("<qiv_video_codec type=\"software\"/>");
    });
    EXPECT_LT(used, 48u * 1024);
}

TEST(SourceTexts, Catalogue) {
    // The whole text is compared, attribute order included, so a new version number has to be
    // entered here too.
    EXPECT_EQ(qr::version_text(),
              "<qiv_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.1.1\" platform=\"LINUX\"/>");
    // Only the < has to be escaped inside an attribute value; the parentheses stay as they are.
    EXPECT_EQ(qr::identify_text("HOST (a<c)"), "<qiv_identify name=\"HOST (a&lt;c)\"/>");
    // A double quote in the name makes the printer quote the value with apostrophes.
    EXPECT_EQ(qr::identify_text("a\"b"), "<qiv_identify name='a\"b'/>");
    EXPECT_EQ(qr::tally_text(true, false), "<qiv_tally on_program=\"true\" on_preview=\"false\"/>");
    // The flag asks for low quality, so false gives "high". The second argument is printed
    // unchanged as the timestamp, 0 included.
    EXPECT_EQ(qr::quality_text(false, 0), "<qiv_video quality=\"high\" quality_timestamp=\"0\"/>");
    EXPECT_EQ(qr::quality_text(true, 7), "<qiv_video quality=\"low\" quality_timestamp=\"7\"/>");
    // Attributes are printed in the order given, which the exact comparison relies on.
    EXPECT_EQ(qr::element_text("qiv_enabled_streams", {{"video", "true"}, {"audio", "false"}}),
              "<qiv_enabled_streams video=\"true\" audio=\"false\"/>");
}

TEST(SourceTexts, HeaderVersion) {
    // With the first argument true the result is 1 whatever the version, here 3. With it false, 1
    // to 3 are kept and both 9 and 0 become 3, so a 0 is not raised to the nearest valid value.
    EXPECT_EQ(qr::text_header_version(true, 3), 1);
    EXPECT_EQ(qr::text_header_version(false, 1), 1);
    EXPECT_EQ(qr::text_header_version(false, 2), 2);
    EXPECT_EQ(qr::text_header_version(false, 3), 3);
    EXPECT_EQ(qr::text_header_version(false, 9), 3);
    EXPECT_EQ(qr::text_header_version(false, 0), 3);
}

TEST(SourceTexts, DecoderPreference) {
    // Five entries go in and four are expected, because the one with an empty name is skipped.
    // "substr" and "SUB" both select substring matching, while "exact" and a missing compare
    // attribute select exact matching.
    const std::string text =
        "<qiv_video_codec type=\"hardware\"><preferred_gpus>"
        "<gpu name=\"GPU1\" compare=\"substr\"/><gpu name=\"\"/>"
        "<gpu name=\"GPU2\" compare=\"SUB\"/><gpu name=\"GPU3\" compare=\"exact\"/>"
        "<gpu name=\"GPU4\"/></preferred_gpus></qiv_video_codec>";
    ASSERT_TRUE(qr::is_decoder_preference(text));
    const auto preference = qr::parse_decoder_preference(text);
    ASSERT_TRUE(preference);
    // Hardware alone gives 5. Naming software as well gives 7 below, so software adds the bit of
    // value 2.
    EXPECT_EQ(preference->codec_options, 5u);
    using gpu = Processing::QIV::Codecs::preferred_gpu;
    const std::vector<std::pair<std::string, gpu::match_mode>> expected{{"GPU1", gpu::substring},
                                                                        {"GPU2", gpu::substring},
                                                                        {"GPU3", gpu::exact},
                                                                        {"GPU4", gpu::exact}};
    // An ASSERT, because the loop indexes gpus by the expected count and would run past a shorter
    // list.
    ASSERT_EQ(preference->gpus.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(preference->gpus[i].name, expected[i].first);
        EXPECT_EQ(preference->gpus[i].match, expected[i].second);
    }
    EXPECT_EQ(qr::parse_decoder_preference("<qiv_video_codec type=\"software hardware\"/>")
                  ->codec_options,
              7u);
    // The element is not closed, so the result is empty, although its type attribute could be
    // read.
    EXPECT_FALSE(qr::parse_decoder_preference("<qiv_video_codec type=\"x\">"));
    EXPECT_FALSE(qr::is_decoder_preference("<qiv_video quality=\"high\"/>"));
    // The next line is the same text left open, where parsed turns false; callers can tell a
    // broken text from one without a quality.
    EXPECT_TRUE(qr::inspect_video_text("<qiv_video quality=\"low\"/>").has_quality);
    EXPECT_FALSE(qr::inspect_video_text("<qiv_video quality=\"low\">").parsed);
}
