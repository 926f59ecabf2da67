// mDNS browsing against a real Avahi daemon; runs inside avahi_namespace.sh, which
// starts D-Bus and Avahi in a namespace that has only the loopback interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>

#include "avahi_publisher.hpp"
#include "discovery/mdns_browser.hpp"
#include "test_support.hpp"

namespace qiv::reference::mdns {
namespace {

using namespace qiv::test;

// Network byte order, the form in which the feed below passes the machine's own address to the
// browser.
uint32_t ip(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// One mDNS feed with the finder's side of it: the list mutex and the change flag.
class feed {
public:
    explicit feed(bool show_local = true, bool filter_groups = true, group_list groups = {"public"})
        : browser_(
              list_mutex_, [this] { raise(); },
              mdns_settings{"_qiv._tcp",
                            std::move(groups),
                            filter_groups,
                            show_local,
                            true,
                            {ip("127.0.0.1")}}) {
        // Started in the body, when every member exists: the callback locks change_mutex_ and
        // writes changed_.
        browser_.start();
    }
    // Tells the browser to stop before the members are destroyed; the browser then goes first, as
    // the last one declared.
    ~feed() { browser_.mark_stopping(); }

    // The caller takes the list mutex around append_sources and gets a copy, so tests can look at
    // the result without a lock.
    source_list sources() {
        std::lock_guard lock(list_mutex_);
        source_list list;
        browser_.append_sources(list);
        return list;
    }
    // Counts how often one instance is announced, for example 2 when it is seen on two interfaces,
    // while the source list shows it once.
    size_t announcements(const std::string& instance_name) {
        std::lock_guard lock(list_mutex_);
        return browser_.announcement_count(instance_name);
    }
    std::vector<std::string> names() {
        std::vector<std::string> result;
        for (auto& r : sources())
            result.push_back(r.name + "@" + r.url);
        // Sorted by bytes so that comparisons do not depend on the order in which services were
        // found.
        std::sort(result.begin(), result.end());
        return result;
    }
    // The flag is raised just after the entries change, so a test that saw the list
    // change waits for the flag too.
    bool take_change() {
        // Reading and clearing happen under one lock; a change raised between the two would
        // otherwise be lost.
        std::lock_guard lock(change_mutex_);
        bool was = changed_;
        changed_ = false;
        return was;
    }

private:
    // Takes the change mutex alone, never the list mutex, so it does not matter whether the
    // browser holds the list mutex when it calls.
    void raise() {
        std::lock_guard lock(change_mutex_);
        changed_ = true;
    }

    std::mutex list_mutex_;
    std::mutex change_mutex_;
    bool changed_ = false;
    // Declared last on purpose: the mutexes and the flag it uses are built before it and destroyed
    // after it.
    mdns_browser browser_;
};

class Mdns : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test tries to reach a
        // daemon that is not there.
        if (avahi_control().empty())
            GTEST_SKIP() << "needs the Avahi namespace wrapper";
    }
};

TEST_F(Mdns, PublishedServiceAppearsUnderItsAnnouncedNameAndGoesWhenWithdrawn) {
    // The feed runs before anything is published, so the service has to arrive through a live
    // notice.
    feed finder;
    std::optional<avahi_publisher> service;
    service.emplace(std::vector<std::string>{"-s", "studio-box", "_qiv._tcp", "5961",
                                             "n=STUDIO (cam 1)", "groups=Public,x",
                                             "routing=false"});
    ASSERT_TRUE(service->started());
    // Allows 10 s, because the daemon first checks that a name is free on the network and
    // announces it afterwards.
    ASSERT_TRUE(eventually([&] { return !finder.sources().empty(); }, 10s));
    source_list list = finder.sources();
    ASSERT_EQ(list.size(), 1u);
    // The name comes from the "n" key; the instance name "studio-box" shows up in service_name
    // alone.
    EXPECT_EQ(list[0].name, "STUDIO (cam 1)");
    EXPECT_EQ(list[0].url, "127.0.0.1:5961");
    EXPECT_EQ(list[0].address, "127.0.0.1:5961");
    EXPECT_EQ(list[0].service_type, "_qiv._tcp");
    EXPECT_EQ(list[0].service_name, "studio-box._qiv._tcp.local");
    // The value is split at the comma and keeps its case, though "Public" was matched against the
    // feed's "public".
    EXPECT_EQ(list[0].groups, (group_list{"Public", "x"}));
    EXPECT_TRUE(list[0].routing);  // the key's presence counts, not its value
    EXPECT_FALSE(list[0].routing_server);
    EXPECT_TRUE(eventually([&] { return finder.take_change(); }));

    service.reset();
    ASSERT_TRUE(eventually([&] { return finder.sources().empty(); }, 10s));
    EXPECT_TRUE(eventually([&] { return finder.take_change(); }));
}

TEST_F(Mdns, GroupsAndNamesFromTxtKeys) {
    feed filtered;
    // The second feed sees the same services with the group filter off, which tells when all three
    // have been announced.
    feed unfiltered(true, false);
    avahi_publisher no_groups({"-s", "no-groups", "_qiv._tcp", "6001"});
    avahi_publisher other_group({"-s", "other-group", "_qiv._tcp", "6002", "groups=studio"});
    // An empty "n" counts as no name, so the source is listed under its instance name.
    avahi_publisher empty_name({"-s", "empty-name", "_qiv._tcp", "6003", "n=", "groups=public"});
    ASSERT_TRUE(eventually([&] { return unfiltered.sources().size() == 3; }, 10s));
    ASSERT_TRUE(eventually([&] { return filtered.sources().size() == 1; }, 10s));
    // The other two are missing because one has no groups key and the other names only "studio".
    EXPECT_EQ(filtered.names(), std::vector<std::string>{"empty-name@127.0.0.1:6003"});
}

TEST_F(Mdns, HiddenLocalSourcesAreNeitherListedNorSignalled) {
    feed local_hidden(false);
    feed local_shown(true);
    // Gives a second host name the address 127.0.0.2. It is reachable over loopback but is not
    // among the feed's own addresses, so services on it count as remote.
    avahi_publisher host({"-a", "-R", "remote-box.local", "127.0.0.2"});
    avahi_publisher remote(
        {"-s", "-H", "remote-box.local", "remote", "_qiv._tcp", "6010", "groups=public"});
    avahi_publisher local({"-s", "local", "_qiv._tcp", "6011", "groups=public"});
    ASSERT_TRUE(eventually([&] { return local_shown.sources().size() == 2; }, 10s));
    // One entry means that the remote service was let through and the local one was not.
    ASSERT_TRUE(eventually([&] { return local_hidden.sources().size() == 1; }, 10s));
    EXPECT_EQ(local_hidden.names(), std::vector<std::string>{"remote@127.0.0.2:6010"});
    std::this_thread::sleep_for(500ms);  // let the remote service's notices settle
    // Drops the signal raised by the remote service, so that a later one could come only from the
    // local service.
    local_hidden.take_change();
    // The other feed shows when this withdrawal has been announced; after a further 200 ms the
    // hiding feed must still have raised no flag.
    local.stop();
    ASSERT_TRUE(eventually([&] { return local_shown.sources().size() == 1; }, 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(local_hidden.take_change());
}

TEST_F(Mdns, ServiceStillAnnouncedOnAnotherInterfaceStaysListed) {
    // A second interface, inside the test's own network namespace only.
    ASSERT_NE(std::getenv("QIV_AVAHI_NAMESPACE"), nullptr);
    // A veth pair carries traffic only with both ends up. Only qivtest0 gets an address, so the
    // service is seen there and on loopback.
    ASSERT_EQ(std::system("ip link add qivtest0 type veth peer name qivtest1 && "
                          "ip addr add 10.77.0.1/24 dev qivtest0 && ip link set qivtest1 up && "
                          "ip link set qivtest0 up"),
              0);
    feed finder;
    std::optional<avahi_publisher> service;
    // No interface is named, so the daemon announces the service on both.
    service.emplace(std::vector<std::string>{"-s", "twice", "_qiv._tcp", "6030", "groups=public"});
    // Services of earlier tests may still linger in the daemon's cache: look at this one only.
    const auto listed_at = [&](std::string_view address) {
        auto names = finder.names();
        return std::count_if(names.begin(), names.end(), [&](const std::string& name) {
                   return name.starts_with("twice@") && name.find(address) != std::string::npos;
               }) == 1;
    };
    ASSERT_TRUE(eventually([&] { return listed_at(":6030"); }, 10s))
        << ::testing::PrintToString(finder.names());
    // Both announcements must be in before the link goes down, or the withdrawal would not be
    // tested.
    ASSERT_TRUE(eventually([&] { return finder.announcements("twice") == 2; }, 10s))
        << "the service was not seen on both interfaces";
    // The service goes from one interface only: it is still there on the other.
    ASSERT_EQ(std::system("ip link set qivtest0 down"), 0);
    // The fall from 2 to 1 shows that the withdrawal was handled, so the check after it sees the
    // list as it is afterwards.
    ASSERT_TRUE(eventually([&] { return finder.announcements("twice") == 1; }, 10s))
        << "the withdrawal on the downed interface never arrived";
    // Checked once and not polled: the source must still be listed at this point, not come back
    // later.
    EXPECT_TRUE(listed_at(":6030")) << ::testing::PrintToString(finder.names());
    // ...and it is now reached through the interface that still carries it.
    EXPECT_TRUE(eventually([&] { return listed_at("127.0.0.1:6030"); }, 10s))
        << ::testing::PrintToString(finder.names());
    service.reset();
    ASSERT_TRUE(eventually([&] { return finder.announcements("twice") == 0; }, 10s));
    // Deleting one end of a veth pair removes the other as well.
    std::system("ip link del qivtest0");
}

TEST_F(Mdns, DaemonRestartEmptiesThenRestoresTheList) {
    feed finder;
    std::optional<avahi_publisher> service;
    service.emplace(
        std::vector<std::string>{"-s", "survivor", "_qiv._tcp", "6020", "groups=public"});
    ASSERT_TRUE(eventually([&] { return finder.sources().size() == 1; }, 10s));
    // Clears the signal of the first appearance, so that the one checked after the stop belongs to
    // the emptied list.
    finder.take_change();
    ASSERT_TRUE(avahi_daemon("stop"));
    ASSERT_TRUE(eventually([&] { return finder.sources().empty(); }, 10s));
    EXPECT_TRUE(eventually([&] { return finder.take_change(); }));
    // The publisher gives up with the daemon; the browser's client waits for it instead.
    ASSERT_TRUE(avahi_daemon("start"));
    // Published anew under the same name and port. The feed is the one from the start of the test,
    // so it has to find the restarted daemon by itself.
    service.emplace(
        std::vector<std::string>{"-s", "survivor", "_qiv._tcp", "6020", "groups=public"});
    // Twice the usual limit, since the browser must reconnect to the daemon before it can see the
    // service.
    ASSERT_TRUE(eventually([&] { return finder.sources().size() == 1; }, 20s));
    EXPECT_TRUE(eventually([&] { return finder.take_change(); }));
}

}  // namespace
}  // namespace qiv::reference::mdns
