// The working record of the Quorvex decoding pipeline: one per slice, filled by the
// picture layer, read and advanced by the driver and every kernel it installs.
#pragma once

#include <cstdint>
#include <cstring>

namespace qiv::quorvex {

// Which per-mode driver decodes a slice.
enum qvx_format_code : uint8_t {
    qvx_format_420 = 0,
    qvx_format_422 = 2,
    qvx_format_444 = 4,
    qvx_format_422_alpha = 7,
    qvx_format_444_alpha = 9,
};

// The layout the store and fill kernels write.
enum qvx_output_kind : uint8_t {
    qvx_output_uyvy = 0,   // packed Cb Y Cr Y, optional 8-bit alpha plane
    qvx_output_p216 = 16,  // 16-bit luma + 16-bit CbCr planes, optional 16-bit alpha plane
};

// Bitstream position shared by the driver and the kernels that read codes. Every field is
// read least significant bit first. The reader knows the payload size and delivers zero
// bits beyond it, so corrupt sizes or codes never read outside the caller's buffer.
struct qvx_bits {
    const uint8_t* data = nullptr;
    uint64_t size = 0;  // bytes of data
    uint64_t pos = 0;   // bits consumed since data[0]

    // At least 56 valid bits of `data` starting at bit `pos`; zero bits past `size`.
    static uint64_t load(const uint8_t* data, uint64_t size, uint64_t pos) {
        const uint64_t byte = pos >> 3;
        uint64_t word;
        if (byte + 8 <= size) [[likely]] {
            std::memcpy(&word, data + byte, 8);
        } else {
            word = 0;
            for (uint64_t i = 0; i < 8 && byte + i < size; ++i) {
                word |= static_cast<uint64_t>(data[byte + i]) << (8 * i);
            }
        }
        return word >> (pos & 7);
    }
    uint64_t peek64() const { return load(data, size, pos); }
    uint32_t peek(unsigned n) const {
        return static_cast<uint32_t>(peek64() & ((uint64_t{1} << n) - 1));
    }
    uint32_t read(unsigned n) {
        const uint32_t v = peek(n);
        pos += n;
        return v;
    }
    void consume(uint64_t n) { pos += n; }
    // True once the position has passed the last bit of the payload.
    bool past_end() const { return pos > size * 8; }
};

struct qvx_slice_context;
struct qvx_kernel_table;

using qvx_block_kernel = void (*)(qvx_slice_context& ctx, int16_t* block);
// Two independent blocks at once (the inverse transform of the wide tier).
using qvx_pair_kernel = void (*)(qvx_slice_context& ctx, int16_t* first, int16_t* second);
using qvx_plane_kernel = void (*)(qvx_slice_context& ctx);
using qvx_fill_kernel = void (*)(qvx_slice_context& ctx, int run);
// Block DC decoder: clears the block, stores its DC, returns the code length left for the
// AC decoder to consume.
using qvx_dc_block_decoder = unsigned (*)(qvx_slice_context& ctx, const qvx_bits& bits,
                                          int16_t* block);
// DC-only value decoder: stores coefficient 0 and consumes the code.
using qvx_dc_value_decoder = void (*)(qvx_slice_context& ctx, qvx_bits& bits, int16_t* block);

// Component index of the DC predictors and block decoders.
enum qvx_component : int { qvx_y = 0, qvx_cb = 1, qvx_cr = 2, qvx_alpha = 3 };

struct alignas(32) qvx_slice_context {
    alignas(32) int16_t blocks[16][64];
    alignas(32) int16_t dequant[64];
    uint8_t* plane0;
    uint8_t* plane1;
    uint8_t* alpha_plane;
    int32_t stride0;
    int32_t stride1;
    int32_t alpha_stride;
    uint8_t dc_flags;  // low two bits non-zero: 8-bit DC precision
    qvx_bits bits;
    int16_t dc_pred[4];  // Y, Cb, Cr, alpha
    uint8_t format_code;
    uint8_t output_kind;
    int16_t px_left;
    int16_t rows;
    uint8_t header_format;
    // Set by any kernel or driver that meets corrupt data; the slice ends and the picture
    // is reported damaged.
    uint8_t damaged;
    // The kernel table of the decoder's tier (or the scalar reference), chosen when the
    // decoder is set up; the slots below are filled from it.
    const qvx_kernel_table* kernels;
    alignas(32) uint8_t alpha_rowpred[16];

    // Kernel slots, installed when a slice starts and again for a row of another height.
    qvx_fill_kernel mb_fill;
    qvx_plane_kernel mb_store;
    qvx_plane_kernel mb_store_partial;
    qvx_plane_kernel alpha_store;
    qvx_plane_kernel alpha_store_partial;
    qvx_plane_kernel alpha_fill;
    qvx_block_kernel idct_block;
    qvx_pair_kernel idct_pair;
    qvx_block_kernel dc_block_fill;
    qvx_dc_block_decoder dc_decode_block[4];  // Y, Cb, Cr, alpha
    qvx_dc_value_decoder dc_decode_value[4];  // Y, Cb, Cr, alpha

    bool eight_bit_dc() const { return (dc_flags & 3) != 0; }
};

inline void clear_slice_context(qvx_slice_context& ctx) {
    std::memset(static_cast<void*>(&ctx), 0, sizeof ctx);
}

}  // namespace qiv::quorvex
