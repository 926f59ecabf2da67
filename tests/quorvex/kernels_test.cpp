// Every tier's kernels against the scalar reference, byte for byte, plus the worked
// values of the inverse transform, the DC-only fills and the uniform writers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "color/kernel_table.hpp"
#include "quorvex/cpu_tier.hpp"
#include "quorvex/drivers/mb_driver.hpp"
#include "quorvex/kernels/kernel_table.hpp"
#include "quorvex/model.hpp"
#include "quorvex/tables.hpp"

using namespace qiv::quorvex;

namespace {

// Pairs a kernel table with the lowest CPU tier able to run it, so that a table is called only
// where its instructions exist.
struct tier_case {
    const char* name;
    const qvx_kernel_table* table;
    qvx_tier needs;
};
std::vector<tier_case> supported_tiers() {
    std::vector<tier_case> all = {{"sse41", &tier_sse41::kernel_table, qvx_tier::sse41},
                                  {"avx", &tier_avx::kernel_table, qvx_tier::avx},
                                  {"avx2", &tier_avx2::kernel_table, qvx_tier::avx2}};
    std::vector<tier_case> out;
    for (const auto& t : all) {
        // The comparison relies on the tier values rising with capability. A CPU detected as AVX
        // keeps the first two entries and drops AVX2; a CPU below SSE4.1 gets an empty list, and
        // the comparisons then run no rounds.
        if (static_cast<int>(t.needs) <= static_cast<int>(qvx_detected_tier()))
            out.push_back(t);
    }
    return out;
}

// A context with random blocks and predictors, planes in `mem`.
struct kernel_fixture {
    // The plane pointers in here point into `mem` of the same fixture, so a plain copy of the
    // context still refers to the source's buffer until the pointers are moved over.
    alignas(32) qvx_slice_context ctx;
    std::vector<uint8_t> mem;
    static constexpr int stride = 80;

    // Draws everything random from the caller's generator, so the same seed and the same sequence
    // of calls give the same inputs.
    void reset(std::mt19937& rng, bool s16) {
        clear_slice_context(ctx);
        // Three planes of 80 * 16 = 1280 bytes plus 64 spare bytes. The non-zero pattern lets a
        // write outside the area the reference touches show up in the comparison.
        mem.assign(stride * 16 * 3 + 64, 0xA5);
        for (auto& b : ctx.blocks) {
            // For 16-bit output the blocks hold samples from 0 to 2047; otherwise all 16 bits are
            // random, so that each half can be any byte value.
            for (auto& v : b)
                v = static_cast<int16_t>(s16 ? rng() % 2048 : rng());
        }
        // Predictors run from -200 to 4199, past both ends of the 0 to 2047 range, so the clamping
        // at either end is exercised.
        for (auto& p : ctx.dc_pred)
            p = static_cast<int16_t>(static_cast<int>(rng() % 4400) - 200);
        build_dequantiser(static_cast<int>(rng() % 100), ctx.dequant);
        ctx.plane0 = mem.data();
        ctx.plane1 = mem.data() + stride * 16;
        ctx.alpha_plane = mem.data() + stride * 32;
        ctx.stride0 = ctx.stride1 = ctx.alpha_stride = stride;
        // From -8 to 31: a row already finished, a partial macroblock and more than one macroblock
        // all occur.
        ctx.px_left = static_cast<int16_t>(static_cast<int>(rng() % 40) - 8);
        ctx.rows = static_cast<int16_t>(rng() % 17);
    }
};

// Compares what a kernel may change: plane bytes, blocks, and the positions it leaves for the next
// macroblock. A failed ASSERT here returns from this helper only, so the caller's loop goes on to
// the next round.
void expect_same(const kernel_fixture& a, const kernel_fixture& b, const char* what,
                 const char* tier) {
    ASSERT_EQ(a.mem, b.mem) << what << " on " << tier;
    ASSERT_EQ(0, std::memcmp(a.ctx.blocks, b.ctx.blocks, sizeof a.ctx.blocks))
        << what << " on " << tier;
    // The two fixtures own different buffers, so the pointers are compared as offsets from their
    // own start.
    EXPECT_EQ(a.ctx.plane0 - a.mem.data(), b.ctx.plane0 - b.mem.data()) << what;
    EXPECT_EQ(a.ctx.px_left, b.ctx.px_left) << what;
    EXPECT_EQ(a.ctx.alpha_plane - a.mem.data(), b.ctx.alpha_plane - b.mem.data()) << what;
}

// Runs `call` on two identical fixtures, once with the scalar table and once with the tier's, and
// compares the results. The callable may alter its context first, as long as it does so from the
// context alone, because it runs once for each side.
template <typename Call>
void compare_tiers(const char* what, bool s16, Call call, int rounds = 300) {
    for (const auto& tier : supported_tiers()) {
        // Seeding anew for each tier gives them all the same inputs, so a failure on one tier can
        // be set against a pass on another.
        std::mt19937 rng(1234);
        for (int i = 0; i < rounds; ++i) {
            kernel_fixture ref, got;
            ref.reset(rng, s16);
            got.ctx = ref.ctx;
            got.mem = ref.mem;
            // The copied context still points into `ref.mem`. Without moving the three pointers
            // the tier's kernel would write into the reference's buffer and leave its own
            // untouched.
            got.ctx.plane0 = got.mem.data() + (ref.ctx.plane0 - ref.mem.data());
            got.ctx.plane1 = got.mem.data() + (ref.ctx.plane1 - ref.mem.data());
            got.ctx.alpha_plane = got.mem.data() + (ref.ctx.alpha_plane - ref.mem.data());
            // Drawn once for both calls, from 1 to 31; callables for kernels that take no run
            // length ignore it.
            const int run = 1 + static_cast<int>(rng() % 31);
            call(scalar::kernel_table, ref.ctx, run);
            call(*tier.table, got.ctx, run);
            expect_same(ref, got, what, tier.name);
        }
    }
}

}  // namespace

// The first index of the block tables picks the output precision, 0 for bytes and 1 for 16-bit
// samples; the fills take a second one for an 8-bit DC.
TEST(QuorvexKernels, BlockKernelsMatchTheReferenceOnEveryTier) {
    for (int s16 = 0; s16 < 2; ++s16) {
        compare_tiers("idct", s16, [&](const qvx_kernel_table& t, qvx_slice_context& c, int) {
            for (int b = 0; b < 16; ++b) {
                // The remainder keeps its sign, so blocks 0 to 7 hold coefficients from -2047 to
                // 2047 (-5000 becomes -904) and the others nearly the full 16-bit range, where
                // wrapping and saturation must agree too. In the 16-bit rounds the values already
                // lie within 0 to 2047 and stay as they are.
                for (int i = 0; i < 64; ++i)
                    c.blocks[b][i] = static_cast<int16_t>(c.blocks[b][i] % (b < 8 ? 2048 : 32768));
                t.idct[s16](c, c.blocks[b]);
            }
        });
        // Two distinct blocks at once, as the driver pairs them: the bytes of two single
        // transforms.
        compare_tiers("idct pair", s16, [&](const qvx_kernel_table& t, qvx_slice_context& c, int) {
            for (int b = 0; b < 16; ++b) {
                for (int i = 0; i < 64; ++i)
                    c.blocks[b][i] = static_cast<int16_t>(c.blocks[b][i] % (b < 8 ? 2048 : 32768));
            }
            // Pairs 0 with 15, 2 with 13 and so on to 14 with 1: each block is transformed exactly
            // once, and each pair joins a block of the small range with one of the large range.
            for (int b = 0; b < 16; b += 2)
                t.idct_pair[s16](c, c.blocks[b], c.blocks[15 - b]);
        });
        for (int dc8 = 0; dc8 < 2; ++dc8) {
            compare_tiers("dc fill", s16,
                          [&](const qvx_kernel_table& t, qvx_slice_context& c, int) {
                              // The blocks are left fully random here, so the DC each fill starts
                              // from is not limited to valid values.
                              for (auto& b : c.blocks)
                                  t.dc_fill[s16][dc8](c, b);
                          });
            // Takes no block argument: it works from the alpha predictor and writes the alpha
            // blocks, which the block comparison then covers.
            compare_tiers("alpha fill", s16,
                          [&](const qvx_kernel_table& t, qvx_slice_context& c, int) {
                              t.alpha_fill_dc[s16][dc8](c);
                          });
        }
    }
}

TEST(QuorvexKernels, OutputKernelsMatchTheReferenceOnEveryTier) {
    for (int s16 = 0; s16 < 2; ++s16) {
        // `edge` combines two flags, partial width and partial height, so 0 to 3 covers the four
        // variants of each store.
        for (int edge = 0; edge < 4; ++edge) {
            for (int chroma = 0; chroma < 3; ++chroma) {
                compare_tiers("store", s16,
                              [&](const qvx_kernel_table& t, qvx_slice_context& c, int) {
                                  // Variants without the width flag are tried only with a whole
                                  // macroblock of 16 pixels left, since the random value may be
                                  // smaller or even negative.
                                  if (!(edge & edge_w))
                                      c.px_left = 16;
                                  t.store[chroma][s16][edge](c);
                              });
            }
            compare_tiers("opaque alpha", s16,
                          [&](const qvx_kernel_table& t, qvx_slice_context& c, int) {
                              t.alpha_store_opaque[s16][edge](c);
                          });
            compare_tiers("dct alpha", s16,
                          [&](const qvx_kernel_table& t, qvx_slice_context& c, int) {
                              t.alpha_store_dct[s16][edge](c);
                          });
        }
        for (int alpha = 0; alpha < 3; ++alpha) {
            for (int dc8 = 0; dc8 < 2; ++dc8) {
                // `ph` picks the variant for a macroblock row of fewer than 16 lines.
                for (int ph = 0; ph < 2; ++ph) {
                    compare_tiers("fill", s16,
                                  [&](const qvx_kernel_table& t, qvx_slice_context& c, int run) {
                                      // Up to 31 macroblocks of room: keep the row inside the
                                      // buffer.
                                      c.px_left = static_cast<int16_t>(c.px_left % 40);
                                      // With at most 31 pixels left, even a run of 31 ends after
                                      // two macroblocks, 64 bytes of the 80-byte line.
                                      t.fill[s16][alpha][dc8][ph](c, run);
                                  });
                }
            }
        }
    }
}

TEST(QuorvexKernels, InverseTransformWorkedValues) {
    // Expected value of each block row for a lone DC, through the fill or the full transform. The
    // two differ on purpose: DC 1004 fills with 1004 >> 3 = 125, while the transform's rounding
    // gives 126 in all rows but the middle two. The fill does not clamp either: -8 >> 3 is -1,
    // stored as byte 255, where the transform saturates to 0.
    struct {
        bool eight_bit_dc;
        int16_t dc;
        bool force_idct;
        int u8_rows[8];
        int s16_rows[8];
    } cases[] = {
        {false,
         1004,
         false,
         {125, 125, 125, 125, 125, 125, 125, 125},
         {1004, 1004, 1004, 1004, 1004, 1004, 1004, 1004}},
        {false,
         1004,
         true,
         {126, 126, 126, 125, 125, 126, 126, 126},
         {1008, 1008, 1008, 1007, 1007, 1008, 1008, 1008}},
        {true,
         100,
         false,
         {100, 100, 100, 100, 100, 100, 100, 100},
         {800, 800, 800, 800, 800, 800, 800, 800}},
        {true,
         100,
         true,
         {100, 100, 100, 100, 100, 100, 100, 100},
         {804, 804, 804, 803, 803, 804, 804, 804}},
        {false,
         2047,
         false,
         {255, 255, 255, 255, 255, 255, 255, 255},
         {2047, 2047, 2047, 2047, 2047, 2047, 2047, 2047}},
        {false,
         2047,
         true,
         {255, 255, 255, 255, 255, 255, 255, 255},
         {2047, 2047, 2047, 2047, 2047, 2047, 2047, 2047}},
        {false,
         -8,
         false,
         {255, 255, 255, 255, 255, 255, 255, 255},
         {-8, -8, -8, -8, -8, -8, -8, -8}},
        {false, -8, true, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // The scalar table is checked as well, since agreement between tiers alone would not show an
    // error they all share.
    std::vector<const qvx_kernel_table*> tables = {&scalar::kernel_table};
    for (const auto& t : supported_tiers())
        tables.push_back(t.table);
    for (const auto& c : cases) {
        for (const qvx_kernel_table* t : tables) {
            for (int s16 = 0; s16 < 2; ++s16) {
                alignas(32) static qvx_slice_context ctx;
                // The context is static and keeps its contents between rounds; clearing it leaves
                // the DC set below as the only non-zero coefficient.
                clear_slice_context(ctx);
                build_dequantiser(90, ctx.dequant);
                // Must follow the build, which would overwrite it. An 8-bit DC is scaled by 8 this
                // way: 100 * 128 >> 4 = 800, which is 100 again as a byte.
                if (c.eight_bit_dc)
                    ctx.dequant[0] = 128;
                int16_t* b = ctx.blocks[0];
                b[0] = c.dc;
                (c.force_idct ? t->idct[s16] : t->dc_fill[s16][c.eight_bit_dc])(ctx, b);
                for (int r = 0; r < 8; ++r) {
                    // A lone DC gives rows of equal samples, so column 3 stands for the row.
                    // 16-bit output is eight samples to a row; 8-bit output puts two rows in the
                    // first 16 bytes of each 32-byte quarter, so row 5 starts at byte 64 + 8 = 72.
                    const int got =
                        s16 ? b[8 * r + 3]
                            : reinterpret_cast<uint8_t*>(b)[32 * (r / 2) + 8 * (r % 2) + 3];
                    EXPECT_EQ(got, s16 ? c.s16_rows[r] : c.u8_rows[r])
                        << "dc " << c.dc << " row " << r;
                }
            }
        }
    }
}

TEST(QuorvexKernels, DequantisationWrapsBeforeTheShift) {
    // 40000 wraps to -25536, >> 4 gives -1596: a lone DC of that value saturates to 0.
    alignas(32) static qvx_slice_context ctx;
    clear_slice_context(ctx);
    ctx.dequant[0] = 16;
    ctx.blocks[0][0] = 2500;  // 2500 * 16 = 40000
    // A product kept in 32 bits would shift down to 2500, a large positive DC, so a result of zero
    // tells the two calculations apart.
    scalar::kernel_table.idct[1](ctx, ctx.blocks[0]);
    EXPECT_EQ(ctx.blocks[0][0], 0);
}

// Builds coefficients from known samples with a floating-point forward transform, then holds the
// scalar kernel to a floating-point inverse of the same coefficients. The tiers are tied to this
// result through their comparison with the scalar table.
TEST(QuorvexKernels, ScalarTransformStaysWithinOneStepOfTheExactTransform) {
    std::mt19937 rng(7);
    alignas(32) static qvx_slice_context ctx;
    for (int round = 0; round < 2000; ++round) {
        clear_slice_context(ctx);
        // With 16 everywhere the dequantisation multiplies by 16 and shifts right by 4, so the
        // coefficients reach the transform unchanged.
        for (auto& q : ctx.dequant)
            q = 16;
        double samples[64];
        for (auto& s : samples)
            s = static_cast<double>(rng() % 256);
        // Every third round replaces the noise by a smooth wave between 80 and 120, whose energy
        // sits in few coefficients, unlike that of random samples.
        if (round % 3 == 0) {
            for (int i = 0; i < 64; ++i)
                samples[i] = 100 + 20 * std::sin(i * 0.3);
        }
        // Exact coefficients of the samples, rounded: the decoder's input.
        double coef[64];
        // Forward 8x8 DCT, with v the vertical and u the horizontal frequency. A flat block of 100
        // gives a DC of 0.25 * 0.5 * 6400 = 800; the largest DC, from samples of 255, is 2040.
        for (int v = 0; v < 8; ++v) {
            for (int u = 0; u < 8; ++u) {
                double sum = 0;
                for (int y = 0; y < 8; ++y) {
                    for (int x = 0; x < 8; ++x) {
                        sum += samples[8 * y + x] * std::cos((2 * x + 1) * u * M_PI / 16) *
                               std::cos((2 * y + 1) * v * M_PI / 16);
                    }
                }
                coef[8 * v + u] = 0.25 * (u ? 1 : M_SQRT1_2) * (v ? 1 : M_SQRT1_2) * sum;
                ctx.blocks[0][8 * v + u] = static_cast<int16_t>(std::lround(coef[8 * v + u]));
            }
        }
        // Works in place and overwrites the coefficients, which is why `coef` keeps them for the
        // exact inverse below.
        scalar::kernel_table.idct[0](ctx, ctx.blocks[0]);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                double exact = 0;
                for (int v = 0; v < 8; ++v) {
                    for (int u = 0; u < 8; ++u) {
                        // Uses the rounded coefficients, the ones the kernel was given, so the
                        // rounding of the input does not count as an error of the kernel.
                        exact += 0.25 * (u ? 1 : M_SQRT1_2) * (v ? 1 : M_SQRT1_2) *
                                 std::lround(coef[8 * v + u]) *
                                 std::cos((2 * x + 1) * u * M_PI / 16) *
                                 std::cos((2 * y + 1) * v * M_PI / 16);
                    }
                }
                // Rounding the coefficients can push a sample slightly outside the byte range; the
                // kernel saturates there, so the expected value must as well.
                const int want = static_cast<int>(std::clamp(std::lround(exact), 0L, 255L));
                const int got =
                    reinterpret_cast<uint8_t*>(ctx.blocks[0])[32 * (y / 2) + 8 * (y % 2) + x];
                ASSERT_LE(std::abs(got - want), 1) << "round " << round << " at " << y << "," << x;
            }
        }
    }
}

TEST(QuorvexKernels, UniformWriterRuns) {
    // A run stops when the row has no pixels left. With 40 pixels and a run of 3, two whole
    // macroblocks and one of 8 pixels (4 pairs) are written, and the count ends at 40 - 48 = -8.
    // Five pixels round up to 3 pairs. A run of 5 over 40 pixels still writes 3 macroblocks, and a
    // count of zero or less writes nothing.
    struct {
        int px_left, run, rows;
        int units_last;  // pixel pairs written in the last macroblock
        int written, px_after;
    } cases[] = {
        {40, 3, 16, 4, 3, -8}, {32, 2, 16, 8, 2, 0}, {5, 1, 16, 3, 1, -11}, {48, 2, 16, 8, 2, 16},
        {40, 5, 9, 4, 3, -8},  {0, 3, 16, 0, 0, 0},  {-8, 1, 16, 0, 0, -8},
    };
    for (const auto& c : cases) {
        for (const qvx_kernel_table* t : {&scalar::kernel_table, &tier_sse41::kernel_table}) {
            alignas(32) static qvx_slice_context ctx;
            clear_slice_context(ctx);
            std::vector<uint8_t> mem(128 * 16, 0);
            std::vector<uint8_t> alpha(64 * 16, 0);
            ctx.plane0 = mem.data();
            ctx.stride0 = 128;
            ctx.alpha_plane = alpha.data();
            ctx.alpha_stride = 64;
            ctx.px_left = static_cast<int16_t>(c.px_left);
            ctx.rows = static_cast<int16_t>(c.rows);
            // These give the samples 1040 >> 3 = 130 for luma, 800 >> 3 = 100 for Cb and 1200 >> 3
            // = 150 for Cr, three different values so that swapped components are noticed.
            ctx.dc_pred[0] = 1040;
            ctx.dc_pred[1] = 800;
            ctx.dc_pred[2] = 1200;
            // The last index asks for the partial-height variant when the row has fewer than 16
            // lines, as in the case with 9.
            t->fill[0][fill_opaque][0][c.rows < 16](ctx, c.run);
            EXPECT_EQ(ctx.px_left, c.px_after);
            // Both pointers advance by a whole macroblock even if the last one was cut short: 32
            // bytes for packed 4:2:2 and 16 for 8-bit alpha.
            EXPECT_EQ(ctx.plane0 - mem.data(), 32 * c.written);
            EXPECT_EQ(ctx.alpha_plane - alpha.data(), 16 * c.written);
            for (int y = 0; y < 16; ++y) {
                const uint8_t* line = mem.data() + 128 * y;
                // Bytes expected on each line: 40 pixels give 32 * 2 + 4 * 4 = 80, five pixels
                // give 4 * 3 = 12.
                const int bytes = c.written == 0 ? 0 : 32 * (c.written - 1) + 4 * c.units_last;
                for (int i = 0; i < 128; ++i) {
                    // Lines from `rows` on and bytes past the last pair must keep their initial
                    // zero.
                    const bool in = y < c.rows && i < bytes;
                    const uint8_t want = in ? static_cast<uint8_t>(i % 4 == 0   ? 100
                                                                   : i % 4 == 2 ? 150
                                                                                : 130)
                                            : 0;
                    ASSERT_EQ(line[i], want)
                        << "px_left " << c.px_left << " line " << y << " byte " << i;
                }
                const uint8_t* aline = alpha.data() + 64 * y;
                // Alpha has one byte per pixel, half of the packed size, so 80 packed bytes go
                // with 40 opaque alpha bytes.
                for (int i = 0; i < 64; ++i)
                    ASSERT_EQ(aline[i], (y < c.rows && i < bytes / 2) ? 0xFF : 0);
            }
        }
    }
}

TEST(QuorvexKernels, P216FillSamples) {
    // The predictor is clamped to 0 to 2047 and shifted left by 5: 1024 becomes 0x8000 and 3000
    // becomes 2047 << 5 = 0xFFE0. An 8-bit DC is first multiplied by 8 in 16 bits: 200 gives 1600
    // and 0xC800, while 4096 gives 32768, which wraps to a negative number and clamps to 0.
    struct {
        int16_t pred;
        bool dc8;
        uint16_t sample;
    } cases[] = {{1024, false, 0x8000}, {1, false, 0x20},    {2047, false, 0xFFE0},
                 {3000, false, 0xFFE0}, {-5, false, 0},      {128, true, 0x8000},
                 {200, true, 0xC800},   {255, true, 0xFF00}, {300, true, 0xFFE0},
                 {-1, true, 0},         {4096, true, 0}};
    for (const auto& c : cases) {
        alignas(32) static qvx_slice_context ctx;
        clear_slice_context(ctx);
        std::vector<uint8_t> mem(64 * 16 * 2, 0);
        ctx.plane0 = mem.data();
        ctx.plane1 = mem.data() + 64 * 16;
        ctx.stride0 = 64;
        ctx.px_left = 16;
        ctx.rows = 16;
        // One value for all components lets the luma and the chroma check below share the expected
        // sample.
        for (auto& p : ctx.dc_pred)
            p = c.pred;
        tier_sse41::kernel_table.fill[1][fill_no_alpha][c.dc8][0](ctx, 1);
        // Samples are stored low byte first. The first check reads the first luma sample, the
        // second the Cr sample that follows Cb in the chroma plane.
        EXPECT_EQ(mem[0] | (mem[1] << 8), c.sample) << c.pred;
        EXPECT_EQ(mem[64 * 16 + 2] | (mem[64 * 16 + 3] << 8), c.sample);
    }
}

TEST(QuorvexKernels, SelectionFollowsTierPrecisionAlphaAndHeight) {
    alignas(32) static qvx_slice_context ctx;
    clear_slice_context(ctx);
    // Only its address matters: selection looks at whether there is an alpha plane, and no kernel
    // is run in this test.
    uint8_t alpha_byte = 0;
    ctx.output_kind = qvx_output_uyvy;
    ctx.kernels = &tier_avx2::kernel_table;
    ctx.rows = 16;
    ASSERT_TRUE(qvx_select_kernels(ctx, layout_422));
    EXPECT_EQ(ctx.mb_fill, tier_avx2::kernel_table.fill[0][fill_no_alpha][0][0]);
    // The AVX2 tier uses the AVX stores and single-block transform, while its fill, pair transform
    // and DC decoding are compared with the entries of its own table.
    EXPECT_EQ(ctx.mb_store, tier_avx::kernel_table.store[chroma_422][0][edge_full]);
    EXPECT_EQ(ctx.idct_block, tier_avx::kernel_table.idct[0]);
    EXPECT_EQ(ctx.idct_pair, tier_avx2::kernel_table.idct_pair[0]);
    EXPECT_EQ(ctx.dc_decode_block[0], tier_avx2::kernel_table.dc_block[0]);
    // Without an alpha plane the store is a real function, not a null pointer; the alpha fill is
    // null because this layout has no coded alpha.
    EXPECT_EQ(ctx.alpha_store, &mb_alpha_store_none);
    EXPECT_EQ(ctx.alpha_fill, nullptr);

    ctx.kernels = &tier_sse41::kernel_table;
    // Fewer than 16 lines must turn on the height edge in every store, and the store for the
    // partial last macroblock then carries both edges.
    ctx.rows = 15;
    // Selects the 8-bit DC variants, seen in the index 1 of the fills below.
    ctx.dc_flags = 3;
    ctx.alpha_plane = &alpha_byte;
    ASSERT_TRUE(qvx_select_kernels(ctx, layout_422));
    EXPECT_EQ(ctx.mb_fill, tier_sse41::kernel_table.fill[0][fill_opaque][1][1]);
    EXPECT_EQ(ctx.mb_store, tier_sse41::kernel_table.store[chroma_422][0][edge_h]);
    EXPECT_EQ(ctx.mb_store_partial, tier_sse41::kernel_table.store[chroma_422][0][edge_wh]);
    EXPECT_EQ(ctx.alpha_store_partial, tier_sse41::kernel_table.alpha_store_opaque[0][edge_wh]);
    EXPECT_EQ(ctx.dc_block_fill, tier_sse41::kernel_table.dc_fill[0][1]);

    ctx.kernels = &tier_avx::kernel_table;
    // The context is not cleared between steps, so the alpha plane set above is still there and
    // the opaque store is expected in its 16-bit form.
    ctx.output_kind = qvx_output_p216;
    ctx.rows = 16;
    ASSERT_TRUE(qvx_select_kernels(ctx, layout_422));
    EXPECT_EQ(ctx.alpha_store, tier_avx::kernel_table.alpha_store_opaque[1][edge_full]);
    EXPECT_EQ(ctx.idct_block, tier_avx::kernel_table.idct[1]);

    ctx.output_kind = 3;  // no kernel family writes this kind
    EXPECT_FALSE(qvx_select_kernels(ctx, layout_422));
}

TEST(QuorvexKernels, SelectionFollowsTheFormatsLayout) {
    // The store family follows the chroma sampling; coded alpha installs the alpha fill and
    // the transform alpha stores, and its skipped macroblocks carry the alpha predictor.
    struct {
        const qvx_mb_layout* layout;
        int chroma;
        bool coded_alpha;
    } cases[] = {{&layout_420, chroma_420, false},
                 {&layout_444, chroma_444, false},
                 {&layout_422_alpha, chroma_422, true},
                 {&layout_444_alpha, chroma_444, true}};
    uint8_t alpha_byte = 0;
    for (const auto& c : cases) {
        for (const bool with_alpha : {false, true}) {
            SCOPED_TRACE(c.chroma * 10 + with_alpha);
            alignas(32) static qvx_slice_context ctx;
            clear_slice_context(ctx);
            ctx.output_kind = qvx_output_p216;
            ctx.kernels = &tier_avx::kernel_table;
            ctx.rows = 16;
            ctx.alpha_plane = with_alpha ? &alpha_byte : nullptr;
            ASSERT_TRUE(qvx_select_kernels(ctx, *c.layout));
            const qvx_kernel_table& t = tier_avx::kernel_table;
            EXPECT_EQ(ctx.mb_store, t.store[c.chroma][1][edge_full]);
            EXPECT_EQ(ctx.mb_store_partial, t.store[c.chroma][1][edge_w]);
            // Depends on the layout alone: a format with coded alpha gets its alpha fill even when
            // the caller supplies no alpha plane.
            EXPECT_EQ(ctx.alpha_fill, c.coded_alpha ? t.alpha_fill_dc[1][0] : nullptr);
            // Three outcomes: no alpha plane, coded alpha taken from the predictor, or a plane to
            // be filled as opaque because the format codes none.
            const int fill =
                !with_alpha ? fill_no_alpha : (c.coded_alpha ? fill_alpha_dc : fill_opaque);
            EXPECT_EQ(ctx.mb_fill, t.fill[1][fill][0][0]);
            qvx_plane_kernel want_alpha = &mb_alpha_store_none;
            if (with_alpha)
                want_alpha = (c.coded_alpha ? t.alpha_store_dct : t.alpha_store_opaque)[1][0];
            EXPECT_EQ(ctx.alpha_store, want_alpha);
        }
    }
    EXPECT_EQ(qvx_layout_for_format(qvx_format_420), &layout_420);
    EXPECT_EQ(qvx_layout_for_format(qvx_format_444_alpha), &layout_444_alpha);
    // Format codes without a layout must give null instead of falling back to some other layout.
    for (const int code : {1, 3, 5, 6, 8, 10, 15, 255})
        EXPECT_EQ(qvx_layout_for_format(code), nullptr) << code;
}

TEST(QuorvexKernels, OneMaskedFlagWordChoosesTheTierOfDecoderAndColour) {
    qvx_test::tier_guard guard;
    // Indexed by the decoder tier's numeric value, so the order here has to match that of
    // `qvx_tier`.
    const qiv::color::tier colour_tier[] = {qiv::color::tier::scalar, qiv::color::tier::sse41,
                                            qiv::color::tier::avx, qiv::color::tier::avx2};
    for (const qvx_tier tier : qvx_test::tiers_to_test()) {
        qvx_force_tier(tier);
        EXPECT_EQ(qvx_active_tier(), tier);
        EXPECT_EQ(qiv::color::active_tier(), colour_tier[static_cast<int>(tier)]);
        // Compares addresses: the active colour kernels must be the very table of that tier, not
        // just one that behaves alike.
        EXPECT_EQ(&qiv::color::active_kernels(),
                  qiv::color::kernels_for(colour_tier[static_cast<int>(tier)]));
    }
    // Going back to automatic must drop the forced tier and return to what the CPU was detected to
    // support.
    qvx_force_tier(qvx_tier::automatic);
    EXPECT_EQ(qvx_active_tier(), qvx_detected_tier());
}

// Worked values of the uniform writers, through the kernels the selection installs on
// every tier: the packed 4:2:2 fill of a skipped macroblock (each byte its predictor's
// sample) and the uniform alpha fill of the alpha blocks.
TEST(QuorvexKernels, UniformFillWorkedValues) {
    struct fill_case {
        bool dc8;
        int16_t pred;
        uint8_t sample;
    };
    // An 11-bit predictor loses its low three bits, 1023 >> 3 = 127, and an 8-bit one is used
    // directly; both are clamped, so 2048 gives 255 and not a wrapped 0.
    const fill_case packed[] = {{false, 1023, 127}, {false, 2047, 255}, {false, 2048, 255},
                                {false, -1, 0},     {true, 255, 255},   {true, 300, 255},
                                {true, -1, 0}};
    const fill_case alpha8[] = {{false, 1024, 128}, {false, 8, 1},      {false, 7, 0},
                                {false, 2047, 255}, {false, 2048, 255}, {false, -100, 0},
                                {true, 128, 128},   {true, 255, 255},   {true, 256, 255},
                                {true, -1, 0}};
    struct fill16_case {
        bool dc8;
        int16_t pred;
        int16_t sample;
    };
    // 16-bit block samples stay in the 0 to 2047 range, without the shift to the upper bits. With
    // an 8-bit DC, 255 * 8 = 2040 and 4095 * 8 = 32760 clamps to 2047, but 4096 * 8 wraps to a
    // negative value and 8192 * 8 wraps to 0, so both give 0.
    const fill16_case alpha16[] = {{false, 1024, 1024}, {false, 2047, 2047}, {false, 2048, 2047},
                                   {false, -5, 0},      {true, 128, 1024},   {true, 255, 2040},
                                   {true, 256, 2047},   {true, 4095, 2047},  {true, 4096, 0},
                                   {true, 8192, 0}};
    for (const qvx_tier tier : qvx_test::tiers_to_test()) {
        SCOPED_TRACE(static_cast<int>(tier));
        alignas(32) static qvx_slice_context ctx;
        uint8_t alpha_plane[16 * 16];
        // Clears the context before selecting, so planes and predictors have to be set after this
        // call. The alpha plane is supplied because the layout has coded alpha, and the
        // skipped-macroblock fill chosen for it writes alpha too.
        auto select = [&](int kind, bool dc8) {
            clear_slice_context(ctx);
            ctx.kernels = &qvx_kernels_for(tier);
            ctx.output_kind = static_cast<uint8_t>(kind);
            ctx.dc_flags = dc8 ? 3 : 0;
            ctx.rows = 16;
            ctx.alpha_plane = alpha_plane;
            ctx.alpha_stride = 16;
            return qvx_select_kernels(ctx, layout_422_alpha);
        };
        for (const fill_case& c : packed) {
            ASSERT_TRUE(select(qvx_output_uyvy, c.dc8));
            // Exactly one macroblock of 32 bytes by 16 lines, so a correct fill leaves no byte of
            // the initial pattern.
            std::vector<uint8_t> plane(32 * 16, 0xEE);
            ctx.plane0 = plane.data();
            ctx.stride0 = 32;
            ctx.px_left = 16;
            for (auto& p : ctx.dc_pred)
                p = c.pred;
            ctx.mb_fill(ctx, 1);
            EXPECT_EQ(plane, std::vector<uint8_t>(plane.size(), c.sample))
                << "packed, dc8 " << c.dc8 << " predictor " << c.pred;
        }
        for (const fill_case& c : alpha8) {
            ASSERT_TRUE(select(qvx_output_uyvy, c.dc8));
            ctx.dc_pred[3] = c.pred;
            // Blocks 12 to 15 are the alpha blocks. The pattern marks the bytes that the 8-bit
            // layout leaves unused.
            for (int b = 12; b < 16; ++b)
                std::memset(ctx.blocks[b], 0xEE, 128);
            ctx.alpha_fill(ctx);
            for (int b = 12; b < 16; ++b) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(ctx.blocks[b]);
                for (int i = 0; i < 128; ++i) {
                    // Bytes 0-15 of each 32-byte quarter hold two block lines.
                    ASSERT_EQ(bytes[i], i % 32 < 16 ? c.sample : 0xEE)
                        << "alpha 8-bit, dc8 " << c.dc8 << " predictor " << c.pred;
                }
            }
            // The fill must only read the predictor, since later alpha blocks are still predicted
            // from it.
            EXPECT_EQ(ctx.dc_pred[3], c.pred);
        }
        for (const fill16_case& c : alpha16) {
            ASSERT_TRUE(select(qvx_output_p216, c.dc8));
            ctx.dc_pred[3] = c.pred;
            ctx.alpha_fill(ctx);
            for (int b = 12; b < 16; ++b) {
                for (int i = 0; i < 64; ++i) {
                    ASSERT_EQ(ctx.blocks[b][i], c.sample)
                        << "alpha 16-bit, dc8 " << c.dc8 << " predictor " << c.pred;
                }
            }
        }
    }
}
