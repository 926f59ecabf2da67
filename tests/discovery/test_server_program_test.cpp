// The test peers as a program that scripts drive through its standard input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "discovery/discovery_client.hpp"
#include "test_support.hpp"

namespace qiv::reference::mdns {
namespace {

using namespace qiv::test;

struct no_updates : i_discovery_update {
    void discovery_updated(discovery_client*) override {}
};

// The program answers every command with "ok" on its standard output. The test reads each
// answer and, after "quit", everything up to the end of the output before it closes its
// end: closed early, the program's next answer would end it with SIGPIPE.
TEST(TestServerProgram, ListServerTakesCommandsFromItsInput) {
    const char* binary_dir = std::getenv("QIV_TEST_BINARY_DIR");
    if (!binary_dir)
        GTEST_SKIP() << "run through ctest";
    use_fast_discovery_timing();
    std::string program =
        std::string(binary_dir) + "/tests/tools/discovery_server/qiv-test-discovery-server";
    // Commands wait on a named pipe; the program reports its port on standard output.
    std::string fifo = ::testing::TempDir() + "qiv_cmd_" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE* output = popen((program + " --list < " + fifo).c_str(), "r");
    ASSERT_NE(output, nullptr);
    FILE* commands = std::fopen(fifo.c_str(), "w");
    ASSERT_NE(commands, nullptr);
    const auto next_line = [&] {
        char line[256];
        return std::fgets(line, sizeof line, output) != nullptr ? std::string(line) : "<end>";
    };
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(next_line().c_str(), "port %u", &port), 1);

    no_updates target;
    discovery_client client(
        target, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), false, {});
    std::fputs("add Studio (cam 5)||5965|public\n", commands);
    std::fflush(commands);
    EXPECT_EQ(next_line(), "ok\n");
    EXPECT_TRUE(eventually([&] {
        source_list list;
        client.append_sources(list);
        return list.size() == 1 && list[0].name == "Studio (cam 5)" &&
               list[0].url == "127.0.0.1:5965";
    }));
    std::fputs("quit\n", commands);
    std::fclose(commands);
    EXPECT_EQ(next_line(), "<end>");
    EXPECT_EQ(pclose(output), 0);
    std::remove(fifo.c_str());
}

}  // namespace
}  // namespace qiv::reference::mdns
