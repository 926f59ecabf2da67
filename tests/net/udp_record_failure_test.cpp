// The UDP receiving end when a fresh datagram record cannot be allocated. This binary
// replaces the global allocation functions so that a test can make the allocation of
// datagram records fail on the I/O threads, as a process out of memory would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "collecting_destination.hpp"
#include "message_builder.hpp"
#include "net/block_pool.hpp"
#include "net/udp_receive.hpp"
#include "udp_sender.hpp"

namespace {

// Allocations of a datagram record's block (the record and the pool's few bytes of
// bookkeeping) fail while this is above 0, one per failure.
std::atomic<int> record_failures_left{0};

bool is_record_block(std::size_t size) {
    return size >= sizeof(qiv::net::udp_datagram) && size < sizeof(qiv::net::udp_datagram) + 64;
}

}  // namespace

void* operator new(std::size_t size) {
    if (is_record_block(size)) {
        int left = record_failures_left.load();
        while (left > 0 && !record_failures_left.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0)
            throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace qiv::net {
namespace {

using namespace std::chrono_literals;

// Waits until every armed failure has happened, sending one lone data datagram (held by
// the reassembly, so no record goes back to the pool meanwhile) at a time.
bool fail_every_armed_take(test::udp_sender& sender) {
    test::datagram lone(datagram_header_size + 10, 1);
    write_datagram_header(lone.data(), 0, 0, sender.stream_id);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (record_failures_left.load() > 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        sender.send(lone);
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Both receives of the socket meet a failed allocation of their next record. Each
// datagram is dropped and its receive goes on; the socket takes the next message, and
// closing releases every record once (a record released twice aborts the process, or
// shows as a double free under the address sanitizer).
TEST(UdpRecordFailure, AFailedTakeDropsTheDatagramAndReceivingGoesOn) {
    test::collecting_destination destination;
    QIV_multicast::receive receiver(0, 21, {}, &destination);
    ASSERT_FALSE(receiver.failed());
    ASSERT_EQ(receiver.socket_count(), 1u);
    test::udp_sender sender(receiver.port(), 21);
    sender.next_sequence = 16;
    // Nothing is cached, so the next records taken are allocated.
    udp_packet_pool().drain();
    record_failures_left.store(2);
    ASSERT_TRUE(fail_every_armed_take(sender));

    const auto message = test::pattern_payload(5000, 3);
    for (int attempt = 0; attempt < 3 && destination.count() == 0; ++attempt) {
        ASSERT_TRUE(sender.send_all(sender.datagrams_for(message)));
        destination.wait_for(1, 3s);
    }
    ASSERT_EQ(destination.count(), 1u) << "the socket no longer receives";
    EXPECT_EQ(destination.snapshot()[0], message);
    EXPECT_FALSE(receiver.failed());
    receiver.close();
}

// Closing needs no record: with none to be had, close() still stops the decode thread
// and returns (a close that threw would leave the thread to end the process).
TEST(UdpRecordFailure, CloseNeedsNoMemory) {
    test::collecting_destination destination;
    QIV_multicast::receive receiver(0, 22, {}, &destination);
    ASSERT_FALSE(receiver.failed());
    udp_packet_pool().drain();
    record_failures_left.store(1 << 20);
    EXPECT_NO_THROW(receiver.close());
    record_failures_left.store(0);
}

}  // namespace
}  // namespace qiv::net
