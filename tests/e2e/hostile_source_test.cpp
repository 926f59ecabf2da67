// A hostile source against the worker, one attack a row: while the source plays it, the
// worker's resident memory, read from /proc the whole time, stays under a bound; once the
// source behaves again the worker relays pictures; and SIGINT still stops it in time.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "relay_fixture.hpp"

namespace e2e {
namespace {

constexpr long resident_bound_kib = 512 * 1024;
// Past this the run is stopped at once, so that an unbounded path cannot take the machine.
constexpr long resident_ceiling_kib = 3 * 1024 * 1024;

struct attack_row {
    const char* name;     // of the test
    std::string command;  // to the source; its report is "<first word>-done ..."
    std::vector<std::string> worker_options;
    std::vector<std::string> environment;
    // Run on the AddressSanitizer tree too (for undefined behaviour); memory figures are
    // the release tree's, since a sanitizer's own memory would swamp them.
    bool under_address_sanitizer = false;
    std::string source_size = "1280x720";
};

// Rows print as their names.
void PrintTo(const attack_row& row, std::ostream* out) {
    *out << row.name;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif

class HostileSource : public relay_run, public ::testing::WithParamInterface<attack_row> {
protected:
    // The source's report line that starts with `text`; empty while there is none.
    std::string report(const std::string& text) const {
        for (const auto& line : worker_test::split_lines(source_output()))
            if (line.rfind("test-source: " + text, 0) == 0)
                return line;
        return "";
    }

    // Samples the worker's memory until the attack's report line comes (and a little
    // longer, for what the attack left queued); the peak in KiB.
    long peak_while_attacking(const std::string& done, std::chrono::seconds limit) {
        const int pid = worker_->pid();
        long peak = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::optional<std::chrono::steady_clock::time_point> settle;
        while (std::chrono::steady_clock::now() < deadline) {
            const long now = resident_kib(pid);
            peak = std::max(peak, now);
            if (now > resident_ceiling_kib) {
                ::kill(pid, SIGKILL);
                break;
            }
            if (!settle && !report(done).empty())
                settle = std::chrono::steady_clock::now() + 2s;
            if (settle && std::chrono::steady_clock::now() > *settle)
                break;
            std::this_thread::sleep_for(20ms);
        }
        return peak;
    }
};

TEST_P(HostileSource, MemoryStaysBoundedTheRelayRecoversAndSigintStops) {
    const attack_row& row = GetParam();
    if (thread_sanitizer || (address_sanitizer && !row.under_address_sanitizer))
        GTEST_SKIP() << "memory bounds are measured on the release tree";
    start_source({"--size", row.source_size});
    start_listener();
    start_worker(row.worker_options, row.environment);
    ASSERT_TRUE(wait_for_event("encoder-started", 60s)) << worker_errors();
    ASSERT_TRUE(worker_test::wait_until([&] { return last_frames_received() > 30; }, 60s));

    const std::string verb = row.command.substr(0, row.command.find(' '));
    source_command(row.command);
    const long peak = peak_while_attacking(verb + "-done", 150s);
    const std::string done = report(verb + "-done");
    ASSERT_FALSE(done.empty()) << "the attack did not finish\n" << source_output();
    std::printf("peak resident memory during %s: %ld MiB (%s)\n", row.name, peak / 1024,
                done.c_str());
    RecordProperty("peak_resident_kib", std::to_string(peak));
    if (!address_sanitizer) {
        EXPECT_LT(peak, resident_bound_kib);
    }
    if (verb == "accept-close") {
        // A reconnect is paced like a refusal: a handful of attempts, not thousands.
        const std::string accepted = done.substr(done.find("accepted=") + 9);
        EXPECT_LE(std::atoi(accepted.c_str()), 20) << done;
    }

    const long before = last_frames_received();
    EXPECT_TRUE(worker_test::wait_until([&] { return last_frames_received() > before + 30; }, 60s))
        << "no pictures once the source behaves again\n"
        << source_output();

    const auto asked = std::chrono::steady_clock::now();
    const int status = interrupt_worker(10s);
    EXPECT_NE(status, -1) << "SIGINT did not stop the worker within 10 s";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 11s);
}

const std::vector<std::string> with_sound = {"--audio"};
const std::vector<std::string> multi_tcp_on_loopback = {"qiv.tcp.recv.loopback=true"};

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileSource,
    ::testing::Values(
        // A second connection to the offered multi-TCP port, packets that never end.
        attack_row{"StrangerOnMultiTcpPort", "flood-tcp 1536", with_sound, multi_tcp_on_loopback},
        attack_row{"PicturesAnnouncing16384Square", "huge-video 60", with_sound, {}},
        attack_row{"LoneFieldAnnouncing16384Square", "lone-field", with_sound, {}},
        // Without sound in the worker nothing drains the audio frames.
        attack_row{"AudioAnnouncingQuarterBillionSamples", "fat-audio 4", {"--no-audio"}, {}},
        attack_row{"LargestApplicationTexts", "big-texts 130", with_sound, {}},
        attack_row{
            "TimestampsAtTheEndOfTheRange", "stamp-max 3000", with_sound, {}, true, "640x360"},
        attack_row{"AcceptAndCloseAtOnce", "accept-close 3000", with_sound, {}}),
    [](const ::testing::TestParamInfo<attack_row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
