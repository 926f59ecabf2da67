// qiv-quic-sender: sends scrambled video messages over QUIC to a receive endpoint.
//   qiv-quic-sender <port> <stream id> <count> <payload bytes>
#include <cstdio>
#include <cstdlib>

#include "message_builder.hpp"
#include "quic_sender.hpp"

// Parses the four arguments, opens the stream, sends the stream key and then queues the patterned
// messages, handing the loop index to each payload. The key is waited for before the first
// message, while the messages are queued without a wait between them. Exit code 2 means a wrong
// argument count and 1 a failed connection, key or delivery.
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <port> <stream id> <count> <payload bytes>\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
    const auto id = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const long count = std::strtol(argv[3], nullptr, 10);
    const auto size = static_cast<size_t>(std::strtoul(argv[4], nullptr, 10));
    qiv::test::quic_sender sender(port);
    if (!sender.connected() || !sender.send_key(id)) {
        std::fprintf(stderr, "no QUIC stream to port %u\n", port);
        return 1;
    }
    for (long i = 0; i < count; ++i) {
        qiv::test::message_spec spec;
        spec.payload = qiv::test::pattern_payload(size, static_cast<uint32_t>(i));
        sender.queue_message(qiv::test::build_message(spec));
    }
    // A single 30-second default timeout covers the whole batch, and the stream is finished
    // afterwards even when the wait fails.
    const bool sent = sender.wait_sent();
    sender.finish();
    return sent ? 0 : 1;
}
