// The QUIC receive endpoint: stream keys and length-prefixed messages through the shared
// server port, from the test QUIC sender, with the deliveries split where the framing
// is hardest; unknown and reused keys; the end of a stream; the server's port search.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/process.hpp"
#include "net/quic/connection_manager.hpp"
#include "net/quic/library.hpp"
#include "net/quic/quic_receive.hpp"
#include "quic_fixtures.hpp"
#include "quic_relay.hpp"
#include "quic_sender.hpp"

namespace {

using qiv::test::quic_sender;
using QIV_quic::receive_type;
using QIV_quic::stream_value_scramble;

// Keeps whole messages and counts abandoned ones.
class quic_destination final : public QIV_quic::buffer_destination_type {
public:
    bool begin(uint64_t total) override {
        std::lock_guard lock(mutex_);
        begins.push_back(total);
        current_.clear();
        return total >= refuse_below;
    }
    uint64_t write(const uint8_t* data, uint64_t length) override {
        std::lock_guard lock(mutex_);
        const uint64_t take = std::min<uint64_t>(length, 3);  // a few at a time: re-offers
        current_.insert(current_.end(), data, data + take);
        return take;
    }
    void end(bool complete) override {
        std::lock_guard lock(mutex_);
        if (complete)
            messages.push_back(current_);
        else
            ++abandoned;
        changed_.notify_all();
    }
    bool nothing_began() {
        std::lock_guard lock(mutex_);
        return begins.empty();
    }
    bool wait(size_t count, int abandoned_count = 0,
              std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(
            lock, limit, [&] { return messages.size() >= count && abandoned >= abandoned_count; });
    }
    std::vector<std::vector<uint8_t>> snapshot() {
        std::lock_guard lock(mutex_);
        return messages;
    }

    uint64_t refuse_below = 1;
    std::vector<uint64_t> begins;
    std::vector<std::vector<uint8_t>> messages;
    int abandoned = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> current_;
};

std::vector<uint8_t> bytes_of(size_t size, uint8_t seed) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 13);
    return out;
}

std::vector<uint8_t> prefix(uint32_t length) {
    return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

template <class Predicate>
bool eventually(Predicate predicate) {
    // Polls state the endpoint changes on the QUIC worker threads.
    for (int i = 0; i < 3000; ++i) {
        if (predicate())
            return true;
        usleep(10000);
    }
    return false;
}

TEST(QuicReceive, KeyAndLengthSplitAcrossDeliveries) {
    quic_destination destination;
    receive_type endpoint;
    endpoint.quic_receive_start(stream_value_scramble(100), &destination);
    ASSERT_FALSE(endpoint.quic_receive_failed());
    ASSERT_GE(endpoint.quic_receive_port(), 5960);

    quic_sender sender(endpoint.quic_receive_port());
    ASSERT_TRUE(sender.connected());
    const auto key = stream_value_scramble(100);
    // The key in three pieces (5, 5, 6), each a delivery of its own.
    ASSERT_TRUE(sender.send_raw({key.begin(), key.begin() + 5}));
    ASSERT_TRUE(sender.send_raw({key.begin() + 5, key.begin() + 10}));
    ASSERT_TRUE(sender.send_raw({key.begin() + 10, key.end()}));
    // A length prefix in two pieces (1 and 3): the message begins at its fourth byte.
    const auto first = bytes_of(40, 1);
    const auto length = prefix(40);
    ASSERT_TRUE(sender.send_raw({length.begin(), length.begin() + 1}));
    EXPECT_TRUE(destination.nothing_began());
    ASSERT_TRUE(sender.send_raw({length.begin() + 1, length.end()}));
    ASSERT_TRUE(sender.send_raw(first));
    // Prefix and message together, twice.
    const auto second = bytes_of(70000, 2);
    const auto third = bytes_of(17, 3);
    ASSERT_TRUE(sender.send_message(second));
    ASSERT_TRUE(sender.send_message(third));
    ASSERT_TRUE(destination.wait(3));
    EXPECT_EQ(destination.snapshot(), (std::vector<std::vector<uint8_t>>{first, second, third}));
    EXPECT_FALSE(endpoint.quic_receive_failed());

    // The sender finishes: the endpoint sees the end without waiting for anything.
    sender.finish();
    EXPECT_TRUE(eventually([&] { return endpoint.quic_receive_failed(); }));
    EXPECT_EQ(destination.abandoned, 0);
}

TEST(QuicReceive, TwoEndpointsShareOnePortAndKeyPrefixMessageInOneDelivery) {
    quic_destination a_destination, b_destination;
    receive_type a, b;
    a.quic_receive_start(stream_value_scramble(201), &a_destination);
    b.quic_receive_start(stream_value_scramble(202), &b_destination);
    ASSERT_FALSE(a.quic_receive_failed());
    ASSERT_FALSE(b.quic_receive_failed());
    EXPECT_EQ(a.quic_receive_port(), b.quic_receive_port());

    for (auto [id, destination] : {std::pair{202u, &b_destination}, {201u, &a_destination}}) {
        quic_sender sender(a.quic_receive_port());
        const auto key = stream_value_scramble(id);
        std::vector<uint8_t> all(key.begin(), key.end());
        const auto message = bytes_of(100 + id, static_cast<uint8_t>(id));
        const auto length = prefix(static_cast<uint32_t>(message.size()));
        all.insert(all.end(), length.begin(), length.end());
        all.insert(all.end(), message.begin(), message.end());
        ASSERT_TRUE(sender.send_raw(all));
        ASSERT_TRUE(destination->wait(1));
        EXPECT_EQ(destination->snapshot().at(0), message);
    }
}

TEST(QuicReceive, UnknownReusedAndStoppedKeysAreClosed) {
    quic_destination destination;
    receive_type endpoint, stopped, duplicate;
    endpoint.quic_receive_start(stream_value_scramble(300), &destination);
    stopped.quic_receive_start(stream_value_scramble(301), &destination);
    ASSERT_FALSE(endpoint.quic_receive_failed());
    stopped.quic_receive_stop();
    // A second registration of a live key fails that start and, stopped, leaves the
    // first registration in place.
    duplicate.quic_receive_start(stream_value_scramble(300), &destination);
    EXPECT_TRUE(duplicate.quic_receive_failed());
    duplicate.quic_receive_stop();

    quic_sender first(endpoint.quic_receive_port());
    ASSERT_TRUE(first.send_key(300));
    ASSERT_TRUE(first.send_message(bytes_of(30, 9)));
    ASSERT_TRUE(destination.wait(1));

    for (const uint32_t id : {300u, 301u, 999u}) {
        quic_sender other(endpoint.quic_receive_port());
        ASSERT_TRUE(other.connected());
        other.send_key(id);
        EXPECT_TRUE(other.wait_closed()) << id << ": the stream is closed after its key";
    }
    EXPECT_EQ(destination.snapshot().size(), 1u);
}

// Streams that never finish their key cannot pile up: past the bound the oldest waiting
// one is closed, and an endpoint's own stream still gets in.
TEST(QuicReceive, StreamsWaitingForTheirKeyAreBounded) {
    quic_destination destination;
    receive_type endpoint;
    endpoint.quic_receive_start(stream_value_scramble(400), &destination);
    ASSERT_FALSE(endpoint.quic_receive_failed());
    const auto key = stream_value_scramble(400);
    std::vector<std::unique_ptr<quic_sender>> idle;
    for (int i = 0; i < 65; ++i) {
        idle.push_back(std::make_unique<quic_sender>(endpoint.quic_receive_port()));
        ASSERT_TRUE(idle.back()->send_raw({key.begin(), key.begin() + 8})) << i;
    }
    // Closed at once, not when the connection next wakes for a timer.
    EXPECT_TRUE(idle.front()->wait_closed(5000)) << "the oldest waiting stream is closed";
    EXPECT_FALSE(idle.back()->wait_closed(200));

    quic_sender owner(endpoint.quic_receive_port());
    ASSERT_TRUE(owner.send_key(400));
    ASSERT_TRUE(owner.send_message(bytes_of(30, 4)));
    ASSERT_TRUE(destination.wait(1));
    EXPECT_TRUE(idle[1]->wait_closed(5000)) << "the owner's stream took the next oldest place";
}

// One client connection that opens any number of streams and writes bytes on each.
class stream_opener {
public:
    explicit stream_opener(uint16_t port) : client_(port) {
        EXPECT_TRUE(client_.state.wait([this] { return client_.connected; }));
    }
    // Opens a stream and queues the bytes on it; `acknowledged` waits until the peer
    // acknowledged them.
    bool open_and_send(std::vector<uint8_t> bytes, bool acknowledged = true) {
        auto stream = std::make_unique<qiv::test::stream_type>(client_.connection);
        if (!stream->open(nullptr, nullptr))
            return false;
        auto kept = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
        const uint8_t* data = kept->data();
        const auto length = static_cast<uint32_t>(kept->size());
        auto done = std::make_shared<qiv::test::waiter>();
        auto result = std::make_shared<int>(-1);
        stream->quic_stream_send(1, &data, &length, [kept, done, result](bool sent) {
            done->change([&] { *result = sent ? 1 : 0; });
        });
        streams_.push_back(std::move(stream));
        return !acknowledged || (done->wait([&] { return *result != -1; }) && *result == 1);
    }

private:
    qiv::test::client_side client_;
    std::vector<std::unique_ptr<qiv::test::stream_type>> streams_;
};

// The oldest waiting stream is let go by the connection whose new stream goes past the
// bound. The two connections run on different threads: waiting there for the other
// connection's peer (or its thread) would stall the new stream's connection, or hang
// both when two connections evict each other's streams.
TEST(QuicReceive, EvictingAStreamOfASilentPeerDoesNotStallTheNewStreamsConnection) {
    const auto key = stream_value_scramble(500);
    const std::vector<uint8_t> part(key.begin(), key.begin() + 8);
    quic_destination destination;
    receive_type endpoint;
    endpoint.quic_receive_start(key, &destination);
    ASSERT_FALSE(endpoint.quic_receive_failed());

    qiv::test::quic_relay relay(endpoint.quic_receive_port(), 0);
    stream_opener silent(relay.port());
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(silent.open_and_send(part)) << i;
    // The silent peer's streams fill every waiting place; from now on nothing reaches it.
    relay.hold_from_server(true);

    stream_opener newcomer(endpoint.quic_receive_port());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(newcomer.open_and_send(part, false));
    std::vector<uint8_t> keyed(key.begin(), key.end());
    const auto message = bytes_of(50, 7);
    const auto length = prefix(static_cast<uint32_t>(message.size()));
    keyed.insert(keyed.end(), length.begin(), length.end());
    keyed.insert(keyed.end(), message.begin(), message.end());
    ASSERT_TRUE(newcomer.open_and_send(keyed, false));
    // Four evictions; each would wait seconds for the silent peer's acknowledgement.
    EXPECT_TRUE(destination.wait(1, 0, std::chrono::seconds(5)))
        << "the new streams' connection waited for the silent peer";
    // The peer is heard again, so the streams still waiting end quickly with the endpoint.
    relay.hold_from_server(false);
    endpoint.quic_receive_stop();
}

// A stream handler still running on a worker thread holds the connection manager a
// moment longer than the device that owned it; the manager then ends on that thread and
// closes its connections, which needs the worker threads still running.
TEST(QuicReceive, TheDeviceEndsWhileAStreamHandlerStillHoldsItsManager) {
    auto device = std::make_shared<QIV_quic::details::device_impl_type>();
    ASSERT_FALSE(device->failed());
    const std::weak_ptr<wyq_quic::details::connection_manager_type> manager =
        device->manager()->shared_from_this();
    wyq_quic::listener_type::config_type config;
    wyq_quic::quic_address_parse(config.address, "127.0.0.1:0");
    wyq_quic::listener_type listener(device->library(), config);
    ASSERT_TRUE(listener.start(*device->manager()));
    const uint16_t port = wyq_quic::quic_address_port(listener.config().address);

    qiv::test::waiter gate;
    bool entered = false, released = false;
    device->manager()->set_stream_handler([&](wyq_quic::stream_type&) {
        gate.change([&] { entered = true; });
        gate.wait([&] { return released; });
    });
    // Two accepted connections: one closes on the handler's own thread, one elsewhere.
    qiv::test::client_side idle(port);
    ASSERT_TRUE(idle.state.wait([&] { return idle.connected; }));
    qiv::test::client_side opener(port);
    ASSERT_TRUE(opener.state.wait([&] { return opener.connected; }));
    wyq_quic::stream_type stream(opener.connection);
    ASSERT_TRUE(stream.open(nullptr, nullptr));
    ASSERT_TRUE(gate.wait([&] { return entered; }));
    listener.stop();

    auto ended = std::make_shared<std::promise<void>>();
    auto ended_future = ended->get_future();
    std::thread([device = std::move(device), ended]() mutable {
        device.reset();
        ended->set_value();
    }).detach();
    // Released once the device has let go of the manager and only the running handler
    // holds it, or after a while: a device that waits for the handler first never lets go.
    for (int i = 0; i < 200 && manager.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gate.change([&] { released = true; });
    EXPECT_EQ(ended_future.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the device's end hung";
}

// The last endpoint stops on one thread while another thread starts the next one: the old
// receiver, still ending, must not switch off the new receiver's streams.
TEST(QuicReceive, AnEndpointStartedWhileTheLastOneEndsReceivesItsStream) {
    using QIV_quic::details::receiver_impl_type;
    qiv::test::waiter gate;
    bool held = false, entered = false, released = false;
    receiver_impl_type::set_end_hook_for_testing([&] {
        bool hold = false;
        gate.change([&] {
            hold = !held;
            held = entered = true;
        });
        if (hold)
            gate.wait([&] { return released; });
    });
    quic_destination old_destination, destination;
    auto old_endpoint = std::make_unique<receive_type>();
    old_endpoint->quic_receive_start(stream_value_scramble(600), &old_destination);
    ASSERT_FALSE(old_endpoint->quic_receive_failed());
    std::thread ender([&] { old_endpoint->quic_receive_stop(); });
    ASSERT_TRUE(gate.wait([&] { return entered; })) << "the last endpoint's receiver never ended";
    receive_type endpoint;
    endpoint.quic_receive_start(stream_value_scramble(601), &destination);
    gate.change([&] { released = true; });
    ender.join();
    receiver_impl_type::set_end_hook_for_testing(nullptr);
    ASSERT_FALSE(endpoint.quic_receive_failed());

    quic_sender sender(endpoint.quic_receive_port());
    ASSERT_TRUE(sender.send_key(601)) << "the new endpoint's stream was refused";
    const auto message = bytes_of(80, 6);
    ASSERT_TRUE(sender.send_message(message));
    ASSERT_TRUE(destination.wait(1));
    EXPECT_EQ(destination.snapshot().at(0), message);
}

TEST(QuicReceive, EndInsideMessageAndOversizedLength) {
    quic_destination destination;
    receive_type endpoint;
    endpoint.quic_receive_start(stream_value_scramble(400), &destination);
    {
        quic_sender sender(endpoint.quic_receive_port());
        ASSERT_TRUE(sender.send_key(400));
        auto partial = prefix(1000);
        const auto body = bytes_of(100, 4);
        partial.insert(partial.end(), body.begin(), body.end());
        ASSERT_TRUE(sender.send_raw(partial));
        sender.finish();
        ASSERT_TRUE(destination.wait(0, 1)) << "the cut message is abandoned";
        EXPECT_TRUE(eventually([&] { return endpoint.quic_receive_failed(); }));
    }

    quic_destination second_destination;
    receive_type second;
    second.quic_receive_start(stream_value_scramble(401), &second_destination);
    quic_sender sender(second.quic_receive_port());
    ASSERT_TRUE(sender.send_key(401));
    sender.send_raw(prefix(0xFFFFFFF0u));
    EXPECT_TRUE(sender.wait_closed()) << "a length beyond any message closes the stream";
    EXPECT_TRUE(second_destination.nothing_began()) << "refused before anything began";
    EXPECT_TRUE(second.quic_receive_failed());
}

// Holds a lock file in a child process, as another program on the machine would.
class lock_held_elsewhere {
public:
    explicit lock_held_elsewhere(const std::string& path) {
        int ready[2], release[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release), 0);
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            close(release[1]);
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0666);
            char byte = (fd >= 0 && lockf(fd, F_TLOCK, 0) == 0) ? 1 : 0;
            (void)!write(ready[1], &byte, 1);
            (void)!read(release[0], &byte, 1);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        EXPECT_EQ(byte, 1);
        close(ready[0]);
        release_ = release[1];
    }
    ~lock_held_elsewhere() {
        close(release_);
        waitpid(child_, nullptr, 0);
    }

private:
    pid_t child_ = -1;
    int release_ = -1;
};

TEST(QuicReceive, PortSearchSkipsPortHeldByAnotherProcess) {
    auto device = std::make_shared<QIV_quic::details::device_impl_type>();
    ASSERT_FALSE(device->failed());
    // A port range of our own, away from the shared servers of other tests.
    const uint32_t first = 41000 + static_cast<uint32_t>(getpid() % 2000) * 4;
    lock_held_elsewhere held(qiv::core::temp_directory() + "WYQ_QIV_QUIC_SERVER_V5_" +
                             std::to_string(first));
    QIV_quic::details::server_impl_type server(device, first);
    ASSERT_FALSE(server.failed());
    EXPECT_GT(server.port(), first);
}

TEST(QuicReceive, LockFileOfAnotherUserCountsAsHeldElsewhere) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to act as another user";
    const std::string key = "WYQ_QIV_QUIC_SERVER_V5_" + std::to_string(39000 + getpid() % 1000);
    const std::string path = qiv::core::temp_directory() + key;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(result[0]);
        char verdict = 0;
        if (setgid(65534) == 0 && setuid(65534) == 0) {
            auto name = Processing::QIV::Plugins::Lib::strings::unique_name::acquire_key(key);
            verdict = name.acquired() ? 'A' : name.held_elsewhere() ? 'H' : 'F';
        }
        (void)!write(result[1], &verdict, 1);
        _exit(0);
    }
    close(result[1]);
    char verdict = 0;
    EXPECT_EQ(read(result[0], &verdict, 1), 1);
    close(result[0]);
    waitpid(child, nullptr, 0);
    unlink(path.c_str());
    EXPECT_EQ(verdict, 'H') << "a lock file this user cannot open is another user's name";
}

TEST(QuicReceive, SocketsAreCloseOnExec) {
    quic_destination destination;
    receive_type endpoint;
    endpoint.quic_receive_start(stream_value_scramble(500), &destination);
    ASSERT_FALSE(endpoint.quic_receive_failed());
    quic_sender sender(endpoint.quic_receive_port());
    ASSERT_TRUE(sender.send_key(500));
    int sockets = 0;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent* entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        struct stat st {};
        if (fd <= 2 || fd == dirfd(fds) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        ++sockets;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket " << fd;
    }
    closedir(fds);
    EXPECT_GE(sockets, 2) << "the server's and the sender's sockets";
}

}  // namespace
