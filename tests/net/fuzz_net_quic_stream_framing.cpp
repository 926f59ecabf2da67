// Fuzzes the QUIC receive endpoint's stream framing: the input is a stream of
// length-prefixed messages, delivered in pieces whose sizes the input also chooses, to a
// destination that checks the calling order and takes bytes a few at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/quic/quic_receive.hpp"

namespace {

class checking_destination final : public QIV_quic::buffer_destination_type {
public:
    bool begin(uint64_t total) override {
        if (open_)
            std::abort();
        open_ = (total % 3) != 0;  // refuse some messages
        total_ = total;
        taken_ = 0;
        return open_;
    }
    uint64_t write(const uint8_t*, uint64_t length) override {
        if (!open_ || length == 0 || taken_ + length > total_)
            std::abort();
        const uint64_t take = length > 5 ? 5 : length;
        taken_ += take;
        return take;
    }
    void end(bool complete) override {
        if (!open_ || (complete && taken_ != total_))
            std::abort();
        open_ = false;
    }

private:
    bool open_ = false;
    uint64_t total_ = 0;
    uint64_t taken_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    data += 1;
    size -= 1;
    checking_destination destination;
    QIV_quic::message_framer framer(&destination);
    while (size > 0) {
        uint32_t offered = static_cast<uint32_t>(size < piece ? size : piece);
        while (offered > 0) {
            bool oversized = false;
            const uint32_t taken = framer.read(data, offered, oversized);
            if (oversized) {
                framer.stream_ended();
                return 0;
            }
            if (taken == 0 || taken > offered)
                std::abort();
            data += taken;
            size -= taken;
            offered -= taken;
        }
    }
    framer.stream_ended();
    return 0;
}
