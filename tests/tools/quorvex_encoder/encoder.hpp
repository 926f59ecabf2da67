// Test-only Quorvex encoder for 4:2:0, 4:2:2 and 4:4:4 pictures, with or without a coded
// alpha channel: forward DCT, quantisation, DC prediction,
// run/level codes with escapes, skip runs and block codes (header form), legacy slices
// with fields and the right-edge column. Besides the stream it returns the plan of every
// macroblock (coefficients and how each block is rebuilt), from which a test renders the
// picture the decoder must produce.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/quorvex_encoder/bit_writer.hpp"

namespace qvx_enc {

// A planar 8-bit 4:2:2 picture: one chroma sample per pixel pair.
struct picture422 {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, cb, cr;

    picture422() = default;
    picture422(int w, int h);
    int chroma_width() const { return (width + 1) / 2; }
};

// Chroma sampling of a picture; with an alpha channel it selects the format code too.
enum class sampling { s420, s422, s444 };

// A planar 8-bit picture in any of the coded layouts. Chroma planes hold chroma_width() x
// chroma_height() samples; `a` is empty for a picture without alpha.
struct picture {
    int width = 0;
    int height = 0;
    sampling chroma = sampling::s422;
    std::vector<uint8_t> y, cb, cr, a;

    picture() = default;
    picture(int w, int h, sampling s, bool with_alpha);
    explicit picture(const picture422& p);
    int chroma_width() const { return chroma == sampling::s444 ? width : (width + 1) / 2; }
    int chroma_height() const { return chroma == sampling::s420 ? (height + 1) / 2 : height; }
    bool has_alpha() const { return !a.empty(); }
    // The format code the stream carries: 0, 2, 4, 7 or 9.
    int format_code() const;
};

enum class stream_form { header, legacy };

// Damage the encoder can put into one macroblock row, for tests of how a decoder goes on
// after it: the row's middle macroblock starts, its first block gets its DC code and then
// the damaging code, and the row ends there. `truncated` ends the row before that
// macroblock instead (the header form's row size then covers only what was written).
// `escape_after_row` (header form, a row that ends in a skip run) writes that run with
// two more escapes: the first finishes the row, the second is read after its end.
enum class damage_kind { none, bad_code, run_past_63, truncated, escape_after_row };
struct damage {
    damage_kind kind = damage_kind::none;
    int row = -1;  // index of the damaged row in stream::rows
};

struct options {
    int quality = 90;  // header form 1..155, legacy form 50..100
    stream_form form = stream_form::header;
    bool eight_bit_dc = false;  // header form only
    bool fields = false;        // legacy form only: two interleaved fields
    bool skips = true;          // header form: code uniform macroblocks as skip runs
    bool block_codes = true;    // header form: DC-only block codes where they fit
    bool alpha_flag = true;     // header form: mark uniform alpha with the alpha flag
    damage damaged;             // none by default
};

struct block_plan {
    int16_t coef[64];  // raster order; coef[0] is the DC on the stream's scale
    bool idct;         // false: rebuilt from its DC alone
};

struct mb_plan {
    int field;    // -1 progressive, else 0 or 1
    int line;     // first line of the macroblock in the picture or field
    int x;        // first pixel
    int px_left;  // pixels left in the row at this macroblock
    int rows;     // lines to write
    bool skipped;
    bool alpha_uniform;  // the alpha blocks are filled from pred[3] (header form)
    int16_t pred[4];     // Y, Cb, Cr, alpha predictors a skipped or uniform area takes
    // Block slots as the decoder numbers them: 0-3 luma, 4-11 chroma, 12-15 alpha.
    block_plan blocks[16];
};

// Where one macroblock row (or one row's piece of the legacy right-edge column) lies in the
// stream: the bit of its first code and the bit after its last, counted from bytes[0].
struct row_span {
    int field;  // -1 progressive, else 0 or 1
    int line;   // first line in the picture or field
    int x;      // first pixel
    int width;  // pixels the row decodes
    int rows;   // lines
    bool header;
    uint64_t begin_bit, end_bit;
};

struct stream {
    std::vector<uint8_t> bytes;
    std::vector<mb_plan> plan;
    std::vector<row_span> rows;
    int quality = 0;
    bool eight_bit_dc = false;
    int format_code = 2;
};

stream encode(const picture& pic, const options& opt);
stream encode(const picture422& pic, const options& opt);  // format code 2

// Building blocks, exposed for bit-level tests.
void put_dc_difference(bit_writer& w, bool chroma, int diff);
void put_ac(bit_writer& w, int run, int level);  // code and sign, or an escape
void put_escape(bit_writer& w, int run, int level_field);
void put_skip_run(bit_writer& w, int run);  // escapes for every 31
void forward_dct(const double in[64], double out[64]);

}  // namespace qvx_enc
