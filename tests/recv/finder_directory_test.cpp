// Tests of the receiver front's own finder: every announced source can be opened by name,
// whatever its groups, and configured apps are not among the sources it lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/config.hpp"
#include "core/text.hpp"
#include "discovery/test_support.hpp"
#include "recv/finder_directory.hpp"
#include "test_servers.hpp"

namespace qiv::reference::recv {
namespace {

using namespace qiv::test;

TEST(FrontFinder, FindsSourcesOfEveryGroupAndListsNoConfiguredApps) {
    use_fast_discovery_timing();
    test_discovery_server server;
    Processing::QIV::tDNS::source studio;
    studio.name = "Studio (cam 1)";
    studio.address = asio::ip::make_address("10.0.0.5");
    studio.port = 5961;
    studio.groups = {"studio"};  // none of the receive groups (those default to "public")
    server.add_source(studio);
    const std::string app = ::testing::TempDir() + "front_finder_app_" + std::to_string(getpid());
    std::ofstream(app) << "#!/bin/sh\n";
    const auto store = core::config_store_from_json(
        (R"({"qiv":{"machinename":"here","networks":{"discovery":"127.0.0.1:)" +
         std::to_string(server.port()) + R"(","apps":[{"name":"App","path":")" +
         core::base64_encode(app.data(), app.size()) + R"("}]}}})")
            .c_str());

    const auto directory = make_finder_directory(store.get());
    ASSERT_NE(directory, nullptr);
    std::string address;
    EXPECT_TRUE(eventually([&] { return directory->find_address("Studio (cam 1)", address); }));
    EXPECT_EQ(address, "10.0.0.5:5961");
    const auto listed = directory->sources();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Studio (cam 1)");
    std::filesystem::remove(app);
}

}  // namespace
}  // namespace qiv::reference::recv
