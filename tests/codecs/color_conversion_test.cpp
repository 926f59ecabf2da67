// The picture conversion front: which layouts each decoded layout can be written in, where
// the second planes go, and what the alpha plane and the fourth RGB byte hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/color_conversion.hpp"
#include "support/guarded_buffer.hpp"

namespace {

using namespace Processing::QIV::Codecs;
using details::decoded_picture;
using tessel = details::color_conversion_impl::color_conversion_tessel;

// Both sizes are even, so the halved chroma sizes are exact: 4 samples a row, and 2 rows when the
// chroma is 4:2:0.
constexpr int w = 8, h = 4;

// Planes of one small picture: 8-bit planes hold 8-bit samples, 16-bit ones 10-bit values.
struct source {
    std::vector<std::uint8_t> y, u, v, a, uv;
    std::vector<std::uint16_t> y16, u16, v16, uv16;
    // The returned picture only points into these vectors, so the source must outlive it and its
    // vectors must not grow meanwhile. This holds for the other layouts below too.
    decoded_picture planar420() const {
        return pic({y.data(), u.data(), v.data()}, {w, w / 2, w / 2});
    }
    // Gives the same pointers and strides as planar420(). Nothing in the picture tells 4:2:0 from
    // 4:2:2; the from_ method the test calls decides how many chroma rows are read, which is why
    // make_source fills h of them.
    decoded_picture planar422() const { return planar420_like(w / 2); }
    decoded_picture planar422_alpha() const {
        auto p = planar422();
        p.planes[3] = a.data();
        p.strides[3] = w;
        return p;
    }
    // One chroma row is w / 2 Cb, Cr pairs of 8-bit samples, so its stride is w bytes again.
    decoded_picture nv12() const { return pic({y.data(), uv.data()}, {w, w}); }
    decoded_picture planar16() const {
        // Strides count bytes, not samples: luma is 8 samples of 2 bytes, 16 in all, and each
        // chroma row is 4 samples, 8 bytes.
        return pic({bytes(y16), bytes(u16), bytes(v16)}, {2 * w, w, w});
    }
    // A chroma row holds 4 pairs of two 16-bit samples, 16 bytes, the same as a luma row.
    decoded_picture semiplanar16() const { return pic({bytes(y16), bytes(uv16)}, {2 * w, 2 * w}); }

private:
    static const std::uint8_t* bytes(const std::vector<std::uint16_t>& v) {
        return reinterpret_cast<const std::uint8_t*>(v.data());
    }
    decoded_picture planar420_like(int chroma_stride) const {
        return pic({y.data(), u.data(), v.data()}, {w, chroma_stride, chroma_stride});
    }
    // The two lists run in parallel and must be equally long, since the loop is bounded by planes
    // alone. Entries past the given ones keep what decoded_picture starts with.
    static decoded_picture pic(std::vector<const std::uint8_t*> planes,
                               std::vector<std::int64_t> strides) {
        decoded_picture p;
        for (std::size_t i = 0; i < planes.size(); ++i) {
            p.planes[i] = planes[i];
            p.strides[i] = strides[i];
        }
        p.width = w;
        p.height = h;
        return p;
    }
};

// Fills the planes with fixed ramps, so a test can work out an expected byte from a pixel's
// position.
source make_source() {
    source s;
    for (int i = 0; i < w * h; ++i) {
        // The last sample is 16 + 31 * 3 = 109, so luma never wraps and never equals the fill
        // bytes 0xA5 and 0xEE used below.
        s.y.push_back(static_cast<std::uint8_t>(16 + i * 3));
        // Pixel 0 gets 7 and the others run from 199 down to 169. None is 255 or 0xA5 (165), so a
        // copied alpha sample can't be mistaken for the opaque default or for an untouched byte.
        s.a.push_back(static_cast<std::uint8_t>(i == 0 ? 7 : 200 - i));
        // The last sample is 64 + 31 * 12 = 436, inside the 10-bit range.
        s.y16.push_back(static_cast<std::uint16_t>(64 + i * 12));
    }
    for (int i = 0; i < w / 2 * h; ++i) {  // enough rows for 4:2:2
        s.u.push_back(static_cast<std::uint8_t>(100 + i));
        s.v.push_back(static_cast<std::uint8_t>(150 - i));
        s.u16.push_back(static_cast<std::uint16_t>(400 + i));
        s.v16.push_back(static_cast<std::uint16_t>(600 - i));
    }
    // Two rows of interleaved 4:2:0 chroma: even positions are Cb and odd ones Cr, so the row
    // starts 100, 149, 102, 147.
    for (int i = 0; i < w * h / 2; ++i) {
        s.uv.push_back(static_cast<std::uint8_t>(i % 2 ? 150 - i : 100 + i));
        // The 10-bit value sits in the upper bits of the word here, unlike in u16 and v16, where
        // it sits in the lower ones: 400 is stored as 25600.
        s.uv16.push_back(static_cast<std::uint16_t>((i % 2 ? 600 - i : 400 + i) << 6));
    }
    return s;
}

using slot =
    std::function<bool(const tessel&, const video_frame_header&, std::uint8_t*, std::int64_t)>;

// Tries each source against each layout and compares the returned bool with a table of refusals. A
// layout that is missing from a row's list must be written.
TEST(ColorConversion, LayoutsPerDecodedFormat) {
    const source s = make_source();
    const tessel t;
    struct row {
        const char* name;
        slot convert;
        std::vector<std::uint32_t> refused;
    };
    // The lambdas give six differently named conversions one signature, so a single loop can drive
    // them. They hold s by reference, which is fine as both live to the end of the test.
    const std::vector<row> rows = {
        {"planar420",
         [&](auto& c, auto& d, auto* p, auto st) {
             return c.from_planar420(s.planar420(), d, p, st);
         },
         {fourcc::P216, fourcc::PA16, fourcc::RGB24}},
        {"planar422",
         [&](auto& c, auto& d, auto* p, auto st) {
             return c.from_planar422(s.planar422(), d, p, st);
         },
         {fourcc::P216, fourcc::NV12, fourcc::PA16, fourcc::RGB24}},
        {"planar422_alpha",
         [&](auto& c, auto& d, auto* p, auto st) {
             return c.from_planar422_alpha(s.planar422_alpha(), d, p, st);
         },
         {fourcc::P216, fourcc::NV12, fourcc::PA16, fourcc::RGB24}},
        {"nv12",
         [&](auto& c, auto& d, auto* p, auto st) { return c.from_nv12(s.nv12(), d, p, st); },
         {fourcc::PA16, fourcc::RGB24}},
        {"planar16",
         [&](auto& c, auto& d, auto* p, auto st) {
             return c.from_planar16(s.planar16(), d, p, st);
         },
         {fourcc::PA16, fourcc::RGB24}},
        {"semiplanar16",
         [&](auto& c, auto& d, auto* p, auto st) {
             return c.from_semiplanar16(s.semiplanar16(), d, p, st);
         },
         {fourcc::PA16, fourcc::RGB24}},
    };
    // PA16 and RGB24 stand in every refused list above, so they check refusal for all six sources.
    const std::uint32_t layouts[] = {fourcc::NV12, fourcc::P216, fourcc::RGBA, fourcc::RGBX,
                                     fourcc::BGRA, fourcc::BGRX, fourcc::UYVY, fourcc::UYVA,
                                     fourcc::PA16, fourcc::RGB24};
    // 40 bytes: the widest row, 8 pixels of 32-bit RGB, takes 32 and leaves 8 spare, so code that
    // confuses row width with stride puts rows in the wrong place.
    const std::int64_t stride = 4 * w + 8;
    for (const auto& r : rows)
        for (std::uint32_t layout : layouts) {
            video_frame_header dest;
            dest.fourcc = layout;
            dest.width = w;
            dest.height = h;
            // Room for three planes of h full rows, 480 bytes. The second plane starts at byte
            // 160, and P216 needs h rows there as well.
            std::vector<std::uint8_t> picture(static_cast<std::size_t>(stride) * h * 3, 0xA5);
            const bool refused =
                std::find(r.refused.begin(), r.refused.end(), layout) != r.refused.end();
            const bool written = r.convert(t, dest, picture.data(), stride);
            EXPECT_EQ(written, !refused)
                << r.name << " to " << std::string(reinterpret_cast<char*>(&layout), 4);
            // A refusal has to come before the first write: the whole buffer must still hold the
            // fill.
            if (!written) {
                EXPECT_EQ(picture, std::vector<std::uint8_t>(picture.size(), 0xA5))
                    << r.name << " wrote";
                continue;
            }
            const std::uint8_t* below = picture.data() + h * stride;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Alpha rows lie stride / 2 = 20 bytes apart below the UYVY rows. Pixel (3, 2)
                    // is at below[2 * 20 + 3] and comes from s.a[19], which is 181.
                    if (layout == fourcc::UYVA) {
                        // The picture's own alpha when it has one, else opaque; stride S / 2.
                        const int want =
                            r.name == std::string("planar422_alpha") ? s.a[y * w + x] : 255;
                        EXPECT_EQ(below[y * (stride / 2) + x], want)
                            << r.name << " alpha " << x << "," << y;
                    }
                    // The X layouts get the bytes of the A layouts: the picture's alpha
                    // sample (7 at pixel 0) when it has an alpha plane, else 255.
                    if (layout == fourcc::RGBA || layout == fourcc::BGRA ||
                        layout == fourcc::RGBX || layout == fourcc::BGRX) {
                        const int want =
                            r.name == std::string("planar422_alpha") ? s.a[y * w + x] : 255;
                        // Fourth bytes sit at offset 3 of each 4-byte pixel: pixel (3, 2) is at 2
                        // * 40 + 12 + 3 = 95.
                        EXPECT_EQ(picture[y * stride + 4 * x + 3], want)
                            << r.name << " fourth byte at " << x << "," << y;
                    }
                }
            if (layout == fourcc::NV12) {  // chroma plane right below the luma rows
                // Looks at the first Cb byte alone. The sources start their Cb at 100, or 400 in
                // 10 bits, so 0xA5 there means the chroma plane was not written at this place.
                EXPECT_NE(below[0], 0xA5) << r.name;
            }
        }
}

// Each call has one thing wrong with it, so a refusal can be put down to that one cause.
TEST(ColorConversion, RefusesPicturesSmallerThanTheRequest) {
    const source s = make_source();
    video_frame_header dest;
    dest.fourcc = fourcc::UYVY;
    dest.width = w + 2;
    dest.height = h;
    // 160 bytes, twice what the 10 x 4 UYVY request needs, so the first refusal is about the
    // picture being 8 wide and not about space.
    std::vector<std::uint8_t> picture(4 * (w + 2) * h, 0);
    EXPECT_FALSE(tessel().from_planar420(s.planar420(), dest, picture.data(), 2 * (w + 2)));
    // Back to a width the picture can fill; from here only the destination pointer or the stride
    // is wrong.
    dest.width = w;
    EXPECT_FALSE(tessel().from_planar420(s.planar420(), dest, nullptr, 2 * w));
    // A stride of 2^40 bytes would put the second row far outside the buffer, so the call must
    // fail before writing. The operand is 64-bit because shifting a plain int that far is
    // undefined.
    EXPECT_FALSE(
        tessel().from_planar420(s.planar420(), dest, picture.data(), std::int64_t{1} << 40));
}

}  // namespace

namespace {

// An odd width's last column, which the pair-based conversions leave, repeats its left
// neighbour in every layout the caller gets: the RGB pixel; in UYVY the last pair's Cb
// and the neighbour's luma (the 10-bit sources' own conversions give it its own luma);
// in NV12 chroma the last pair's Cb.
// A 10-bit picture one pixel wide has no chroma pair for the repacking to complete its
// column from: every YUV layout still comes out whole, black (and opaque), whatever the
// buffer held before.
TEST(ColorConversion, TenBitPictureOnePixelWideIsWrittenWhole) {
    // The source stays 8 x 4 while the header asks for 1 x 3, so these conversions also run on a
    // request smaller than the picture.
    const source s = make_source();
    const tessel t;
    const std::vector<std::pair<const char*, slot>> kinds = {
        {"planar16", [&](auto& c, auto& d, auto* p,
                         auto st) { return c.from_planar16(s.planar16(), d, p, st); }},
        {"semiplanar16", [&](auto& c, auto& d, auto* p,
                             auto st) { return c.from_semiplanar16(s.semiplanar16(), d, p, st); }},
    };
    constexpr int rows = 3;  // an odd height: NV12 gets a last chroma row of its own
    const std::int64_t stride = 16;
    for (const auto& [name, convert] : kinds) {
        for (const std::uint32_t code : {fourcc::UYVY, fourcc::UYVA, fourcc::NV12, fourcc::P216}) {
            SCOPED_TRACE(std::string(name) + " " +
                         std::string(reinterpret_cast<const char*>(&code), 4));
            video_frame_header d;
            d.fourcc = code;
            d.width = 1;
            d.height = rows;
            std::vector<std::uint8_t> pictures[2];
            // A byte the conversion leaves alone is 0 in one run and 0xFF in the other, so
            // comparing the two results exposes it without knowing its right value.
            for (const std::uint8_t before : {std::uint8_t{0}, std::uint8_t{0xFF}}) {
                // Two planes of three 16-byte rows, 96 bytes, enough for the P216 chroma rows as
                // well as the shorter NV12 ones.
                std::vector<std::uint8_t> out(static_cast<std::size_t>(stride) * rows * 2, before);
                ASSERT_TRUE(convert(t, d, out.data(), stride));
                pictures[before ? 1 : 0] = out;
            }
            const std::uint8_t* p = pictures[0].data();
            const std::uint8_t* q = pictures[1].data();
            const std::int64_t below = stride * rows;
            // Compares the same bytes of both runs; `at` is an offset from the start of the
            // buffer.
            auto same = [&](std::int64_t at, int bytes) {
                return std::memcmp(p + at, q + at, static_cast<std::size_t>(bytes)) == 0;
            };
            for (int r = 0; r < rows; ++r) {
                const std::int64_t line = r * stride;
                if (code == fourcc::UYVY || code == fourcc::UYVA) {
                    // One UYVY pixel is two bytes, Cb then luma, and both must be black. Row 0
                    // can't tell black from the source, whose 64 is also 16 in 8 bits, but rows 1
                    // and 2 can: their samples 160 and 256 would give 40 and 64.
                    EXPECT_TRUE(same(line, 2)) << "line " << r;
                    EXPECT_EQ(p[line], 128);
                    EXPECT_EQ(p[line + 1], 16);
                }
                if (code == fourcc::UYVA) {
                    // One alpha byte a row, with rows stride / 2 = 8 bytes apart.
                    EXPECT_TRUE(same(below + r * (stride / 2), 1)) << "alpha " << r;
                }
                if (code == fourcc::NV12) {
                    EXPECT_TRUE(same(line, 1)) << "luma " << r;
                    EXPECT_EQ(p[line], 16);
                    // True for r = 0 and 1 and false for r = 2, which gives the (3 + 1) / 2 = 2
                    // chroma rows of an odd height.
                    if (2 * r < rows) {
                        // Only the Cb byte is compared: an NV12 chroma row is as many bytes wide
                        // as the picture, here one, so Cr lies outside it.
                        EXPECT_TRUE(same(below + line, 1)) << "chroma " << r;
                    }
                }
                if (code == fourcc::P216) {
                    EXPECT_TRUE(same(line, 2)) << "luma " << r;
                    EXPECT_TRUE(same(below + line, 2)) << "chroma " << r;
                    // Samples are 16-bit with the low byte first, so the byte at +1 is the high
                    // one. Its values 16 and 128 are the 8-bit black levels.
                    EXPECT_EQ(p[line + 1], 16);
                    EXPECT_EQ(p[below + line + 1], 128);
                }
            }
        }
    }
}

// Requests 7 columns of the 8-wide source. Column 6 then has no partner, although the source does
// hold a real, different sample there, so a plain copy doesn't pass for a repeat.
TEST(ColorConversion, OddWidthLastColumnRepeatsItsNeighbour) {
    const source s = make_source();
    const tessel t;
    constexpr int odd = w - 1;
    struct kind {
        const char* name;
        slot convert;
        // True when the conversion keeps the last column's own luma instead of repeating the
        // neighbour's; this affects the UYVY check alone.
        bool own_luma;
    };
    const std::vector<kind> kinds = {
        {"planar420",
         [&](auto& c, auto& d, auto* p, auto st) {
             return c.from_planar420(s.planar420(), d, p, st);
         },
         false},
        {"nv12",
         [&](auto& c, auto& d, auto* p, auto st) { return c.from_nv12(s.nv12(), d, p, st); },
         false},
        {"semiplanar16",
         [&](auto& c, auto& d, auto* p, auto st) {
             return c.from_semiplanar16(s.semiplanar16(), d, p, st);
         },
         true},
    };
    for (const kind& k : kinds) {
        const std::int64_t stride = 4 * w;
        for (const std::uint32_t code : {fourcc::BGRX, fourcc::UYVY, fourcc::NV12}) {
            video_frame_header d;
            d.fourcc = code;
            d.width = odd;
            d.height = h;
            std::vector<std::uint8_t> out(static_cast<std::size_t>(stride) * h * 2, 0xEE);
            ASSERT_TRUE(k.convert(t, d, out.data(), stride)) << k.name << " " << code;
            for (int r = 0; r < h; ++r) {
                const std::uint8_t* row = out.data() + r * stride;
                if (code == fourcc::BGRX) {
                    // Compares all four bytes of pixel 6, at 24 to 27, with those of pixel 5, at
                    // 20 to 23.
                    EXPECT_EQ(std::vector<std::uint8_t>(row + 4 * (odd - 1), row + 4 * odd),
                              std::vector<std::uint8_t>(row + 4 * (odd - 2), row + 4 * (odd - 1)))
                        << k.name << " row " << r;
                } else if (code == fourcc::UYVY) {
                    // Pixel 6 starts at byte 12 with its Cb. Four bytes back, at 8, is the Cb of
                    // the pair made of pixels 4 and 5.
                    EXPECT_EQ(row[2 * (odd - 1)], row[2 * (odd - 1) - 4]) << k.name << " Cb";
                    // With its own luma, byte 13 just has to differ from the fill, 0xEE, which the
                    // source's luma can't reach. Otherwise it must equal byte 11, the luma of
                    // pixel 5.
                    if (k.own_luma)
                        EXPECT_NE(row[2 * (odd - 1) + 1], 0xEE) << k.name;
                    else
                        EXPECT_EQ(row[2 * (odd - 1) + 1], row[2 * (odd - 1) - 1]) << k.name;
                } else {
                    EXPECT_NE(row[odd - 1], 0xEE) << k.name << " luma";
                    // Four rows of 4:2:0 have two chroma rows, and they start right below the
                    // fourth luma row.
                    if (r < h / 2) {
                        const std::uint8_t* uv = out.data() + h * stride + r * stride;
                        // Byte 6 is the Cb of the cut pair and byte 4 that of the pair before it.
                        // In the nv12 source's first row these are 106 and 104, so they match only
                        // if the conversion repeats the value.
                        EXPECT_EQ(uv[odd - 1], uv[odd - 3]) << k.name << " chroma row " << r;
                    }
                }
            }
        }
    }
}

}  // namespace

namespace {

// Planes of a picture of any size, in the layouts the decoders leave: 8-bit planes random,
// 16-bit ones random 10-bit values (P010's in the upper bits).
struct sized_source {
    int w, h;
    // The 16-bit planes are kept as bytes too, so one pic() serves all layouts and strides are in
    // bytes throughout.
    std::vector<std::uint8_t> y, u, v, a, uv, y16, u16, v16, uv16;
    sized_source(int width, int height) : w(width), h(height) {
        // Rounded up, so an odd last column or row still has a chroma sample: 37 x 3 gives 19 x 2.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        // The seed depends on the size alone, so a failing size gets the same planes on each run.
        // The planes draw from one generator in turn, so reordering the calls below changes their
        // contents.
        std::mt19937 rng(static_cast<unsigned>(w * 16 + h));
        const auto bytes = [&](std::size_t n) {
            std::vector<std::uint8_t> out(n);
            for (auto& b : out)
                b = static_cast<std::uint8_t>(rng());
            return out;
        };
        // Makes n samples stored low byte first. With shift 6 the largest, 1023, becomes 0xFFC0
        // and is stored as C0, FF.
        const auto samples = [&](std::size_t n, int shift) {
            std::vector<std::uint8_t> out(2 * n);
            for (std::size_t i = 0; i < n; ++i) {
                const auto s = static_cast<std::uint16_t>((rng() % 1024) << shift);
                out[2 * i] = static_cast<std::uint8_t>(s);
                out[2 * i + 1] = static_cast<std::uint8_t>(s >> 8);
            }
            return out;
        };
        y = bytes(std::size_t(w) * h);
        a = bytes(std::size_t(w) * h);
        u = bytes(std::size_t(cw) * h);  // rows enough for 4:2:2
        v = bytes(std::size_t(cw) * h);
        // Whole pairs even for an odd width: 37 pixels take 38 bytes a row.
        uv = bytes(std::size_t(2 * cw) * ch);
        y16 = samples(std::size_t(w) * h, 0);
        u16 = samples(std::size_t(cw) * ch, 0);
        v16 = samples(std::size_t(cw) * ch, 0);
        uv16 = samples(std::size_t(2 * cw) * ch, 6);
    }
    // The picture borrows the planes of this object, so it must not outlive it. Both lists must
    // have the same length.
    decoded_picture pic(std::vector<const std::vector<std::uint8_t>*> planes,
                        std::vector<std::int64_t> strides) const {
        decoded_picture p;
        for (std::size_t i = 0; i < planes.size(); ++i) {
            p.planes[i] = planes[i]->data();
            p.strides[i] = strides[i];
        }
        p.width = w;
        p.height = h;
        return p;
    }
};

// The bytes a destination of `code` holds for a w x h picture with rows `stride` apart:
// each plane's first byte, row count, row bytes and row stride.
struct plane_extent {
    std::int64_t start;
    int rows;
    std::int64_t row_bytes, stride;
};
// This is the tests' own statement of the destination layouts: rows are cut to the bytes that
// belong to the picture, so an odd width ends with a Cb and no Cr.
std::vector<plane_extent> extents_of(std::uint32_t code, int w, int h, std::int64_t stride) {
    const std::int64_t below = std::int64_t{h} * stride;
    switch (code) {
        case fourcc::NV12:
            // For 37 x 3 with rows 37 apart, chroma starts at 111 and has 2 rows of 37 bytes,
            // which end at 185.
            return {{0, h, w, stride}, {below, (h + 1) / 2, w, stride}};
        case fourcc::P216:
            return {{0, h, 2 * w, stride}, {below, h, 2 * w, stride}};
        case fourcc::UYVY:
            return {{0, h, 2 * w, stride}};
        case fourcc::UYVA:
            // Alpha rows use half the stride, which holds w bytes as long as the stride is at
            // least 2 * w.
            return {{0, h, 2 * w, stride}, {below, h, w, stride / 2}};
        default:  // 32-bit RGB
            return {{0, h, 4 * w, stride}};
    }
}
std::int64_t widest_row(const std::vector<plane_extent>& planes) {
    std::int64_t widest = 0;
    for (const auto& p : planes)
        widest = std::max(widest, p.row_bytes);
    return widest;
}
// The last row counts with its own bytes, not the full stride, so spare bytes after it are left
// out and the guard page can sit directly behind the picture.
std::int64_t end_of(const std::vector<plane_extent>& planes) {
    std::int64_t end = 0;
    for (const auto& p : planes)
        end = std::max(end, p.start + (p.rows - 1) * p.stride + p.row_bytes);
    return end;
}

}  // namespace

// Every conversion of the front writes every byte of the picture it delivers, whatever the
// buffer held: each case runs over two fill bytes and both results must agree, in every
// plane, the last chroma row of an odd height included. The buffer ends at an unreadable
// page right after the picture's last byte, with tight rows and with spare bytes.
TEST(ColorConversion, EveryLayoutIsWrittenWholeOverAnyBuffer) {
    const tessel t;
    struct source_kind {
        const char* name;
        std::function<bool(const sized_source&, const video_frame_header&, std::uint8_t*,
                           std::int64_t)>
            convert;
    };
    // Each entry wraps the planes with tight strides in bytes, rounding chroma up for odd widths.
    // For width 37, 8-bit planar chroma rows take 19 bytes, 16-bit ones 38, and 16-bit interleaved
    // ones 76.
    const source_kind kinds[] = {
        {"planar420",
         [&](const sized_source& s, auto& d, auto* p, auto st) {
             const int cw = (s.w + 1) / 2;
             return t.from_planar420(s.pic({&s.y, &s.u, &s.v}, {s.w, cw, cw}), d, p, st);
         }},
        {"planar422",
         [&](const sized_source& s, auto& d, auto* p, auto st) {
             const int cw = (s.w + 1) / 2;
             return t.from_planar422(s.pic({&s.y, &s.u, &s.v}, {s.w, cw, cw}), d, p, st);
         }},
        {"planar422_alpha",
         [&](const sized_source& s, auto& d, auto* p, auto st) {
             const int cw = (s.w + 1) / 2;
             return t.from_planar422_alpha(s.pic({&s.y, &s.u, &s.v, &s.a}, {s.w, cw, cw, s.w}), d,
                                           p, st);
         }},
        {"nv12",
         [&](const sized_source& s, auto& d, auto* p, auto st) {
             return t.from_nv12(s.pic({&s.y, &s.uv}, {s.w, 2 * ((s.w + 1) / 2)}), d, p, st);
         }},
        {"planar16",
         [&](const sized_source& s, auto& d, auto* p, auto st) {
             const int cw = 2 * ((s.w + 1) / 2);
             return t.from_planar16(s.pic({&s.y16, &s.u16, &s.v16}, {2 * s.w, cw, cw}), d, p, st);
         }},
        {"semiplanar16",
         [&](const sized_source& s, auto& d, auto* p, auto st) {
             return t.from_semiplanar16(s.pic({&s.y16, &s.uv16}, {2 * s.w, 4 * ((s.w + 1) / 2)}), d,
                                        p, st);
         }},
    };
    // PA16 and RGB24 are left out: extents_of has no case for them and would size them as 32-bit
    // RGB.
    const std::uint32_t layouts[] = {fourcc::NV12, fourcc::P216, fourcc::RGBA, fourcc::RGBX,
                                     fourcc::BGRA, fourcc::BGRX, fourcc::UYVY, fourcc::UYVA};
    int cases = 0;
    // All widths are odd, so each case has a last column without a partner: 1 has no full pair, 3
    // has one and 37 has eighteen.
    for (const int w : {1, 3, 37}) {
        for (const int h : {1, 2, 3, 4}) {
            const sized_source s(w, h);
            for (const source_kind& k : kinds) {
                for (const std::uint32_t code : layouts) {
                    for (const bool padded : {false, true}) {
                        // Row widths don't depend on the stride, so 0 will do here; the real
                        // extents follow once the stride is known.
                        const std::int64_t tight = widest_row(extents_of(code, w, h, 0));
                        // The 10 spare bytes keep a UYVA stride even: width 37 gives 84, so alpha
                        // rows are 42 apart and have 5 spare bytes.
                        const std::int64_t stride = padded ? tight + 10 : tight;
                        const auto planes = extents_of(code, w, h, stride);
                        SCOPED_TRACE(std::string(k.name) + " to " +
                                     std::string(reinterpret_cast<const char*>(&code), 4) + " " +
                                     std::to_string(w) + "x" + std::to_string(h) + " stride " +
                                     std::to_string(stride));
                        video_frame_header d;
                        d.fourcc = code;
                        d.width = w;
                        d.height = h;
                        std::vector<std::uint8_t> pictures[2];
                        bool written = true;
                        for (const std::uint8_t before : {std::uint8_t{0}, std::uint8_t{0xFF}}) {
                            qiv::test::guarded_buffer out(static_cast<std::size_t>(end_of(planes)));
                            ASSERT_NE(out.data(), nullptr);
                            std::memset(out.data(), before, out.size());
                            written = k.convert(s, d, out.data(), stride);
                            // Copied out because the guarded buffer ends with this pass of the
                            // loop, and the comparison needs both results.
                            pictures[before ? 1 : 0].assign(out.data(), out.data() + out.size());
                        }
                        // A refusal isn't a failure at this point; one that shouldn't happen shows
                        // up in the count at the end.
                        if (!written)
                            continue;  // a layout this source is not converted to
                        ++cases;
                        for (std::size_t p = 0; p < planes.size(); ++p) {
                            for (int r = 0; r < planes[p].rows; ++r) {
                                // Going row by row leaves the spare bytes between rows out of the
                                // comparison, as a conversion need not write them.
                                const std::int64_t at = planes[p].start + r * planes[p].stride;
                                EXPECT_EQ(
                                    0, std::memcmp(pictures[0].data() + at, pictures[1].data() + at,
                                                   static_cast<std::size_t>(planes[p].row_bytes)))
                                    << "plane " << p << " row " << r;
                            }
                        }
                    }
                }
            }
        }
    }
    // Six sources by eight layouts make 48, less P216 for planar420 and P216 and NV12 for both
    // 4:2:2 sources, which leaves 43. With 3 widths, 4 heights and 2 strides that is 1032 cases,
    // so a new or dropped conversion must change this number.
    EXPECT_EQ(cases, 3 * 4 * 2 * 43);  // 43 layouts of the six sources
}
