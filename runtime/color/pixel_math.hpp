// Per-pixel arithmetic of the colour conversions. The scalar reference kernels and the
// scalar tails of the vector kernels both use these, so every path gives the same bytes.
//
// Everything lives in an anonymous namespace on purpose: the header is also compiled into
// each SIMD tier, and a non-inlined copy with external linkage could otherwise be picked
// by the linker from a higher tier for lower-tier code.
#pragma once

#include <cstdint>
#include <cstring>

namespace qiv::color {
namespace {

// YUV -> RGB in 6-bit fixed point on offset chroma: each channel is
// (74 * Y - 1192 +/- chroma terms) >> 6, clamped to 0..255.
struct coef6 {
    int16_t blue_u;   // blue from Cb
    int16_t green_u;  // green from Cb (subtracted)
    int16_t green_v;  // green from Cr (subtracted)
    int16_t red_v;    // red from Cr
};
constexpr int16_t kLumaScale = 74;
constexpr int16_t kLumaBias = 1192;
// The blue weight is 128 in every set; kept as the decoder path has always used it.
constexpr coef6 kCoefBt601{128, 25, 52, 102};
constexpr coef6 kCoefBt709{128, 14, 34, 115};
constexpr coef6 kCoefBt2020{137, 12, 42, 107};

inline uint8_t clamp_u8(int32_t v) {
    return v < 0 ? 0 : (v > 255 ? 255 : static_cast<uint8_t>(v));
}

struct rgb8 {
    uint8_t b, g, r;
};

inline rgb8 yuv_to_rgb6(int32_t y, int32_t u, int32_t v, const coef6& c) {
    const int32_t l = kLumaScale * y - kLumaBias;
    const int32_t du = u - 128;
    const int32_t dv = v - 128;
    // >> on a negative int is an arithmetic shift (floor division) in C++20.
    return rgb8{clamp_u8((l + c.blue_u * du) >> 6),
                clamp_u8((l - (c.green_u * du + c.green_v * dv)) >> 6),
                clamp_u8((l + c.red_v * dv) >> 6)};
}

// Byte order of a 32-bit RGB destination: B, G, R, A or R, G, B, A.
enum class rgb_order { bgra = 0, rgba = 1 };

template <rgb_order O>
inline void store_rgb32(uint8_t* d, rgb8 p, uint8_t a) {
    if constexpr (O == rgb_order::bgra) {
        d[0] = p.b;
        d[2] = p.r;
    } else {
        d[0] = p.r;
        d[2] = p.b;
    }
    d[1] = p.g;
    d[3] = a;
}

// YUV -> BGR in 8-bit fixed point on raw bytes, offsets folded into one constant per
// channel: (cy * Y + cu * U + cv * V + k) >> 8, clamped. Each k is a multiple of 255 so
// that vector code can carry it as a fourth coefficient on a constant sample of 255.
struct coef8_channel {
    int16_t cy, cu, cv, k_over_255;
};
struct coef8 {
    coef8_channel b, g, r;
};
constexpr coef8 kCoef8Bt601{{298, 517, 0, -277}, {298, -99, -207, 136}, {298, 0, 409, -223}};
constexpr coef8 kCoef8Bt709{{299, 541, 0, -289}, {298, -54, -136, 77}, {298, 0, 459, -248}};

inline uint8_t channel8(const coef8_channel& c, int32_t y, int32_t u, int32_t v) {
    return clamp_u8((c.cy * y + c.cu * u + c.cv * v + c.k_over_255 * 255) >> 8);
}

inline void store_bgr24(uint8_t* d, int32_t y, int32_t u, int32_t v, const coef8& c) {
    d[0] = channel8(c.b, y, u, v);
    d[1] = channel8(c.g, y, u, v);
    d[2] = channel8(c.r, y, u, v);
}

// 16-bit little-endian sample access that is safe for any alignment.
inline uint16_t load_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void store_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// 10-bit samples with their value in the low bits; anything above 1023 is clamped so
// that a damaged picture cannot overflow the 8- or 16-bit results.
inline uint16_t clamp10(uint16_t s) {
    return s > 1023 ? 1023 : s;
}
inline uint8_t low10_to_8(uint16_t s) {
    return static_cast<uint8_t>(clamp10(s) >> 2);
}
inline uint16_t low10_to_16(uint16_t s) {
    return static_cast<uint16_t>(clamp10(s) << 6);
}

}  // namespace
}  // namespace qiv::color
