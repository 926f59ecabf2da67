// The bit writer of the test Quorvex encoder.
#include "tools/quorvex_encoder/bit_writer.hpp"

namespace qvx_enc {

// Packs bits into a byte vector from the lowest bit of each byte up, with bits_ telling when a new
// byte must be started.
void bit_writer::put(uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
        if ((bits_ & 7) == 0)
            bytes_.push_back(0);
        if ((value >> i) & 1)
            bytes_.back() |= static_cast<uint8_t>(1u << (bits_ & 7));
        ++bits_;
    }
}

void bit_writer::put_code(std::string_view bits) {
    for (char c : bits)
        put(c == '1' ? 1 : 0, 1);
}

void bit_writer::align() {
    // Rounds up to a byte boundary, 13 to 16 for instance; the skipped bits are already zero
    // because bytes are added as 0.
    bits_ = (bits_ + 7) & ~uint64_t{7};
}

}  // namespace qvx_enc
