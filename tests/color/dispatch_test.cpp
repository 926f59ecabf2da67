// Picture walks: alignment tests, tight pictures of odd width, odd heights of 4:2:0
// walks, the last column of odd widths, in-place luma extraction and the plane utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "color/color.hpp"

namespace qiv::color {
namespace {

TEST(alignment, pointer_and_stride_both_count) {
    alignas(16) static uint8_t buf[64];
    EXPECT_TRUE(is_aligned16(buf, 32));
    EXPECT_TRUE(is_aligned16(buf, 0));
    EXPECT_TRUE(is_aligned16(buf, -48));
    EXPECT_FALSE(is_aligned16(buf + 1, 32));
    EXPECT_FALSE(is_aligned16(buf, 24));
    EXPECT_FALSE(is_aligned16(buf, -8));
    EXPECT_TRUE(are_aligned16_2(buf, 16, buf + 32, 64));
    EXPECT_FALSE(are_aligned16_2(buf, 16, buf + 8, 64));
    EXPECT_TRUE(are_aligned16_3(buf, 16, buf + 16, 32, buf + 48, 0));
    EXPECT_FALSE(are_aligned16_3(buf, 16, buf + 16, 32, buf + 48, 4));
}

std::vector<uint8_t> uyvy_picture(int32_t w, int32_t h, int32_t stride) {
    std::vector<uint8_t> p(static_cast<size_t>(stride) * h, 0);
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t x = 0; x < w; ++x) {
            // Cb 60 and Cr 200 in every pair: a swap of the two changes every colour.
            p[r * stride + 2 * x] = x % 2 == 0 ? 60 : 200;
            p[r * stride + 2 * x + 1] = uint8_t(40 + 10 * r + x);
        }
    }
    return p;
}

std::vector<uint8_t> bgra_of_pair(uint8_t cb, uint8_t y0, uint8_t cr, uint8_t y1) {
    const uint8_t pair[4] = {cb, y0, cr, y1};
    std::vector<uint8_t> out(8);
    uyvy_to_bgra(pair, 4, out.data(), 8, 2, 1, 709);
    return out;
}

// A picture of odd width goes row by row whatever its strides: every row starts on a pixel
// pair, so a tight picture gives the pixels of a padded one on every row, and every row's
// last pixel is left. Each pair-based packed conversion, on every tier.
TEST(odd_width, tight_and_padded_rows_convert_alike_on_every_tier) {
    constexpr int32_t w = 7, h = 3, padded = 2 * w + 14;
    const std::vector<uint8_t> tight = uyvy_picture(w, h, 2 * w),
                               loose = uyvy_picture(w, h, padded);
    std::vector<uint8_t> alpha_tight(w * h), alpha_loose(static_cast<size_t>(2 * w) * h);
    for (int32_t i = 0; i < w * h; ++i)
        alpha_tight[i] = alpha_loose[(i / w) * 2 * w + i % w] = uint8_t(3 * i);
    struct conversion {
        const char* name;
        int32_t pixel_bytes;
        void (*run)(const uint8_t* src, int32_t src_stride, const uint8_t* alpha,
                    int32_t alpha_stride, uint8_t* dst, int32_t dst_stride, kernels_ref k);
    };
    const conversion conversions[] = {
        {"uyvy_to_bgra", 4,
         [](const uint8_t* s, int32_t ss, const uint8_t*, int32_t, uint8_t* d, int32_t ds,
            kernels_ref k) { uyvy_to_bgra(s, ss, d, ds, w, h, 709, k); }},
        {"uyvy_to_rgbx", 4,
         [](const uint8_t* s, int32_t ss, const uint8_t*, int32_t, uint8_t* d, int32_t ds,
            kernels_ref k) { uyvy_to_rgbx(s, ss, d, ds, w, h, 601, k); }},
        {"uyva_to_bgra", 4,
         [](const uint8_t* s, int32_t ss, const uint8_t* a, int32_t as, uint8_t* d, int32_t ds,
            kernels_ref k) { uyva_to_bgra(s, ss, a, as, d, ds, w, h, 709, k); }},
        {"uyva_to_rgba", 4,
         [](const uint8_t* s, int32_t ss, const uint8_t* a, int32_t as, uint8_t* d, int32_t ds,
            kernels_ref k) { uyva_to_rgba(s, ss, a, as, d, ds, w, h, 601, k); }},
        {"uyvy_to_bgr24", 3,
         [](const uint8_t* s, int32_t ss, const uint8_t*, int32_t, uint8_t* d, int32_t ds,
            kernels_ref k) { uyvy_to_bgr24(s, ss, d, ds, w, h, 709, k); }},
    };
    for (tier t : {tier::scalar, tier::sse41, tier::avx, tier::avx2}) {
        const kernel_table* k = kernels_for(t);
        if (!k)
            continue;
        for (const conversion& c : conversions) {
            SCOPED_TRACE(std::string(c.name) + " " + tier_name(t));
            const int32_t row = c.pixel_bytes * w;
            std::vector<uint8_t> a(static_cast<size_t>(row) * h, 0xEE), b(a);
            c.run(tight.data(), 2 * w, alpha_tight.data(), w, a.data(), row, *k);
            c.run(loose.data(), padded, alpha_loose.data(), 2 * w, b.data(), row, *k);
            EXPECT_EQ(a, b);
            const std::vector<uint8_t> unwritten(static_cast<size_t>(c.pixel_bytes), 0xEE);
            for (int32_t r = 0; r < h; ++r) {
                const auto last = a.begin() + row * r + c.pixel_bytes * (w - 1);
                EXPECT_EQ(std::vector<uint8_t>(last, last + c.pixel_bytes), unwritten)
                    << "row " << r;
                // Row 1 and 2 start on a pair: their first pixel is that of row 0's colours.
                const auto first = a.begin() + row * r;
                const std::vector<uint8_t> want =
                    bgra_of_pair(60, tight[r * 2 * w + 1], 200, tight[r * 2 * w + 3]);
                if (std::string(c.name) == "uyvy_to_bgra") {
                    EXPECT_EQ(std::vector<uint8_t>(first, first + 8), want) << "row " << r;
                }
            }
        }
    }
}

// The 10-bit repacking completes an odd width's last column from the row's last chroma
// pair; every other conversion from 4:2:0 or 4:2:2 planes leaves it.
TEST(odd_width, ten_bit_repacking_completes_the_last_column_from_the_last_pair) {
    constexpr int32_t w = 5, h = 2;
    // P010: luma sample x of row r is (40 + 10r + x) << 8; pairs (Cb, Cr) = (60 + j, 200 + j).
    std::vector<uint16_t> y(w * h), uv(4);
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t x = 0; x < w; ++x)
            y[r * w + x] = static_cast<uint16_t>((40 + 10 * r + x) << 8);
    }
    for (int32_t j = 0; j < 2; ++j) {
        uv[2 * j] = static_cast<uint16_t>((60 + j) << 8);
        uv[2 * j + 1] = static_cast<uint16_t>((200 + j) << 8);
    }
    std::vector<uint8_t> packed(2 * w * h, 0xEE);
    p010_to_uyvy(y.data(), 2 * w, uv.data(), 4 * 2, packed.data(), 2 * w, w, h);
    for (int32_t r = 0; r < h; ++r) {
        EXPECT_EQ(packed[r * 2 * w + 8], 61) << "Cb of the last pair";
        EXPECT_EQ(packed[r * 2 * w + 9], 44 + 10 * r) << "luma of pixel 4";
    }
    std::vector<uint8_t> ny(w * h, 0xEE), nuv(w, 0xEE);
    p010_to_nv12(y.data(), 2 * w, uv.data(), 8, ny.data(), nuv.data(), w, w, h);
    EXPECT_EQ(nuv, (std::vector<uint8_t>{60, 200, 61, 201, 61}));
    EXPECT_EQ(ny[4], 44);
    // The same picture as 8-bit 4:2:0 planes to UYVY: pixel 4 is left.
    std::vector<uint8_t> y8(w * h), u8{60, 61}, v8{200, 201}, out(2 * w * h, 0xEE);
    for (int32_t i = 0; i < w * h; ++i)
        y8[i] = static_cast<uint8_t>(y[i] >> 8);
    i420_to_uyvy(y8.data(), w, u8.data(), 2, v8.data(), 2, out.data(), 2 * w, w, h);
    EXPECT_EQ(out[8], 0xEE);
    EXPECT_EQ(out[9], 0xEE);
    EXPECT_EQ(out[7], 43);
}

// A luma stride of 0 describes no picture: the NV12 conversions write nothing, like the
// planar ones.
TEST(odd_width, zero_luma_stride_writes_nothing) {
    std::vector<uint8_t> y(16, 100), uv(16, 128), out(4 * 8 * 2, 0xEE);
    nv12_to_bgra_709(y.data(), 0, uv.data(), 8, out.data(), 32, 8, 2);
    nv12_to_rgba_709(y.data(), 0, uv.data(), 8, out.data(), 32, 8, 2);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE));
}

// 4:2:0 walks end by count: an odd height converts its last row alone, with chroma row
// height / 2, and writes nothing below it.
TEST(odd_height, last_row_uses_last_chroma_row_and_nothing_below) {
    constexpr int32_t w = 16, h = 5, cw = 8, ch = 3;
    std::vector<uint8_t> y(w * h, 126), u(cw * ch, 128), v(cw * ch, 128), uv(w * ch);
    for (int32_t x = 0; x < cw; ++x)
        u[2 * cw + x] = 240, v[2 * cw + x] = 118;  // chroma row 2 blue
    for (int32_t x = 0; x < w; x += 2) {
        for (int32_t k = 0; k < ch; ++k)
            uv[k * w + x] = u[k * cw + x / 2], uv[k * w + x + 1] = v[k * cw + x / 2];
    }
    std::vector<uint8_t> out(4 * w * (h + 1), 0x5A), out_nv12(out);
    i420_to_bgra_709(y.data(), w, u.data(), cw, v.data(), cw, out.data(), 4 * w, w, h);
    nv12_to_bgra_709(y.data(), w, uv.data(), w, out_nv12.data(), 4 * w, w, h);
    EXPECT_EQ(out, out_nv12);
    EXPECT_EQ(out[4 * w * 3], 127);  // row 3: neutral chroma row 1
    EXPECT_EQ(out[4 * w * 4], 255);  // row 4: blue from chroma row 2
    EXPECT_EQ(out[4 * w * 4 + 1], 107);
    for (int32_t i = 4 * w * h; i < 4 * w * (h + 1); ++i)
        ASSERT_EQ(out[i], 0x5A) << "below the picture";
}

TEST(odd_height, nv12_to_p216_repeats_chroma_rows_without_passing_the_last_row) {
    constexpr int32_t w = 6, h = 5;
    std::vector<uint8_t> y(w * h, 1), uv(w * 3);
    std::iota(uv.begin(), uv.end(), 10);
    std::vector<uint8_t> dy(2 * w * h), duv(2 * w * (h + 1), 0xCC);
    nv12_to_p216(y.data(), w, uv.data(), w, dy.data(), 2 * w, duv.data(), 2 * w, w, h);
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t i = 0; i < w; ++i) {
            ASSERT_EQ(duv[2 * w * r + 2 * i], 0);
            ASSERT_EQ(duv[2 * w * r + 2 * i + 1], uv[w * (r / 2) + i]) << "row " << r;
        }
    }
    for (int32_t i = 2 * w * h; i < 2 * w * (h + 1); ++i)
        ASSERT_EQ(duv[i], 0xCC);
}

TEST(in_place, uyvy_luma_to_alpha8_overwrites_its_own_source) {
    constexpr int32_t w = 37, h = 3;  // whole vector steps and a tail
    std::vector<uint8_t> buf(2 * w * h), want(w * h);
    for (size_t i = 0; i < buf.size(); ++i)
        buf[i] = uint8_t(i * 7 + 3);
    for (int32_t i = 0; i < w * h; ++i)
        want[i] = buf[2 * i + 1];
    uyvy_luma_to_alpha8(buf.data(), 2 * w, buf.data(), w, w, h);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + w * h), want);
}

TEST(repacking, p010_and_i010_of_the_same_values_give_the_same_bytes) {
    constexpr int32_t w = 22, h = 4;
    std::vector<uint16_t> p_y(w * h), p_uv(w * h / 2), i_y(w * h), i_u(w / 2 * h / 2),
        i_v(w / 2 * h / 2);
    for (int32_t i = 0; i < w * h; ++i)
        i_y[i] = uint16_t((i * 37) % 1024), p_y[i] = uint16_t(i_y[i] << 6);
    for (int32_t i = 0; i < w / 2 * h / 2; ++i) {
        i_u[i] = uint16_t((i * 91) % 1024), i_v[i] = uint16_t((i * 53 + 7) % 1024);
        p_uv[2 * i] = uint16_t(i_u[i] << 6), p_uv[2 * i + 1] = uint16_t(i_v[i] << 6);
    }
    std::vector<uint8_t> a(4 * w * h), b(4 * w * h);
    p010_to_bgra_2020(p_y.data(), 2 * w, p_uv.data(), 2 * w, a.data(), 4 * w, w, h);
    i010_to_bgra_2020(i_y.data(), 2 * w, i_u.data(), w, i_v.data(), w, b.data(), 4 * w, w, h);
    EXPECT_EQ(a, b);
    std::vector<uint8_t> ua(2 * w * h), ub(2 * w * h), na(w * h * 3 / 2), nb(w * h * 3 / 2);
    p010_to_uyvy(p_y.data(), 2 * w, p_uv.data(), 2 * w, ua.data(), 2 * w, w, h);
    i010_to_uyvy(i_y.data(), 2 * w, i_u.data(), w, i_v.data(), w, ub.data(), 2 * w, w, h);
    EXPECT_EQ(ua, ub);
    p010_to_nv12(p_y.data(), 2 * w, p_uv.data(), 2 * w, na.data(), na.data() + w * h, w, w, h);
    i010_to_nv12(i_y.data(), 2 * w, i_u.data(), w, i_v.data(), w, nb.data(), nb.data() + w * h, w,
                 w, h);
    EXPECT_EQ(na, nb);
    std::vector<uint16_t> pa(2 * w * h), pb(2 * w * h);
    p010_to_p216(p_y.data(), 2 * w, p_uv.data(), 2 * w, pa.data(), 2 * w, pa.data() + w * h, 2 * w,
                 w, h);
    i010_to_p216(i_y.data(), 2 * w, i_u.data(), w, i_v.data(), w, pb.data(), 2 * w,
                 pb.data() + w * h, 2 * w, w, h);
    EXPECT_EQ(pa, pb);
    for (int32_t r = 0; r < h; ++r) {  // P216 chroma rows 2k and 2k + 1 are source row k
        for (int32_t i = 0; i < w; ++i)
            ASSERT_EQ(pa[w * h + w * r + i], p_uv[w * (r / 2) + i]);
    }
}

// The row-pair walks end where the luma plane plus stride x height is reached: with a luma
// stride of 0 that is where they begin, so nothing is read or written.
TEST(repacking, zero_luma_stride_writes_nothing_in_the_10_bit_row_pair_walks) {
    constexpr int32_t w = 16, h = 4;
    const std::vector<uint16_t> luma(w * h, 0x8000), chroma(w * h, 0x8000);
    const struct {
        const char* name;
        void (*run)(const uint16_t* y, const uint16_t* c, uint8_t* d0, uint8_t* d1);
    } cases[] = {
        {"p010_to_bgra_2020", [](const uint16_t* y, const uint16_t* c, uint8_t* d,
                                 uint8_t*) { p010_to_bgra_2020(y, 0, c, 2 * w, d, 4 * w, w, h); }},
        {"i010_to_rgba_2020",
         [](const uint16_t* y, const uint16_t* c, uint8_t* d, uint8_t*) {
             i010_to_rgba_2020(y, 0, c, w, c, w, d, 4 * w, w, h);
         }},
        {"p010_to_uyvy", [](const uint16_t* y, const uint16_t* c, uint8_t* d,
                            uint8_t*) { p010_to_uyvy(y, 0, c, 2 * w, d, 2 * w, w, h); }},
        {"i010_to_uyvy", [](const uint16_t* y, const uint16_t* c, uint8_t* d,
                            uint8_t*) { i010_to_uyvy(y, 0, c, w, c, w, d, 2 * w, w, h); }},
        {"i010_to_nv12", [](const uint16_t* y, const uint16_t* c, uint8_t* d0,
                            uint8_t* d1) { i010_to_nv12(y, 0, c, w, c, w, d0, d1, 4 * w, w, h); }},
        {"i010_to_p216",
         [](const uint16_t* y, const uint16_t* c, uint8_t* d0, uint8_t* d1) {
             i010_to_p216(y, 0, c, w, c, w, reinterpret_cast<uint16_t*>(d0), 4 * w,
                          reinterpret_cast<uint16_t*>(d1), 4 * w, w, h);
         }},
    };
    for (const auto& conversion : cases) {
        std::vector<uint8_t> d0(4 * w * h, 0x5A), d1(4 * w * h, 0x5A);
        conversion.run(luma.data(), chroma.data(), d0.data(), d1.data());
        EXPECT_EQ(d0, std::vector<uint8_t>(4 * w * h, 0x5A)) << conversion.name;
        EXPECT_EQ(d1, std::vector<uint8_t>(4 * w * h, 0x5A)) << conversion.name;
    }
}

TEST(repacking, byte_moves) {
    // widen: 0xFF becomes 0xFF00; narrow and p216_to_uyvy keep the high byte.
    std::vector<uint8_t> src8 = {0, 1, 0x7F, 0xFF, 0x12};
    std::vector<uint8_t> wide(10);
    widen8_to_16(src8.data(), 5, wide.data(), 10, 5, 1);
    EXPECT_EQ(wide, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0x7F, 0, 0xFF, 0, 0x12}));
    const std::vector<uint8_t> y16 = {0xFF, 0x12, 0x00, 0x12}, uv16 = {0x34, 0xAB, 0x99, 0xCD};
    std::vector<uint8_t> packed(4);
    p216_to_uyvy(y16.data(), 4, uv16.data(), 4, packed.data(), 4, 2, 1);
    EXPECT_EQ(packed, (std::vector<uint8_t>{0xAB, 0x12, 0xCD, 0x12}));
    // uyvy_to_nv12: chroma from even rows only; an odd width leaves the last column in
    // both planes.
    const std::vector<uint8_t> uyvy = {1, 2,  3,  4,  5,  6,  7,  0,  // row 0: w 3, stride 8
                                       9, 10, 11, 12, 13, 14, 15, 0};
    std::vector<uint8_t> ny(6, 0xEE), nuv(4, 0xEE);
    uyvy_to_nv12(uyvy.data(), 8, ny.data(), 3, nuv.data(), 4, 3, 2);
    EXPECT_EQ(ny, (std::vector<uint8_t>{2, 4, 0xEE, 10, 12, 0xEE}));
    EXPECT_EQ(nuv, (std::vector<uint8_t>{1, 3, 0xEE, 0xEE}));
    // i420_to_nv12 of an odd height interleaves a chroma row for its last row too.
    std::vector<uint8_t> iy(4 * 5, 1), iu(2 * 3, 2), iv(2 * 3, 3), oy(20), ouv(4 * 3, 0xEE);
    i420_to_nv12(iy.data(), 4, iu.data(), 2, iv.data(), 2, oy.data(), 4, ouv.data(), 4, 4, 5);
    EXPECT_EQ(ouv, (std::vector<uint8_t>{2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3}));
}

TEST(plane_utilities, fill_and_copy_touch_only_their_rows) {
    std::vector<uint8_t> plane(4 * 10, 0);
    fill_plane8(plane.data(), 10, 7, 4, 0x55);
    for (int32_t r = 0; r < 4; ++r) {
        for (int32_t x = 0; x < 10; ++x)
            ASSERT_EQ(plane[10 * r + x], x < 7 ? 0x55 : 0) << r << " " << x;
    }
    fill_plane8(plane.data(), 10, 0, 4, 1);
    fill_plane8(plane.data(), 10, 7, -1, 1);
    EXPECT_EQ(plane[0], 0x55);
    // Bottom-up copy: rows land in reverse order.
    std::vector<uint8_t> src = {1, 2, 3, 9, 4, 5, 6, 9}, dst(6, 0);
    copy_plane(src.data(), 4, dst.data() + 3, -3, 3, 2);
    EXPECT_EQ(dst, (std::vector<uint8_t>{4, 5, 6, 1, 2, 3}));
    // copy_nv12: an odd width copies the even number of chroma bytes below it, in a chroma
    // row for every two luma rows and one for an odd height's last row.
    std::vector<uint8_t> sy(5 * 3, 7), suv(6 * 2, 8), dy(15, 0), duv(6 * 2, 0);
    copy_nv12(sy.data(), 5, suv.data(), 6, dy.data(), 5, duv.data(), 6, 5, 3);
    EXPECT_EQ(dy, std::vector<uint8_t>(15, 7));
    EXPECT_EQ(duv, (std::vector<uint8_t>{8, 8, 8, 8, 0, 0, 8, 8, 8, 8, 0, 0}));
    std::vector<uint8_t> su(8 * 2, 3), du(8 * 2, 0);
    copy_uyvy(su.data(), 8, du.data(), 8, 3, 2);
    EXPECT_EQ(du, (std::vector<uint8_t>{3, 3, 3, 3, 3, 3, 0, 0, 3, 3, 3, 3, 3, 3, 0, 0}));
}

// The tier choice and the kernel tables are set up at first use; threads that convert at
// the same moment all get the same, complete tables.
TEST(dispatch, concurrent_first_use_converts_alike) {
    constexpr int32_t w = 64, h = 4;
    std::vector<uint8_t> src(2 * w * h);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = uint8_t(i * 29 + 1);
    std::vector<std::vector<uint8_t>> out(8, std::vector<uint8_t>(4 * w * h));
    std::vector<std::thread> threads;
    for (auto& o : out) {
        threads.emplace_back(
            [&src, &o] { uyvy_to_bgra(src.data(), 2 * w, o.data(), 4 * w, w, h, 709); });
    }
    for (std::thread& t : threads)
        t.join();
    std::vector<uint8_t> want(4 * w * h);
    uyvy_to_bgra(src.data(), 2 * w, want.data(), 4 * w, w, h, 709, scalar_kernels());
    for (const auto& o : out)
        EXPECT_EQ(o, want);
}

TEST(row_kernels, named_members_agree) {
    alignas(16) uint8_t src[64], a[128], b[128];
    for (int i = 0; i < 64; ++i)
        src[i] = uint8_t(i * 13);
    uyvy_to_bgra_709_row_aa(src, a, 29);
    uyvy_to_bgra_709_row_uu(src, b, 29);
    EXPECT_EQ(0, std::memcmp(a, b, 4 * 28));
    alignas(16) uint8_t u[32], v[32], uv_a[64] = {}, uv_b[64] = {};
    for (int i = 0; i < 32; ++i)
        u[i] = uint8_t(i), v[i] = uint8_t(100 + i);
    interleave_uv8_row_aa(u, v, uv_a, 63);
    interleave_uv8_row_uu(u, v, uv_b, 63);
    EXPECT_EQ(0, std::memcmp(uv_a, uv_b, 64));
    EXPECT_EQ(uv_a[61], 130);
    EXPECT_EQ(uv_a[62], 0);  // an odd count leaves the last byte unwritten
}

}  // namespace
}  // namespace qiv::color
