// The 4:2:0, 4:4:4 and coded-alpha formats through the one macroblock driver: streams from
// the test encoder decode to exactly the bytes the scalar model renders from the encoder's
// coefficients, on every tier, in both forms, both output kinds, with and without an alpha
// plane.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quorvex/decompressor.hpp"
#include "quorvex/model.hpp"
#include "quorvex/pipeline.hpp"
#include "quorvex/tables.hpp"

using namespace qiv::quorvex;

namespace {

using qvx_test::format_case;
using qvx_test::formats;

// Encodes synthetic pictures in the coded formats, decodes them, and compares the output byte for
// byte with render_model. encode turns a format and a stream_case into a stream; check_stream then
// decodes it whole through qvx_decompressor for each output kind, alpha choice and tier, while
// check_row_ends drives the pipeline row by row and also checks where each row's bits end. A
// further test compares decoded pixels with the source picture within a tolerance, which would
// show an error the model and the decoder share. Tiers are forced globally, so check_stream holds
// a tier_guard.
struct stream_case {
    int width, height;
    qvx_enc::stream_form form;
    // The tests fill these fields by position: {w, 24, header, true, false, true, true, 70} means
    // 8-bit DC at quality 70, so a new field belongs at the end.
    bool eight_bit_dc = false;
    bool fields = false;
    bool block_codes = true;  // off: every macroblock all coded
    bool alpha_flag = true;
    int quality = 85;
};

std::string describe(const format_case& f, const stream_case& c) {
    return "format " + std::to_string(f.code) + " " + std::to_string(c.width) + "x" +
           std::to_string(c.height) +
           (c.form == qvx_enc::stream_form::header ? " header" : " legacy") +
           (c.eight_bit_dc ? " dc8" : "") + (c.fields ? " fields" : "") +
           (c.block_codes ? "" : " all-coded") + (c.alpha_flag ? "" : " no-alpha-flag");
}

qvx_enc::stream encode(const format_case& f, const stream_case& c) {
    // The size sets the seed, so a failing size can be rerun with the same noise: 40x24 gives 7 *
    // 40 + 24 = 304.
    const qvx_enc::picture pic =
        qvx_test::synthetic_picture(c.width, c.height, 7u * c.width + c.height, f.chroma, f.alpha);
    qvx_enc::options opt;
    opt.form = c.form;
    opt.eight_bit_dc = c.eight_bit_dc;
    opt.fields = c.fields;
    opt.block_codes = c.block_codes;
    opt.alpha_flag = c.alpha_flag;
    opt.quality = c.quality;
    return qvx_enc::encode(pic, opt);
}

void check_stream(const format_case& f, const stream_case& c) {
    SCOPED_TRACE(describe(f, c));
    const qvx_enc::stream s = encode(f, c);
    // render_model picks its chroma layout and alpha from this code, so a wrong one would make the
    // reference itself wrong.
    ASSERT_EQ(s.format_code, f.code);
    // Lives until the function returns, early ASSERT returns included, so a forced tier doesn't
    // leak into later tests.
    qvx_test::tier_guard guard;
    for (int kind : {int{qvx_output_uyvy}, int{qvx_output_p216}}) {
        for (bool alpha : {false, true}) {
            qvx_test::output_buffer want(c.width, c.height, kind, alpha);
            // One reference serves all tiers, since the model uses the scalar table whatever tier
            // is forced.
            qvx_test::render_model(s, want);
            for (qvx_tier tier : qvx_test::tiers_to_test()) {
                qvx_force_tier(tier);
                qvx_test::output_buffer got(c.width, c.height, kind, alpha);
                qvx_decompressor d;
                ASSERT_TRUE(d.setup(f.code, c.width, c.height, !c.fields));
                EXPECT_TRUE(d.decode_frame(s.bytes.data(), s.bytes.size(), got.planes(), kind));
                // Comparing inside ASSERT_TRUE keeps a mismatch from printing two whole buffers.
                ASSERT_TRUE(got.bytes == want.bytes)
                    << "kind " << kind << " alpha " << alpha << " tier " << static_cast<int>(tier);
            }
        }
    }
}

// Decodes every row of `s` on its own through the pipeline entry, as the slice decoders
// would, and checks that each row ends exactly on the bit after its last code.
void check_row_ends(const qvx_enc::stream& s, int width, int height, int kind, qvx_tier tier) {
    qvx_test::output_buffer got(width, height, kind, true);
    const qvx_planes planes = got.planes();
    alignas(32) static qvx_slice_context ctx;
    for (const qvx_enc::row_span& row : s.rows) {
        clear_slice_context(ctx);
        build_dequantiser(s.quality, ctx.dequant);
        // The reader sees the whole stream, not just this row, so a row that read too far would
        // simply take bits of the next one; the end position below reveals it.
        ctx.bits = qvx_bits{s.bytes.data(), s.bytes.size(), row.begin_bit};
        ctx.dc_flags = s.eight_bit_dc ? 3 : 0;
        ctx.header_format = row.header ? 1 : 0;
        ctx.format_code = static_cast<uint8_t>(s.format_code);
        ctx.output_kind = static_cast<uint8_t>(kind);
        ctx.kernels = &qvx_kernels_for(tier);
        qvx_test::place_context(ctx, planes, kind, row.field, row.line, row.x);
        ctx.px_left = static_cast<int16_t>(row.width);
        ctx.rows = static_cast<int16_t>(row.rows);
        // The context is this call's only input, so the format, output kind and kernel table have
        // to be set before it.
        ASSERT_TRUE(qvx_install_kernels(ctx));
        qvx_decode_mb_row(ctx);
        // Pixels alone could look right with a trailing code left unread or one too many consumed.
        ASSERT_EQ(ctx.bits.pos, row.end_bit) << "row at line " << row.line << " x " << row.x;
        ASSERT_EQ(ctx.damaged, 0);
    }
    qvx_test::output_buffer want(width, height, kind, true);
    qvx_test::render_model(s, want);
    EXPECT_TRUE(got.bytes == want.bytes);
}

}  // namespace

// Height 40 leaves a last row of 8 lines in a frame, and 4 in each 20-line field. Width 40 ends in
// half a macroblock, 61 in 13 pixels and 500 in 4.
TEST(QuorvexModes, EveryRowEndsOnItsLastBit) {
    for (const format_case& f : formats) {
        for (const auto form : {qvx_enc::stream_form::header, qvx_enc::stream_form::legacy}) {
            for (const int w : {8, 40, 61, 500}) {
                for (const bool fields : {false, true}) {
                    if (fields && form == qvx_enc::stream_form::header)
                        continue;
                    const stream_case c{w, 40, form, false, fields};
                    SCOPED_TRACE(describe(f, c));
                    const qvx_enc::stream s = encode(f, c);
                    for (const int kind : {int{qvx_output_uyvy}, int{qvx_output_p216}}) {
                        for (const qvx_tier tier : qvx_test::tiers_to_test())
                            check_row_ends(s, w, c.height, kind, tier);
                    }
                }
            }
        }
    }
}

TEST(QuorvexModes, HeaderRowsAllWidths) {
    for (const format_case& f : formats) {
        for (const int w : {8, 17, 40, 61, 500, 1366}) {
            // 33 lines leave a last row of one line, and the 24 below a row of half height.
            check_stream(f, {w, 33, qvx_enc::stream_form::header});
            check_stream(f, {w, 24, qvx_enc::stream_form::header, true, false, true, true, 70});
        }
        check_stream(f, {1920, 32, qvx_enc::stream_form::header});
    }
}

TEST(QuorvexModes, HeaderRowsAllCodedAndAlphaFlagOff) {
    for (const format_case& f : formats) {
        for (const int w : {40, 503}) {
            // By position: all macroblocks coded, then the alpha flag off, then both together with
            // 8-bit DC.
            check_stream(f, {w, 20, qvx_enc::stream_form::header, false, false, false, true});
            check_stream(f, {w, 20, qvx_enc::stream_form::header, false, false, true, false});
            check_stream(f, {w, 20, qvx_enc::stream_form::header, true, false, false, false});
        }
    }
}

TEST(QuorvexModes, LegacyRowsEdgeColumnAndFields) {
    for (const format_case& f : formats) {
        for (const int w : {8, 17, 40, 45, 1366}) {
            check_stream(f, {w, 40, qvx_enc::stream_form::legacy});
            // Each field of the 70 lines has 35, two rows of 16 and one of 3.
            check_stream(f, {w, 70, qvx_enc::stream_form::legacy, false, true});
        }
        check_stream(f, {1920, 48, qvx_enc::stream_form::legacy});
    }
}

TEST(QuorvexModes, LongSkipRunsAcrossTheRowEnd) {
    // A flat picture: every row is one skip run (escapes included) that reaches the row's
    // end, also through a partial last column.
    for (const format_case& f : formats) {
        // 496 and 1920 are whole numbers of macroblocks, 31 and 120; 504, 1000 and 1366 end 8, 8
        // and 6 pixels into one more.
        for (const int w : {496, 504, 1000, 1366, 1920}) {
            SCOPED_TRACE("format " + std::to_string(f.code) + " width " + std::to_string(w));
            qvx_enc::picture pic(w, 20, f.chroma, f.alpha);
            std::fill(pic.y.begin(), pic.y.end(), 77);
            const qvx_enc::stream s = qvx_enc::encode(pic, qvx_enc::options{});
            for (bool alpha : {false, true}) {
                qvx_test::output_buffer want(w, 20, qvx_output_uyvy, alpha);
                qvx_test::render_model(s, want);
                qvx_test::output_buffer got(w, 20, qvx_output_uyvy, alpha);
                qvx_decompressor d;
                ASSERT_TRUE(d.setup(f.code, w, 20, true));
                EXPECT_TRUE(
                    d.decode_frame(s.bytes.data(), s.bytes.size(), got.planes(), qvx_output_uyvy));
                EXPECT_TRUE(got.bytes == want.bytes);
            }
        }
    }
}

TEST(QuorvexModes, DecodedPicturesFollowTheirSource) {
    // Chroma that changes from pixel to pixel (4:4:4) and from line to line (4:2:0), and a
    // ramp of alpha: the packed 4:2:2 output keeps the even pixel's chroma of a 4:4:4
    // picture, repeats each 4:2:0 chroma line on two lines, and carries the coded alpha
    // (opaque alpha for the formats without one).
    const int w = 48, h = 32;
    for (const format_case& f : formats) {
        SCOPED_TRACE(f.code);
        qvx_enc::picture pic(w, h, f.chroma, f.alpha);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                pic.y[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(40 + 4 * (x % 8) + y);
                if (f.alpha)
                    pic.a[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(30 + 5 * x);
            }
        }
        const int cw = pic.chroma_width(), ch = pic.chroma_height();
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                pic.cb[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(60 + 12 * (x % 8));
                pic.cr[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(50 + 14 * (y % 8));
            }
        }
        qvx_enc::options opt;
        // High quality keeps the coding error small enough for the tolerance of 3 below.
        opt.quality = 98;
        const qvx_enc::stream s = qvx_enc::encode(pic, opt);
        qvx_test::output_buffer out(w, h, qvx_output_uyvy, true);
        qvx_decompressor d;
        ASSERT_TRUE(d.setup(f.code, w, h, true));
        ASSERT_TRUE(d.decode_frame(s.bytes.data(), s.bytes.size(), out.planes(), qvx_output_uyvy));
        const qvx_planes p = out.planes();
        const int x_step = f.chroma == qvx_enc::sampling::s444 ? 2 : 1;
        const int y_step = f.chroma == qvx_enc::sampling::s420 ? 2 : 1;
        auto near = [](int got, int want) { return std::abs(got - want) <= 3; };
        for (int y = 0; y < h; ++y) {
            const uint8_t* line = p.plane0 + static_cast<size_t>(y) * p.stride0;
            const uint8_t* alpha = p.alpha + static_cast<size_t>(y) * p.alpha_stride;
            for (int x = 0; x < w; ++x) {
                const int src = y * w + x;
                ASSERT_TRUE(near(line[2 * x + 1], pic.y[src])) << x << "," << y;
                // Alpha is requested for each format, so one without coded alpha must deliver
                // exactly 0xFF, with no tolerance.
                ASSERT_TRUE(f.alpha ? near(alpha[x], pic.a[src]) : alpha[x] == 0xFF)
                    << x << "," << y;
            }
            for (int pair = 0; pair < w / 2; ++pair) {
                const size_t c = static_cast<size_t>(y / y_step) * cw + pair * x_step;
                ASSERT_TRUE(near(line[4 * pair], pic.cb[c])) << pair << "," << y;
                ASSERT_TRUE(near(line[4 * pair + 2], pic.cr[c])) << pair << "," << y;
            }
        }
    }
}

TEST(QuorvexModes, LargePicturesOnTheSliceWorkers) {
    // Above 1920x1080 the four slices run on the workers; each format decodes there to the
    // same bytes.
    const int w = 2048, h = 1088;
    // The two ends of the format table: 4:2:0 without alpha, and 4:4:4 with it.
    for (const format_case& f : {formats[0], formats[4]}) {
        SCOPED_TRACE(f.code);
        const qvx_enc::stream s = encode(f, {w, h, qvx_enc::stream_form::header});
        qvx_test::output_buffer want(w, h, qvx_output_uyvy, true);
        qvx_test::render_model(s, want);
        qvx_decompressor d;
        ASSERT_TRUE(d.setup(f.code, w, h, true));
        // Without this the comparison could pass on a picture that never reached the workers.
        EXPECT_TRUE(d.large());
        qvx_test::output_buffer got(w, h, qvx_output_uyvy, true);
        EXPECT_TRUE(d.decode_frame(s.bytes.data(), s.bytes.size(), got.planes(), qvx_output_uyvy));
        EXPECT_TRUE(got.bytes == want.bytes);
    }
}
