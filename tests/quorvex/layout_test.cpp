// The output layouts, checked against the source picture and against tagged blocks,
// independently of the reference kernels the other tests compare with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quorvex/decompressor.hpp"
#include "quorvex/drivers/mb_driver.hpp"
#include "quorvex/kernels/kernel_table.hpp"
#include "quorvex/model.hpp"

using namespace qiv::quorvex;

// Encodes a synthetic picture, decodes it and compares the output with the source samples, in both
// stream forms. The size is no multiple of 16 in either direction (72 = 4 * 16 + 8, 40 = 2 * 16 +
// 8), so partial macroblocks at the right and bottom edges are covered too.
TEST(QuorvexLayout, FineQualityReproducesTheSourcePicture) {
    for (const auto form : {qvx_enc::stream_form::header, qvx_enc::stream_form::legacy}) {
        const int w = 72, h = 40;
        const qvx_enc::picture422 pic = qvx_test::synthetic_picture(w, h, 17);
        qvx_enc::options opt;
        opt.form = form;
        opt.quality = 99;
        const auto s = qvx_enc::encode(pic, opt);
        qvx_test::output_buffer out(w, h, qvx_output_uyvy, false);
        qvx_decompressor d;
        ASSERT_TRUE(d.setup(qvx_format_422, w, h, true));
        ASSERT_TRUE(d.decode_frame(s.bytes.data(), s.bytes.size(), out.planes(), qvx_output_uyvy));
        const int cw = pic.chroma_width();
        long total = 0;
        int worst = 0;
        for (int y = 0; y < h; ++y) {
            // Lines are found through the buffer's own stride, which need not equal the 144 bytes
            // of visible pixels.
            const uint8_t* line = out.bytes.data() + static_cast<size_t>(y) * out.stride;
            for (int x = 0; x < w; ++x) {
                // In the packed order Cb, Y, Cr, Y the luma of pixel x is at byte 2x + 1, while
                // pair p has Cb at 4p and Cr at 4p + 2.
                const int dy = std::abs(line[2 * x + 1] - pic.y[static_cast<size_t>(y) * w + x]);
                total += dy;
                worst = std::max(worst, dy);
            }
            for (int p = 0; p < cw; ++p) {
                worst = std::max(worst,
                                 std::abs(line[4 * p] - pic.cb[static_cast<size_t>(y) * cw + p]));
                worst = std::max(
                    worst, std::abs(line[4 * p + 2] - pic.cr[static_cast<size_t>(y) * cw + p]));
            }
        }
        // The mean covers luma only: over 72 * 40 = 2880 pixels the differences must add up to
        // less than 4320. The limit on the worst difference also covers chroma and catches a
        // misplaced sample that the mean would hide.
        EXPECT_LT(static_cast<double>(total) / (w * h), 1.5);
        EXPECT_LE(worst, 12);
    }
}

namespace {

// Block b, line r, column c gets a distinct value: 8-bit layout 16b + 2r... within a byte.
uint8_t tag(int b, int r, int c) {
    return static_cast<uint8_t>(b * 16 + r * 2 + (c & 1) + (c / 2) * 64);
}

void tag_blocks_u8(qvx_slice_context& ctx) {
    for (int b = 0; b < 16; ++b) {
        auto* bytes = reinterpret_cast<uint8_t*>(ctx.blocks[b]);
        for (int r = 0; r < 8; ++r) {
            for (int c = 0; c < 8; ++c)
                bytes[32 * (r / 2) + 8 * (r % 2) + c] = tag(b, r, c);
        }
    }
}

}  // namespace

// Runs the scalar stores on tagged blocks and works out for each output byte which block sample
// belongs there, which gives the tiers' comparison with the scalar code a checked base.
TEST(QuorvexLayout, StoresPlaceEveryBlockSample) {
    struct {
        int chroma;
        // Expected block and line/column of Cb for pixel pair p on line y.
        int (*cb_block)(int y, int p);
        int (*cb_line)(int y);
        int (*cb_col)(int p);
    } cases[] = {
        {chroma_420, [](int, int) { return 4; }, [](int y) { return y / 2; },
         [](int p) { return p; }},
        {chroma_422, [](int y, int) { return 4 + y / 8; }, [](int y) { return y % 8; },
         [](int p) { return p; }},
        {chroma_444, [](int y, int p) { return 4 + (p >= 4 ? 4 : 0) + y / 8; },
         [](int y) { return y % 8; }, [](int p) { return (2 * p) % 8; }},
    };
    for (const auto& c : cases) {
        alignas(32) static qvx_slice_context ctx;
        clear_slice_context(ctx);
        tag_blocks_u8(ctx);
        std::vector<uint8_t> plane(64 * 16, 0);
        ctx.plane0 = plane.data();
        ctx.stride0 = 64;
        ctx.px_left = 16;
        ctx.rows = 16;
        scalar::kernel_table.store[c.chroma][0][edge_full](ctx);
        for (int y = 0; y < 16; ++y) {
            for (int p = 0; p < 8; ++p) {
                const uint8_t* unit = plane.data() + 64 * y + 4 * p;
                const int x0 = 2 * p, x1 = 2 * p + 1;
                EXPECT_EQ(unit[1], tag(2 * (x0 / 8) + y / 8, y % 8, x0 % 8));
                EXPECT_EQ(unit[3], tag(2 * (x1 / 8) + y / 8, y % 8, x1 % 8));
                EXPECT_EQ(unit[0], tag(c.cb_block(y, p), c.cb_line(y), c.cb_col(p)));
                // Cr sits two blocks after the matching Cb block in all three samplings.
                EXPECT_EQ(unit[2], tag(c.cb_block(y, p) + 2, c.cb_line(y), c.cb_col(p)));
            }
        }
    }
}

namespace {

// 16-bit block samples: block b, line r, column c holds the distinct value 64b + 8r + c.
int16_t tag16(int b, int r, int c) {
    // The largest value is 64 * 15 + 63 = 1023, so a tag shifted left by 5 still fits the 16-bit
    // output sample.
    return static_cast<int16_t>(64 * b + 8 * r + c);
}
// 8-bit alpha blocks 12 to 15: a distinct byte per sample of the four.
uint8_t tag_alpha8(int b, int r, int c) {
    // Four blocks of 64 samples use up the 256 byte values exactly, from 0 for the first to 255
    // for the last.
    return static_cast<uint8_t>(64 * (b - 12) + 8 * r + c);
}
// Assembles a sample stored low byte first, whatever the byte order of the host.
uint16_t at16(const std::vector<uint8_t>& plane, size_t offset) {
    return static_cast<uint16_t>(plane[offset] | plane[offset + 1] << 8);
}

}  // namespace

// The 16-bit stores and the coded-alpha stores of every tier, from blocks whose every
// sample names its block, line and column: each output sample must be the one its pixel
// takes (16-bit samples stand in the upper bits: value << 5).
TEST(QuorvexLayout, SixteenBitAndCodedAlphaStoresPlaceEveryBlockSample) {
    struct {
        const qvx_mb_layout* layout;
        int (*cb_block)(int y, int p);
        int (*cb_line)(int y);
        int (*cb_col)(int p);
    } cases[] = {
        {&layout_420, [](int, int) { return 4; }, [](int y) { return y / 2; },
         [](int p) { return p; }},
        {&layout_422_alpha, [](int y, int) { return 4 + y / 8; }, [](int y) { return y % 8; },
         [](int p) { return p; }},
        {&layout_444_alpha, [](int y, int p) { return 4 + (p >= 4 ? 4 : 0) + y / 8; },
         [](int y) { return y % 8; }, [](int p) { return (2 * p) % 8; }},
    };
    for (const qvx_tier tier : qvx_test::tiers_to_test()) {
        for (const auto& c : cases) {
            SCOPED_TRACE("tier " + std::to_string(static_cast<int>(tier)) + " chroma " +
                         std::to_string(c.layout->chroma));
            alignas(32) static qvx_slice_context ctx;
            for (const int kind : {int{qvx_output_p216}, int{qvx_output_uyvy}}) {
                const bool s16 = kind == qvx_output_p216;
                clear_slice_context(ctx);
                // The alpha plane has 32 bytes per line, enough for 16 samples of 16 bits; 8-bit
                // output uses the first half of each line.
                std::vector<uint8_t> luma(64 * 16, 0), chroma(64 * 16, 0), alpha(32 * 16, 0);
                ctx.kernels = &qvx_kernels_for(tier);
                ctx.output_kind = static_cast<uint8_t>(kind);
                ctx.rows = 16;
                ctx.px_left = 16;
                ctx.plane0 = luma.data();
                ctx.plane1 = s16 ? chroma.data() : nullptr;
                ctx.stride0 = 64;
                ctx.alpha_plane = alpha.data();
                ctx.alpha_stride = 32;
                // Selection depends on the output kind, the line count and the presence of an
                // alpha plane, so these are set before it.
                ASSERT_TRUE(qvx_select_kernels(ctx, *c.layout));
                for (int b = 0; b < 16; ++b) {
                    for (int r = 0; r < 8; ++r) {
                        for (int col = 0; col < 8; ++col) {
                            if (s16) {
                                ctx.blocks[b][8 * r + col] = tag16(b, r, col);
                            } else if (b >= 12) {
                                // For 8-bit output only the alpha blocks are tagged, because only
                                // alpha is checked in that case; the colour blocks keep their
                                // cleared contents.
                                reinterpret_cast<uint8_t*>(
                                    ctx.blocks[b])[32 * (r / 2) + 8 * (r % 2) + col] =
                                    tag_alpha8(b, r, col);
                            }
                        }
                    }
                }
                ctx.mb_store(ctx);
                ctx.alpha_store(ctx);
                for (int y = 0; y < 16; ++y) {
                    for (int x = 0; x < 16; ++x) {
                        const int ab = 12 + (x >= 8 ? 2 : 0) + y / 8;
                        if (!c.layout->coded_alpha) {
                            // Opaque alpha for a format without coded alpha.
                            EXPECT_EQ(alpha[32 * y + (s16 ? 2 * x : x)], 0xFF);
                        } else if (s16) {
                            // For that pixel the tag is 64 * 14 + 8 * 3 + 1 = 921, stored as 921
                            // << 5 = 29472.
                            EXPECT_EQ(at16(alpha, 32 * y + 2 * x), tag16(ab, y % 8, x % 8) << 5)
                                << "alpha line " << y << " pixel " << x;
                        } else {
                            EXPECT_EQ(alpha[32 * y + x], tag_alpha8(ab, y % 8, x % 8))
                                << "alpha line " << y << " pixel " << x;
                        }
                        if (s16) {
                            EXPECT_EQ(at16(luma, 64 * y + 2 * x),
                                      tag16(2 * (x / 8) + y / 8, y % 8, x % 8) << 5)
                                << "luma line " << y << " pixel " << x;
                        }
                    }
                    // Runs only for 16-bit output, which has a separate chroma plane with Cb and
                    // Cr as two adjacent samples, four bytes per pixel pair.
                    for (int p = 0; s16 && p < 8; ++p) {
                        const int b = c.cb_block(y, p), r = c.cb_line(y), col = c.cb_col(p);
                        EXPECT_EQ(at16(chroma, 64 * y + 4 * p), tag16(b, r, col) << 5)
                            << "Cb line " << y << " pair " << p;
                        EXPECT_EQ(at16(chroma, 64 * y + 4 * p + 2), tag16(b + 2, r, col) << 5)
                            << "Cr line " << y << " pair " << p;
                    }
                }
            }
        }
    }
}
