// Test helpers: synthetic pictures, output buffers, and the scalar model that renders an
// encoder's macroblock plan into the bytes the decoder must write.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvex/decompressor.hpp"
#include "tools/quorvex_encoder/encoder.hpp"

namespace qvx_test {

// Gradients, texture, noise and flat areas (so skips and DC-only blocks occur).
qvx_enc::picture422 synthetic_picture(int width, int height, unsigned seed);

// Output planes for one picture, with a guard band after each line and after the planes.
struct output_buffer {
    int width, height, kind;
    bool alpha;
    int32_t stride;
    std::vector<uint8_t> bytes;

    output_buffer(int w, int h, int output_kind, bool with_alpha);
    qiv::quorvex::qvx_planes planes();
};

// Renders the plan with the scalar reference kernels.
void render_model(const qvx_enc::stream& s, output_buffer& out);

}  // namespace qvx_test
