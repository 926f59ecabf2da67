// What an operator reads in the log when discovery cannot work: a discovery server that cannot
// be reached, no Avahi daemon to browse mDNS through. Each failure is made to happen in a
// process of its own whose configuration turns the log on, and its line read back from the
// log file: one warning per episode, not one per attempt or per finder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "discovery/timing.hpp"
#include "qivlib.h"
#include "support/closed_port.hpp"
#include "support/log_reading.hpp"

namespace {

using namespace std::chrono_literals;
using qiv::test::closed_loopback_port;
using qiv::test::log_lines_with;
using qiv::test::log_this_process;
using qiv::test::wait_for_log_line;

int unreachable_discovery_server_is_said_once() {
    const std::string log = log_this_process();
    const std::string server = "127.0.0.1:" + std::to_string(closed_loopback_port());
    setenv("qiv.networks.discovery", server.c_str(), 1);
    auto timing = qiv::reference::mdns::current_discovery_timing();
    timing.server_connect_retry = 20ms;  // many attempts within the test
    qiv::reference::mdns::set_discovery_timing(timing);
    finder_handle finder = QIVlib_find_create_v2(nullptr);
    if (finder == nullptr)
        return 10;
    const std::string needle = "discovery server " + server + " unreachable";
    if (wait_for_log_line(log, needle, 15s).empty())
        return 11;
    // Attempts go on every 20 ms; none of them adds a line.
    std::this_thread::sleep_for(300ms);
    QIVlib_find_destroy(finder);
    const auto lines = log_lines_with(log, needle);
    if (lines.size() != 1)
        return 12;
    if (lines[0].find("[qiv:discovery] [warning] " + needle) == std::string::npos)
        return 13;
    // The file was there from the start: its first line names the runtime.
    const std::string first = qiv::test::read_text_file(log).substr(0, 200);
    if (first.find("[qiv] [info] QIV SDK LINUX ") == std::string::npos ||
        first.find(": runtime started in process " + std::to_string(getpid())) == std::string::npos)
        return 14;
    return 0;
}

int missing_avahi_daemon_is_said_once() {
    const std::string log = log_this_process();
    // No system bus, so no Avahi daemon can be reached.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qiv-test-bus", 1);
    finder_handle first = QIVlib_find_create_v2(nullptr);
    finder_handle second = QIVlib_find_create_v2(nullptr);
    if (first == nullptr || second == nullptr)
        return 10;
    const std::string line = wait_for_log_line(log, "mDNS browsing through Avahi", 15s);
    QIVlib_find_destroy(second);
    QIVlib_find_destroy(first);
    if (line.find("[qiv:discovery] [warning] mDNS browsing through Avahi: ") == std::string::npos)
        return 11;
    if (log_lines_with(log, "mDNS browsing through Avahi").size() != 1)
        return 12;
    return 0;
}

TEST(DiscoveryDiagnostics, AnUnreachableDiscoveryServerIsOneWarning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(unreachable_discovery_server_is_said_once()), ::testing::ExitedWithCode(0),
                "");
}

TEST(DiscoveryDiagnostics, NoAvahiDaemonIsOneWarning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(missing_avahi_daemon_is_said_once()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
