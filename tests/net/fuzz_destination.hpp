#pragma once
// The message destination of the UDP fuzz targets: refuses some sizes, reads the first
// and last byte of every write (so a write past a datagram shows) and counts messages.

#include <cstdint>

#include "net/message_destination.hpp"

namespace qiv::test {

class fuzz_destination : public QIV_multicast::buffer_destination_t {
public:
    bool begin(uint64_t total) override { return total % 7 != 3; }
    uint64_t write(const uint8_t* data, uint64_t length) override {
        checksum += data[0] + data[length - 1];
        return length;
    }
    void end() override { ++messages; }
    uint64_t checksum = 0;
    uint64_t messages = 0;
};

}  // namespace qiv::test
