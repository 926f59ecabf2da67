#pragma once
// A QUIC sender for tests: opens one stream to a QUIC receive endpoint's server port
// (client role on the runtime's own QUIC layer), then writes what the test asks for:
// a stream key, raw bytes, or length-prefixed messages.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/quic/connection.hpp"
#include "net/quic/stream.hpp"

namespace wyq_quic::details {
class library_type;
class connection_manager_type;
}  // namespace wyq_quic::details

namespace qiv::test {

class quic_sender {
public:
    // Connects to host:port and opens a stream; `connected()` tells whether it worked.
    explicit quic_sender(uint16_t port, const std::string& host = "127.0.0.1");
    ~quic_sender();
    quic_sender(const quic_sender&) = delete;
    quic_sender& operator=(const quic_sender&) = delete;

    bool connected() const { return stream_ != nullptr; }
    // Sends the bytes and waits until the receiver acknowledged them (so each call is a
    // delivery of its own at the receiver); false when they were not delivered.
    bool send_raw(const std::vector<uint8_t>& bytes);
    bool send_key(uint32_t stream_id);
    // The message behind its 4-byte little-endian length.
    bool send_message(const std::vector<uint8_t>& message);
    // Queues the message; the sender keeps it until it was acknowledged.
    void queue_message(std::vector<uint8_t> message);
    // Waits until every queued message was acknowledged or refused; false on a refusal
    // or when the time ran out.
    bool wait_sent(int timeout_ms = 30000);
    // Finishes the stream: the receiver sees its end.
    void finish();
    // True once the stream has ended (the receiver closed or refused it).
    bool wait_closed(int timeout_ms = 30000);
    size_t in_flight();
    // Connected, and the stream has neither ended nor lost a message.
    bool usable();

private:
    void on_completion(bool sent);
    void queue_bytes(std::shared_ptr<std::vector<uint8_t>> kept);

    std::unique_ptr<wyq_quic::details::library_type> library_;
    std::shared_ptr<wyq_quic::details::connection_manager_type> manager_;
    std::unique_ptr<wyq_quic::stream_type> stream_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<std::vector<uint8_t>>> queued_;
    size_t outstanding_ = 0;
    bool refused_ = false;
    bool closed_ = false;
};

}  // namespace qiv::test
