// Test helpers: synthetic pictures, output buffers and the scalar rendering model.
#include "quorvex/model.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include "quorvex/kernels/kernel_table.hpp"
#include "quorvex/tables.hpp"

namespace qvx_test {

using namespace qiv::quorvex;

// Makes repeatable test pictures and turns an encoder's macroblock plan into reference output
// bytes. A picture goes to the encoder, whose stream holds both the coded bytes for the decoder
// and the plan for render_model. render_model takes the planes of an output_buffer, points one
// reused slice context at each macroblock through place_context, and runs the scalar kernels to
// fill it or to transform and store it. Buffers start as 0xCD and comparisons cover guard bytes
// too, so a missing or stray write shows up as a difference.
qvx_enc::picture422 synthetic_picture(int width, int height, unsigned seed) {
    qvx_enc::picture422 p(width, height);
    // The distribution's mapping is left to the standard library, so a seed repeats a picture
    // within one build but not necessarily across libraries; expected bytes must be rendered, not
    // stored.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-6, 6);
    const int cw = p.chroma_width();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int v;
            if (x < width / 4) {
                v = 90;  // flat band: skipped macroblocks
            } else if (x < width / 2) {
                // A diagonal gradient held within 16 to 235: x 10, y 0 gives 16 + 30 = 46, and the
                // remainder wraps it back to 16.
                v = 16 + (x * 3 + y * 2) % 220;
            } else if (x < 3 * width / 4) {
                v = ((x / 4 + y / 4) & 1) ? 200 : 40;
            } else {
                v = 128 + noise(rng) * 5;
            }
            p.y[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
        for (int x = 0; x < cw; ++x) {
            // Chroma sample x covers luma columns 2x and 2x + 1, so the flat bands line up: at
            // width 40 luma is flat below 10 and chroma below 5.
            const bool flat = 2 * x < width / 4;
            p.cb[static_cast<size_t>(y) * cw + x] =
                static_cast<uint8_t>(flat ? 110 : 64 + (x + y) % 128);
            p.cr[static_cast<size_t>(y) * cw + x] =
                static_cast<uint8_t>(flat ? 150 : std::clamp(128 + noise(rng) * 6, 0, 255));
        }
    }
    return p;
}

qvx_enc::picture synthetic_picture(int width, int height, unsigned seed, qvx_enc::sampling chroma,
                                   bool alpha) {
    const qvx_enc::picture422 base = synthetic_picture(width, height, seed);
    qvx_enc::picture p(width, height, chroma, alpha);
    p.y = base.y;
    // Only the luma of base is kept. A generator of its own, seeded one higher, draws the chroma
    // noise afresh for the requested chroma size.
    std::mt19937 rng(seed + 1);
    std::uniform_int_distribution<int> noise(-6, 6);
    const int cw = p.chroma_width(), ch = p.chroma_height();
    const int x_scale = chroma == qvx_enc::sampling::s444 ? 1 : 2;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            const bool flat = x_scale * x < width / 4;
            const size_t i = static_cast<size_t>(y) * cw + x;
            p.cb[i] = static_cast<uint8_t>(flat ? 110 : 64 + (x + 2 * y) % 128);
            p.cr[i] = static_cast<uint8_t>(flat ? 150 : std::clamp(128 + noise(rng) * 6, 0, 255));
        }
    }
    if (alpha) {
        // Opaque where the picture is flat (skips and uniform alpha), then a ramp, a
        // transparent band and a textured band.
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                int v;
                // The tile test works on whole 16x16 tiles and comes first, so it also puts opaque
                // tiles into the later bands: x 32, y 16 gives 2 + 1 = 3.
                if (x < width / 4 || (x / 16 + y / 16) % 3 == 0) {
                    v = 255;
                } else if (x < width / 2) {
                    v = (x * 5 + y) % 256;
                } else if (x < 3 * width / 4) {
                    v = 0;
                } else {
                    v = ((x / 2 + y / 3) & 1) ? 230 : 20;
                }
                p.a[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(v);
            }
        }
    }
    return p;
}

const format_case formats[5] = {
    {qvx_format_420, qvx_enc::sampling::s420, false},
    {qvx_format_422, qvx_enc::sampling::s422, false},
    {qvx_format_444, qvx_enc::sampling::s444, false},
    {qvx_format_422_alpha, qvx_enc::sampling::s422, true},
    {qvx_format_444_alpha, qvx_enc::sampling::s444, true},
};

std::vector<qvx_tier> tiers_to_test() {
    std::vector<qvx_tier> out = {qvx_tier::scalar};
    for (qvx_tier t : {qvx_tier::sse41, qvx_tier::avx, qvx_tier::avx2}) {
        // Relies on the enum values rising with the tier; a processor below a tier skips it, and
        // scalar stays first.
        if (static_cast<int>(t) <= static_cast<int>(qvx_detected_tier()))
            out.push_back(t);
    }
    return out;
}

output_buffer::output_buffer(int w, int h, int output_kind, bool with_alpha)
    : width(w), height(h), kind(output_kind), alpha(with_alpha) {
    // Two pixels share 4 bytes, so an odd width rounds up to a whole pair: 37 pixels make 19
    // pairs, 76 bytes, and a stride of 100.
    const int pairs = (w + 1) / 2;
    stride = 4 * pairs + 24;  // guard bytes after every line
    const size_t plane = static_cast<size_t>(stride) * h;
    const size_t planes = kind == qvx_output_p216 ? 2 : 1;
    bytes.assign(plane * (planes + (alpha ? 1 : 0)) + 64, 0xCD);
}

qvx_planes output_buffer::planes() {
    const size_t plane = static_cast<size_t>(stride) * height;
    qvx_planes p;
    p.plane0 = bytes.data();
    p.stride0 = stride;
    if (kind == qvx_output_p216) {
        p.plane1 = bytes.data() + plane;
        p.stride1 = stride;
    }
    if (alpha) {
        p.alpha = bytes.data() + plane * (kind == qvx_output_p216 ? 2 : 1);
        // 8-bit alpha takes half the stride, like the port's UYVA layout.
        p.alpha_stride = kind == qvx_output_p216 ? stride : stride / 2;
    }
    return p;
}

void place_context(qvx_slice_context& ctx, const qvx_planes& planes, int kind, int field, int line,
                   int x) {
    const int step = field < 0 ? 1 : 2;
    const int frame_line = field < 0 ? line : 2 * line + field;
    ctx.stride0 = planes.stride0 * step;
    ctx.stride1 = planes.stride1 * step;
    ctx.alpha_stride = planes.alpha_stride * step;
    ctx.plane0 = planes.plane0 + static_cast<intptr_t>(frame_line) * planes.stride0 + 2 * x;
    if (planes.plane1)
        ctx.plane1 = planes.plane1 + static_cast<intptr_t>(frame_line) * planes.stride1 + 2 * x;
    if (planes.alpha) {
        ctx.alpha_plane = planes.alpha + static_cast<intptr_t>(frame_line) * planes.alpha_stride +
                          (kind == qvx_output_p216 ? 2 : 1) * x;
    }
}

void render_model(const qvx_enc::stream& s, output_buffer& out) {
    const qvx_kernel_table& k = scalar::kernel_table;
    const int s16 = out.kind == qvx_output_p216 ? 1 : 0;
    const int dc8 = s.eight_bit_dc ? 1 : 0;
    const qvx_planes planes = out.planes();
    alignas(32) static thread_local qvx_slice_context ctx;
    const bool coded_alpha = s.format_code == 7 || s.format_code == 9;
    const int chroma = s.format_code == 0                         ? chroma_420
                       : s.format_code == 4 || s.format_code == 9 ? chroma_444
                                                                  : chroma_422;
    // The colour blocks a format codes: 0-3 luma and 4, 6 (4:2:0), 4-7 (4:2:2), 4-11 (4:4:4).
    bool colour_slot[12] = {
        true, true, true, true, true, chroma != chroma_420, true, chroma != chroma_420};
    for (int slot = 8; slot < 12; ++slot)
        colour_slot[slot] = chroma == chroma_444;
    for (const qvx_enc::mb_plan& mb : s.plan) {
        // Nothing may carry over from the previous macroblock, so the context is cleared before
        // the dequantiser, position and predictors are set.
        clear_slice_context(ctx);
        build_dequantiser(s.quality, ctx.dequant);
        if (dc8)
            ctx.dequant[0] = 128;
        ctx.output_kind = static_cast<uint8_t>(out.kind);
        place_context(ctx, planes, out.kind, mb.field, mb.line, mb.x);
        ctx.px_left = static_cast<int16_t>(mb.px_left);
        ctx.rows = static_cast<int16_t>(mb.rows);
        const int ph = mb.rows < 16 ? 1 : 0;
        // The plan carries each macroblock's own DC predictions, so the model keeps no running
        // predictor and depends on no row order.
        std::memcpy(ctx.dc_pred, mb.pred, sizeof mb.pred);
        if (mb.skipped) {
            // A skipped macroblock has no coefficients to transform: colour comes from the DC
            // predictions, and alpha from them too if coded, else it is opaque.
            const int fill_alpha =
                !planes.alpha ? fill_no_alpha : (coded_alpha ? fill_alpha_dc : fill_opaque);
            k.fill[s16][fill_alpha][dc8][ph](ctx, 1);
            continue;
        }
        for (int slot = 0; slot < 16; ++slot) {
            const bool alpha_slot = slot >= 12;
            // Slots 12 to 15 hold alpha. They are passed over when the format codes none or the
            // alpha is uniform, which alpha_fill_dc handles below in one call.
            if (alpha_slot ? !coded_alpha || mb.alpha_uniform : !colour_slot[slot])
                continue;
            std::memcpy(ctx.blocks[slot], mb.blocks[slot].coef, 128);
            (mb.blocks[slot].idct ? k.idct[s16] : k.dc_fill[s16][dc8])(ctx, ctx.blocks[slot]);
        }
        if (coded_alpha && mb.alpha_uniform)
            k.alpha_fill_dc[s16][dc8](ctx);
        // At width 40 the macroblock at x 32 has 8 pixels left and takes edge_w; fewer than 16
        // rows add edge_h.
        const int edge = (mb.px_left >= 16 ? edge_full : edge_w) | (ph ? edge_h : 0);
        k.store[chroma][s16][edge](ctx);
        if (planes.alpha) {
            (coded_alpha ? k.alpha_store_dct : k.alpha_store_opaque)[s16][edge](ctx);
        }
    }
    // A field-coded frame of odd height: its last line lies in neither field's rows, and
    // the decoder fills it as a row that did not decode.
    const bool fields = !s.plan.empty() && s.plan.front().field >= 0;
    if (fields && out.height % 2 != 0)
        black_line(out, out.height - 1);
}

void black_line(output_buffer& out, int y) {
    const qvx_planes planes = out.planes();
    const size_t pairs = static_cast<size_t>(out.width + 1) / 2;
    // Sixteen-bit samples are little-endian, so the low byte falls on even offsets. The length
    // covers pixel pairs only and leaves the guard bytes alone.
    const auto fill = [&](uint8_t* plane, int32_t stride, size_t bytes, uint8_t even, uint8_t odd) {
        uint8_t* line = plane + static_cast<ptrdiff_t>(y) * stride;
        for (size_t i = 0; i < bytes; ++i)
            line[i] = i % 2 == 0 ? even : odd;
    };
    if (out.kind == qvx_output_p216) {
        fill(planes.plane0, planes.stride0, 4 * pairs, 0x00, 0x10);  // Y 16 << 8
        fill(planes.plane1, planes.stride1, 4 * pairs, 0x00, 0x80);  // Cb, Cr 128 << 8
        if (planes.alpha)
            fill(planes.alpha, planes.alpha_stride, 4 * pairs, 0xFF, 0xFF);
        return;
    }
    fill(planes.plane0, planes.stride0, 4 * pairs, 0x80, 0x10);  // Cb 128, Y 16, Cr 128, Y 16
    if (planes.alpha)
        fill(planes.alpha, planes.alpha_stride, 2 * pairs, 0xFF, 0xFF);
}

}  // namespace qvx_test
