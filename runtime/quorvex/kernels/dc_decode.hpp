// DC difference decoding shared by the scalar and the per-tier decoders. Included only
// inside a tier namespace or an anonymous namespace, so each tier gets its own copy.
// Needs quorvex/tables.hpp and quorvex/slice_context.hpp included first.

// Decodes one DC difference at the reader's position; returns the new DC (also the new
// predictor) and the total code length.
// The reader's next 56 bits; a copy of qvx_bits::peek64 so that each tier keeps its own.
inline uint64_t load_bits64(const qiv::quorvex::qvx_bits& bits) {
    const uint64_t byte = bits.pos >> 3;
    uint64_t word = 0;
    if (byte + 8 <= bits.size) [[likely]] {
        std::memcpy(&word, bits.data + byte, 8);
    } else {
        for (uint64_t i = 0; i < 8 && byte + i < bits.size; ++i) {
            word |= static_cast<uint64_t>(bits.data[byte + i]) << (8 * i);
        }
    }
    return word >> (bits.pos & 7);
}

inline int16_t decode_dc(const qiv::quorvex::qvx_bits& bits, bool chroma, int16_t pred,
                         unsigned& total_len) {
    const uint64_t w = load_bits64(bits);
    const qiv::quorvex::dc_size_entry e =
        chroma ? qiv::quorvex::dc_chroma_table[w & 1023] : qiv::quorvex::dc_luma_table[w & 511];
    const unsigned size = e.size;
    const uint32_t mask = (1u << size) - 1;
    const uint32_t v = static_cast<uint32_t>(w >> e.code_len) & mask;
    // A clear top bit means a negative difference, v - mask. Without a branch: the sign is
    // as random as the picture, so a branch on it would be mispredicted every other block.
    const uint32_t top = (1u << size) >> 1;  // 0 for size 0, where v and mask are 0 too
    const uint32_t negative = 0u - static_cast<uint32_t>((v & top) == 0);
    const int32_t diff = static_cast<int32_t>(v - (mask & negative));
    total_len = e.code_len + size;
    return static_cast<int16_t>(pred - diff);
}
