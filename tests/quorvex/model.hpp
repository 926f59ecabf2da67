// Test helpers: synthetic pictures, output buffers, and the scalar model that renders an
// encoder's macroblock plan into the bytes the decoder must write.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvex/cpu_tier.hpp"
#include "quorvex/decompressor.hpp"
#include "tools/quorvex_encoder/encoder.hpp"

namespace qvx_test {

// Gradients, texture, noise and flat areas (so skips and DC-only blocks occur).
qvx_enc::picture422 synthetic_picture(int width, int height, unsigned seed);
// The same in any chroma sampling, with an alpha channel (opaque, uniform, ramp and texture
// areas) when asked.
qvx_enc::picture synthetic_picture(int width, int height, unsigned seed, qvx_enc::sampling chroma,
                                   bool alpha);

// The five coded formats: code, chroma sampling, coded alpha.
struct format_case {
    int code;
    qvx_enc::sampling chroma;
    bool alpha;
};
extern const format_case formats[5];

// Output planes for one picture, with a guard band after each line and after the planes.
struct output_buffer {
    int width, height, kind;
    bool alpha;
    int32_t stride;
    std::vector<uint8_t> bytes;

    output_buffer(int w, int h, int output_kind, bool with_alpha);
    qiv::quorvex::qvx_planes planes();
};

// The scalar reference and every tier this processor runs.
std::vector<qiv::quorvex::qvx_tier> tiers_to_test();

// Puts the automatic tier choice back when a test that forces tiers ends.
class tier_guard {
public:
    ~tier_guard() { qiv::quorvex::qvx_force_tier(qiv::quorvex::qvx_tier::automatic); }
};

// Points the context's planes and strides at pixel x of `line` (a line of field 0 or 1 of
// an interleaved frame when field is not -1).
void place_context(qiv::quorvex::qvx_slice_context& ctx, const qiv::quorvex::qvx_planes& planes,
                   int kind, int field, int line, int x);

// Renders the plan with the scalar reference kernels.
void render_model(const qvx_enc::stream& s, output_buffer& out);
// Line `y` as the decoder fills a row that did not decode: black, and opaque in the alpha.
void black_line(output_buffer& out, int y);

}  // namespace qvx_test
