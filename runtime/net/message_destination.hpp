#pragma once
// The one interface through which every receive transport hands over whole
// serialised network messages (12-byte header, extension, payload).
//
// Calling order for one message, the same for every transport:
//   begin(total)  -> false: the transport drops the message's bytes, no write/end.
//                 -> true:  write() is offered exactly `total` bytes in order, in as
//                           many calls as the transport likes; whatever write() does
//                           not take is offered again from the first byte not taken.
//   end()         after the last byte was taken.
// A destination never has two messages open, and each transport calls its
// destination from one thread only. Offered bytes belong to the transport and are
// valid only during the call.

#include <cstddef>
#include <cstdint>

namespace QIV_multicast {

// Destination of the UDP and multi-TCP receivers.
class buffer_destination_t {
public:
    virtual bool begin(uint64_t total) = 0;
    virtual uint64_t write(const uint8_t* data, uint64_t length) = 0;
    virtual void end() = 0;
    virtual ~buffer_destination_t() = default;
};

}  // namespace QIV_multicast

namespace QIV_quic {

// Destination of the QUIC receive endpoint: end(false) abandons a begun message.
// Nothing is ever destroyed through this interface.
class buffer_destination_type {
public:
    virtual bool begin(uint64_t total) = 0;
    virtual uint64_t write(const uint8_t* data, uint64_t length) = 0;
    virtual void end(bool complete) = 0;

protected:
    ~buffer_destination_type() = default;
};

}  // namespace QIV_quic

namespace qiv::net {

// Offers `length` bytes to `destination`, re-offering whatever it did not take.
// Returns false when the destination stopped taking bytes (took 0 of an offer),
// which a well-behaved destination never does while the message is open.
template <class Destination>
bool offer_all(Destination& destination, const uint8_t* data, uint64_t length) {
    while (length > 0) {
        const uint64_t taken = destination.write(data, length);
        if (taken == 0 || taken > length) {
            return false;
        }
        data += taken;
        length -= taken;
    }
    return true;
}

}  // namespace qiv::net
