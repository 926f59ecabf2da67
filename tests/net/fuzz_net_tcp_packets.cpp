// Multi-TCP framing and ordering: the input is cut into reads spread over three
// connections; the stream must neither crash, read past a buffer, nor spin.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "net/tcp_stream.hpp"

namespace {

// Plays the sockets and the destination around a tcp_stream. Each input record is a byte choosing
// the connection, a length byte and data. The loop puts the data behind that connection's end, as
// a finished read would, then calls consume and join(false). Connections that are dropped or not
// waiting for a read have their data skipped.
class counting_destination : public QIV_multicast::buffer_destination_t {
public:
    bool begin(uint64_t total) override { return total >= 12 && total < (1u << 26); }
    uint64_t write(const uint8_t* data, uint64_t length) override {
        checksum += data[0] + data[length - 1];
        // Takes half of anything longer than 3 bytes, so the stream also meets partial writes: 10
        // offered, 5 taken.
        return length > 3 ? length / 2 : length;
    }
    void end() override { ++messages; }
    uint64_t checksum = 0;
    uint64_t messages = 0;
};

class fake_connection : public qiv::net::tcp_connection_state {
public:
    void read_more() override { wants_read = true; }
    void drop() override { dropped = true; }
    bool wants_read = false;
    bool dropped = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    counting_destination destination;
    qiv::net::tcp_stream stream(&destination);
    std::shared_ptr<fake_connection> connections[3];
    for (auto& c : connections) {
        c = std::make_shared<fake_connection>();
        stream.consume(c);
    }
    size_t at = 0;
    while (at + 2 <= size) {
        auto& c = connections[data[at] % 3];
        // A length byte of 0 asks for 1 byte and 255 for 2041, cut to what the input has left.
        size_t length = std::min<size_t>(data[at + 1] * 8 + 1, size - at - 2);
        at += 2;
        if (c->dropped || !c->wants_read) {
            at += length;
            continue;
        }
        length = std::min<size_t>(length, qiv::net::tcp_buffer_size - c->end);
        std::memcpy(c->buffer.data() + c->end, data + at, length);
        at += length;
        c->end += static_cast<uint32_t>(length);
        // Cleared before consume, because read_more may set it again during that call.
        c->wants_read = false;
        stream.consume(c);
        stream.join(false);
    }
    stream.stop();
    while (stream.join(false)) {
    }
    stream.clear();
    return 0;
}
