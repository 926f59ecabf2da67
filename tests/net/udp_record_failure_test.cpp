// The UDP receiving end when a fresh datagram record cannot be allocated. This binary
// replaces the global allocation functions (tests/support/failing_new.cpp) so that a test can
// make the allocation of datagram records fail on the I/O threads, as a process out of memory
// would.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "collecting_destination.hpp"
#include "message_builder.hpp"
#include "net/block_pool.hpp"
#include "net/udp_receive.hpp"
#include "support/failing_new.hpp"
#include "udp_sender.hpp"

namespace {

// A datagram record's block: the record and the pool's few bytes of bookkeeping.
void fail_record_takes(int count) {
    qiv::test::fail_news_of_size(sizeof(qiv::net::udp_datagram),
                                 sizeof(qiv::net::udp_datagram) + 64, count);
}

}  // namespace

namespace qiv::net {
namespace {

using namespace std::chrono_literals;

// Waits until every armed failure has happened, sending one lone data datagram (held by
// the reassembly, so no record goes back to the pool meanwhile) at a time.
bool fail_every_armed_take(test::udp_sender& sender) {
    test::datagram lone(datagram_header_size + 10, 1);
    write_datagram_header(lone.data(), 0, 0, sender.stream_id);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (qiv::test::sized_new_failures_left() > 0) {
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
    fail_record_takes(2);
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
    fail_record_takes(1 << 20);
    EXPECT_NO_THROW(receiver.close());
    fail_record_takes(0);
}

}  // namespace
}  // namespace qiv::net
