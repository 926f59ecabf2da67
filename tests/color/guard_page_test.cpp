// Every conversion, on every instruction tier, reads and writes only the bytes its row
// contract gives: each plane's highest row ends at an inaccessible page (one byte past
// the contract faults), the spare bytes between rows are changed between the reference
// run and the tier's run (a read of them would change the output) and must keep their
// values in the destination, and every destination byte equals the scalar reference.
// The last column of an odd width is left, written or completed as each conversion's
// rule says.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "color/color.hpp"
#include "color/conversion_table.hpp"
#include "color/picture_fixture.hpp"

namespace qiv::color::test {
namespace {

const int32_t kOddWidths[] = {1, 3, 5, 7, 9, 17, 33, 65};  // 65: above the widest vector step
const int32_t kHeights[] = {1, 2, 3};
const plane_layout kGuarded[] = {
    {layout::tight, 0, true},
    {layout::padded_aligned, 0, true},
    {layout::padded_unaligned, 0, true},
    {layout::bottom_up, 0, true},
};

using owned = std::vector<std::unique_ptr<plane>>;

// For each byte of the plane's storage: true when it lies in no row's first min bytes.
std::vector<bool> spare_bytes(const plane& p) {
    std::vector<bool> spare(static_cast<size_t>(p.size()), true);
    for (int64_t r = 0; r < p.rows(); ++r) {
        const int64_t start = p.offset_of(r, 0);
        for (int64_t c = 0; c < p.min_bytes(); ++c)
            spare[start + c] = false;
    }
    return spare;
}

void make(const std::vector<plane_shape>& shapes, const plane_layout& how, int32_t w, int32_t h,
          owned& keep, planes& raw) {
    for (const plane_shape& s : shapes) {
        keep.push_back(std::make_unique<plane>(s, how, w, h));
        raw.push_back(keep.back().get());
    }
}

void fill_random(plane& p, std::mt19937& rng) {
    for (int64_t i = 0; i < p.size(); ++i)
        p.base()[i] = static_cast<uint8_t>(rng());
}

void flip_spare_bytes(plane& p) {
    const std::vector<bool> spare = spare_bytes(p);
    for (int64_t i = 0; i < p.size(); ++i) {
        if (spare[i])
            p.base()[i] = static_cast<uint8_t>(~p.base()[i]);
    }
}

std::vector<tier> every_tier() {
    std::vector<tier> tiers;
    for (tier t : {tier::scalar, tier::sse41, tier::avx, tier::avx2}) {
        if (kernels_for(t))
            tiers.push_back(t);
    }
    return tiers;
}

class guard_page : public ::testing::TestWithParam<conversion> {};

TEST_P(guard_page, reads_and_writes_only_the_row_contract_on_every_tier) {
    const conversion& conv = GetParam();
    std::mt19937 rng(4321);
    for (const plane_layout& how : kGuarded) {
        for (int32_t w : kOddWidths) {
            for (int32_t h : kHeights) {
                const std::string where = "layout " + std::to_string(&how - kGuarded) + " w " +
                                          std::to_string(w) + " h " + std::to_string(h);
                owned in_keep, ref_keep;
                planes in, ref;
                make(conv.in, how, w, h, in_keep, in);
                make(conv.out, how, w, h, ref_keep, ref);
                for (plane* p : in)
                    fill_random(*p, rng);
                std::vector<std::vector<uint8_t>> before;
                for (plane* p : ref) {
                    fill_random(*p, rng);
                    before.push_back(p->bytes());
                }
                conv.run(scalar_kernels(), in, ref, w, h);
                for (size_t i = 0; i < ref.size(); ++i) {
                    const std::vector<uint8_t> after = ref[i]->bytes();
                    const std::vector<bool> spare = spare_bytes(*ref[i]);
                    for (size_t b = 0; b < after.size(); ++b) {
                        ASSERT_FALSE(spare[b] && after[b] != before[i][b])
                            << conv.name << " wrote a spare byte of plane " << i << " at " << b
                            << ", " << where;
                    }
                }
                for (tier t : every_tier()) {
                    for (plane* p : in)
                        flip_spare_bytes(*p);
                    owned got_keep;
                    planes got;
                    make(conv.out, how, w, h, got_keep, got);
                    for (size_t i = 0; i < got.size(); ++i)
                        got[i]->assign(before[i]);
                    conv.run(*kernels_for(t), in, got, w, h);
                    for (size_t i = 0; i < got.size(); ++i) {
                        const std::vector<uint8_t> want = ref[i]->bytes(), have = got[i]->bytes();
                        if (want != have) {
                            size_t b = 0;
                            while (want[b] == have[b])
                                ++b;
                            FAIL() << conv.name << " tier " << tier_name(t) << " plane " << i
                                   << " byte " << b << ": " << int(have[b]) << " where the "
                                   << "reference wrote " << int(want[b]) << ", " << where;
                        }
                    }
                }
            }
        }
    }
}

// Rows apart (padded strides), so every row has its own last column: pixel width - 1 of
// each destination row is left as it was, or written, as the conversion's rule says.
TEST_P(guard_page, odd_last_column_follows_the_rule_of_the_conversion) {
    const conversion& conv = GetParam();
    std::mt19937 rng(55);
    for (int32_t w : {1, 5, 9}) {
        const int32_t h = 2;
        owned in_keep, out_keep;
        planes in, out;
        make(conv.in, plane_layout{layout::padded_unaligned, 0, true}, w, h, in_keep, in);
        make(conv.out, plane_layout{layout::padded_unaligned, 0, true}, w, h, out_keep, out);
        for (plane* p : in)
            fill_random(*p, rng);
        for (plane* p : out)
            std::memset(p->base(), 0xA5, static_cast<size_t>(p->size()));
        conv.run(active_kernels(), in, out, w, h);
        bool any_changed = false;
        for (size_t i = conv.luma_copied ? 1 : 0; i < out.size(); ++i) {
            const plane_shape& s = conv.out[i];
            // The last column's bytes: those a row of w pixels holds beyond a row of w - 1.
            const int64_t from = s.min_bytes(w - 1), to = s.min_bytes(w);
            for (int64_t r = 0; r < out[i]->rows(); ++r) {
                for (int64_t c = from; c < to; ++c) {
                    const bool changed = out[i]->top()[r * out[i]->stride() + c] != 0xA5;
                    any_changed = any_changed || changed;
                }
            }
        }
        // A width of 1 has no chroma pair to complete the column from.
        const bool untouched = conv.last == last_column::untouched;
        if (untouched || conv.last == last_column::written || w > 1) {
            EXPECT_EQ(any_changed, !untouched) << conv.name << " w " << w;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(all, guard_page, ::testing::ValuesIn(conversions()),
                         [](const ::testing::TestParamInfo<conversion>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace qiv::color::test
