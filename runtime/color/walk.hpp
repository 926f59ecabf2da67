// The two ways a picture is walked: row by row (packed and 4:2:2 sources, one row kernel
// call per row, or one call for a tight picture), and in pairs of rows sharing one
// 4:2:0 chroma row. Both work out the alignment variant once per picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "color/kernel_table.hpp"

namespace qiv::color::walk {

inline bool aligned16(const void* row, int32_t stride) {
    return ((reinterpret_cast<uintptr_t>(row) |
             static_cast<uintptr_t>(static_cast<intptr_t>(stride))) &
            15u) == 0;
}

template <typename T>
inline T* row_at(T* plane, int32_t stride, int64_t row) {
    return plane + static_cast<ptrdiff_t>(stride) * static_cast<ptrdiff_t>(row);
}

// A plane of a row-by-row walk: `slot` is its index in row_ptrs::s (sources) or
// row_ptrs::d (destinations); `row_bytes` is what one row of `width` pixels takes.
struct in_plane {
    const uint8_t* p;
    int32_t stride;
    int64_t row_bytes;
    int slot;
};
struct out_plane {
    uint8_t* p;
    int32_t stride;
    int64_t row_bytes;
    int slot;
};

struct no_last_column {
    void operator()(const row_ptrs&, int32_t) const {}
};

// Row-by-row walk. A tight picture (every stride equal to its row bytes) or a single row
// is one kernel call over width * height pixels: the run goes on across row ends, so a
// pixel pair may span two rows and only the picture's very last pixel of an odd run is
// left. `odd_width_by_rows` keeps an odd width row by row even when tight, for the
// conversions whose rows must each start on a pixel pair.
inline void rows(const row_fn (&family)[4], std::initializer_list<in_plane> in,
                 std::initializer_list<out_plane> out, int32_t width, int32_t height,
                 bool odd_width_by_rows) {
    if (width <= 0 || height <= 0)
        return;
    bool source_aligned = true, destination_aligned = true, tight = true;
    for (const in_plane& s : in) {
        source_aligned = source_aligned && aligned16(s.p, s.stride);
        tight = tight && s.stride == s.row_bytes;
    }
    for (const out_plane& d : out) {
        destination_aligned = destination_aligned && aligned16(d.p, d.stride);
        tight = tight && d.stride == d.row_bytes;
    }
    const row_fn kernel = family[pick_variant(source_aligned, destination_aligned)];
    const bool odd = (width & 1) != 0;
    const int64_t total = int64_t{width} * height;
    auto at = [&](int64_t r) {
        row_ptrs rp;
        for (const in_plane& s : in)
            rp.s[s.slot] = row_at(s.p, s.stride, r);
        for (const out_plane& d : out)
            rp.d[d.slot] = row_at(d.p, d.stride, r);
        return rp;
    };
    if ((height == 1 || (tight && !(odd_width_by_rows && odd))) && total <= INT32_MAX) {
        kernel(at(0), static_cast<int32_t>(total));
        return;
    }
    for (int32_t r = 0; r < height; ++r)
        kernel(at(r), width);
}

// A plane of a row-pair walk. Full-rate planes have a row for every picture row and fill
// two slots (slot, slot + 1) with rows 2k and 2k + 1; half-rate planes (4:2:0 chroma)
// fill one slot with row k.
template <typename T>
struct pair_plane {
    T* p;
    int32_t stride;
    int slot;
    bool full_rate;
};

// Row-pair walk over a 4:2:0 picture, ending by count: an odd height ends with its last
// row alone (both slots of a full-rate plane point at it) and chroma row height / 2.
// For an odd width, `last(rows, width - 1)` is called after each row pair's kernel.
template <typename LastColumn = no_last_column>
void row_pairs(const row_fn (&family)[4], std::initializer_list<pair_plane<const uint8_t>> in,
               std::initializer_list<pair_plane<uint8_t>> out, int32_t width, int32_t height,
               LastColumn last = {}) {
    if (width <= 0 || height <= 0)
        return;
    bool source_aligned = true, destination_aligned = true;
    for (const auto& s : in)
        source_aligned = source_aligned && aligned16(s.p, s.stride);
    for (const auto& d : out)
        destination_aligned = destination_aligned && aligned16(d.p, d.stride);
    const row_fn kernel = family[pick_variant(source_aligned, destination_aligned)];
    const bool odd = (width & 1) != 0;
    for (int64_t k = 0; 2 * k < height; ++k) {
        const int64_t r0 = 2 * k;
        const int64_t r1 = r0 + 1 < height ? r0 + 1 : r0;
        row_ptrs rp;
        auto place = [&](const auto& plane, auto* slots) {
            if (plane.full_rate) {
                slots[plane.slot] = row_at(plane.p, plane.stride, r0);
                slots[plane.slot + 1] = row_at(plane.p, plane.stride, r1);
            } else {
                slots[plane.slot] = row_at(plane.p, plane.stride, k);
            }
        };
        for (const auto& s : in)
            place(s, rp.s);
        for (const auto& d : out)
            place(d, rp.d);
        kernel(rp, width);
        if (odd)
            last(rp, width - 1);
    }
}

}  // namespace qiv::color::walk
