// Bit writer for Quorvex streams: every field least significant bit first.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qvx_enc {

class bit_writer {
public:
    // Appends the low n bits of value, bit 0 first.
    void put(uint32_t value, int n);
    // Appends a code given in reading order ("0110": 0 first).
    void put_code(std::string_view bits);
    void align();
    uint64_t bit_count() const { return bits_; }
    // Bytes written so far (the last one padded with zero bits).
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
    uint64_t bits_ = 0;
};

}  // namespace qvx_enc
