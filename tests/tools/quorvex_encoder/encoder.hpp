// Test-only Quorvex encoder for 4:2:2 pictures: forward DCT, quantisation, DC prediction,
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

enum class stream_form { header, legacy };

struct options {
    int quality = 90;  // header form 1..155, legacy form 50..100
    stream_form form = stream_form::header;
    bool eight_bit_dc = false;  // header form only
    bool fields = false;        // legacy form only: two interleaved fields
    bool skips = true;          // header form: code uniform macroblocks as skip runs
    bool block_codes = true;    // header form: DC-only block codes where they fit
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
    int16_t pred[3];  // Y, Cb, Cr predictors a skipped macroblock is filled with
    block_plan blocks[8];
};

struct stream {
    std::vector<uint8_t> bytes;
    std::vector<mb_plan> plan;
    int quality = 0;
    bool eight_bit_dc = false;
};

stream encode(const picture422& pic, const options& opt);

// Building blocks, exposed for bit-level tests.
void put_dc_difference(bit_writer& w, bool chroma, int diff);
void put_ac(bit_writer& w, int run, int level);  // code and sign, or an escape
void put_escape(bit_writer& w, int run, int level_field);
void put_skip_run(bit_writer& w, int run);  // escapes for every 31
void forward_dct(const double in[64], double out[64]);

}  // namespace qvx_enc
