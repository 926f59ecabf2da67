// The test-only Quorvex encoder.
#include "tools/quorvex_encoder/encoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tools/quorvex_encoder/code_tables.hpp"

namespace qvx_enc {

// Turns a planar picture into a Quorvex stream, in the header form or the legacy form. encode
// writes the stream header and then drives a coder over macroblock rows: samples are fetched,
// transformed and quantised into block plans, and the plans are written as codes against running
// DC predictors. The coder appends to the plan and the row spans of the result as it goes. Every
// row or slice is built in its own bit writer behind a 24-bit size, so spans are first counted in
// that writer and then shifted to their final place, before the bytes are appended.
picture422::picture422(int w, int h)
    : width(w),
      height(h),
      y(static_cast<size_t>(w) * h),
      cb(static_cast<size_t>((w + 1) / 2) * h),
      cr(static_cast<size_t>((w + 1) / 2) * h) {}

// Starts out black with neutral chroma, and opaque if alpha is wanted. An empty alpha plane is
// what marks a picture without alpha, so a is left unsized otherwise.
picture::picture(int w, int h, sampling s, bool with_alpha) : width(w), height(h), chroma(s) {
    const size_t n = static_cast<size_t>(w) * h;
    const size_t c = static_cast<size_t>(chroma_width()) * chroma_height();
    y.assign(n, 0);
    cb.assign(c, 128);
    cr.assign(c, 128);
    if (with_alpha)
        a.assign(n, 255);
}

picture::picture(const picture422& p)
    : width(p.width), height(p.height), chroma(sampling::s422), y(p.y), cb(p.cb), cr(p.cr) {}

// A 4:2:0 picture reports 0 even when it has an alpha plane, in step with coded_alpha, which
// leaves that alpha out of the stream.
int picture::format_code() const {
    switch (chroma) {
        case sampling::s420:
            return 0;
        case sampling::s422:
            return has_alpha() ? 7 : 2;
        default:
            return has_alpha() ? 9 : 4;
    }
}

namespace {

constexpr double pi = 3.14159265358979323846;
// Same matrix as the decoder's dequantiser, written out here on its own.
constexpr int intra_matrix[8][8] = {
    {8, 16, 19, 22, 26, 27, 29, 34},  {16, 16, 22, 24, 27, 29, 34, 37},
    {19, 22, 26, 27, 29, 34, 34, 38}, {22, 22, 26, 27, 29, 34, 37, 40},
    {22, 26, 27, 29, 32, 35, 40, 48}, {26, 27, 29, 32, 35, 40, 48, 58},
    {26, 27, 29, 34, 38, 46, 56, 69}, {27, 29, 35, 38, 46, 56, 69, 83}};
constexpr int scan[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                          12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                          35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                          58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Block slots in stream order (a format codes a prefix of the colour order), the alpha
// order, and the DC component of every slot: 0 Y, 1 Cb, 2 Cr, 3 alpha.
constexpr int colour_order[12] = {0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11};
constexpr int alpha_order[4] = {12, 14, 13, 15};
constexpr int slot_component[16] = {0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 3, 3};

// Four luma blocks plus two, four or eight chroma blocks.
int colour_blocks(sampling s) {
    return s == sampling::s420 ? 6 : s == sampling::s422 ? 8 : 12;
}

// Step for raster position k, in sixteenths. Quality 90 gives 10 * 16 = 160 at k = 1, quality 100
// gives 0, and a quality above 100 gives a negative step, which the cast to int16_t preserves.
int dequant_entry(int q, int k) {
    if (k == 0)
        return 16;
    return static_cast<int16_t>(static_cast<uint16_t>((100 - q) * intra_matrix[k / 8][k % 8]));
}

// Number of bits needed for v: 5 gives 3 and 0 gives 0. v must not be negative, as shifting a
// negative value right does not reach zero.
int bit_length(int v) {
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Everything needed to encode a picture or field region.
struct coder {
    const picture& pic;
    const options& opt;
    int field;  // -1 progressive
    std::vector<mb_plan>& plan;
    // Spans of the rows written, with bits counted in the writer they went to.
    std::vector<row_span>& spans;

    int frame_line(int field_line) const {
        int fl = field < 0 ? field_line : field_line * 2 + field;
        if (fl >= pic.height)
            fl = pic.height - 1;
        return fl;
    }
    int full(const std::vector<uint8_t>& plane, int line, int x) const {
        // Pixels past the right edge repeat the last column.
        x = std::min(x, pic.width - 1);
        return plane[static_cast<size_t>(frame_line(line)) * pic.width + x];
    }
    int chroma_at(const std::vector<uint8_t>& plane, int chroma_line, int col) const {
        chroma_line = std::min(chroma_line, pic.chroma_height() - 1);
        col = std::min(col, pic.chroma_width() - 1);
        return plane[static_cast<size_t>(chroma_line) * pic.chroma_width() + col];
    }
    bool coded_alpha() const { return pic.has_alpha() && pic.chroma != sampling::s420; }
    int used_colour_blocks() const { return colour_blocks(pic.chroma); }

    // Sample (r, c) of block `slot` of the macroblock at field line `line`, pixel x.
    int source(int slot, int line, int x, int r, int c) const {
        if (slot < 4 || slot >= 12) {
            // Slots run down before they run across: the low bit picks the lower block and the
            // next bit the right one, so slot 1 is lower left and slot 2 upper right. Masking with
            // 3 lets alpha slots 12 to 15 share this layout.
            const int q = slot & 3;
            return full(slot < 4 ? pic.y : pic.a, line + 8 * (q & 1) + r, x + 8 * (q >> 1) + c);
        }
        const bool is_cb = slot_component[slot] == 1;
        const auto& plane = is_cb ? pic.cb : pic.cr;
        // Cb owns slots 4, 5, 8, 9 and Cr 6, 7, 10, 11, so both planes come out as 0, 1, 4, 5.
        const int rel = slot - (is_cb ? 4 : 6);  // 0 upper left, 1 lower left, 4 and 5 right
        switch (pic.chroma) {
            case sampling::s420:
                return chroma_at(plane, frame_line(line + 2 * r) / 2, x / 2 + c);
            case sampling::s422:
                return chroma_at(plane, frame_line(line + 8 * (rel & 1) + r), x / 2 + c);
            default:
                return chroma_at(plane, frame_line(line + 8 * (rel & 1) + r),
                                 x + (rel >= 4 ? 8 : 0) + c);
        }
    }

    std::vector<int> used_slots() const {
        // The prefix for 4:2:0 is 0, 2, 1, 3, 4, 6: the luma blocks, then one Cb and one Cr block.
        std::vector<int> slots(colour_order, colour_order + used_colour_blocks());
        if (coded_alpha())
            slots.insert(slots.end(), alpha_order, alpha_order + 4);
        return slots;
    }

    // Transform and quantise the eight blocks of the macroblock at (line, x).
    void quantise(int line, int x, block_plan (&blocks)[16]) const {
        for (const int slot : used_slots()) {
            double in[64], out[64];
            for (int r = 0; r < 8; ++r) {
                for (int c = 0; c < 8; ++c)
                    in[8 * r + c] = source(slot, line, x, r, c);
            }
            forward_dct(in, out);
            block_plan& b = blocks[slot];
            // The transform's DC is eight times the block's mean, so a flat block of 128 gives
            // 1024, or 128 on the eight-bit scale. These are also the values put_row starts its
            // predictors at.
            const int dc = opt.eight_bit_dc && opt.form == stream_form::header
                               ? std::clamp(static_cast<int>(std::lround(out[0] / 8)), 0, 255)
                               : std::clamp(static_cast<int>(std::lround(out[0])), 0, 2047);
            b.coef[0] = static_cast<int16_t>(dc);
            b.idct = false;
            for (int k = 1; k < 64; ++k) {
                const int q = dequant_entry(opt.quality, k);
                int level = 0;
                // A zero step, as at quality 100, leaves every AC level at 0 and avoids dividing
                // by zero.
                if (q != 0) {
                    level = static_cast<int>(std::lround(out[k] * 16.0 / q));
                    // The 2047 bound keeps level + 2048 inside the 12-bit escape field, and the
                    // other bound keeps level * q within 16 bits. A step of 160 limits levels to
                    // 204.
                    const int limit = std::min(2047, 32767 / std::abs(q));
                    level = std::clamp(level, -limit, limit);
                }
                b.coef[k] = static_cast<int16_t>(level);
                // One nonzero AC level is enough to need the full block syntax; otherwise the DC
                // alone describes the block.
                if (level)
                    b.idct = true;
            }
        }
    }

    static bool is_chroma(int component) { return component == 1 || component == 2; }

    void put_block(bit_writer& w, const block_plan& b, int component, int16_t& pred) const {
        // The difference is predictor minus DC, so a block brighter than its predictor gives a
        // negative number. pred is shared by the blocks of one component and must follow each
        // coded DC.
        put_dc_difference(w, is_chroma(component), pred - b.coef[0]);
        pred = b.coef[0];
        int run = 0;
        // Walks the AC levels in scan order, counting zeros between nonzero levels: 5, 0, 0, -1
        // becomes (run 0, level 5) and (run 2, level -1). Zeros after the last nonzero level are
        // not written, as the end code covers them.
        for (int p = 1; p < 64; ++p) {
            const int level = b.coef[scan[p]];
            if (!level) {
                ++run;
                continue;
            }
            put_ac(w, run, level);
            run = 0;
        }
        w.put_code(eob_code);
    }

    // A block of the header syntax when the macroblock is not all coded: its block code,
    // then its data.
    void put_block_with_code(bit_writer& w, const block_plan& b, int comp, int16_t& pred) const {
        if (b.idct) {
            w.put(0, 1);
            put_block(w, b, comp, pred);
        } else if (b.coef[0] == pred) {
            // The DC equals the predictor, so the code stands alone and the predictor stays as it
            // is.
            w.put_code("10");
        } else {
            w.put_code("11");
            // No end code follows here, because this block code announces a DC without AC data.
            put_dc_difference(w, is_chroma(comp), pred - b.coef[0]);
            pred = b.coef[0];
        }
    }

    // True when the four alpha blocks are flat and equal to the current alpha predictor. No alpha
    // DC is then written, so the predictor carries over unchanged.
    bool alpha_is_uniform(const block_plan (&blocks)[16], int16_t alpha_pred) const {
        for (const int slot : alpha_order) {
            if (blocks[slot].idct || blocks[slot].coef[0] != alpha_pred)
                return false;
        }
        return true;
    }

    // One macroblock of the legacy syntax, or of the header syntax after its skip code.
    // Returns whether the alpha went as uniform (header form, alpha flag 1).
    bool put_macroblock(bit_writer& w, const block_plan (&blocks)[16], int16_t (&pred)[4],
                        bool header) const {
        const bool uniform =
            header && coded_alpha() && opt.alpha_flag && alpha_is_uniform(blocks, pred[3]);
        std::vector<int> slots(colour_order, colour_order + used_colour_blocks());
        if (coded_alpha() && !uniform)
            slots.insert(slots.end(), alpha_order, alpha_order + 4);
        // Uniform alpha blocks were left out of slots above, so they do not stop a macroblock from
        // counting as all coded.
        bool all_coded = true;
        for (const int slot : slots)
            all_coded = all_coded && blocks[slot].idct;
        // The legacy syntax has no block codes, so its flat blocks go through put_block as a DC
        // followed directly by the end code.
        if (!header || !opt.block_codes)
            all_coded = true;
        if (header)
            w.put(all_coded ? 1 : 0, 1);
        for (size_t i = 0; i < slots.size(); ++i) {
            // The alpha flag sits between the last colour block and the first alpha block. For
            // uniform alpha the loop ends at that same point and the flag is written after it.
            if (header && coded_alpha() && i == static_cast<size_t>(used_colour_blocks()))
                w.put(0, 1);  // alpha flag: the alpha blocks follow
            const int slot = slots[i];
            const int comp = slot_component[slot];
            if (all_coded) {
                put_block(w, blocks[slot], comp, pred[comp]);
            } else {
                put_block_with_code(w, blocks[slot], comp, pred[comp]);
            }
        }
        if (uniform)
            w.put(1, 1);  // alpha flag: uniform alpha, no alpha blocks
        return uniform;
    }

    // A macroblock can be skipped when its blocks are flat and match their predictors. Skipping
    // leaves the predictors untouched, so a run of skips repeats the same values.
    bool skippable(const block_plan (&blocks)[16], const int16_t (&pred)[4]) const {
        for (const int slot : used_slots()) {
            if (blocks[slot].idct || blocks[slot].coef[0] != pred[slot_component[slot]])
                return false;
        }
        return true;
    }

    // The damaged macroblock of a row: its skip code (header form), its coding bit and the
    // first block's DC code, then the code the options ask for.
    void put_damage(bit_writer& w, const block_plan (&blocks)[16], const int16_t (&pred)[4],
                    int pending_skips, bool header) const {
        if (header) {
            put_skip_run(w, pending_skips);
            // The all-coded bit means the DC code follows directly, with no block code before it.
            w.put(1, 1);  // all blocks coded
        }
        put_dc_difference(w, false, pred[0] - blocks[colour_order[0]].coef[0]);
        if (opt.damaged.kind == damage_kind::bad_code) {
            w.put(0, 12);  // no code starts with twelve zero bits
        } else {
            // The field 2049 is level 1 with the escape offset of 2048 added.
            put_escape(w, 63, 2049);  // its coefficient would land past position 63
        }
    }

    // A macroblock row: `width` pixels from x0, `rows` lines from `line`.
    void put_row(bit_writer& w, int line, int x0, int width, int rows, bool header) const {
        // begin_bit counts from the start of this writer, whose first 24 bits hold the size;
        // shift_spans moves it later.
        spans.push_back({field, line, x0, width, rows, header, w.bit_count(), 0});
        // The new span's index is the row number, so damaged.row counts rows in the order they are
        // written, across slices and fields.
        const bool damaged_row = opt.damaged.kind != damage_kind::none &&
                                 opt.damaged.row == static_cast<int>(spans.size()) - 1;
        // The division comes first, which lands on a macroblock boundary: a width of 48 gives 16,
        // the second of three.
        const int damaged_x = (width - 1) / 32 * 16;  // the middle macroblock
        // Predictors restart with each row, so a row can be decoded without the ones before it.
        const int16_t start = opt.eight_bit_dc && header ? 128 : 1024;
        int16_t pred[4] = {start, start, start, start};
        int pending_skips = 0;
        for (int x = 0; x < width; x += 16) {
            mb_plan mb{};
            mb.field = field;
            mb.line = line;
            mb.x = x0 + x;
            mb.px_left = width - x;
            mb.rows = rows;
            quantise(line, x0 + x, mb.blocks);
            // Leaving here adds no plan entry for this macroblock or the ones to its right.
            if (damaged_row && x == damaged_x &&
                opt.damaged.kind != damage_kind::escape_after_row) {
                if (opt.damaged.kind != damage_kind::truncated)
                    put_damage(w, mb.blocks, pred, pending_skips, header);
                spans.back().end_bit = w.bit_count();
                return;
            }
            if (header && opt.skips && skippable(mb.blocks, pred)) {
                mb.skipped = true;
                std::copy(pred, pred + 4, mb.pred);
                ++pending_skips;
                plan.push_back(mb);
                continue;
            }
            if (header) {
                // Written before each coded macroblock of the header form, even for a run of 0,
                // which takes a single 1 bit.
                put_skip_run(w, pending_skips);
                pending_skips = 0;
            }
            // Saved before the blocks are written, because put_macroblock moves the predictors on.
            std::copy(pred, pred + 4, mb.pred);
            mb.alpha_uniform = put_macroblock(w, mb.blocks, pred, header);
            plan.push_back(mb);
        }
        // Skips at the end of the row have no coded macroblock after them to flush the run, so it
        // is written here.
        if (pending_skips) {
            const bool escapes = damaged_row && opt.damaged.kind == damage_kind::escape_after_row;
            // 62 is twice 31, and put_skip_run takes 31 off per escape, so the run gains exactly
            // two escapes.
            put_skip_run(w, pending_skips + (escapes ? 62 : 0));
        }
        spans.back().end_bit = w.bit_count();
    }
};

// Overwrites three existing bytes, lowest first, so the space must have been reserved and the
// value must fit in 24 bits.
void put24(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
    out[at + 2] = static_cast<uint8_t>(v >> 16);
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Moves the spans from `first` on by `bytes` bytes, once their writer's bytes land there.
void shift_spans(std::vector<row_span>& spans, size_t first, size_t bytes) {
    for (size_t i = first; i < spans.size(); ++i) {
        spans[i].begin_bit += 8 * uint64_t{bytes};
        spans[i].end_bit += 8 * uint64_t{bytes};
    }
}

// The four legacy slices of one picture or field.
std::vector<uint8_t> legacy_slices(const coder& c) {
    const int height = c.pic.height, width = c.pic.width;
    const int step = c.field < 0 ? 1 : 2;
    // Rows are 16 lines of the field, thus 32 picture lines when there are two fields. A height of
    // 100 gives 6 whole rows and 4 partial lines progressive, or 3 rows and 2 lines per field.
    const int whole_rows = height / (16 * step);
    const int partial = (height - whole_rows * 16 * step) / step;
    const int whole_width = width / 16 * 16;
    // The edge column has an even width: a picture 37 pixels wide codes 32 in whole macroblocks
    // and 4 in the edge.
    const int edge = (width % 16) & ~1;
    std::vector<uint8_t> out;
    for (int s = 0; s < 4; ++s) {
        const size_t first_span = c.spans.size();
        bit_writer w;
        // Reserves the slice size, filled in once the length is known; that size includes these
        // three bytes.
        w.put(0, 24);
        if (whole_width > 0) {
            // Rows are dealt out to the four slices in turn, so slice 1 takes rows 1, 5, 9 and so
            // on.
            for (int r = s; r < whole_rows; r += 4)
                c.put_row(w, 16 * r, 0, whole_width, 16, false);
            // The partial row goes to the slice whose turn it is: after 6 whole rows that is slice
            // 2.
            if (partial > 0 && whole_rows % 4 == s) {
                c.put_row(w, 16 * whole_rows, 0, whole_width, partial, false);
            }
        }
        // The right-edge column follows the last slice's own rows, in pieces of up to 16 field
        // lines.
        if (s == 3 && edge > 0) {
            // ey counts picture lines, while put_row expects field lines, hence the division by
            // step.
            for (int ey = 0; ey < height; ey += 16 * step) {
                const int lines = ey + 16 * step <= height ? 16 : (height - ey) / step;
                if (lines > 0)
                    c.put_row(w, ey / step, whole_width, edge, lines, false);
            }
        }
        std::vector<uint8_t> bytes = w.take();
        put24(bytes, 0, static_cast<uint32_t>(bytes.size()));
        // out does not hold this slice yet, so its size is the slice's offset. encode shifts the
        // spans again by what precedes the slices.
        shift_spans(c.spans, first_span, out.size());
        append(out, bytes);
    }
    return out;
}

}  // namespace

void forward_dct(const double in[64], double out[64]) {
    // Orthonormal 8x8 DCT-II, separable: rows, then columns.
    static const auto basis = [] {
        std::array<double, 64> b{};
        for (int u = 0; u < 8; ++u) {
            // The smaller factor for u = 0 gives the constant basis row unit length like the
            // others.
            const double cu = u ? 0.5 : 0.5 * std::sqrt(0.5);
            for (int x = 0; x < 8; ++x)
                b[8 * u + x] = cu * std::cos((2 * x + 1) * u * pi / 16);
        }
        return b;
    }();
    double rows[64];
    for (int y = 0; y < 8; ++y) {
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int x = 0; x < 8; ++x)
                sum += basis[8 * u + x] * in[8 * y + x];
            rows[8 * y + u] = sum;
        }
    }
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y)
                sum += basis[8 * v + y] * rows[8 * y + u];
            out[8 * v + u] = sum;
        }
    }
}

void put_dc_difference(bit_writer& w, bool chroma, int diff) {
    const int size = bit_length(std::abs(diff));
    w.put_code(dc_size_code(chroma, size));
    // Negative differences use the lower half of the range: 5 is written as 5 in three bits, and
    // -5 as -5 + 8 - 1 = 2. A difference of 0 is complete with its size code.
    if (size)
        w.put(static_cast<uint32_t>(diff > 0 ? diff : diff + (1 << size) - 1), size);
}

void put_escape(bit_writer& w, int run, int level_field) {
    w.put_code(escape_code);
    w.put(static_cast<uint32_t>(run), 6);
    w.put(static_cast<uint32_t>(level_field), 12);
}

void put_ac(bit_writer& w, int run, int level) {
    // The table is searched by magnitude. Without a code, the escape carries the sign in its
    // offset field, so no sign bit follows: run 0, level -41 is written as 2007.
    const std::string& code = ac_code(run, std::abs(level));
    if (code.empty()) {
        put_escape(w, run, level + 2048);
        return;
    }
    w.put_code(code);
    w.put(level < 0 ? 1 : 0, 1);
}

void put_skip_run(bit_writer& w, int run) {
    // An escape is five zero bits with no closing 1. The remainder is at most 30, which needs at
    // most four leading zeros, so the two cannot be confused.
    while (run >= 31) {
        w.put(0, 5);
        run -= 31;
    }
    // A run of 5 gives k = 2 and v = 2: two zeros, a 1, then 2 in two bits.
    const int k = bit_length(run + 1) - 1;  // run = 2^k - 1 + v
    const int v = run - ((1 << k) - 1);
    w.put(0, k);
    w.put(1, 1);
    w.put(static_cast<uint32_t>(v), k);
}

stream encode(const picture422& pic, const options& opt) {
    return encode(picture(pic), opt);
}

stream encode(const picture& pic, const options& opt) {
    stream s;
    s.format_code = pic.format_code();
    s.quality = opt.quality;
    const bool header = opt.form == stream_form::header;
    s.eight_bit_dc = header && opt.eight_bit_dc;
    if (header) {
        // Quality is stored plus 100, so its range 1..155 fills 101..255, above the 50..100 a
        // legacy stream starts with. Width and height follow as 16 bits, low byte first.
        s.bytes = {static_cast<uint8_t>(opt.quality + 100),        static_cast<uint8_t>(pic.width),
                   static_cast<uint8_t>(pic.width >> 8),           static_cast<uint8_t>(pic.height),
                   static_cast<uint8_t>(pic.height >> 8),          0,
                   static_cast<uint8_t>(opt.eight_bit_dc ? 1 : 0), 0};
        coder c{pic, opt, -1, s.plan, s.rows};
        // Each row has its own writer, so it starts on a byte boundary and carries its own size.
        for (int line = 0; line < pic.height; line += 16) {
            bit_writer w;
            w.put(0, 24);
            c.put_row(w, line, 0, pic.width, std::min(16, pic.height - line), true);
            std::vector<uint8_t> bytes = w.take();
            put24(bytes, 0, static_cast<uint32_t>(bytes.size()));
            // put_row added exactly one span, the last one, and s.bytes still ends where this row
            // will begin.
            shift_spans(s.rows, s.rows.size() - 1, s.bytes.size());
            append(s.bytes, bytes);
        }
        return s;
    }
    // The three bytes after the quality hold 4, the length of this header, unless fields are
    // coded, when they are overwritten below.
    s.bytes = {static_cast<uint8_t>(opt.quality), 4, 0, 0};
    // The slices of a picture or field, placed after the bytes written so far.
    auto put_slices = [&](int field) {
        const size_t first_span = s.rows.size();
        const std::vector<uint8_t> slices = legacy_slices(coder{pic, opt, field, s.plan, s.rows});
        shift_spans(s.rows, first_span, s.bytes.size());
        append(s.bytes, slices);
    };
    if (!opt.fields) {
        put_slices(-1);
        return s;
    }
    put_slices(0);
    // Must run between the two fields: the current size is then the byte offset at which the
    // second field starts.
    put24(s.bytes, 1, static_cast<uint32_t>(s.bytes.size()));
    put_slices(1);
    return s;
}

}  // namespace qvx_enc
