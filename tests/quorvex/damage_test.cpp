// A damaged macroblock row costs that row alone (in the legacy form the rest of its slice,
// which goes on from the bad code): rows before it and the other slices decode to the
// bytes of the undamaged picture, the picture is reported damaged and nothing is written
// outside the planes. Every format, both forms, every tier. A legacy row alone stops at the
// first bit of its bad code, and px_left keeps the width of a partial last column.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "quorvex/decompressor.hpp"
#include "quorvex/model.hpp"
#include "quorvex/pipeline.hpp"
#include "quorvex/tables.hpp"

using namespace qiv::quorvex;

namespace {

using qvx_test::format_case;
using qvx_test::formats;

struct form_case {
    const char* name;
    qvx_enc::stream_form form;
    bool fields;
    // The damaged row: the first row of a slice that has a later row, so that the slice
    // has to go on after the damage.
    int row;
};
// 72x160: five whole macroblock columns and an 8-pixel edge, ten macroblock rows. Header
// slices hold rows 0-1, 2-3, 4-6 and 7-9; the first legacy slice rows 0, 4 and 8 (0 and 4
// of each field).
constexpr int width = 72, height = 160;
const form_case forms[] = {
    {"header", qvx_enc::stream_form::header, false, 2},
    {"legacy", qvx_enc::stream_form::legacy, false, 0},
    {"legacy fields", qvx_enc::stream_form::legacy, true, 0},
};

const char* name_of(qvx_enc::damage_kind k) {
    switch (k) {
        case qvx_enc::damage_kind::bad_code:
            return "bad code";
        case qvx_enc::damage_kind::run_past_63:
            return "run past 63";
        default:
            return "truncated";
    }
}

qvx_enc::stream encode(const format_case& f, const form_case& c, qvx_enc::damage damage) {
    qvx_enc::options opt;
    opt.form = c.form;
    opt.fields = c.fields;
    opt.quality = 85;
    opt.damaged = damage;
    return qvx_enc::encode(qvx_test::synthetic_picture(width, height, 11, f.chroma, f.alpha), opt);
}

// Bytes of one plane line that pixels [x, x + w) occupy, w rounded up to pixel pairs.
struct plane_view {
    int offset;  // plane start in the buffer
    int bytes_per_pixel;
    int32_t stride;
};
std::vector<plane_view> planes_of(qvx_test::output_buffer& out) {
    const qvx_planes p = out.planes();
    const uint8_t* base = out.bytes.data();
    std::vector<plane_view> v = {{0, 2, p.stride0}};
    if (p.plane1)
        v.push_back({static_cast<int>(p.plane1 - base), 2, p.stride1});
    if (p.alpha) {
        v.push_back({static_cast<int>(p.alpha - base), out.kind == qvx_output_p216 ? 2 : 1,
                     p.alpha_stride});
    }
    return v;
}

bool same_span(qvx_test::output_buffer& got, const qvx_test::output_buffer& want,
               const qvx_enc::row_span& r) {
    const int w = (r.width + 1) & ~1;
    for (const plane_view& p : planes_of(got)) {
        for (int i = 0; i < r.rows; ++i) {
            const int line = r.field < 0 ? r.line + i : 2 * (r.line + i) + r.field;
            const size_t at = static_cast<size_t>(p.offset) + size_t(line) * p.stride +
                              size_t(r.x) * p.bytes_per_pixel;
            if (std::memcmp(&got.bytes[at], &want.bytes[at], size_t(w) * p.bytes_per_pixel))
                return false;
        }
    }
    return true;
}

// The bytes after every line of every plane and after the planes keep their fill.
bool guards_intact(qvx_test::output_buffer& out) {
    const int used_pairs = (out.width + 1) / 2;
    for (const plane_view& p : planes_of(out)) {
        const int used = used_pairs * 2 * p.bytes_per_pixel;
        for (int y = 0; y < out.height; ++y) {
            const size_t line = static_cast<size_t>(p.offset) + size_t(y) * p.stride;
            for (int b = used; b < p.stride; ++b) {
                if (out.bytes[line + b] != 0xCD)
                    return false;
            }
        }
    }
    for (size_t i = out.bytes.size() - 64; i < out.bytes.size(); ++i) {
        if (out.bytes[i] != 0xCD)
            return false;
    }
    return true;
}

// Rows that a damaged row takes down with it. A header row alone: the next row starts
// where its size says. A legacy row also the rest of its slice: the damaged row ends at the
// first bit of its bad code, and the slice's next row starts there, in the middle of the
// damaged row's data (the rows of a legacy slice follow each other bit for bit).
bool lost_with(const qvx_enc::stream& s, int damaged_row, size_t i) {
    if (static_cast<int>(i) == damaged_row)
        return true;
    if (s.rows[i].header || static_cast<int>(i) < damaged_row)
        return false;
    for (size_t r = static_cast<size_t>(damaged_row) + 1; r <= i; ++r) {
        if (s.rows[r].begin_bit != s.rows[r - 1].end_bit)
            return false;
    }
    return true;
}

bool decode(const format_case& f, const form_case& c, const std::vector<uint8_t>& bytes,
            qvx_test::output_buffer& out) {
    qvx_decompressor d;
    EXPECT_TRUE(d.setup(f.code, width, height, !c.fields));
    // An exact-size copy, so that a read past the data shows under the address sanitizer.
    std::vector<uint8_t> exact(bytes);
    exact.shrink_to_fit();
    return d.decode_frame(exact.data(), exact.size(), out.planes(), out.kind);
}

}  // namespace

TEST(QuorvexDamage, ADamagedRowCostsThatRowAlone) {
    qvx_test::tier_guard guard;
    for (const format_case& f : formats) {
        for (const form_case& c : forms) {
            const qvx_enc::stream clean = encode(f, c, {});
            for (const auto kind :
                 {qvx_enc::damage_kind::bad_code, qvx_enc::damage_kind::run_past_63,
                  qvx_enc::damage_kind::truncated}) {
                const bool legacy_cut = c.form == qvx_enc::stream_form::legacy &&
                                        kind == qvx_enc::damage_kind::truncated;
                qvx_enc::stream s;
                int damaged_row = c.row;
                uint64_t cut_bit = ~uint64_t{0};
                if (legacy_cut) {
                    // Legacy rows carry no sizes: a truncated row is a frame that ends in
                    // it. Cut the last whole-width row in half; every row that ended
                    // before the cut must still decode.
                    s = clean;
                    for (size_t i = 0; i < s.rows.size(); ++i) {
                        if (s.rows[i].x == 0)
                            damaged_row = static_cast<int>(i);
                    }
                    const auto& r = s.rows[size_t(damaged_row)];
                    cut_bit = (r.begin_bit + r.end_bit) / 2;
                    s.bytes.resize(cut_bit / 8);
                } else {
                    s = encode(f, c, {kind, c.row});
                }
                for (int out_kind : {int{qvx_output_uyvy}, int{qvx_output_p216}}) {
                    qvx_test::output_buffer want(width, height, out_kind, true);
                    ASSERT_TRUE(decode(f, c, clean.bytes, want));
                    for (qvx_tier tier : qvx_test::tiers_to_test()) {
                        SCOPED_TRACE("format " + std::to_string(f.code) + " " + c.name + " " +
                                     name_of(kind) + " kind " + std::to_string(out_kind) +
                                     " tier " + std::to_string(static_cast<int>(tier)));
                        qvx_force_tier(tier);
                        qvx_test::output_buffer got(width, height, out_kind, true);
                        EXPECT_FALSE(decode(f, c, s.bytes, got));
                        EXPECT_TRUE(guards_intact(got));
                        for (size_t i = 0; i < clean.rows.size(); ++i) {
                            const bool lost = legacy_cut ? clean.rows[i].end_bit > cut_bit
                                                         : lost_with(s, damaged_row, i);
                            if (!lost) {
                                EXPECT_TRUE(same_span(got, want, clean.rows[i])) << "row " << i;
                            }
                        }
                        // The damaged row really is damaged (its middle macroblock at least).
                        EXPECT_FALSE(same_span(got, want, clean.rows[size_t(damaged_row)]));
                    }
                }
            }
        }
    }
}

// Header form, 4:2:0: a row that ends in a skip run whose escapes go on after an escape has
// already finished the row is damaged, and the picture is reported so. The first row of a
// flat picture is one skip run of five macroblocks, written with two escapes too many.
TEST(QuorvexDamage, AnEscapeAfterAFinishedRowIsReported) {
    qvx_test::tier_guard guard;
    constexpr int w = 80, h = 32;
    qvx_enc::picture flat(w, h, qvx_enc::sampling::s420, false);
    std::fill(flat.y.begin(), flat.y.end(), 90);
    std::fill(flat.cb.begin(), flat.cb.end(), 100);
    std::fill(flat.cr.begin(), flat.cr.end(), 150);
    qvx_enc::options opt;
    const qvx_enc::stream clean = qvx_enc::encode(flat, opt);
    opt.damaged = {qvx_enc::damage_kind::escape_after_row, 0};
    const qvx_enc::stream extra = qvx_enc::encode(flat, opt);
    ASSERT_GT(extra.bytes.size(), clean.bytes.size() - 1);
    for (qvx_tier tier : qvx_test::tiers_to_test()) {
        SCOPED_TRACE(static_cast<int>(tier));
        qvx_force_tier(tier);
        for (const auto* s : {&clean, &extra}) {
            qvx_decompressor d;
            ASSERT_TRUE(d.setup(qvx_format_420, w, h, true));
            qvx_test::output_buffer out(w, h, qvx_output_uyvy, false);
            std::vector<uint8_t> exact(s->bytes);
            exact.shrink_to_fit();
            EXPECT_EQ(d.decode_frame(exact.data(), exact.size(), out.planes(), out.kind),
                      s == &clean);
        }
    }
}

// Escapes read once the row is complete, per format: the 4:4:4 (code 4) and the 4:2:2 with
// coded alpha (code 7) syntax read every such escape and end the row at the first code that
// is not one, undamaged; the other formats take the first such escape as damage. Rows of
// 496 pixels (31 columns) and of 500 pixels (31 and a 4-pixel column).
TEST(QuorvexDamage, EscapesAfterACompleteRowPerFormat) {
    qvx_test::tier_guard guard;
    struct row_case {
        const char* name;
        int width;
        std::vector<const char*> codes;  // in reading order
        uint64_t bits;                   // where the row ends when it is read on
    };
    const row_case rows[] = {
        {"496: two escapes and 0 1 0", 496, {"00000", "00000", "010"}, 13},
        {"500: three escapes and 1", 500, {"00000", "00000", "00000", "1"}, 16},
    };
    for (const row_case& r : rows) {
        qvx_enc::bit_writer w;
        for (const char* code : r.codes)
            w.put_code(code);
        w.put(0xFFFF, 16);  // what follows the row: never read
        const std::vector<uint8_t> bytes = w.take();
        for (const qvx_test::format_case& f : formats) {
            const bool reads_on = f.code == 4 || f.code == 7;
            SCOPED_TRACE(std::string(r.name) + ", format " + std::to_string(f.code));
            qvx_test::output_buffer out(r.width, 16, qvx_output_uyvy, false);
            alignas(32) static qvx_slice_context ctx;
            clear_slice_context(ctx);
            build_dequantiser(90, ctx.dequant);
            ctx.bits = qvx_bits{bytes.data(), bytes.size(), 0};
            ctx.header_format = 1;
            ctx.format_code = static_cast<uint8_t>(f.code);
            ctx.output_kind = qvx_output_uyvy;
            ctx.kernels = &qvx_kernels_for(qvx_test::tiers_to_test().back());
            qvx_test::place_context(ctx, out.planes(), qvx_output_uyvy, -1, 0, 0);
            ctx.px_left = static_cast<int16_t>(r.width);
            ctx.rows = 16;
            ASSERT_TRUE(qvx_install_kernels(ctx));
            qvx_decode_mb_row(ctx);
            EXPECT_EQ(ctx.damaged, reads_on ? 0 : 1);
            if (reads_on) {
                EXPECT_EQ(ctx.bits.pos, r.bits);
            }
            // Every pixel of the row was filled by the escapes, in the reset colour.
            for (int x = 0; x < r.width; ++x)
                ASSERT_EQ(out.bytes[2 * x + 1], 128) << "pixel " << x;
        }
    }
}

// Legacy rows through the pipeline entry, one at a time as a slice decoder runs them: a
// damaged row ends with the reader at the first bit of its bad code (the invalid prefix
// and the escape whose run passes position 63 are not consumed) and reports damage; a
// clean row of whole columns ends with px_left 0, a right-edge call with px_left at its
// width.
TEST(QuorvexDamage, LegacyRowsStopAtTheBadCodeAndKeepAPartialWidth) {
    constexpr int w = 72, h = 32;  // an 8-pixel right-edge column
    const qvx_enc::picture pic =
        qvx_test::synthetic_picture(w, h, 3, qvx_enc::sampling::s420, false);
    struct damage_case {
        qvx_enc::damage_kind kind;
        int code_bits;  // the bad code the encoder ends the row with
    } cases[] = {{qvx_enc::damage_kind::none, 0},
                 {qvx_enc::damage_kind::bad_code, 12},
                 {qvx_enc::damage_kind::run_past_63, 24}};
    for (const damage_case& c : cases) {
        qvx_enc::options opt;
        opt.form = qvx_enc::stream_form::legacy;
        opt.damaged = {c.kind, 0};
        const qvx_enc::stream s = qvx_enc::encode(pic, opt);
        qvx_test::output_buffer out(w, h, qvx_output_uyvy, false);
        alignas(32) static qvx_slice_context ctx;
        for (size_t i = 0; i < s.rows.size(); ++i) {
            const qvx_enc::row_span& row = s.rows[i];
            SCOPED_TRACE("damage " + std::to_string(static_cast<int>(c.kind)) + " row " +
                         std::to_string(i));
            clear_slice_context(ctx);
            build_dequantiser(s.quality, ctx.dequant);
            ctx.bits = qvx_bits{s.bytes.data(), s.bytes.size(), row.begin_bit};
            ctx.format_code = static_cast<uint8_t>(s.format_code);
            ctx.output_kind = qvx_output_uyvy;
            ctx.kernels = &qvx_kernels_for(qvx_test::tiers_to_test().back());
            qvx_test::place_context(ctx, out.planes(), qvx_output_uyvy, row.field, row.line, row.x);
            ctx.px_left = static_cast<int16_t>(row.width);
            ctx.rows = static_cast<int16_t>(row.rows);
            ASSERT_TRUE(qvx_install_kernels(ctx));
            qvx_decode_mb_row(ctx);
            if (i == 0 && c.kind != qvx_enc::damage_kind::none) {
                EXPECT_EQ(ctx.damaged, 1);
                EXPECT_EQ(ctx.bits.pos, row.end_bit - c.code_bits);
                continue;
            }
            EXPECT_EQ(ctx.damaged, 0);
            EXPECT_EQ(ctx.bits.pos, row.end_bit);
            EXPECT_EQ(ctx.px_left, row.width % 16);
        }
    }
}
