// Every conversion, run with every instruction tier this processor supports, writes
// exactly the bytes of the scalar reference: over odd and even sizes, tight, padded,
// misaligned and bottom-up planes, random and extreme samples. Destination bytes that a
// conversion must not touch (row padding) keep their previous values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "color/color.hpp"
#include "color/conversion_table.hpp"
#include "color/picture_fixture.hpp"

namespace qiv::color::test {
namespace {

// Runs each entry of conversions() on generated planes and compares output bytes, with the scalar
// kernels as the reference for the vector tiers. The first test sweeps layouts, sizes and fills;
// the others check that empty sizes write nothing and that the stride does not change the result.
// Planes are owned by unique_ptr vectors, while the conversion receives parallel lists of raw
// pointers, so the owners must outlive each run. Destinations that are checked for stray writes
// are filled and saved beforehand.
struct layouts {
    plane_layout in, out;
};
// Failure messages give the index into this table, so inserting an entry in the middle changes
// what a reported layout number means. Input and output vary separately, which pairs misaligned
// sources with aligned destinations and the reverse.
const layouts kLayouts[] = {
    {{layout::tight, 0}, {layout::tight, 0}},
    {{layout::tight, 1}, {layout::tight, 0}},
    {{layout::tight, 0}, {layout::tight, 8}},
    {{layout::padded_aligned, 0}, {layout::padded_aligned, 0}},
    {{layout::padded_unaligned, 1}, {layout::padded_aligned, 0}},
    {{layout::padded_aligned, 0}, {layout::padded_unaligned, 4}},
    {{layout::bottom_up, 0}, {layout::bottom_up, 0}},
    {{layout::bottom_up, 3}, {layout::padded_unaligned, 2}},
};
// The widths sit on and next to 8, 16 and 32, where a vector loop may hand over to a tail. Odd
// widths leave an incomplete pixel pair, 1366 is 85 * 16 + 6, and 0 must leave the planes
// unchanged.
const int32_t kWidths[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 1366, 1920};
const int32_t kHeights[] = {1, 2, 3, 5};

// The entry is taken by value, so the shared table stays as it is and each plane scales its own
// copy: offset 3 is 3 bytes for an 8-bit plane and 6 for a 16-bit one.
plane_layout for_shape(plane_layout l, const plane_shape& s) {
    l.offset *= s.sample_bytes;  // 16-bit planes stay on even addresses
    return l;
}

// Bytes of `p` that lie outside every row's first `full_bytes`: no conversion may write them.
std::vector<bool> outside_rows(const plane& p) {
    std::vector<bool> outside(static_cast<size_t>(p.size()), true);
    for (int64_t r = 0; r < p.rows(); ++r) {
        const int64_t start = p.offset_of(r, 0);
        // The size check matters for tight planes of odd width. With 4:2:0 chroma at width 7 the
        // stride is 3 bytes but `full_bytes` is 4, so the last row would run one byte past the
        // end. The earlier rows overlap the next one, which only marks the same bytes twice.
        for (int64_t c = 0; c < p.full_bytes() && start + c < p.size(); ++c)
            outside[start + c] = false;
    }
    return outside;
}

class tier_equality : public ::testing::TestWithParam<conversion> {};

TEST_P(tier_equality, every_tier_writes_the_reference_bytes) {
    const conversion& conv = GetParam();
    std::vector<tier> tiers;
    for (tier t : {tier::sse41, tier::avx, tier::avx2}) {
        // A tier without kernels here yields null and is left out, so the dereference of
        // kernels_for(t) further down relies on this filter.
        if (kernels_for(t))
            tiers.push_back(t);
    }
    // Without this check an empty list would skip the comparison loop and the test would pass
    // having compared no tier.
    ASSERT_FALSE(tiers.empty()) << "this processor runs no vector tier";
    // A fixed seed gives the same samples on each run, so a reported byte can be reproduced. One
    // generator feeds all cases in turn, so changing the tables also changes the samples of later
    // cases.
    std::mt19937 rng(1234);
    for (const layouts& lay : kLayouts) {
        for (int32_t w : kWidths) {
            for (int32_t h : kHeights) {
                for (fill how : {fill::random, fill::extreme}) {
                    // `plane` can be neither copied nor moved, so it is held through unique_ptr;
                    // its address then stays valid in the pointer lists while these vectors grow.
                    std::vector<std::unique_ptr<plane>> in, ref, got;
                    planes in_p, ref_p, got_p;
                    for (const plane_shape& s : conv.in) {
                        in.push_back(std::make_unique<plane>(s, for_shape(lay.in, s), w, h));
                        fill_plane(*in.back(), s.sample_bytes, how, rng);
                        in_p.push_back(in.back().get());
                    }
                    std::vector<std::vector<uint8_t>> before;
                    for (const plane_shape& s : conv.out) {
                        ref.push_back(std::make_unique<plane>(s, for_shape(lay.out, s), w, h));
                        got.push_back(std::make_unique<plane>(s, for_shape(lay.out, s), w, h));
                        // Random bytes in the destination make a write to the padding visible.
                        // `got` needs no fill here, because it receives the saved copy before each
                        // tier runs.
                        fill_plane(*ref.back(), 1, fill::random, rng);
                        before.push_back(ref.back()->bytes());
                        ref_p.push_back(ref.back().get());
                        got_p.push_back(got.back().get());
                    }
                    conv.run(scalar_kernels(), in_p, ref_p, w, h);
                    const std::string where = "layout " + std::to_string(&lay - kLayouts) + " w " +
                                              std::to_string(w) + " h " + std::to_string(h);
                    for (size_t i = 0; i < ref.size(); ++i) {
                        const std::vector<uint8_t> after = ref[i]->bytes();
                        const std::vector<bool> outside = outside_rows(*ref[i]);
                        for (size_t b = 0; b < after.size(); ++b) {
                            // The reference has to be cleared of padding writes first. The tiers
                            // are compared with it over the whole buffer, so a stray write made by
                            // both would otherwise count as agreement.
                            if (outside[b] && after[b] != before[i][b]) {
                                FAIL() << conv.name << " reference wrote row padding, plane " << i
                                       << " byte " << b << ", " << where;
                            }
                        }
                    }
                    for (tier t : tiers) {
                        // The tiers share the `got` planes. Without restoring the old bytes, a
                        // tier that skips a byte could pass on the correct result left there by
                        // the tier before it.
                        for (size_t i = 0; i < got.size(); ++i)
                            got[i]->assign(before[i]);
                        conv.run(*kernels_for(t), in_p, got_p, w, h);
                        for (size_t i = 0; i < got.size(); ++i) {
                            const std::vector<uint8_t> want = ref[i]->bytes(),
                                                       have = got[i]->bytes();
                            if (want != have) {
                                // Both buffers have the same shape and layout, hence the same
                                // size, and they are known to differ, so the search stops inside
                                // them. FAIL then ends the test for this conversion; the other
                                // conversions still run.
                                size_t b = 0;
                                while (want[b] == have[b])
                                    ++b;
                                FAIL() << conv.name << " tier " << tier_name(t)
                                       << " differs at plane " << i << " byte " << b << " ("
                                       << int(have[b]) << " vs " << int(want[b]) << "), " << where;
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST_P(tier_equality, empty_and_negative_sizes_write_nothing) {
    const conversion& conv = GetParam();
    std::mt19937 rng(7);
    // The planes are really 16 by 4 and only the size passed to the conversion is empty or
    // negative. There are therefore bytes to spoil if a bad size is not caught, including the case
    // where both are negative.
    for (auto [w, h] : {std::pair{0, 4}, {16, 0}, {-2, 4}, {16, -1}, {-5, -5}}) {
        std::vector<std::unique_ptr<plane>> in, out;
        planes in_p, out_p;
        for (const plane_shape& s : conv.in) {
            in.push_back(
                std::make_unique<plane>(s, plane_layout{layout::padded_aligned, 0}, 16, 4));
            fill_plane(*in.back(), s.sample_bytes, fill::random, rng);
            in_p.push_back(in.back().get());
        }
        std::vector<std::vector<uint8_t>> before;
        for (const plane_shape& s : conv.out) {
            out.push_back(
                std::make_unique<plane>(s, plane_layout{layout::padded_aligned, 0}, 16, 4));
            fill_plane(*out.back(), 1, fill::random, rng);
            before.push_back(out.back()->bytes());
            out_p.push_back(out.back().get());
        }
        conv.run(active_kernels(), in_p, out_p, w, h);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i]->bytes(), before[i]) << conv.name << " w " << w << " h " << h;
        }
    }
}

// The same picture, once with tight rows (converted as one run where the layout allows
// it) and once with padded rows (row by row), gives the same rows.
TEST_P(tier_equality, tight_and_padded_pictures_convert_alike) {
    // In this test `in_t` and `in_p` own the tight and padded planes, and the two-letter lists
    // hold the pointers passed to the conversion.
    const conversion& conv = GetParam();
    std::mt19937 rng(99);
    // The widths are even, so `min_bytes` equals `full_bytes` in the fixture's shapes and
    // comparing `min_bytes` covers the whole row. Odd heights stay in, for the last chroma row of
    // 4:2:0.
    for (int32_t w : {2, 8, 16, 34, 1920}) {
        for (int32_t h : {1, 2, 3, 5}) {
            std::vector<std::unique_ptr<plane>> in_t, in_p, out_t, out_p;
            planes it, ip, ot, op;
            for (const plane_shape& s : conv.in) {
                in_t.push_back(std::make_unique<plane>(s, plane_layout{layout::tight, 0}, w, h));
                in_p.push_back(
                    std::make_unique<plane>(s, plane_layout{layout::padded_unaligned, 0}, w, h));
                fill_plane(*in_t.back(), s.sample_bytes, fill::random, rng);
                // The padded source gets its own random bytes before the rows are copied over
                // them. Its padding thus differs from the tight picture's data, and a conversion
                // that uses padding as samples can show up as a mismatch.
                fill_plane(*in_p.back(), s.sample_bytes, fill::random, rng);
                for (int64_t r = 0; r < in_t.back()->rows(); ++r) {
                    std::memcpy(in_p.back()->top() + r * in_p.back()->stride(),
                                in_t.back()->top() + r * in_t.back()->stride(),
                                in_t.back()->min_bytes());
                }
                it.push_back(in_t.back().get());
                ip.push_back(in_p.back().get());
            }
            for (const plane_shape& s : conv.out) {
                out_t.push_back(std::make_unique<plane>(s, plane_layout{layout::tight, 0}, w, h));
                out_p.push_back(
                    std::make_unique<plane>(s, plane_layout{layout::padded_aligned, 0}, w, h));
                ot.push_back(out_t.back().get());
                op.push_back(out_p.back().get());
            }
            conv.run(active_kernels(), it, ot, w, h);
            conv.run(active_kernels(), ip, op, w, h);
            for (size_t i = 0; i < ot.size(); ++i) {
                for (int64_t r = 0; r < ot[i]->rows(); ++r) {
                    // Rows are compared one at a time because the strides differ. The destinations
                    // were never filled, so the padding holds no defined value and must stay out
                    // of the comparison.
                    ASSERT_EQ(0,
                              std::memcmp(ot[i]->top() + r * ot[i]->stride(),
                                          op[i]->top() + r * op[i]->stride(), ot[i]->min_bytes()))
                        << conv.name << " plane " << i << " row " << r << " w " << w << " h " << h;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(all, tier_equality, ::testing::ValuesIn(conversions()),
                         [](const ::testing::TestParamInfo<conversion>& info) {
                             // GoogleTest makes this part of the test name, so each conversion's
                             // name must be unique and use only letters, digits and underscores.
                             return info.param.name;
                         });

}  // namespace
}  // namespace qiv::color::test
