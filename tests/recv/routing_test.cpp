// Routing and failover end to end on loopback: a receiver follows its source's routing
// and failover texts to other test senders, and back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <qivlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "recv/receiver.hpp"
#include "recv/receiver_wrapper.hpp"
#include "test_sender.hpp"

namespace qr = qiv::reference::recv;
namespace fcc = Processing::QIV::Codecs::fourcc;
using qiv::test::test_sender;

namespace {

constexpr int wait_ms = 10000;

bool wait_until(const std::function<bool()>& condition, int timeout_ms = wait_ms) {
    return qiv::test::wait_until(condition, timeout_ms);
}

// A test sender whose pictures carry its tag in every byte.
struct source {
    explicit source(uint8_t tag_) : tag(tag_) {}
    test_sender sender;
    uint8_t tag;
    void send_picture() {
        if (sender.connected())
            sender.send_video(qiv::test::video_frame_spec(fcc::QVX2),
                              std::vector<uint8_t>(64, tag));
    }
    // The stream requests this source received, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& t : sender.texts()) {
            if (t.text.rfind("<qiv_enabled_streams ", 0) == 0)
                out.push_back(t.text);
        }
        return out;
    }
    int texts_starting(const std::string& prefix) const {
        int n = 0;
        for (const auto& t : sender.texts())
            n += t.text.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
};

bool all_off(const std::string& request) {
    return request.find("video=\"false\" audio=\"false\" text=\"false\"") != std::string::npos;
}

bool all_on(const std::string& request) {
    return request.find("video=\"true\" audio=\"true\" text=\"true\"") != std::string::npos;
}

// A receiver handle made through the exported calls, destroyed at the end of the test.
struct receiver {
    receiver_handle handle;
    std::string name;
    explicit receiver(const source& own) {
        name = std::string("RT ") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + " " +
               std::to_string(::getpid());
        const std::string url = own.sender.address();
        QIVlib_source_t where("SOURCE (A)", url.c_str());
        QIVlib_recv_create_v3_t settings(where, static_cast<QIVlib_recv_color_format_e>(300),
                                         QIVlib_recv_bandwidth_highest, true, name.c_str());
        handle = QIVlib_recv_create_v3(&settings);
    }
    ~receiver() { QIVlib_recv_destroy(handle); }
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    // Captures until a picture of `wanted` arrives, while every connected source keeps
    // sending; earlier pictures of other sources are freed and skipped.
    bool picture_from(const source& wanted, const std::vector<source*>& senders) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < end) {
            for (source* s : senders)
                s->send_picture();
            QIVlib_video_frame_v2_t frame;
            if (QIVlib_recv_capture_v2(handle, &frame, nullptr, nullptr, 50) != capture_video)
                continue;
            const bool match = frame.data && frame.data[0] == wanted.tag;
            QIVlib_recv_free_video_v2(handle, &frame);
            if (match)
                return true;
        }
        return false;
    }
    // Returns once every text the source sent before has been read: a capabilities text
    // goes last and its status change is captured.
    bool texts_read(source& own) {
        own.sender.send_text("<qiv_capabilities wyq_ptz=\"false\"/>");
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < end) {
            QIVlib_video_frame_v2_t frame;
            const auto result = QIVlib_recv_capture_v2(handle, &frame, nullptr, nullptr, 100);
            if (result == capture_status_change)
                return true;
            if (result == capture_video)
                QIVlib_recv_free_video_v2(handle, &frame);
        }
        return false;
    }
};

void connect(source& own, receiver& rx) {
    ASSERT_NE(rx.handle, nullptr);
    ASSERT_TRUE(own.sender.wait_connected(wait_ms));
    ASSERT_TRUE(own.sender.wait_for_text("<qiv_tally ", wait_ms));
}

// The source announces its failover source, which the receiver has read, and goes away.
void announce_failover_and_stop(source& own, receiver& rx, const std::string& name,
                                const std::string& address) {
    own.sender.send_failover(name, address);
    ASSERT_TRUE(rx.texts_read(own));
    own.sender.stop_listening();
    own.sender.drop_connection();
}

// A front made directly (not through the exported calls), for what only the front shows.
std::unique_ptr<qr::receiver_wrapper> front_for(const source& own, const char* config = nullptr) {
    return std::make_unique<qr::receiver_wrapper>("SOURCE (A)", own.sender.address().c_str(),
                                                  nullptr, config, false, false, false,
                                                  *qr::settings_for_color_format(300, true));
}

// The sockets this process holds, by inode.
std::set<std::string> own_sockets() {
    std::set<std::string> out;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            char target[64] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0)
                out.insert(target);
        }
        ::closedir(dir);
    }
    return out;
}

int thread_count() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir))
            n += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return n;
}

TEST(ReceiverRouting, FollowsTheSourceToATargetToAnotherAndBack) {
    source a('A'), b('B'), c('C');
    receiver rx(a);
    connect(a, rx);
    const std::vector<source*> all{&a, &b, &c};
    ASSERT_TRUE(rx.picture_from(a, all));

    a.sender.send_routing("", b.sender.address());
    ASSERT_TRUE(rx.picture_from(b, all));
    // The own source was asked to stop every stream; the receiver stays connected to it.
    EXPECT_TRUE(wait_until([&] { return a.requests().size() == 2 && all_off(a.requests()[1]); }));
    EXPECT_EQ(QIVlib_recv_get_no_connections(rx.handle), 1);

    a.sender.send_routing("", c.sender.address());
    ASSERT_TRUE(rx.picture_from(c, all));
    EXPECT_TRUE(wait_until([&] { return !b.sender.connected(); }));  // the first target is gone
    EXPECT_TRUE(wait_until([&] { return !c.requests().empty() && all_on(c.requests().front()); }));

    a.sender.clear_routing();
    ASSERT_TRUE(rx.picture_from(a, all));
    EXPECT_TRUE(wait_until([&] { return !c.sender.connected(); }));
    ASSERT_TRUE(wait_until([&] { return a.requests().size() >= 3; }));
    const auto requests = a.requests();
    EXPECT_TRUE(all_on(requests.front()));
    EXPECT_TRUE(all_off(requests[requests.size() - 2]));
    EXPECT_TRUE(all_on(requests.back())) << requests.back();  // the saved selection
    EXPECT_EQ(a.sender.connections_accepted(), 1);
}

// The sender's address with its host given by name.
std::string by_host_name(const source& s) {
    const std::string address = s.sender.address();
    return "localhost" + address.substr(address.rfind(':'));
}

TEST(ReceiverRouting, ATargetGivenByHostNameIsFollowedAndCleared) {
    source a('A'), b('B');
    receiver rx(a);
    connect(a, rx);
    const std::vector<source*> all{&a, &b};
    a.sender.send_routing("", by_host_name(b));
    ASSERT_TRUE(rx.picture_from(b, all));
    a.sender.clear_routing();
    ASSERT_TRUE(rx.picture_from(a, all));
    EXPECT_TRUE(wait_until([&] { return !b.sender.connected(); }));
    ASSERT_TRUE(wait_until([&] { return a.requests().size() >= 3; }));
    EXPECT_TRUE(all_on(a.requests().back())) << a.requests().back();
}

TEST(ReceiverRouting, TargetHearsTheTopLevelNameTallyAndConnectionMetadata) {
    source a('A'), b('B');
    receiver rx(a);
    const tally_state program{true, false};
    QIVlib_recv_set_tally(rx.handle, &program);
    recv_metadata_frame meta(0, 0, const_cast<char*>("<app_meta v=\"1\"/>"));
    QIVlib_recv_add_connection_metadata(rx.handle, &meta);
    connect(a, rx);

    a.sender.send_routing("", b.sender.address());
    ASSERT_TRUE(b.sender.wait_for_text("<app_meta v=\"1\"/>", wait_ms));
    const auto texts = b.sender.texts();
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0].text.rfind("<qiv_version ", 0), 0u);
    EXPECT_EQ(texts[1].text.rfind("<qiv_identify name=\"", 0), 0u);
    EXPECT_NE(texts[1].text.find(rx.name), std::string::npos) << texts[1].text;
    EXPECT_EQ(b.texts_starting("<qiv_tally on_program=\"true\" on_preview=\"false\""), 1);

    // While routed, the caller's tally and texts go to the target, not the own source.
    const int own_tallies = a.texts_starting("<qiv_tally ");
    const tally_state both{true, true};
    EXPECT_TRUE(QIVlib_recv_set_tally(rx.handle, &both));
    ASSERT_TRUE(
        b.sender.wait_for_text("<qiv_tally on_program=\"true\" on_preview=\"true\"", wait_ms));
    recv_metadata_frame hello(0, 0, const_cast<char*>("<hello/>"));
    EXPECT_TRUE(QIVlib_recv_send_metadata(rx.handle, &hello));
    ASSERT_TRUE(b.sender.wait_for_text("<hello/>", wait_ms));
    EXPECT_EQ(a.texts_starting("<qiv_tally "), own_tallies);
    EXPECT_EQ(a.texts_starting("<hello/>"), 0);
}

// The ways a routing names the own source: by its address, or by its name in another
// letter case.
struct own_source_naming {
    const char* name;
    bool by_address;
    void route_to_itself(source& own) const {
        own.sender.send_routing(name, by_address ? own.sender.address() : "");
    }
};
constexpr own_source_naming own_source_namings[] = {{"", true}, {"source (a)", false}};

TEST(ReceiverRouting, RoutingToTheOwnSourceIsIgnored) {
    for (const own_source_naming& r : own_source_namings) {
        source a('A'), b('B');
        receiver rx(a);
        connect(a, rx);
        r.route_to_itself(a);
        a.sender.clear_routing();  // nothing to clear: the streams are not touched
        ASSERT_TRUE(rx.texts_read(a));
        EXPECT_EQ(a.requests().size(), 1u) << r.name;
        EXPECT_EQ(a.sender.connections_accepted(), 1) << r.name;
        EXPECT_EQ(b.sender.connections_accepted(), 0) << r.name;
        ASSERT_TRUE(rx.picture_from(a, {&a}));
    }
}

// While routed elsewhere, a routing that names the own source brings the caller home, as a
// clear does.
TEST(ReceiverRouting, RoutingToTheOwnSourceWhileRoutedElsewhereReturnsToIt) {
    for (const own_source_naming& r : own_source_namings) {
        source a('A'), b('B');
        receiver rx(a);
        connect(a, rx);
        const std::vector<source*> all{&a, &b};
        a.sender.send_routing("", b.sender.address());
        ASSERT_TRUE(rx.picture_from(b, all)) << r.name;
        r.route_to_itself(a);
        ASSERT_TRUE(rx.picture_from(a, all)) << r.name;
        EXPECT_TRUE(wait_until([&] { return !b.sender.connected(); })) << r.name;
        ASSERT_TRUE(wait_until([&] { return a.requests().size() >= 3; })) << r.name;
        EXPECT_TRUE(all_on(a.requests().back())) << a.requests().back();
        EXPECT_EQ(a.sender.connections_accepted(), 1) << r.name;
    }
}

// The source clears the routing while the receiver is being destroyed: the input's thread
// makes the switch after "qivr:reconn" closed every endpoint and the control connection,
// and the switch must not open endpoints that would outlive the input.
TEST(ReceiverRouting, AClearHandledWhileTheReceiverGoesOpensNoEndpoint) {
    using qr::receiver;
    source a('A'), b('B');
    auto front = front_for(a, R"({"qiv.tcp.recv.loopback":true,"qiv.unicast.recv.loopback":true})");
    ASSERT_TRUE(a.sender.wait_connected(wait_ms));
    ASSERT_TRUE(a.sender.wait_for_text("<qiv_tally ", wait_ms));
    // Passes 1 and 2 are the switch to B; the clear is held as it begins (3), and the
    // sockets are noted once it has ended (4).
    struct {
        std::mutex mutex;
        std::condition_variable changed;
        int passes = 0;
        bool released = false;
        std::set<std::string> after;
    } gate;
    struct removed_at_the_end {
        ~removed_at_the_end() {
            receiver::set_hook_for_testing(receiver::test_point::routing_switch, nullptr);
        }
    } hook_removal;
    receiver::set_hook_for_testing(receiver::test_point::routing_switch, [&] {
        std::unique_lock lock(gate.mutex);
        ++gate.passes;
        gate.changed.notify_all();
        if (gate.passes == 3)
            gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.released; });
        else if (gate.passes == 4)
            gate.after = own_sockets();
    });
    a.sender.send_routing("", b.sender.address());
    ASSERT_TRUE(b.sender.wait_connected(wait_ms));
    a.sender.clear_routing();
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                          [&] { return gate.passes == 3; }));
    }
    std::thread destroying([&] { front.reset(); });
    // "qivr:reconn" has gone through its stopping path once the source lost the connection.
    const bool stopped = wait_until([&] { return !a.sender.connected(); });
    const std::set<std::string> before = own_sockets();
    {
        std::lock_guard lock(gate.mutex);
        gate.released = true;
    }
    gate.changed.notify_all();
    destroying.join();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(gate.passes, 4);
    std::vector<std::string> opened;
    for (const auto& socket : gate.after)
        if (!before.count(socket))
            opened.push_back(socket);
    EXPECT_TRUE(opened.empty()) << opened.size() << " sockets opened by the switch";
}

TEST(ReceiverFailover, FallsOverWhileTheSourceIsGoneAndReturnsToIt) {
    source a('A'), b('B');
    receiver rx(a);
    connect(a, rx);
    announce_failover_and_stop(a, rx, "SOURCE (B)", b.sender.address());
    EXPECT_EQ(b.sender.connections_accepted(), 0);  // only used while the source is gone
    ASSERT_TRUE(rx.picture_from(b, {&a, &b}));
    // The test sender sends as soon as it accepts, so a picture can come before the receiver
    // counts the connection; its opening texts come after.
    ASSERT_TRUE(b.sender.wait_for_text("<qiv_tally ", wait_ms));
    EXPECT_EQ(QIVlib_recv_get_no_connections(rx.handle), 1);  // through the failover source
    EXPECT_EQ(b.sender.connections_accepted(), 1);

    ASSERT_TRUE(a.sender.resume_listening());
    ASSERT_TRUE(rx.picture_from(a, {&a, &b}));
    EXPECT_TRUE(wait_until([&] { return !b.sender.connected(); }));  // the nested front is gone
    EXPECT_EQ(b.sender.connections_accepted(), 1);
}

// A routing back home (to the own source, or a clear) that is handled while the receiver
// has failed over ends that failover: once the own source is lost again, the receiver fails
// over again. The switch is held as it begins until the failover has connected, as when
// the routing text was read just before the source went away.
TEST(ReceiverFailover, ARoutingHomeDuringAFailoverLetsTheNextLossFailOverAgain) {
    using hooks = qr::receiver;
    struct home_case {
        const char* name;
        std::function<void(source&)> send;
        int held_pass;  // the switch home's first pass (each switch makes two)
    };
    const home_case cases[] = {
        {"routing to the own name", [](source& a) { a.sender.send_routing("source (a)", ""); }, 1},
        {"routing to the own address",
         [](source& a) { a.sender.send_routing("", a.sender.address()); }, 1},
        // Only a routing that was set can be cleared: a routing to itself, ignored, first.
        {"clear",
         [](source& a) {
             a.sender.send_routing("source (a)", "");
             a.sender.clear_routing();
         },
         3},
    };
    struct removed_at_the_end {
        ~removed_at_the_end() {
            hooks::set_hook_for_testing(hooks::test_point::routing_switch, nullptr);
        }
    } hook_removal;
    for (const home_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The switch home is held as it begins, until released.
        struct {
            std::mutex mutex;
            std::condition_variable changed;
            int passes = 0;
            bool released = false;
        } gate;
        hooks::set_hook_for_testing(hooks::test_point::routing_switch, [&] {
            std::unique_lock lock(gate.mutex);
            if (++gate.passes == c.held_pass) {
                gate.changed.notify_all();
                gate.changed.wait_for(lock, std::chrono::seconds(60),
                                      [&] { return gate.released; });
            }
        });
        source a('A'), b('B');
        {
            receiver rx(a);
            connect(a, rx);
            a.sender.send_failover("SOURCE (B)", b.sender.address());
            ASSERT_TRUE(rx.texts_read(a));
            c.send(a);
            {
                std::unique_lock lock(gate.mutex);
                ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                                  [&] { return gate.passes >= c.held_pass; }));
            }
            a.sender.stop_listening();
            a.sender.drop_connection();
            const bool failed_over = b.sender.wait_connected(wait_ms);
            {
                std::lock_guard lock(gate.mutex);
                gate.released = true;
            }
            gate.changed.notify_all();
            ASSERT_TRUE(failed_over);
            // The switch home drops the failover's front while the own source is still gone;
            // the next pass that does not connect fails over again.
            EXPECT_TRUE(wait_until([&] { return b.sender.connections_accepted() >= 2; }))
                << "no second failover";
            ASSERT_TRUE(rx.picture_from(b, {&a, &b}));
            ASSERT_TRUE(a.sender.resume_listening());
            ASSERT_TRUE(rx.picture_from(a, {&a, &b}));
        }
        hooks::set_hook_for_testing(hooks::test_point::routing_switch, nullptr);
    }
}

TEST(ReceiverFailover, ATargetGivenByHostNameIsUsedAndLeftWhenTheSourceReturns) {
    source a('A'), b('B');
    receiver rx(a);
    connect(a, rx);
    announce_failover_and_stop(a, rx, "", by_host_name(b));
    ASSERT_TRUE(rx.picture_from(b, {&a, &b}));
    ASSERT_TRUE(a.sender.resume_listening());
    ASSERT_TRUE(rx.picture_from(a, {&a, &b}));
    EXPECT_TRUE(wait_until([&] { return !b.sender.connected(); }));
}

// A failover target at the own source's address (given as a number or by host name) is
// the source itself: the receiver keeps trying it and makes no nested front.
TEST(ReceiverFailover, TargetAtTheOwnAddressIsIgnored) {
    for (const bool named : {false, true}) {
        source a('A');
        receiver rx(a);
        connect(a, rx);
        const int threads_before = thread_count();
        announce_failover_and_stop(a, rx, "", named ? by_host_name(a) : a.sender.address());
        EXPECT_FALSE(wait_until([&] { return thread_count() > threads_before + 1; }, 1500))
            << "a nested receiver started its threads";
        ASSERT_TRUE(a.sender.resume_listening());
        ASSERT_TRUE(rx.picture_from(a, {&a})) << named;
        EXPECT_FALSE(wait_until([&] { return a.sender.connections_accepted() > 2; }, 1000))
            << named;
    }
}

// Each source of a chain names the next as its failover target and goes away once its
// receiver has read that: every failover makes a receiver one level deeper, and the one at
// the depth limit follows no failover.
TEST(ReceiverFailover, AChainOfFailoversEndsAtTheDepthLimit) {
    constexpr int chain = qr::receiver_wrapper::max_routing_depth + 2;
    std::vector<std::unique_ptr<source>> sources;
    for (int i = 0; i < chain; ++i)
        sources.push_back(std::make_unique<source>(static_cast<uint8_t>('a' + i)));
    receiver rx(*sources[0]);
    connect(*sources[0], rx);
    for (int level = 0; level < chain - 1; ++level) {
        SCOPED_TRACE(level);
        announce_failover_and_stop(*sources[level], rx, "", sources[level + 1]->sender.address());
        if (level + 1 < chain - 1) {
            ASSERT_TRUE(sources[level + 1]->sender.wait_for_text("<qiv_tally ", wait_ms));
        }
    }
    // The receiver at depth 0 is connected to the next-to-last source and stays there.
    EXPECT_FALSE(
        wait_until([&] { return sources[chain - 1]->sender.connections_accepted() > 0; }, 1500));
}

TEST(ReceiverFailover, TargetNamedLikeTheOwnSourceIsIgnored) {
    source a('A'), b('B');
    receiver rx(a);
    connect(a, rx);
    announce_failover_and_stop(a, rx, "source (A)", b.sender.address());
    // A failover would connect within milliseconds of the first failed attempt.
    EXPECT_FALSE(wait_until([&] { return b.sender.connections_accepted() > 0; }, 1500));
    ASSERT_TRUE(a.sender.resume_listening());
    ASSERT_TRUE(rx.picture_from(a, {&a}));
}

// A routes to B and B to A: every connection of a receiver to A is routed to B and back,
// until the receiver at the depth limit, which follows no routing.
TEST(ReceiverRouting, RoutingLoopEndsAtTheDepthLimit) {
    source a('A'), b('B');
    a.sender.keep_earlier_connections();
    b.sender.keep_earlier_connections();
    a.sender.route_every_connection(b.sender.address());
    b.sender.route_every_connection(a.sender.address());
    const int threads_before = thread_count();
    {
        receiver rx(a);
        ASSERT_NE(rx.handle, nullptr);
        // Depths 8, 6, 4, 2, 0 connect to A; 7, 5, 3, 1 to B.
        EXPECT_TRUE(wait_until([&] {
            return a.texts_starting("<qiv_version ") == 5 && b.texts_starting("<qiv_version ") == 4;
        }));
        // The last receiver got its routing text and stays where it is.
        EXPECT_FALSE(wait_until([&] { return a.sender.connections_accepted() > 5; }, 1000));
        EXPECT_EQ(b.sender.connections_accepted(), 4);
        EXPECT_EQ(a.sender.open_connections(), 5);
        EXPECT_TRUE(rx.picture_from(a, {&a, &b}));  // from the deepest receiver
    }
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }))
        << thread_count() << " threads, " << threads_before << " before";
}

// Captures, frees and queries on one thread while the source switches the routing on
// another (a test for the thread sanitizer).
TEST(ReceiverRouting, CapturesAndFreesOnAnotherThreadDuringSwitches) {
    source a('A'), b('B'), c('C');
    receiver rx(a);
    connect(a, rx);
    std::atomic<bool> stop{false};
    std::atomic<int> pictures{0};
    std::thread pump([&] {
        while (!stop) {
            a.send_picture();
            b.send_picture();
            c.send_picture();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread capturer([&] {
        while (!stop) {
            QIVlib_video_frame_v2_t frame;
            recv_metadata_frame meta;
            const auto result = QIVlib_recv_capture_v2(rx.handle, &frame, nullptr, &meta, 20);
            if (result == capture_video) {
                ++pictures;
                QIVlib_recv_free_video_v2(rx.handle, &frame);
            } else if (result == capture_metadata) {
                QIVlib_recv_free_metadata(rx.handle, &meta);
            }
            recv_queue_depths depths;
            QIVlib_recv_get_queue(rx.handle, &depths);
            recv_frame_counters total, dropped;
            QIVlib_recv_get_performance(rx.handle, &total, &dropped);
            const tally_state tally{pictures % 2 == 0, false};
            QIVlib_recv_set_tally(rx.handle, &tally);
            QIVlib_recv_get_no_connections(rx.handle);
        }
    });
    for (int round = 0; round < 5; ++round) {
        a.sender.send_routing("", b.sender.address());
        ASSERT_TRUE(wait_until([&] { return b.sender.connected(); }));
        a.sender.send_routing("", c.sender.address());
        ASSERT_TRUE(wait_until([&] { return c.sender.connected() && !b.sender.connected(); }));
        a.sender.clear_routing();
        ASSERT_TRUE(wait_until([&] { return !c.sender.connected(); }));
    }
    const int before = pictures;
    EXPECT_TRUE(wait_until([&] { return pictures > before; }));  // the own source again
    stop = true;
    pump.join();
    capturer.join();
}

// A frame captured from a nested front is released after that front is gone.
TEST(ReceiverRouting, FrameFromAGoneTargetIsStillReleased) {
    source a('A'), b('B');
    auto owned = front_for(a);
    qr::receiver_wrapper& front = *owned;
    ASSERT_TRUE(a.sender.wait_for_text("<qiv_tally ", wait_ms));
    a.sender.send_routing("", b.sender.address());
    QIVlib_video_frame_v2_t frame;
    bool captured = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!captured && std::chrono::steady_clock::now() < end) {
        b.send_picture();
        if (front.capture(&frame, nullptr, nullptr, 50) != capture_video)
            continue;
        captured = frame.data[0] == b.tag;
        if (!captured)
            front.free_video(frame, false);
    }
    ASSERT_TRUE(captured);
    a.sender.clear_routing();
    ASSERT_TRUE(wait_until([&] { return !b.sender.connected(); }));
    front.wait_routing_switch();
    auto& registry = front.context().video_allocators;
    const std::size_t held = registry.outstanding();
    EXPECT_GE(held, 1u);
    front.free_video(frame, false);
    EXPECT_EQ(registry.outstanding(), held - 1);
}

}  // namespace

// While routed, a new stream selection goes to the target; clearing the routing asks the
// own source for the selection the target had.
TEST(ReceiverRouting, SelectionWhileRoutedGoesToTheTargetAndBackToTheOwnSource) {
    source a('A'), b('B');
    auto owned = front_for(a);
    qr::receiver_wrapper& front = *owned;
    ASSERT_TRUE(a.sender.wait_for_text("<qiv_tally ", wait_ms));
    a.sender.send_routing("", b.sender.address());
    ASSERT_TRUE(b.sender.wait_for_text("<qiv_enabled_streams ", wait_ms));
    ASSERT_TRUE(wait_until([&] { return a.requests().size() == 2; }));  // all off

    EXPECT_TRUE(front.set_stream_selection({true, false, true}));
    const std::string video_only = "video=\"true\" audio=\"false\" text=\"true\"";
    ASSERT_TRUE(wait_until([&] {
        return b.requests().size() == 2 && b.requests()[1].find(video_only) != std::string::npos;
    }));
    a.sender.clear_routing();
    ASSERT_TRUE(wait_until([&] { return a.requests().size() == 3; }));
    EXPECT_NE(a.requests()[2].find(video_only), std::string::npos) << a.requests()[2];
}
