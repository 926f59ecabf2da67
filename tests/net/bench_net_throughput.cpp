// Loopback throughput and CPU per delivered byte of the multi-TCP, UDP (with parity)
// and QUIC transports at the size of one 1080p intra-frame picture, next to a plain
// TCP socket copy of the same bytes measured in the same run (and QUIC next to
// multi-TCP as well). CPU is the whole
// process (sender, I/O threads, joining or decode thread, destination copy), except in the
// case of two QUIC connections, whose sources run in processes of their own so that the
// CPU time is the receiving process's alone.
// Also: the UDP reassembly alone, its cost per datagram under a flood of sequence jumps
// next to in-order datagrams in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "collecting_destination.hpp"
#include "message_builder.hpp"
#include "net/quic/quic_receive.hpp"
#include "net/tcp_receive.hpp"
#include "net/udp_reassembly.hpp"
#include "net/udp_receive.hpp"
#include "quic_sender.hpp"
#include "tcp_sender.hpp"
#include "udp_sender.hpp"

extern char** environ;

namespace {

constexpr size_t frame_bytes = 600 * 1024;
constexpr int frames_per_run = 200;

// Copies every byte it is offered into one buffer, like a stream endpoint rebuilding
// the message, and counts whole messages.
class copying_destination : public QIV_multicast::buffer_destination_t {
public:
    bool begin(uint64_t total) override {
        buffer_.resize(total);
        at_ = 0;
        return true;
    }
    uint64_t write(const uint8_t* data, uint64_t length) override {
        std::memcpy(buffer_.data() + at_, data, length);
        at_ += length;
        return length;
    }
    void end() override {
        {
            std::lock_guard lock(mutex_);
            delivered.fetch_add(1, std::memory_order_release);
        }
        done_.notify_all();
    }
    bool wait_for(int count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, limit, [&] { return delivered.load() >= count; });
    }
    std::atomic<int> delivered{0};

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<uint8_t> buffer_;
    uint64_t at_ = 0;
};

double process_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU is counted for the whole process and for the receiving side alone (the whole
// process less the sending thread), since the senders differ: the test senders cut
// packets and datagrams, the plain copy writes large blocks.
struct measurement {
    double seconds = 0;
    double cpu_seconds = 0;
    double sender_cpu_seconds = 0;
    double bytes = 0;
    double gbit_per_s() const { return bytes * 8 / seconds / 1e9; }
    double cpu_ns_per_byte() const { return cpu_seconds * 1e9 / bytes; }
    double receive_cpu_ns_per_byte() const {
        return (cpu_seconds - sender_cpu_seconds) * 1e9 / bytes;
    }
};

// Plain TCP socket copy: one connection, the receiver copies into one frame buffer.
measurement plain_tcp_copy() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local);
    listen(listener, 1);
    socklen_t length = sizeof local;
    getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    const auto frame = qiv::test::pattern_payload(frame_bytes, 1);
    double sender_cpu = 0;
    std::thread sender([&] {
        const double start = thread_cpu_seconds();
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        for (int i = 0; i < frames_per_run; ++i) {
            size_t sent = 0;
            while (sent < frame.size()) {
                const ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, 0);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
        }
        close(fd);
        sender_cpu = thread_cpu_seconds() - start;
    });
    const int fd = accept(listener, nullptr, nullptr);
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<uint8_t> chunk(65536), frame_copy(frame_bytes);
    size_t total = 0, in_frame = 0;
    for (;;) {
        const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0)
            break;
        size_t at = 0;
        while (at < static_cast<size_t>(n)) {
            const size_t take = std::min(static_cast<size_t>(n) - at, frame_bytes - in_frame);
            std::memcpy(frame_copy.data() + in_frame, chunk.data() + at, take);
            in_frame = (in_frame + take) % frame_bytes;
            at += take;
        }
        total += static_cast<size_t>(n);
    }
    measurement m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.cpu_seconds = process_cpu_seconds() - cpu0;
    m.bytes = static_cast<double>(total);
    sender.join();
    m.sender_cpu_seconds = sender_cpu;
    close(fd);
    close(listener);
    return m;
}

void add(measurement& total, const measurement& m) {
    total.seconds += m.seconds;
    total.cpu_seconds += m.cpu_seconds;
    total.sender_cpu_seconds += m.sender_cpu_seconds;
    total.bytes += m.bytes;
}

// The plain copy runs once after each iteration of every benchmark, so that ratios
// compare runs made under the same machine load.
void report(benchmark::State& state, const measurement& m, const measurement& ref) {
    state.counters["Gbit_per_s"] = m.gbit_per_s();
    state.counters["cpu_ns_per_byte"] = m.cpu_ns_per_byte();
    state.counters["plain_tcp_Gbit_per_s"] = ref.gbit_per_s();
    state.counters["plain_tcp_cpu_ns_per_byte"] = ref.cpu_ns_per_byte();
    state.counters["speed_vs_plain_tcp"] = m.gbit_per_s() / ref.gbit_per_s();
    state.counters["cpu_vs_plain_tcp"] = m.cpu_ns_per_byte() / ref.cpu_ns_per_byte();
    state.counters["receive_cpu_ns_per_byte"] = m.receive_cpu_ns_per_byte();
    state.counters["receive_cpu_vs_plain_tcp"] =
        m.receive_cpu_ns_per_byte() / ref.receive_cpu_ns_per_byte();
}

// Multi-TCP with one frame in flight (see BM_MultiTcp), as the reference of the QUIC
// figures.
measurement multi_tcp_pass() {
    copying_destination destination;
    QIV_tcp::receive receiver(0, {}, &destination);
    qiv::test::multi_tcp_sender sender(receiver.port(), 2);
    const auto frame = qiv::test::pattern_payload(frame_bytes, 2);
    measurement m;
    if (receiver.failed() || !sender.connected())
        return m;
    const double cpu0 = process_cpu_seconds();
    const double sender0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    int delivered = 0;
    for (int i = 0; i < frames_per_run; ++i) {
        sender.send_message(frame);
        if (!destination.wait_for(i + 1, std::chrono::seconds(10)))
            break;
        ++delivered;
    }
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.cpu_seconds = process_cpu_seconds() - cpu0;
    m.sender_cpu_seconds = thread_cpu_seconds() - sender0;
    m.bytes = static_cast<double>(frame_bytes) * delivered;
    return m;
}

void BM_PlainTcpCopy(benchmark::State& state) {
    measurement total, reference;
    for (auto _ : state) {
        const measurement m = plain_tcp_copy();
        add(total, m);
        state.SetIterationTime(m.seconds);
        add(reference, plain_tcp_copy());
    }
    report(state, total, reference);
}
BENCHMARK(BM_PlainTcpCopy)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MultiTcp(benchmark::State& state) {
    copying_destination destination;
    QIV_tcp::receive receiver(0, {}, &destination);
    qiv::test::multi_tcp_sender sender(receiver.port(), 2);
    if (receiver.failed() || !sender.connected()) {
        state.SkipWithError("receiver or sender failed");
        return;
    }
    const auto frame = qiv::test::pattern_payload(frame_bytes, 2);
    measurement total, reference;
    for (auto _ : state) {
        const int base = destination.delivered.load();
        const double cpu0 = process_cpu_seconds();
        const double sender0 = thread_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        // One frame in flight: a stream that runs 64 packets ahead of the joining
        // thread has its messages dropped by design.
        for (int i = 0; i < frames_per_run; ++i) {
            sender.send_message(frame);
            if (!destination.wait_for(base + i + 1, std::chrono::seconds(10))) {
                state.SkipWithError("messages were not delivered");
                return;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total.seconds += seconds;
        total.cpu_seconds += process_cpu_seconds() - cpu0;
        total.sender_cpu_seconds += thread_cpu_seconds() - sender0;
        total.bytes += static_cast<double>(frame_bytes) * frames_per_run;
        state.SetIterationTime(seconds);
        add(reference, plain_tcp_copy());
    }
    report(state, total, reference);
}
BENCHMARK(BM_MultiTcp)->UseManualTime()->Unit(benchmark::kMillisecond);

// The sender streams frames back to back without waiting. Messages that complete
// while 64 or more packets wait behind them are dropped by design, so the figure is
// the delivered throughput at saturation, with the dropped frames counted.
void BM_MultiTcpStreaming(benchmark::State& state) {
    copying_destination destination;
    QIV_tcp::receive receiver(0, {}, &destination);
    qiv::test::multi_tcp_sender sender(receiver.port(), 2);
    if (receiver.failed() || !sender.connected()) {
        state.SkipWithError("receiver or sender failed");
        return;
    }
    const auto frame = qiv::test::pattern_payload(frame_bytes, 2);
    measurement total, reference;
    int dropped = 0;
    for (auto _ : state) {
        const int base = destination.delivered.load();
        const double cpu0 = process_cpu_seconds();
        const double sender0 = thread_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < frames_per_run; ++i)
            sender.send_message(frame);
        if (!destination.wait_for(base + frames_per_run, std::chrono::milliseconds(300))) {
            // Some were dropped; wait until nothing more arrives.
            int seen = -1;
            while (seen != destination.delivered.load()) {
                seen = destination.delivered.load();
                destination.wait_for(seen + 1, std::chrono::milliseconds(100));
            }
        }
        const int delivered = destination.delivered.load() - base;
        dropped += frames_per_run - delivered;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total.seconds += seconds;
        total.cpu_seconds += process_cpu_seconds() - cpu0;
        total.sender_cpu_seconds += thread_cpu_seconds() - sender0;
        total.bytes += static_cast<double>(frame_bytes) * delivered;
        state.SetIterationTime(seconds);
        add(reference, plain_tcp_copy());
    }
    report(state, total, reference);
    state.counters["frames_dropped"] = dropped;
}
BENCHMARK(BM_MultiTcpStreaming)->UseManualTime()->Unit(benchmark::kMillisecond);

// Floor of any UDP transport: the same datagrams to one plain socket, received by
// one thread that copies each payload into the frame; one frame in flight.
void BM_PlainUdpCopy(benchmark::State& state) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int buffer_bytes = 2 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const timeval wait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    qiv::test::udp_sender sender(ntohs(local.sin_port), 1);
    auto datagrams = sender.datagrams_for(qiv::test::pattern_payload(frame_bytes, 4));
    std::atomic<int> frames_in{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable frame_done;
    std::thread receiver([&] {
        std::vector<uint8_t> datagram(2048), frame(frame_bytes + 2048);
        size_t in_frame = 0, count = 0;
        while (!stop.load()) {
            const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
            if (n < 7)
                continue;
            std::memcpy(frame.data() + in_frame % frame_bytes, datagram.data() + 7,
                        static_cast<size_t>(n) - 7);
            in_frame += static_cast<size_t>(n) - 7;
            if (++count % datagrams.size() == 0) {
                {
                    std::lock_guard lock(mutex);
                    frames_in.fetch_add(1);
                }
                frame_done.notify_all();
            }
        }
    });
    measurement total, reference;
    for (auto _ : state) {
        const double cpu0 = process_cpu_seconds();
        const double sender0 = thread_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < frames_per_run; ++i) {
            const int before = frames_in.load();
            sender.send_all(datagrams);
            std::unique_lock lock(mutex);
            if (!frame_done.wait_for(lock, std::chrono::seconds(2),
                                     [&] { return frames_in.load() > before; })) {
                state.SkipWithError("datagrams lost");
                break;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total.seconds += seconds;
        total.cpu_seconds += process_cpu_seconds() - cpu0;
        total.sender_cpu_seconds += thread_cpu_seconds() - sender0;
        total.bytes += static_cast<double>(frame_bytes) * frames_per_run;
        state.SetIterationTime(seconds);
        add(reference, plain_tcp_copy());
    }
    stop.store(true);
    receiver.join();
    close(fd);
    report(state, total, reference);
}
BENCHMARK(BM_PlainUdpCopy)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UdpWithParity(benchmark::State& state) {
    copying_destination destination;
    constexpr uint32_t id = 99;
    QIV_multicast::receive receiver(0, id, {}, &destination);
    if (receiver.failed()) {
        state.SkipWithError("receiver failed");
        return;
    }
    qiv::test::udp_sender sender(receiver.port(), id);
    auto datagrams = sender.datagrams_for(qiv::test::pattern_payload(frame_bytes, 3));
    measurement total, reference;
    int lost = 0;
    for (auto _ : state) {
        const double cpu0 = process_cpu_seconds();
        const double sender0 = thread_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        int delivered = 0;
        // One frame in flight at a time: loopback UDP has no flow control, and the
        // point is the receive path's cost, not the kernel's drops.
        for (int i = 0; i < frames_per_run; ++i) {
            const int before = destination.delivered.load();
            sender.renumber(datagrams);
            sender.send_all(datagrams);
            if (destination.wait_for(before + 1, std::chrono::milliseconds(200)))
                ++delivered;
            else
                ++lost;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total.seconds += seconds;
        total.cpu_seconds += process_cpu_seconds() - cpu0;
        total.sender_cpu_seconds += thread_cpu_seconds() - sender0;
        total.bytes += static_cast<double>(frame_bytes) * delivered;
        state.SetIterationTime(seconds);
        add(reference, plain_tcp_copy());
    }
    report(state, total, reference);
    state.counters["frames_lost"] = lost;
}
BENCHMARK(BM_UdpWithParity)->UseManualTime()->Unit(benchmark::kMillisecond);

// Takes every byte offered and keeps none: the reassembly's own cost, without a copy.
class discarding_destination : public QIV_multicast::buffer_destination_t {
public:
    bool begin(uint64_t) override { return true; }
    uint64_t write(const uint8_t*, uint64_t length) override { return length; }
    void end() override { ++delivered; }
    uint64_t delivered = 0;
};

// Feeds the datagrams through one reassembly (no sockets), each copied into a pooled
// record as a receive would, `rounds` times over; returns the nanoseconds per datagram.
double reassembly_ns_per_datagram(const std::vector<qiv::test::datagram>& datagrams, int rounds) {
    discarding_destination destination;
    qiv::net::udp_reassembly reassembly(&destination);
    const auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (const auto& d : datagrams) {
            qiv::net::udp_datagram* record = qiv::net::udp_packet_take();
            std::memcpy(record->bytes.data(), d.data(), d.size());
            record->payload_length =
                static_cast<uint32_t>(d.size() - qiv::net::datagram_header_size);
            reassembly.reassemble(record);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(destination.delivered);
    return seconds * 1e9 / (static_cast<double>(datagrams.size()) * rounds);
}

// In order: messages of four groups with 100-byte payloads, numbered once around the
// whole sequence range, so that repeating the list continues the stream.
std::vector<qiv::test::datagram> in_order_datagrams() {
    qiv::test::udp_sender sender(9, 7);
    std::vector<qiv::test::datagram> all;
    const auto message = qiv::test::pattern_payload(4 * 15 * 100, 5);
    while (all.size() < 65536) {
        auto list = sender.datagrams_for(message, 100);
        all.insert(all.end(), list.begin(), list.end());
    }
    return all;
}

// A stranger's flood: data datagrams of the right stream whose sequence numbers move on
// by `step` each time (about half the range: every one resynchronises the window; 8192:
// every one shifts the window forward by its whole width).
std::vector<qiv::test::datagram> jumping_datagrams(uint16_t step) {
    std::vector<qiv::test::datagram> all;
    uint16_t sequence = 0;
    for (int i = 0; i < 65536; ++i) {
        qiv::test::datagram d(qiv::net::datagram_header_size + 100, 0x5a);
        qiv::net::write_datagram_header(d.data(), sequence, 0, 7);
        all.push_back(std::move(d));
        sequence = static_cast<uint16_t>(sequence + step);
    }
    return all;
}

// The reassembly's cost per datagram under a flood of sequence jumps, next to its cost
// per datagram of an in-order stream measured in the same run: a jump must cost what
// the window holds, not the whole window.
void BM_UdpReassemblyJumps(benchmark::State& state) {
    const auto in_order = in_order_datagrams();
    const auto flood = jumping_datagrams(static_cast<uint16_t>(state.range(0)));
    double flood_ns = 0, in_order_ns = 0;
    int iterations = 0;
    for (auto _ : state) {
        const double ns = reassembly_ns_per_datagram(flood, 4);
        flood_ns += ns;
        in_order_ns += reassembly_ns_per_datagram(in_order, 4);
        ++iterations;
        state.SetIterationTime(ns * 1e-9 * static_cast<double>(flood.size()) * 4);
    }
    state.counters["ns_per_datagram"] = flood_ns / iterations;
    state.counters["in_order_ns_per_datagram"] = in_order_ns / iterations;
    state.counters["vs_in_order"] = flood_ns / in_order_ns;
}
BENCHMARK(BM_UdpReassemblyJumps)
    ->ArgName("step")
    ->Arg(32784)  // a resync on every datagram
    ->Arg(8192)   // a forward shift by 512 groups on every datagram
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The QUIC receive endpoint's destination, copying like the others.
class quic_copying_destination final : public QIV_quic::buffer_destination_type {
public:
    explicit quic_copying_destination(copying_destination& to) : to_(to) {}
    bool begin(uint64_t total) override { return to_.begin(total); }
    uint64_t write(const uint8_t* data, uint64_t length) override {
        return to_.write(data, length);
    }
    void end(bool complete) override {
        if (complete)
            to_.end();
    }

private:
    copying_destination& to_;
};

// One QUIC stream; the sender queues every frame at once and the transport's flow and
// congestion control pace it. Next to it, in the same run, multi-TCP and the plain copy.
void BM_Quic(benchmark::State& state) {
    copying_destination destination;
    quic_copying_destination quic_destination(destination);
    QIV_quic::receive_type endpoint;
    constexpr uint32_t id = 77;
    endpoint.quic_receive_start(QIV_quic::stream_value_scramble(id), &quic_destination);
    if (endpoint.quic_receive_failed()) {
        state.SkipWithError("no QUIC receive endpoint");
        return;
    }
    qiv::test::quic_sender sender(endpoint.quic_receive_port());
    if (!sender.connected() || !sender.send_key(id)) {
        state.SkipWithError("no QUIC stream");
        return;
    }
    qiv::test::message_spec spec;
    spec.payload = qiv::test::pattern_payload(frame_bytes - 12 - 8, 5);
    const auto frame = qiv::test::build_message(spec);
    measurement total, multi_tcp, reference;
    for (auto _ : state) {
        const int base = destination.delivered.load();
        const double cpu0 = process_cpu_seconds();
        const double sender0 = thread_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < frames_per_run; ++i)
            sender.queue_message(frame);
        if (!destination.wait_for(base + frames_per_run, std::chrono::seconds(60))) {
            state.SkipWithError("messages were not delivered");
            return;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total.seconds += seconds;
        total.cpu_seconds += process_cpu_seconds() - cpu0;
        total.sender_cpu_seconds += thread_cpu_seconds() - sender0;
        total.bytes += static_cast<double>(frame.size()) * frames_per_run;
        state.SetIterationTime(seconds);
        sender.wait_sent();
        add(multi_tcp, multi_tcp_pass());
        add(reference, plain_tcp_copy());
    }
    report(state, total, reference);
    state.counters["multi_tcp_Gbit_per_s"] = multi_tcp.gbit_per_s();
    state.counters["multi_tcp_cpu_ns_per_byte"] = multi_tcp.cpu_ns_per_byte();
    state.counters["speed_vs_multi_tcp"] = total.gbit_per_s() / multi_tcp.gbit_per_s();
    state.counters["cpu_vs_multi_tcp"] = total.cpu_ns_per_byte() / multi_tcp.cpu_ns_per_byte();
    state.counters["receive_cpu_vs_multi_tcp"] =
        total.receive_cpu_ns_per_byte() / multi_tcp.receive_cpu_ns_per_byte();
}
BENCHMARK(BM_Quic)->UseManualTime()->Unit(benchmark::kMillisecond);

// The frame every QUIC source sends in the two-connection case.
std::vector<uint8_t> two_connection_frame() {
    qiv::test::message_spec spec;
    spec.payload = qiv::test::pattern_payload(frame_bytes - 12 - 8, 6);
    return qiv::test::build_message(spec);
}

constexpr const char* source_process_flag = "--quic-source-process";
constexpr int source_reply_ms = 60000;

// A QUIC source in a process of its own (this program started with source_process_flag),
// as a second camera would be: its library, worker threads and CPU time are not the
// receiving process's. Each line written to it is a number of frames to send; it answers
// "sent" once they were acknowledged. It ends when its input closes.
class quic_source_process {
public:
    bool start(uint16_t port, uint32_t id) {
        int to_child[2], from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0)
            return false;
        if (pipe2(from_child, O_CLOEXEC) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        std::string flag = source_process_flag, port_text = std::to_string(port),
                    id_text = std::to_string(id);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, flag.data(), port_text.data(), id_text.data(), nullptr};
        const bool spawned = posix_spawn(&pid_, self, &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        to_ = to_child[1];
        from_ = from_child[0];
        if (!spawned)
            pid_ = -1;
        return spawned && reply() == "ready";
    }
    ~quic_source_process() {
        if (to_ >= 0)
            close(to_);
        if (pid_ > 0) {
            // Its input closed, the source finishes on its own.
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (from_ >= 0)
            close(from_);
    }
    bool send_frames(int count) {
        const std::string line = std::to_string(count) + "\n";
        return write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // The next line the source wrote; empty when it wrote none in time.
    std::string reply() {
        std::string line;
        for (;;) {
            pollfd ready{from_, POLLIN, 0};
            if (poll(&ready, 1, source_reply_ms) != 1)
                return {};
            char c;
            if (read(from_, &c, 1) != 1)
                return {};
            if (c == '\n')
                return line;
            line += c;
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// The body of a source process: connects, sends its stream key, then sends frames as asked.
int run_quic_source_process(uint16_t port, uint32_t id) {
    qiv::test::quic_sender sender(port);
    if (!sender.connected() || !sender.send_key(id)) {
        std::puts("failed");
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    const auto frame = two_connection_frame();
    int count = 0;
    while (std::scanf("%d", &count) == 1) {
        for (int i = 0; i < count; ++i)
            sender.queue_message(frame);
        std::puts(sender.wait_sent() ? "sent" : "failed");
        std::fflush(stdout);
    }
    return 0;
}

// One QUIC receive endpoint of this process, fed by a source process of its own.
struct quic_source {
    copying_destination destination;
    quic_copying_destination quic_destination{destination};
    QIV_quic::receive_type endpoint;
    quic_source_process process;

    bool start(uint32_t id) {
        endpoint.quic_receive_start(QIV_quic::stream_value_scramble(id), &quic_destination);
        return !endpoint.quic_receive_failed() && process.start(endpoint.quic_receive_port(), id);
    }
};

// Has every given source send a run of frames at once and waits until this process has
// received all of them. The CPU time is this process's alone: the receiving side.
bool quic_pass(std::vector<quic_source*> sources, size_t frame_size, measurement& m) {
    std::vector<int> base;
    for (auto* source : sources)
        base.push_back(source->destination.delivered.load());
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto* source : sources) {
        if (!source->process.send_frames(frames_per_run))
            return false;
    }
    for (size_t s = 0; s < sources.size(); ++s) {
        if (!sources[s]->destination.wait_for(base[s] + frames_per_run, std::chrono::seconds(60)))
            return false;
    }
    m.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.cpu_seconds += process_cpu_seconds() - cpu0;
    m.bytes += static_cast<double>(frame_size) * frames_per_run * sources.size();
    // The sources have seen their last frames acknowledged before the next pass.
    for (auto* source : sources) {
        if (source->process.reply() != "sent")
            return false;
    }
    return true;
}

// Two QUIC connections from two source processes into this receiving process, next to one
// of them alone in the same run: connections of different peers are received in parallel.
void BM_QuicTwoConnections(benchmark::State& state) {
    quic_source first, second;
    if (!first.start(78) || !second.start(79)) {
        state.SkipWithError("no QUIC stream");
        return;
    }
    const size_t frame_size = two_connection_frame().size();
    measurement both, one;
    for (auto _ : state) {
        const double before = both.seconds;
        if (!quic_pass({&first, &second}, frame_size, both) ||
            !quic_pass({&first}, frame_size, one)) {
            state.SkipWithError("messages were not delivered");
            return;
        }
        state.SetIterationTime(both.seconds - before);
    }
    state.counters["Gbit_per_s"] = both.gbit_per_s();
    state.counters["cpu_ns_per_byte"] = both.cpu_ns_per_byte();
    state.counters["one_connection_Gbit_per_s"] = one.gbit_per_s();
    state.counters["one_connection_cpu_ns_per_byte"] = one.cpu_ns_per_byte();
    state.counters["speed_vs_one_connection"] = both.gbit_per_s() / one.gbit_per_s();
    state.counters["cpu_vs_one_connection"] = both.cpu_ns_per_byte() / one.cpu_ns_per_byte();
}
BENCHMARK(BM_QuicTwoConnections)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], source_process_flag) == 0)
        return run_quic_source_process(static_cast<uint16_t>(std::atoi(argv[2])),
                                       static_cast<uint32_t>(std::atoi(argv[3])));
    // A source process that ended early shows as a failed pass, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
