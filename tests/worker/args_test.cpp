// Tests of the worker's command-line parser.
#include <gtest/gtest.h>
#include <signal.h>

#include "args.hpp"
#include "test_support.hpp"

using tolvrane::Args;
using tolvrane::parse_arguments;
using tolvrane::UsageError;

namespace {

using namespace std::chrono_literals;

using Items = std::vector<std::string>;

// The smallest list the parser accepts: a source and a URL, with everything else left to defaults.
// The space in "CAM 1" shows that an item is taken whole and not split into words.
const Items kRequired = {"--source", "CAM 1", "--url", "srt://127.0.0.1:9000"};

// The extra items go after the required ones, so an extra "--source" comes later than the "CAM 1"
// pair and overrides it. The list is built in a copy, so kRequired stays the same for the other
// tests.
Items with_required(Items extra) {
    Items items = kRequired;
    items.insert(items.end(), extra.begin(), extra.end());
    return items;
}

// Turns the outcome of a parse into text that a table row can compare. Only UsageError is caught:
// a failed number conversion of another exception type passes through and fails the calling test.
std::string usage_message(const Items& items) {
    try {
        parse_arguments(items);
    } catch (const UsageError& error) {
        return error.message;
    }
    // Equals none of the expected messages, so a list that parses although it should not shows up
    // as a plain mismatch.
    return "(accepted)";
}

TEST(WorkerArgs, DefaultsWhenOnlyRequiredOptionsAreGiven) {
    const Args args = parse_arguments(kRequired);
    EXPECT_EQ(args.source, "CAM 1");
    EXPECT_EQ(args.url, "srt://127.0.0.1:9000");
    EXPECT_EQ(args.mode, "low-latency");
    EXPECT_FALSE(args.audio);
    EXPECT_EQ(args.video_codec, "libx264");
    EXPECT_EQ(args.bitrate, "6M");
    // Unset has to stay distinct from an empty text: the next test passes an empty preset and
    // expects it to be present.
    EXPECT_FALSE(args.preset.has_value());
    EXPECT_FALSE(args.tune.has_value());
    EXPECT_EQ(args.gop, 60);
    EXPECT_EQ(args.force_pix_fmt, "bgra");
    EXPECT_FALSE(args.ffmpeg_path.has_value());
    EXPECT_EQ(args.media_mode, "qiv-native");
    EXPECT_FALSE(args.freeze_on_loss);
    EXPECT_EQ(args.freeze_frame_rate, 0.0);
    // With no path given, the bare program name is the fallback.
    EXPECT_EQ(tolvrane::resolve_ffmpeg(args), "ffmpeg");
}

TEST(WorkerArgs, EveryOptionSetsItsFieldAndTextsStayUnchanged) {
    // The last three options have no field checked below; here they only have to be accepted.
    // "--audio-mode" and "--audio-debug-wav" must each consume a value, or "whatever" and
    // "/tmp/x.wav" would be reported as unknown arguments, while "--stay-alive" stands alone.
    const Args args = parse_arguments(with_required({"--mode",
                                                     " Broadcast ",
                                                     "--audio",
                                                     "--video-codec",
                                                     "h264_nvenc",
                                                     "--bitrate",
                                                     "12M",
                                                     "--preset",
                                                     "",
                                                     "--tune",
                                                     "hq",
                                                     "--gop",
                                                     "  -7",
                                                     "--force-pix-fmt",
                                                     "bgr0",
                                                     "--ffmpeg-path",
                                                     "/opt/enc/ffmpeg",
                                                     "--media-mode",
                                                     "qiv-native",
                                                     "--freeze-on-loss",
                                                     "--freeze-frame-rate",
                                                     "29.97",
                                                     "--audio-mode",
                                                     "whatever",
                                                     "--stay-alive",
                                                     "--audio-debug-wav",
                                                     "/tmp/x.wav"}));
    // Neither the surrounding spaces nor the capital letter is changed by the parser.
    EXPECT_EQ(args.mode, " Broadcast ");
    EXPECT_TRUE(args.audio);
    EXPECT_EQ(args.video_codec, "h264_nvenc");
    EXPECT_EQ(args.bitrate, "12M");
    ASSERT_TRUE(args.preset.has_value());  // present although empty
    EXPECT_EQ(*args.preset, "");
    EXPECT_EQ(args.tune, "hq");
    // The item was "  -7": the conversion skips leading spaces, and the parser sets no lower
    // bound, so a negative number comes through.
    EXPECT_EQ(args.gop, -7);
    EXPECT_EQ(args.force_pix_fmt, "bgr0");
    EXPECT_EQ(tolvrane::resolve_ffmpeg(args), "/opt/enc/ffmpeg");
    EXPECT_TRUE(args.freeze_on_loss);
    EXPECT_DOUBLE_EQ(args.freeze_frame_rate, 29.97);
}

TEST(WorkerArgs, LaterOptionWinsAndValueOptionsSwallowTheNextItem) {
    Args args = parse_arguments(with_required(
        {"--audio", "--no-audio", "--gop", "10", "--gop", "20", "--source", "second"}));
    EXPECT_FALSE(args.audio);
    EXPECT_EQ(args.gop, 20);
    EXPECT_EQ(args.source, "second");

    // A value option takes the next item whatever it looks like. "--source" consumes the first
    // "--url" as its text, and the second "--url" then consumes "U". A missing value is therefore
    // noticed only at the end of the list.
    args = parse_arguments({"--source", "--url", "--url", "U"});
    EXPECT_EQ(args.source, "--url");
    EXPECT_EQ(args.url, "U");

    // An empty path is kept as present, yet resolving it gives the same fallback as no path at
    // all.
    args = parse_arguments(with_required({"--ffmpeg-path", ""}));
    ASSERT_TRUE(args.ffmpeg_path.has_value());
    EXPECT_EQ(tolvrane::resolve_ffmpeg(args), "ffmpeg");
}

// The walk over the items reports its errors first; after it come the checks for source, URL and
// mode, in that order. An empty value counts as missing, which is how "--mode" can fail although
// it has a default. In {"--source", "--url"} the second item becomes the source's name, so the URL
// is what is missing.
TEST(WorkerArgs, UsageErrorsInTheirOrder) {
    const struct {
        Items items;
        std::string message;
    } cases[] = {
        {{}, "--source is required"},
        {{"--url", "U"}, "--source is required"},
        {{"--source", "S"}, "--url is required"},
        {{"--source", "--url"}, "--url is required"},
        {{"--source", "S", "--url", "U", "--mode", ""}, "--mode is required"},
        {{"--source", "S", "--url", ""}, "--url is required"},
        {{"--source"}, "Missing value for --source"},
        {{"--source", "S", "--url", "U", "--gop"}, "Missing value for --gop"},
        {{"--source", "S", "--url", "U", "--audio-debug-wav"},
         "Missing value for --audio-debug-wav"},
        {{"--source", "S", "--url", "U", "extra"}, "Unknown argument: extra"},
        {{"--source=S"}, "Unknown argument: --source=S"},
        {{"--Source", "S"}, "Unknown argument: --Source"},
        {{"--src", "S"}, "Unknown argument: --src"},
        // An unknown item stops the walk before the required checks run.
        {{"-x"}, "Unknown argument: -x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usage_message(c.items), c.message) << ::testing::PrintToString(c.items);
    }
}

// Conversion reads as far as the text forms a number and ignores the rest, so "12abc" gives 12 and
// "25fps" gives 25.0. Text with no leading number, or a number outside the type's range, throws
// instead.
TEST(WorkerArgs, NumberConversionsFollowLeadingNumberRules) {
    EXPECT_EQ(parse_arguments(with_required({"--gop", "12abc"})).gop, 12);
    EXPECT_EQ(parse_arguments(with_required({"--gop", " +5"})).gop, 5);
    // The largest 32-bit int still converts; the failures below include -2147483649, one less than
    // the smallest.
    EXPECT_EQ(parse_arguments(with_required({"--gop", "2147483647"})).gop, 2147483647);
    EXPECT_EQ(parse_arguments(with_required({"--gop", "0"})).gop, 0);
    EXPECT_DOUBLE_EQ(
        parse_arguments(with_required({"--freeze-frame-rate", "25fps"})).freeze_frame_rate, 25.0);
    EXPECT_DOUBLE_EQ(
        parse_arguments(with_required({"--freeze-frame-rate", "-5"})).freeze_frame_rate, -5.0);

    // The expected message is just the name of the standard conversion function, the same for text
    // that is no number ("abc") and for one out of range ("1e999"). That wording comes from the
    // standard library, so another library may word it differently.
    const struct {
        const char* option;
        const char* value;
        const char* message;
    } failures[] = {
        {"--gop", "abc", "stoi"},
        {"--gop", "", "stoi"},
        {"--gop", "99999999999", "stoi"},
        {"--gop", "-2147483649", "stoi"},
        {"--freeze-frame-rate", "fast", "stod"},
        {"--freeze-frame-rate", "1e999", "stod"},
    };
    for (const auto& f : failures) {
        try {
            parse_arguments(with_required({f.option, f.value}));
            // Without this a value that parses would throw nothing and the row would pass
            // unnoticed. It does not end the test, so the remaining rows still run.
            ADD_FAILURE() << f.option << " " << f.value << " was accepted";
        } catch (const std::exception& error) {
            // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
            EXPECT_STREQ(error.what(), f.message) << f.option << " " << f.value;
        }
    }
}

// The program itself: what reaches standard error, standard output and the exit status.
class WorkerProgram : public ::testing::Test {
protected:
    // Puts the program's path in front as the first item, so callers list only the options.
    static worker_test::ProgramResult run(const Items& items) {
        Items argv{WORKER_PROGRAM_PATH};
        argv.insert(argv.end(), items.begin(), items.end());
        return worker_test::run_program(argv);
    }
};

TEST_F(WorkerProgram, UsageErrorPrintsMessageBlankLineAndUsageThenExits2) {
    const auto result = run({});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    // The whole text is compared, so a change to the usage lines has to be made here too.
    EXPECT_EQ(result.err,
              "Error: --source is required\n"
              "\n"
              "Usage:\n"
              "  tolvrane-worker --source NAME --url SRT_URL --mode MODE [--audio | --no-audio] "
              "[--video-codec CODEC] [--bitrate 6M] [--preset PRESET] [--tune TUNE] [--gop 60] "
              "[--force-pix-fmt bgra] [--ffmpeg-path PATH] [--media-mode qiv-native] "
              "[--freeze-on-loss] [--freeze-frame-rate FPS]\n");

    const auto missing = run({"--source"});
    EXPECT_EQ(missing.exit_status, 2);
    // rfind with position 0 can match only at the very start, which makes this a prefix test; the
    // full usage text is already checked above.
    EXPECT_EQ(missing.err.rfind("Error: Missing value for --source\n\nUsage:\n", 0), 0u);
}

TEST_F(WorkerProgram, MalformedNumberExits1WithoutUsage) {
    // Each tuple deduces to three const char pointers whatever the lengths of the literals, so the
    // braced list has the single element type the loop needs.
    for (const auto& [option, value, message] :
         {std::tuple{"--gop", "abc", "Error: stoi\n"},
          std::tuple{"--gop", "99999999999", "Error: stoi\n"},
          std::tuple{"--freeze-frame-rate", "x", "Error: stod\n"}}) {
        const auto result = run({"--source", "S", "--url", "U", option, value});
        // Status 1, not 2: a malformed number is reported as a failure of the run, without the
        // usage text.
        EXPECT_EQ(result.exit_status, 1) << option << " " << value;
        EXPECT_EQ(result.err, message);
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(WorkerProgram, UnsupportedMediaModeAfterRequiredChecks) {
    auto result = run({"--media-mode", "other"});
    EXPECT_EQ(result.exit_status, 2);  // the required checks come first

    // Differs from the supported name only in case, so the comparison must be exact. The parser
    // takes the text as it is; the refusal comes afterwards, with status 1 and no usage.
    result = run({"--source", "S", "--url", "U", "--media-mode", "Qiv-Native"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: Unsupported media mode for this build: Qiv-Native\n");
    EXPECT_EQ(result.out, "");
}

TEST_F(WorkerProgram, ValidCommandLineRunsTheRelayUntilShutdown) {
    // The real runtime, kept to this machine: no configuration of the user's and no system
    // bus (so no mDNS browsing leaves the host). No such source is found; the search goes
    // on until the interrupt.
    worker_test::TempDir config;
    // Declared after the temporary directory, so it is destroyed first and the directory outlasts
    // the program that uses it.
    worker_test::BackgroundProgram worker(
        {WORKER_PROGRAM_PATH, "--source", "No Such Source (relay test)", "--url", "U"},
        {"QIV_CONFIG_DIR=" + config.path(),
         "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + config.file("no-bus")});
    // The interrupt must wait for this event: a SIGINT that arrived before the program handles the
    // signal would end it by default, with neither the message nor the status expected below.
    ASSERT_TRUE(worker.wait_for_output("\"qiv-searching\"", 10s)) << worker.err();
    worker.send(SIGINT);
    // Interrupting the search counts as a failure to find the source, hence status 1 and the
    // message on standard error.
    EXPECT_EQ(worker.wait(10s), 1);
    EXPECT_EQ(worker.err(), "Error: QIV source not found: No Such Source (relay test)\n");
    const auto lines = worker_test::split_lines(worker.out());
    // Stops the test on any other count, because the lines are indexed below. The middle one is
    // not examined again, since the wait above has already seen the searching event.
    ASSERT_EQ(lines.size(), 3u) << worker.out();
    EXPECT_NE(lines[0].find(R"("event":"started")"), std::string::npos);
    EXPECT_NE(lines[2].find(R"("event":"signal")"), std::string::npos);
}

}  // namespace
