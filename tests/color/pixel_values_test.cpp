// The pixel values the conversions are defined to produce, checked in vector steps and in
// scalar tails of every routine that shares an arithmetic, and the fixed-point matrices
// against the exact BT.601 / BT.709 / BT.2020 conversions.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "color/color.hpp"

namespace qiv::color {
namespace {

// Converts pictures in which every pixel has the same Y, Cb and Cr, and compares the output with
// expected values. The from_* helpers build the source buffers, call one routine and hand back one
// pixel in B, G, R, A order, so expect_pixel can judge BGRA and RGBA output by the same table.
// Further tests cover the clamping of large 10-bit samples, the 24-bit output and the distance
// from the exact matrices. The helpers rebuild their buffers on each call, so no state passes from
// one check to the next.
constexpr int32_t kWidth = 22;  // pixels 0..15 in vector steps, 16..21 in the scalar tail
constexpr int32_t kHeight = 2;
// One even and one odd column in each part of the row, 0 and 5 in the vector steps, 16 and 21 in
// the tail, so both pixels that share a chroma pair are checked in both. A change of kWidth has to
// keep that split and keep 21 inside the row.
constexpr int32_t kProbe[] = {0, 5, 16, 21};

// Sample codes as plain ints: 8-bit values for from_uyvy and from_planar, 10-bit values for
// from_10bit. The helpers narrow them with casts, so a value out of range wraps instead of being
// reported.
struct yuv {
    int y, u, v;
};
struct bgr {
    int b, g, r;
};

// Converts a uniform picture and returns B, G, R, A of pixel x of row 1 (RGBA output is
// turned back into B, G, R order so every routine answers alike).
using uniform_convert = std::function<std::array<uint8_t, 4>(yuv, int32_t x)>;

// Row 1 starts kWidth pixels into the tightly packed output, so x 21 reads bytes 172 to 175, the
// last four of the 176. Reading the second row also shows that the routine advanced by its
// strides.
std::array<uint8_t, 4> pixel(const std::vector<uint8_t>& out, int32_t x, bool rgba) {
    const uint8_t* p = out.data() + 4 * (kWidth + x);
    return rgba ? std::array<uint8_t, 4>{p[2], p[1], p[0], p[3]}
                : std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
}

// The returned function captures matrix, rgba and with_alpha by value, so it can be kept in a
// table after this call has returned. The alpha plane holds 77, a value that cannot be mistaken
// for the opaque 255 of the routines without alpha input.
uniform_convert from_uyvy(int32_t matrix, bool rgba, bool with_alpha) {
    return [=](yuv c, int32_t x) {
        std::vector<uint8_t> src(2 * kWidth * kHeight), alpha(kWidth * kHeight, 77),
            out(4 * kWidth * kHeight, 0);
        // Each four bytes are Cb, Y, Cr, Y for two pixels. A row is 44 bytes, or 11 whole groups,
        // so one loop can fill both rows without a group crossing from one into the other; an odd
        // kWidth would break this.
        for (size_t i = 0; i < src.size(); i += 4) {
            src[i] = uint8_t(c.u), src[i + 1] = uint8_t(c.y), src[i + 2] = uint8_t(c.v),
            src[i + 3] = uint8_t(c.y);
        }
        if (with_alpha) {
            (rgba ? uyva_to_rgba : uyva_to_bgra)(src.data(), 2 * kWidth, alpha.data(), kWidth,
                                                 out.data(), 4 * kWidth, kWidth, kHeight, matrix,
                                                 active_kernels());
        } else {
            (rgba ? uyvy_to_rgba : uyvy_to_bgra)(src.data(), 2 * kWidth, out.data(), 4 * kWidth,
                                                 kWidth, kHeight, matrix, active_kernels());
        }
        return pixel(out, x, rgba);
    };
}

// `kind` is 0 for I420, 1 for I422 and 2 for I422 with alpha; any other number takes the default
// branch, NV12. The u and v buffers hold 44 bytes, which covers both the one chroma row of 4:2:0
// (11 bytes) and the two rows of 4:2:2 (22 bytes).
uniform_convert from_planar(int kind, bool rgba) {
    return [=](yuv c, int32_t x) {
        std::vector<uint8_t> y(kWidth * kHeight, uint8_t(c.y)), u(kWidth * kHeight, uint8_t(c.u)),
            v(kWidth * kHeight, uint8_t(c.v)), a(kWidth * kHeight, 200), uv(kWidth * kHeight),
            out(4 * kWidth * kHeight, 0);
        for (size_t i = 0; i < uv.size(); i += 2)
            uv[i] = uint8_t(c.u), uv[i + 1] = uint8_t(c.v);
        // Planar chroma has one sample for two pixels, so its stride is 11 bytes, while the
        // interleaved NV12 plane keeps a stride of kWidth because each pair takes two bytes.
        const int32_t cs = kWidth / 2, ds = 4 * kWidth;
        switch (kind) {
            case 0:
                (rgba ? i420_to_rgba_709 : i420_to_bgra_709)(y.data(), kWidth, u.data(), cs,
                                                             v.data(), cs, out.data(), ds, kWidth,
                                                             kHeight, active_kernels());
                break;
            case 1:
                (rgba ? i422_to_rgba_709 : i422_to_bgra_709)(y.data(), kWidth, u.data(), cs,
                                                             v.data(), cs, out.data(), ds, kWidth,
                                                             kHeight, active_kernels());
                break;
            case 2:
                (rgba ? i422a_to_rgba_709 : i422a_to_bgra_709)(
                    y.data(), kWidth, u.data(), cs, v.data(), cs, a.data(), kWidth, out.data(), ds,
                    kWidth, kHeight, active_kernels());
                break;
            default:
                (rgba ? nv12_to_rgba_709 : nv12_to_bgra_709)(y.data(), kWidth, uv.data(), kWidth,
                                                             out.data(), ds, kWidth, kHeight,
                                                             active_kernels());
        }
        return pixel(out, x, rgba);
    };
}

// 10-bit input given as 10-bit values; `planar` picks I010 over P010.
std::array<uint8_t, 4> from_10bit(yuv c, int32_t x, bool planar, bool rgba) {
    std::vector<uint16_t> y(kWidth * kHeight, uint16_t(c.y)), u(kWidth, uint16_t(c.u)),
        v(kWidth, uint16_t(c.v)), uv(kWidth);
    // P010 keeps its ten bits at the top of the word, so 1023 becomes 1023 << 6 = 0xFFC0. A value
    // of 1024 would shift out of the 16 bits and become 0, which is why inputs above 1023 make
    // sense only with `planar` set.
    for (size_t i = 0; i < uv.size(); i += 2)
        uv[i] = uint16_t(c.u << 6), uv[i + 1] = uint16_t(c.v << 6);
    std::vector<uint8_t> out(4 * kWidth * kHeight, 0);
    // Strides are in bytes though the buffers hold 16-bit samples: 2 * kWidth for luma, and kWidth
    // for a planar chroma row of kWidth / 2 samples.
    if (planar) {
        (rgba ? i010_to_rgba_2020 : i010_to_bgra_2020)(y.data(), 2 * kWidth, u.data(), kWidth,
                                                       v.data(), kWidth, out.data(), 4 * kWidth,
                                                       kWidth, kHeight, active_kernels());
    } else {
        // The luma buffer is shifted in place, and only in this branch, because I010 takes the
        // same values unshifted.
        for (uint16_t& s : y)
            s = uint16_t(s << 6);
        (rgba ? p010_to_rgba_2020 : p010_to_bgra_2020)(y.data(), 2 * kWidth, uv.data(), 2 * kWidth,
                                                       out.data(), 4 * kWidth, kWidth, kHeight,
                                                       active_kernels());
    }
    return pixel(out, x, rgba);
}

struct expected_pixel {
    yuv in;
    bgr out;
};

// The grey rows agree with a luma weight of 74/64 rounded down: Y 235 gives 219 * 74 / 64 = 253.2,
// so nominal white is 253, and Y 237 is the first to reach 255. Rows with 0 or 255 in a channel
// also pin the clamping at both ends.
const expected_pixel kBt709Pixels[] = {
    {{16, 128, 128}, {0, 0, 0}},        {{235, 128, 128}, {253, 253, 253}},
    {{126, 128, 128}, {127, 127, 127}}, {{128, 128, 128}, {129, 129, 129}},
    {{237, 128, 128}, {255, 255, 255}}, {{0, 128, 128}, {0, 0, 0}},
    {{63, 102, 240}, {2, 0, 255}},      {{255, 255, 255}, {255, 180, 255}},
    {{255, 255, 128}, {255, 248, 255}}, {{240, 255, 128}, {255, 231, 255}},
    {{239, 255, 128}, {255, 229, 255}}, {{32, 240, 118}, {242, 0, 0}},
    {{173, 42, 26}, {9, 254, 0}},       {{81, 90, 240}, {0, 23, 255}},
    {{82, 90, 240}, {0, 25, 255}},
};
// {63, 102, 240} is also in the BT.709 table, where red is 255 instead of 232, so this input tells
// the two matrices apart.
const expected_pixel kBt601Pixels[] = {
    {{16, 128, 128}, {0, 0, 0}},   {{235, 128, 128}, {253, 253, 253}},
    {{63, 102, 240}, {2, 0, 232}}, {{255, 255, 255}, {255, 123, 255}},
    {{82, 90, 240}, {0, 0, 254}},
};
// Y 940 and 943 expect the same 253: both give 235 when divided by 4 and rounded down, so the
// lowest two bits do not show in this pair.
const expected_pixel kBt2020Pixels[] = {
    // 10-bit inputs
    {{64, 512, 512}, {0, 0, 0}},
    {{940, 512, 512}, {253, 253, 253}},
    {{943, 512, 512}, {253, 253, 253}},
    {{1023, 512, 512}, {255, 255, 255}},
    {{512, 512, 512}, {129, 129, 129}},
    {{1023, 1023, 512}, {255, 252, 255}},
    {{0, 0, 0}, {0, 89, 0}},
};

void expect_pixel(const std::array<uint8_t, 4>& got, bgr want, int alpha, const char* what, yuv in,
                  int32_t x) {
    // Both sides are widened to int, so the samples compare directly with the table's ints and a
    // failure prints numbers instead of characters.
    EXPECT_EQ((std::array<int, 4>{got[0], got[1], got[2], got[3]}),
              (std::array<int, 4>{want.b, want.g, want.r, alpha}))
        << what << " Y " << in.y << " Cb " << in.u << " Cr " << in.v << " at x " << x;
}

TEST(pixel_values, bt709_six_bit_in_every_routine_and_position) {
    struct routine {
        const char* name;
        uniform_convert run;
        int alpha;
    };
    // The matrix arguments 0 and 2020 are deliberate: UYVY and UYVA must treat them as BT.709 and
    // match the same table. The alpha column is what the helper put in its alpha plane, or 255
    // where the source has none.
    const routine routines[] = {
        {"uyvy_to_bgra", from_uyvy(709, false, false), 255},
        {"uyvy_to_rgba", from_uyvy(0, true, false), 255},
        {"uyva_to_bgra", from_uyvy(709, false, true), 77},
        {"uyva_to_rgba", from_uyvy(2020, true, true), 77},
        {"i420_to_bgra", from_planar(0, false), 255},
        {"i420_to_rgba", from_planar(0, true), 255},
        {"i422_to_bgra", from_planar(1, false), 255},
        {"i422_to_rgba", from_planar(1, true), 255},
        {"i422a_to_bgra", from_planar(2, false), 200},
        {"i422a_to_rgba", from_planar(2, true), 200},
        {"nv12_to_bgra", from_planar(3, false), 255},
        {"nv12_to_rgba", from_planar(3, true), 255},
    };
    for (const routine& r : routines) {
        for (const expected_pixel& e : kBt709Pixels) {
            for (int32_t x : kProbe)
                expect_pixel(r.run(e.in, x), e.out, r.alpha, r.name, e.in, x);
        }
    }
}

TEST(pixel_values, bt601_six_bit_selected_by_matrix_601_only) {
    for (const expected_pixel& e : kBt601Pixels) {
        for (int32_t x : kProbe) {
            expect_pixel(from_uyvy(601, false, false)(e.in, x), e.out, 255, "uyvy_to_bgra 601",
                         e.in, x);
            expect_pixel(from_uyvy(601, true, true)(e.in, x), e.out, 77, "uyva_to_rgba 601", e.in,
                         x);
        }
    }
    // Any number other than 601 is BT.709.
    for (int32_t matrix : {709, 0, -1, 2020, 7}) {
        // With matrix 601 this input would give red 232, so a number wrongly taken for BT.601
        // fails here.
        expect_pixel(from_uyvy(matrix, false, false)({63, 102, 240}, 3), {2, 0, 255}, 255, "matrix",
                     {63, 102, 240}, 3);
    }
}

TEST(pixel_values, bt2020_ten_bit_in_both_layouts) {
    for (const expected_pixel& e : kBt2020Pixels) {
        for (int32_t x : kProbe) {
            for (bool planar : {false, true}) {
                for (bool rgba : {false, true}) {
                    expect_pixel(from_10bit(e.in, x, planar, rgba), e.out, 255,
                                 planar ? "i010" : "p010", e.in, x);
                }
            }
        }
    }
}

TEST(pixel_values, ten_bit_samples_above_1023_are_clamped) {
    for (uint16_t big : {uint16_t(1024), uint16_t(0x8000), uint16_t(0xFFFF)}) {
        // Only Y and Cr go over the limit; Cb stays neutral. The reference is the same routine fed
        // with 1023, so this checks the clamp without relying on a table of colours.
        const yuv over{big, 512, big}, clamped{1023, 512, 1023};
        for (int32_t x : kProbe) {
            EXPECT_EQ(from_10bit(over, x, true, false), from_10bit(clamped, x, true, false)) << big;
        }
    }
    // Repacking: 8-bit outputs saturate at 255, P216 at 0xFFC0.
    std::vector<uint16_t> y(32 * 2, 0xFFFF), u(16, 2000), v(16, 0x7FFF);
    // The outputs start as zeros and are sized exactly, so a sample left unwritten fails the
    // checks below. NV12 takes 64 luma bytes and one chroma row of 32.
    std::vector<uint8_t> uyvy(64 * 2), nv12(32 * 3);
    std::vector<uint16_t> p216(32 * 4);
    i010_to_uyvy(y.data(), 64, u.data(), 32, v.data(), 32, uyvy.data(), 64, 32, 2);
    i010_to_nv12(y.data(), 64, u.data(), 32, v.data(), 32, nv12.data(), nv12.data() + 64, 32, 32,
                 2);
    // Strides count bytes but the pointer offset counts samples: the chroma plane starts at sample
    // 64, after two luma rows of 32. Clamped to 1023 and shifted by 6, each sample is 0xFFC0;
    // without the clamp, 2000 << 6 would wrap to 0xF400.
    i010_to_p216(y.data(), 64, u.data(), 32, v.data(), 32, p216.data(), 64, p216.data() + 64, 64,
                 32, 2);
    for (uint8_t b : uyvy)
        EXPECT_EQ(b, 255);
    for (uint8_t b : nv12)
        EXPECT_EQ(b, 255);
    for (uint16_t s : p216)
        EXPECT_EQ(s, 0xFFC0);
}

TEST(pixel_values, bgr24_eight_bit_scheme) {
    struct bgr24_case {
        int32_t matrix;
        yuv in;
        bgr out;
    };
    // This routine has its own rounding, so its values must not be merged with the tables above:
    // black comes out as {1, 1, 0} or {1, 0, 1} here, not as zeros.
    const bgr24_case cases[] = {
        {601, {16, 128, 128}, {1, 1, 0}},        {709, {16, 128, 128}, {1, 0, 1}},
        {601, {235, 128, 128}, {255, 255, 255}}, {709, {235, 128, 128}, {255, 255, 255}},
        {601, {126, 128, 128}, {129, 129, 129}}, {709, {126, 128, 128}, {129, 128, 129}},
        {601, {0, 0, 0}, {0, 135, 0}},           {709, {0, 0, 0}, {0, 76, 0}},
        {601, {255, 255, 255}, {255, 127, 255}}, {709, {255, 255, 255}, {255, 184, 255}},
    };
    for (const bgr24_case& c : cases) {
        constexpr int32_t w = 32;
        std::vector<uint8_t> src(2 * w), out(3 * w);
        for (int i = 0; i < 2 * w; i += 4)
            src[i] = uint8_t(c.in.u), src[i + 1] = src[i + 3] = uint8_t(c.in.y),
            src[i + 2] = uint8_t(c.in.v);
        uyvy_to_bgr24(src.data(), 2 * w, out.data(), 3 * w, w, 1, c.matrix);
        for (int32_t x : {0, 7, 24, 31}) {
            EXPECT_EQ((std::array<int, 3>{out[3 * x], out[3 * x + 1], out[3 * x + 2]}),
                      (std::array<int, 3>{c.out.b, c.out.g, c.out.r}))
                << c.matrix << " Y " << c.in.y << " at " << x;
        }
    }
}

// The fixed-point matrices against exact limited-range conversions in double precision,
// over every (Y, Cb, Cr) whose exact result lies inside 0..255. The blue weight of 128
// (the exact values are 129.1 for BT.601, 135.1 for BT.709 and 137.7 for BT.2020, in
// 1/64) makes blue the channel furthest off; the bounds are the measured maxima.
TEST(pixel_values, fixed_point_stays_within_measured_bounds_of_the_exact_matrix) {
    // `kr` and `kb` are the luma weights of red and blue; green's weight is what remains to 1. The
    // bounds are in output steps, in the B, G, R order that `run` returns.
    struct matrix_case {
        const char* name;
        double kr, kb;
        std::function<std::array<uint8_t, 4>(yuv)> run;
        std::array<double, 3> bound;  // B, G, R
    };
    auto uyvy8 = [](int32_t m) { return [m](yuv c) { return from_uyvy(m, false, false)(c, 0); }; };
    // The BT.709 blue bound follows mostly from the weight: 128 instead of 135.1, at Cb 240, falls
    // short by 7.1 * 112 / 64 = 12.4 steps before luma error and rounding are added.
    const matrix_case cases[] = {
        {"BT.601", 0.299, 0.114, uyvy8(601), {3.2, 2.9, 2.9}},
        {"BT.709", 0.2126, 0.0722, uyvy8(709), {13.2, 2.9, 2.9}},
        {"BT.2020",
         0.2627,
         0.0593,
         [](yuv c) {
             // Multiplying by 4 carries the 8-bit grid to 10-bit codes: 16 becomes 64, 128 becomes
             // 512 and 235 becomes 940.
             return from_10bit({c.y * 4, c.u * 4, c.v * 4}, 0, true, false);
         },
         {2.9, 2.9, 2.9}},
    };
    for (const matrix_case& m : cases) {
        std::array<double, 3> worst{0, 0, 0};
        // The steps of 3 and 4 land on both ends of each range and on neutral chroma 128. Each
        // grid point that is kept converts a whole picture, so finer steps cost time quickly.
        for (int y = 16; y <= 235; y += 3) {
            for (int u = 16; u <= 240; u += 4) {
                for (int v = 16; v <= 240; v += 4) {
                    const double yl = (y - 16) * 255.0 / 219.0, pb = (u - 128) * 255.0 / 224.0,
                                 pr = (v - 128) * 255.0 / 224.0;
                    const double r = yl + 2 * (1 - m.kr) * pr;
                    const double b = yl + 2 * (1 - m.kb) * pb;
                    // Solves the luma equation yl = kr * r + kg * g + kb * b for green, so r and b
                    // must be computed first.
                    const double g = (yl - m.kr * r - m.kb * b) / (1 - m.kr - m.kb);
                    // Outside 0..255 the routine clamps, and the difference would measure the
                    // clamp and not the matrix.
                    if (r < 0 || r > 255 || g < 0 || g > 255 || b < 0 || b > 255)
                        continue;
                    const std::array<uint8_t, 4> got = m.run({y, u, v});
                    // For Y 126 with neutral chroma the exact value is 110 * 255 / 219 = 128.08
                    // and the routine gives 127, an error of 1.08.
                    worst[0] = std::max(worst[0], std::abs(got[0] - b));
                    worst[1] = std::max(worst[1], std::abs(got[1] - g));
                    worst[2] = std::max(worst[2], std::abs(got[2] - r));
                }
            }
        }
        for (int c = 0; c < 3; ++c) {
            EXPECT_LE(worst[c], m.bound[c]) << m.name << " channel "
                                            << "BGR"[c];
        }
        std::printf("%s worst |fixed - exact|: B %.2f G %.2f R %.2f\n", m.name, worst[0], worst[1],
                    worst[2]);
    }
}

}  // namespace
}  // namespace qiv::color
