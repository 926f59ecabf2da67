// The decompress port: the codec interface over the decoder core, its layouts, lone
// fields, request checks and damage reports.
#include <gtest/gtest.h>

#include <cstring>

#include "codecs/odd_column.hpp"
#include "codecs/quorvex_port/decompress_port.hpp"
#include "color/color.hpp"
#include "quorvex/model.hpp"
#include "support/guarded_buffer.hpp"

using namespace Processing::QIV::Codecs;
using details::video_codec_impl::quorvex::decompress_port;
using details::video_codec_impl::quorvex::repeat_last_column;

namespace {

// Drives decompress_port the way a receiver does: build it from an input header and frame, submit
// a frame, then ask get_output for it in a chosen layout. The expected bytes come from
// render_model, followed by the colour conversions for RGB layouts. A delivered frame is used up,
// so the tests submit again before each further layout, while a refused request leaves it in
// place. The damage tests pair delivered_planes, which maps each layout, with deliver_damaged,
// which runs a whole and a shortened frame through one port, to show that no earlier bytes
// survive.
video_frame_header input_header(uint32_t fourcc, int w, int h,
                                int32_t kind = frame_kind_progressive) {
    video_frame_header in;
    in.fourcc = fourcc;
    in.width = w;
    in.height = h;
    in.frame_kind = kind;
    return in;
}

// Encodes a 4:2:2 picture without alpha. The fixed seed means that two calls with the same size
// give the encoder the same picture.
qvx_enc::stream encode(int w, int h, qvx_enc::stream_form form, bool fields = false) {
    qvx_enc::options opt;
    opt.form = form;
    opt.fields = fields;
    opt.quality = 88;
    return qvx_enc::encode(qvx_test::synthetic_picture(w, h, 21), opt);
}

}  // namespace

TEST(QuorvexPort, AcceptsTheQuorvexFourCcsOnly) {
    // A refused code leaves the output header with fourcc 0 and no alpha; formats with coded alpha
    // are offered as UYVA, the other accepted ones as UYVY.
    struct {
        uint32_t fourcc;
        bool accepted;
        uint32_t out_fourcc;
        uint8_t alpha;
    } cases[] = {{fourcc::QVX0, true, fourcc::UYVY, 0},
                 {fourcc::QVX2, true, fourcc::UYVY, 0},
                 {fourcc::QVX4, true, fourcc::UYVY, 0},
                 {fourcc::QVX7, true, fourcc::UYVA, 1},
                 {fourcc::QVX9, true, fourcc::UYVA, 1},
                 {fourcc::QVX3, false, 0, 0},
                 {fourcc::H264, false, 0, 0}};
    uint8_t byte = 0;
    for (const auto& c : cases) {
        const auto in = input_header(c.fourcc, 64, 32);
        // One zero byte is no picture, yet submit must succeed for accepted codes: acceptance goes
        // by the header, not by the frame's contents.
        decompress_port port(in, &byte, 1, 0);
        EXPECT_EQ(port.accepted(), c.accepted);
        video_frame_header out;
        EXPECT_EQ(port.submit(out, in, &byte, 1), c.accepted);
        EXPECT_EQ(out.fourcc, c.out_fourcc);
        EXPECT_EQ(out.has_alpha, c.alpha);
        if (c.accepted) {
            EXPECT_EQ(out.width, 64);
        }
    }
}

TEST(QuorvexPort, DecodesEveryDirectLayoutInPlace) {
    struct {
        uint32_t fourcc;
        int kind;
        bool alpha;
    } layouts[] = {{fourcc::UYVY, qiv::quorvex::qvx_output_uyvy, false},
                   {fourcc::UYVA, qiv::quorvex::qvx_output_uyvy, true},
                   {fourcc::P216, qiv::quorvex::qvx_output_p216, false},
                   {fourcc::PA16, qiv::quorvex::qvx_output_p216, true}};
    for (const auto form : {qvx_enc::stream_form::header, qvx_enc::stream_form::legacy}) {
        for (const int w : {40, 37}) {
            const int h = 40;
            auto s = encode(w, h, form);
            const auto in = input_header(fourcc::QVX2, w, h);
            // One port serves the four layouts in turn, so a layout must not depend on what the
            // one before it left behind.
            decompress_port port(in, s.bytes.data(), s.bytes.size(), 0);
            ASSERT_TRUE(port.accepted());
            for (const auto& l : layouts) {
                qvx_test::output_buffer want(w, h, l.kind, l.alpha);
                qvx_test::render_model(s, want);
                // The legacy form leaves an odd width's last column; the port repeats its
                // left neighbour there, in every plane.
                if (form == qvx_enc::stream_form::legacy)
                    repeat_last_column(want.planes(), l.kind, w, h);
                qvx_test::output_buffer got(w, h, l.kind, l.alpha);
                video_frame_header out;
                // Needed in each round, because get_output uses the frame up.
                ASSERT_TRUE(port.submit(out, in, s.bytes.data(), s.bytes.size()));
                auto request = in;
                request.fourcc = l.fourcc;
                ASSERT_TRUE(port.get_output(out, request, got.bytes.data(), got.stride));
                // submit filled out with the offered format; get_output has to clear it again.
                EXPECT_TRUE(out.is_zero());
                // The buffers are compared whole, so bytes written past a line's end or behind the
                // last plane fail too.
                EXPECT_TRUE(got.bytes == want.bytes) << w << " " << l.fourcc;
                // The frame is consumed: a second call writes nothing and succeeds.
                const auto before = got.bytes;
                EXPECT_TRUE(port.get_output(out, request, got.bytes.data(), got.stride));
                EXPECT_TRUE(got.bytes == before);
            }
        }
    }
}

TEST(QuorvexPort, OddWidthInATightBufferStaysInsideIt) {
    const int w = 37, h = 24;
    auto s = encode(w, h, qvx_enc::stream_form::header);
    // The reference buffer has room for the 38th pixel, so only 2 * 37 = 74 bytes of each of its
    // lines are compared.
    qvx_test::output_buffer want(w, h, qiv::quorvex::qvx_output_uyvy, true);
    qvx_test::render_model(s, want);
    const int32_t stride = 2 * w;  // no room for the pixel pair's second pixel
    // Exactly 74 * 24 + 37 * 24 = 2664 bytes, the UYVY lines and then the 8-bit alpha at half the
    // stride; nothing spare to hide an overrun from a memory checker.
    std::vector<uint8_t> got(static_cast<size_t>(stride) * h + static_cast<size_t>(stride / 2) * h);
    const auto in = input_header(fourcc::QVX2, w, h);
    decompress_port port(in, s.bytes.data(), s.bytes.size(), 0);
    video_frame_header out;
    ASSERT_TRUE(port.submit(out, in, s.bytes.data(), s.bytes.size()));
    auto request = in;
    request.fourcc = fourcc::UYVA;
    ASSERT_TRUE(port.get_output(out, request, got.data(), stride));
    const qiv::quorvex::qvx_planes wp = want.planes();
    for (int y = 0; y < h; ++y) {
        EXPECT_EQ(0, std::memcmp(got.data() + y * stride, wp.plane0 + y * wp.stride0, 2 * w)) << y;
        EXPECT_EQ(0, std::memcmp(got.data() + h * stride + y * (stride / 2),
                                 wp.alpha + y * wp.alpha_stride, w))
            << y;
    }
}

// Legacy form, odd width: every byte of every plane's lines is written, the last column
// included, whatever the buffer held before (two pictures, one over zeros and one over
// 0xFF, come out the same). Lines of exactly the layout's bytes and roomier ones, in a
// buffer that ends at an unreadable page. A picture one pixel wide decodes no pixel and
// comes out black and opaque.
TEST(QuorvexPort, LegacyOddLastColumnIsWrittenInEveryPlane) {
    struct layout {
        uint32_t fourcc;
        int planes;   // planes of 2 x width bytes a line
        bool alpha8;  // an 8-bit alpha plane of width bytes at half the stride
    } layouts[] = {{fourcc::UYVY, 1, false},
                   {fourcc::UYVA, 1, true},
                   {fourcc::P216, 2, false},
                   {fourcc::PA16, 3, false}};
    const int h = 24;
    // 37 leaves one column outside the pixel pairs; 1 leaves nothing but that column.
    for (const int w : {37, 1}) {
        for (const uint32_t coded : {fourcc::QVX2, fourcc::QVX7}) {
            qvx_enc::options opt;
            opt.form = qvx_enc::stream_form::legacy;
            const bool alpha = coded == fourcc::QVX7;
            const qvx_enc::stream s = qvx_enc::encode(
                qvx_test::synthetic_picture(w, h, 5, qvx_enc::sampling::s422, alpha), opt);
            for (const layout& l : layouts) {
                // The tight stride puts one line's end directly against the next line's start, and
                // 10 more bytes give lines with padding.
                for (const int64_t stride : {int64_t{2} * w, int64_t{2} * w + 10}) {
                    SCOPED_TRACE("width " + std::to_string(w) + " " +
                                 std::string(reinterpret_cast<const char*>(&l.fourcc), 4) +
                                 " stride " + std::to_string(stride));
                    // UYVA at width 37 and stride 74 takes 74 * 24 + 37 * 24 = 2664 bytes, PA16
                    // three planes, 5328.
                    const int64_t size = l.planes * stride * h + (l.alpha8 ? stride / 2 * h : 0);
                    std::vector<uint8_t> pictures[2];
                    // A byte the port fails to write keeps the fill, 0x00 in one picture and 0xFF
                    // in the other, and so differs between them.
                    for (const uint8_t before : {uint8_t{0}, uint8_t{0xFF}}) {
                        qiv::test::guarded_buffer buffer(static_cast<size_t>(size));
                        std::memset(buffer.data(), before, buffer.size());
                        // s is const, so each round hands the port a writable copy of its own.
                        std::vector<uint8_t> data = s.bytes;
                        const auto in = input_header(coded, w, h);
                        decompress_port port(in, data.data(), data.size(), 0);
                        video_frame_header out;
                        ASSERT_TRUE(port.submit(out, in, data.data(), data.size()));
                        auto request = in;
                        request.fourcc = l.fourcc;
                        ASSERT_TRUE(port.get_output(out, request, buffer.data(), stride));
                        pictures[before ? 1 : 0].assign(buffer.data(), buffer.data() + size);
                    }
                    auto differs = [&](int64_t start, int64_t bytes) {
                        return std::memcmp(pictures[0].data() + start, pictures[1].data() + start,
                                           static_cast<size_t>(bytes)) != 0;
                    };
                    // Only the 2 * w picture bytes of a line count; padding up to the stride may
                    // keep its fill.
                    for (int64_t y = 0; y < l.planes * h; ++y)
                        EXPECT_FALSE(differs(y * stride, 2 * w)) << "line " << y;
                    // Runs no rounds for layouts without an 8-bit alpha plane; where there is one,
                    // it lies behind h lines of UYVY.
                    for (int64_t y = 0; l.alpha8 && y < h; ++y)
                        EXPECT_FALSE(differs(h * stride + y * (stride / 2), w)) << "alpha " << y;
                    if (w == 1) {  // black (Y 16, Cb 128) and opaque
                        const uint8_t* p = pictures[0].data();
                        if (l.fourcc == fourcc::UYVY || l.fourcc == fourcc::UYVA) {
                            EXPECT_EQ(p[0], 128);
                            EXPECT_EQ(p[1], 16);
                        } else {
                            // Samples of 16 bits are little-endian, so the value sits in the
                            // second byte; the chroma plane starts h lines further on.
                            EXPECT_EQ(p[1], 16);
                            EXPECT_EQ(p[h * stride + 1], 128);
                        }
                        if (l.alpha8) {
                            EXPECT_EQ(p[h * stride], 255);
                        }
                        if (l.fourcc == fourcc::PA16) {
                            EXPECT_EQ(p[2 * h * stride], 255);
                            EXPECT_EQ(p[2 * h * stride + 1], 255);
                        }
                    }
                }
            }
        }
    }
}

TEST(QuorvexPort, LoneFieldsDecodeWithoutTouchingTheInput) {
    const int w = 48, h = 64;  // the frame; each field has 32 lines
    // Coded as one interleaved frame; the lone fields are cut from it, so the frame rendered below
    // is the reference for both.
    auto s = encode(w, h, qvx_enc::stream_form::legacy, true);
    qvx_test::output_buffer want(w, h, qiv::quorvex::qvx_output_uyvy, false);
    qvx_test::render_model(s, want);
    // A lone second field arrives as the 4-byte legacy header followed by its own slices;
    // a lone first field as the header and the first field's slices.
    const uint32_t offset = s.bytes[1] | (s.bytes[2] << 8) | (s.bytes[3] << 16);
    // The offset is read little-endian from header bytes 1 to 3 and marks the second field. With
    // offset 1000 in a 2500-byte stream the lone field takes 4 + 1500 = 1504 bytes.
    std::vector<uint8_t> second(4 + s.bytes.size() - offset);
    std::memcpy(second.data(), s.bytes.data(), 4);
    std::memcpy(second.data() + 4, s.bytes.data() + offset, s.bytes.size() - offset);
    // Keeps the same header, whose offset now points at the very end of the data.
    std::vector<uint8_t> first(s.bytes.begin(), s.bytes.begin() + offset);
    for (const int32_t kind : {frame_kind_field_first, frame_kind_field_second}) {
        std::vector<uint8_t>& frame = kind == frame_kind_field_first ? first : second;
        // A lone field is announced with its own height, 32 lines, and the kind that tells which
        // half it is.
        const auto in = input_header(fourcc::QVX2, w, h / 2, kind);
        // Taken before the port sees the frame, so that any change to the caller's bytes shows in
        // the comparison below.
        const std::vector<uint8_t> original = frame;
        decompress_port port(in, frame.data(), frame.size(), 0);
        video_frame_header out;
        ASSERT_TRUE(port.submit(out, in, frame.data(), frame.size()));
        auto request = in;
        request.fourcc = fourcc::UYVY;
        const int32_t stride = want.stride;
        // The fill matches that of want, since whole strides are compared and the guard bytes have
        // to agree as well.
        std::vector<uint8_t> got(static_cast<size_t>(stride) * h / 2, 0xCD);
        ASSERT_TRUE(port.get_output(out, request, got.data(), stride));
        EXPECT_TRUE(frame == original);
        const int parity = kind == frame_kind_field_first ? 0 : 1;
        for (int y = 0; y < h / 2; ++y) {
            EXPECT_EQ(0, std::memcmp(got.data() + y * stride,
                                     want.bytes.data() + (2 * y + parity) * stride, stride))
                << "field " << parity << " line " << y;
        }
    }
}

TEST(QuorvexPort, RgbLayoutsGoThroughTheColourConversion) {
    const int w = 33, h = 20;
    auto s = encode(w, h, qvx_enc::stream_form::header);
    qvx_test::output_buffer uyvy(w, h, qiv::quorvex::qvx_output_uyvy, false);
    qvx_test::render_model(s, uyvy);
    const auto in = input_header(fourcc::QVX2, w, h);
    decompress_port port(in, s.bytes.data(), s.bytes.size(), 0);
    struct {
        uint32_t fourcc;
        int bpp;
    } kinds[] = {{fourcc::BGRA, 4},
                 {fourcc::BGRX, 4},
                 {fourcc::RGBA, 4},
                 {fourcc::RGBX, 4},
                 {fourcc::RGB24, 3}};
    for (const auto& k : kinds) {
        const int32_t stride = k.bpp * w + 8;
        // Both buffers start with 0x11, so the 8 bytes after each line must come through
        // untouched.
        std::vector<uint8_t> want(static_cast<size_t>(stride) * h, 0x11), got = want;
        // The reference converts the model's UYVY picture with the same colour functions, so this
        // compares the port's choice of conversion, not the colour arithmetic.
        switch (k.fourcc) {
            case fourcc::BGRA:
                qiv::color::uyvy_to_bgra(uyvy.bytes.data(), uyvy.stride, want.data(), stride, w, h,
                                         709);
                break;
            case fourcc::BGRX:
                qiv::color::uyvy_to_bgrx(uyvy.bytes.data(), uyvy.stride, want.data(), stride, w, h,
                                         709);
                break;
            case fourcc::RGBA:
                qiv::color::uyvy_to_rgba(uyvy.bytes.data(), uyvy.stride, want.data(), stride, w, h,
                                         709);
                break;
            case fourcc::RGBX:
                qiv::color::uyvy_to_rgbx(uyvy.bytes.data(), uyvy.stride, want.data(), stride, w, h,
                                         709);
                break;
            // RGB24 is expected in the byte order of the bgr24 conversion, blue first.
            default:
                qiv::color::uyvy_to_bgr24(uyvy.bytes.data(), uyvy.stride, want.data(), stride, w, h,
                                          709);
                break;
        }
        // The conversions leave the odd width's last column: it repeats its neighbour.
        repeat_last_column_rgb(want.data(), stride, w, h, k.bpp);
        video_frame_header out;
        ASSERT_TRUE(port.submit(out, in, s.bytes.data(), s.bytes.size()));
        auto request = in;
        request.fourcc = k.fourcc;
        ASSERT_TRUE(port.get_output(out, request, got.data(), stride));
        EXPECT_TRUE(got == want) << k.fourcc;
    }
}

TEST(QuorvexPort, RefusesRequestsItCannotServe) {
    const int w = 32, h = 32;
    auto s = encode(w, h, qvx_enc::stream_form::header);
    const auto in = input_header(fourcc::QVX2, w, h);
    decompress_port port(in, s.bytes.data(), s.bytes.size(), 0);
    // At 8192 bytes it is larger than what any of the requests spans, so a request wrongly served
    // would change dst instead of running past it.
    std::vector<uint8_t> dst(static_cast<size_t>(4 * w) * h * 2, 0x77);
    const auto untouched = dst;
    video_frame_header out;
    ASSERT_TRUE(port.submit(out, in, s.bytes.data(), s.bytes.size()));
    // In order: a layout not offered, a wider picture, a shorter one, another frame kind, a stride
    // of 62 where UYVY needs 64, and one of 96 where BGRA needs 128.
    struct {
        uint32_t fourcc;
        int w, h;
        int32_t kind;
        int64_t stride;
    } cases[] = {{fourcc::NV12, w, h, 0, 2 * w},     {fourcc::UYVY, w + 2, h, 0, 4 * w},
                 {fourcc::UYVY, w, h - 1, 0, 4 * w}, {fourcc::UYVY, w, h, 1, 4 * w},
                 {fourcc::UYVY, w, h, 0, 2 * w - 2}, {fourcc::BGRA, w, h, 0, 3 * w}};
    for (const auto& c : cases) {
        auto request = in;
        request.fourcc = c.fourcc;
        request.width = c.w;
        request.height = c.h;
        request.frame_kind = c.kind;
        // Each refusal has to come before the first write and without using the frame up, as the
        // request after the loop shows.
        EXPECT_FALSE(port.get_output(out, request, dst.data(), c.stride)) << c.fourcc;
        EXPECT_TRUE(dst == untouched);
    }
    // The frame is still there for a request that fits.
    auto request = in;
    request.fourcc = fourcc::UYVY;
    // The stride of 64 bytes is just enough, the other side of the limit refused above.
    EXPECT_TRUE(port.get_output(out, request, dst.data(), 2 * w));
    EXPECT_FALSE(dst == untouched);

    // A picture wider than the decoder can count is refused, not "decoded".
    const auto wide = input_header(fourcc::QVX2, 40000, 16);
    decompress_port big(wide, s.bytes.data(), s.bytes.size(), 0);
    ASSERT_TRUE(big.submit(out, wide, s.bytes.data(), s.bytes.size()));
    std::vector<uint8_t> row(16);
    EXPECT_FALSE(big.get_output(out, wide, row.data(), 80000));
}

TEST(QuorvexPort, EveryFormatDecodesWithItsAlpha) {
    struct {
        uint32_t fourcc;
        qvx_enc::sampling chroma;
        bool coded_alpha;
    } formats[] = {{fourcc::QVX0, qvx_enc::sampling::s420, false},
                   {fourcc::QVX4, qvx_enc::sampling::s444, false},
                   {fourcc::QVX7, qvx_enc::sampling::s422, true},
                   {fourcc::QVX9, qvx_enc::sampling::s444, true}};
    // Both sizes end in a partial macroblock: 13 columns and 4 lines over.
    const int w = 45, h = 36;
    for (const auto& f : formats) {
        SCOPED_TRACE(f.fourcc);
        auto s = qvx_enc::encode(qvx_test::synthetic_picture(w, h, 4, f.chroma, f.coded_alpha),
                                 qvx_enc::options{});
        const auto in = input_header(f.fourcc, w, h);
        decompress_port port(in, s.bytes.data(), s.bytes.size(), 0);
        ASSERT_TRUE(port.accepted());
        for (const auto kind : {qiv::quorvex::qvx_output_uyvy, qiv::quorvex::qvx_output_p216}) {
            qvx_test::output_buffer want(w, h, kind, true);
            qvx_test::render_model(s, want);
            qvx_test::output_buffer got(w, h, kind, true);
            video_frame_header out;
            ASSERT_TRUE(port.submit(out, in, s.bytes.data(), s.bytes.size()));
            auto request = in;
            // Layouts with alpha in both kinds, so formats without coded alpha are seen to get an
            // opaque one.
            request.fourcc = kind == qiv::quorvex::qvx_output_uyvy ? fourcc::UYVA : fourcc::PA16;
            ASSERT_TRUE(port.get_output(out, request, got.bytes.data(), got.stride));
            EXPECT_TRUE(got.bytes == want.bytes);
            // Formats without coded alpha deliver opaque alpha; the others their own.
            const qiv::quorvex::qvx_planes alpha = got.planes();
            bool opaque = true;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const uint8_t* a = alpha.alpha + static_cast<size_t>(y) * alpha.alpha_stride;
                    // The scan accepts 16-bit alpha only when both bytes are 0xFF.
                    opaque = opaque && (kind == qiv::quorvex::qvx_output_uyvy
                                            ? a[x] == 0xFF
                                            : a[2 * x] == 0xFF && a[2 * x + 1] == 0xFF);
                }
            }
            // Coded alpha must turn out not opaque, which holds because the synthetic alpha has
            // ramp and transparent bands.
            EXPECT_EQ(opaque, !f.coded_alpha) << kind;
        }
        // BGRA carries the coded alpha through the colour conversion.
        qvx_test::output_buffer uyva(w, h, qiv::quorvex::qvx_output_uyvy, true);
        qvx_test::render_model(s, uyva);
        const qiv::quorvex::qvx_planes up = uyva.planes();
        const int32_t stride = 4 * w;
        std::vector<uint8_t> want(static_cast<size_t>(stride) * h), got(want.size());
        // Without coded alpha the reference comes from the conversion that takes no alpha plane,
        // and the port's result has to equal it byte for byte.
        if (f.coded_alpha) {
            qiv::color::uyva_to_bgra(up.plane0, up.stride0, up.alpha, up.alpha_stride, want.data(),
                                     stride, w, h, 709);
        } else {
            qiv::color::uyvy_to_bgra(up.plane0, up.stride0, want.data(), stride, w, h, 709);
        }
        // Width 45 leaves column 44 outside the pixel pairs the conversions handle, so the
        // reference repeats column 43 there, as the port does.
        repeat_last_column_rgb(want.data(), stride, w, h, 4);
        video_frame_header out;
        ASSERT_TRUE(port.submit(out, in, s.bytes.data(), s.bytes.size()));
        auto request = in;
        request.fourcc = fourcc::BGRA;
        ASSERT_TRUE(port.get_output(out, request, got.data(), stride));
        EXPECT_TRUE(got == want);
    }
}

TEST(QuorvexPort, DamagedPicturesAreReported) {
    const int w = 32, h = 32;
    auto s = encode(w, h, qvx_enc::stream_form::header);
    s.bytes.resize(s.bytes.size() - 5);
    // Shortening a vector keeps its old allocation. A copy sized to the new length lets a memory
    // checker see reads beyond the cut.
    std::vector<uint8_t> exact(s.bytes);
    const auto in = input_header(fourcc::QVX2, w, h);
    decompress_port port(in, exact.data(), exact.size(), 0);
    video_frame_header out;
    ASSERT_TRUE(port.submit(out, in, exact.data(), exact.size()));
    std::vector<uint8_t> dst(static_cast<size_t>(2 * w) * h);
    EXPECT_FALSE(port.get_output(out, in, dst.data(), 2 * w));
}

TEST(QuorvexPort, RowsConvertedAsTheyDecodeEqualConvertingThePictureAfterwards) {
    // Each slice worker (large pictures) or the caller's thread (per macroblock row)
    // converts its rows right after decoding them; the bytes must be those of decoding the
    // whole picture to UYVY and converting it afterwards.
    struct case_t {
        const char* name;
        int w, h;
        qvx_enc::stream_form form;
        bool fields;
        int32_t kind;
        bool alpha;
        bool damaged;
    } cases[] = {
        {"header, slice workers", 1920, 1088, qvx_enc::stream_form::header, false,
         frame_kind_progressive, false, false},
        {"header, odd size", 37, 41, qvx_enc::stream_form::header, false, frame_kind_progressive,
         false, false},
        {"header, alpha", 40, 48, qvx_enc::stream_form::header, false, frame_kind_progressive, true,
         false},
        {"header, damaged", 40, 64, qvx_enc::stream_form::header, false, frame_kind_progressive,
         false, true},
        {"legacy, edge column", 45, 40, qvx_enc::stream_form::legacy, false, frame_kind_progressive,
         false, false},
        {"legacy fields", 48, 70, qvx_enc::stream_form::legacy, true, frame_kind_interleaved, true,
         false},
        {"legacy, lost slices", 48, 80, qvx_enc::stream_form::legacy, false, frame_kind_progressive,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvx_enc::options opt;
        opt.form = c.form;
        opt.fields = c.fields;
        const qvx_enc::picture pic =
            qvx_test::synthetic_picture(c.w, c.h, 5, qvx_enc::sampling::s422, c.alpha);
        qvx_enc::stream s = qvx_enc::encode(pic, opt);
        // Keeps two thirds of the stream: 3000 bytes become 2000.
        if (c.damaged)
            s.bytes.resize(s.bytes.size() * 2 / 3);
        const auto in = input_header(c.alpha ? fourcc::QVX7 : fourcc::QVX2, c.w, c.h, c.kind);
        const int32_t even_w = (c.w + 1) & ~1;

        // Decode to UYVY(A), then convert the whole picture.
        const int32_t uyvy_stride = 2 * even_w;
        // Two bytes a pixel for UYVY and one for alpha behind it, reserved even where there is no
        // alpha.
        std::vector<uint8_t> uyvy(static_cast<size_t>(3) * even_w * c.h, 0);
        {
            // This port ends with its block, so the direct conversion below starts with a port
            // that has decoded nothing before.
            decompress_port port(in, s.bytes.data(), s.bytes.size(), 0);
            video_frame_header out;
            ASSERT_TRUE(port.submit(out, in, s.bytes.data(), s.bytes.size()));
            auto request = in;
            request.fourcc = c.alpha ? fourcc::UYVA : fourcc::UYVY;
            EXPECT_EQ(port.get_output(out, request, uyvy.data(), uyvy_stride), !c.damaged);
            // A damaged picture is written all the same, so the receiver still shows it.
            EXPECT_EQ(port.output_damaged(), c.damaged);
        }
        const int32_t stride = 4 * c.w + 12;
        // The 12 bytes after each line keep 0x11 in the reference, so the port must leave them
        // alone.
        std::vector<uint8_t> want(static_cast<size_t>(stride) * c.h, 0x11), got = want;
        if (c.alpha) {
            // Alpha starts after c.h UYVY lines, and its stride even_w is half theirs.
            qiv::color::uyva_to_bgra(uyvy.data(), uyvy_stride,
                                     uyvy.data() + static_cast<size_t>(uyvy_stride) * c.h, even_w,
                                     want.data(), stride, c.w, c.h, 709);
        } else {
            qiv::color::uyvy_to_bgra(uyvy.data(), uyvy_stride, want.data(), stride, c.w, c.h, 709);
        }
        repeat_last_column_rgb(want.data(), stride, c.w, c.h, 4);

        decompress_port port(in, s.bytes.data(), s.bytes.size(), 0);
        video_frame_header out;
        ASSERT_TRUE(port.submit(out, in, s.bytes.data(), s.bytes.size()));
        auto request = in;
        request.fourcc = fourcc::BGRA;
        // Damage has to be reported on this path as well, and the picture below must match even
        // so, lost rows included.
        EXPECT_EQ(port.get_output(out, request, got.data(), stride), !c.damaged);
        EXPECT_TRUE(got == want);
    }
}

namespace {

// Where the bytes of a delivered picture lie in a destination of rows `stride` apart: each
// plane's first byte, rows, row bytes and row stride.
struct delivered_plane {
    int64_t start;
    int rows;
    int64_t row_bytes, stride;
};
std::vector<delivered_plane> delivered_planes(uint32_t code, int w, int h, int64_t stride) {
    const int64_t plane = int64_t{h} * stride;
    switch (code) {
        case fourcc::UYVY:
            return {{0, h, 2 * w, stride}};
        case fourcc::UYVA:
            return {{0, h, 2 * w, stride}, {plane, h, w, stride / 2}};
        case fourcc::P216:
            return {{0, h, 2 * w, stride}, {plane, h, 2 * w, stride}};
        case fourcc::PA16:
            return {
                {0, h, 2 * w, stride}, {plane, h, 2 * w, stride}, {2 * plane, h, 2 * w, stride}};
        case fourcc::RGB24:
            return {{0, h, 3 * w, stride}};
        default:  // 32-bit RGB
            return {{0, h, 4 * w, stride}};
    }
}
// The destination a receiver gives: every plane's rows whole.
int64_t size_of(const std::vector<delivered_plane>& planes) {
    // The last line counts with its full stride: UYVA with 24 lines at stride 80 ends at 1920 + 24
    // * 40 = 2880.
    int64_t end = 0;
    for (const auto& p : planes)
        end = std::max(end, p.start + p.rows * p.stride);
    return end;
}

// One black pixel converted from UYVY into an RGB layout.
std::vector<uint8_t> black_rgb(uint32_t layout) {
    // UYVY stores pixels in pairs, so two are converted and only the first is returned. Taking
    // black from the conversion itself avoids assuming how it rounds.
    const uint8_t pair[4] = {128, 16, 128, 16};
    uint8_t rgb[8] = {};
    switch (layout) {
        case fourcc::RGB24:
            qiv::color::uyvy_to_bgr24(pair, 4, rgb, 8, 2, 1, 709);
            return {rgb, rgb + 3};
        case fourcc::RGBA:
        case fourcc::RGBX:
            qiv::color::uyvy_to_rgba(pair, 4, rgb, 8, 2, 1, 709);
            break;
        // BGRX shares this branch as RGBX shares the one above, so the fourth byte is expected to
        // be the same with or without alpha.
        default:
            qiv::color::uyvy_to_bgra(pair, 4, rgb, 8, 2, 1, 709);
            break;
    }
    return {rgb, rgb + 4};
}

// A flat picture: what the port decoded before, left in its scratch picture.
qvx_enc::stream flat_stream(int w, int h, bool alpha, const qvx_enc::options& form, uint8_t level) {
    // Level 40 gives Cb 215, Cr 60 and alpha 13, level 210 gives 45, 145 and 70. Neither is black
    // or opaque, so leftovers of such a picture stand out.
    qvx_enc::picture pic(w, h, qvx_enc::sampling::s422, alpha);
    std::fill(pic.y.begin(), pic.y.end(), level);
    std::fill(pic.cb.begin(), pic.cb.end(), static_cast<uint8_t>(255 - level));
    std::fill(pic.cr.begin(), pic.cr.end(), static_cast<uint8_t>(level / 2 + 40));
    std::fill(pic.a.begin(), pic.a.end(), static_cast<uint8_t>(level / 3));
    return qvx_enc::encode(pic, form);
}

struct damage_form {
    const char* name;
    int w, h;
    qvx_enc::stream_form form;
    bool fields;
    // The large picture is listed with two layouts, the small ones with all nine, as each layout
    // multiplies the number of decodes.
    std::vector<uint32_t> layouts;
};

// Decodes `frame` after the sound picture `before` into a fresh destination filled with
// `fill`; returns the destination's bytes.
std::vector<uint8_t> deliver_damaged(const damage_form& c, uint32_t coded, uint32_t layout,
                                     int64_t stride, const std::vector<uint8_t>& frame,
                                     std::vector<uint8_t> before, uint8_t fill) {
    const int32_t kind = c.fields ? frame_kind_interleaved : frame_kind_progressive;
    const auto in = input_header(coded, c.w, c.h, kind);
    // One port decodes both frames. A fresh port for the second would have no earlier picture
    // whose bytes could show through.
    decompress_port port(in, before.data(), before.size(), 0);
    auto request = in;
    request.fourcc = layout;
    const auto planes = delivered_planes(layout, c.w, c.h, stride);
    video_frame_header out;
    {
        // The whole picture goes to a buffer of its own, so the destination holds nothing but the
        // fill when the shortened frame arrives.
        std::vector<uint8_t> sound(static_cast<size_t>(size_of(planes)));
        EXPECT_TRUE(port.submit(out, in, before.data(), before.size()));
        EXPECT_TRUE(port.get_output(out, request, sound.data(), stride));
    }
    qiv::test::guarded_buffer destination(static_cast<size_t>(size_of(planes)));
    std::memset(destination.data(), fill, destination.size());
    // An exact-size copy, so that a read past the frame shows under the address sanitizer.
    std::vector<uint8_t> exact(frame);
    exact.shrink_to_fit();
    EXPECT_TRUE(port.submit(out, in, exact.data(), exact.size()));
    // The call reports failure and still writes the destination, whose bytes are the point of the
    // helper.
    EXPECT_FALSE(port.get_output(out, request, destination.data(), stride));
    EXPECT_TRUE(port.output_damaged());
    // Copied out, since the guarded buffer ends with this function.
    return {destination.data(), destination.data() + destination.size()};
}

}  // namespace

// A damaged picture goes out with no byte the decoder did not write for it: rows that did
// not decode (a damaged row, the rows of lost slices, all of a frame too short to read) are
// black and opaque in every layout, whatever the destination held before (a recycled
// picture, fresh memory) and whatever the port's scratch picture held from the picture
// before. Each frame is cut at several points and delivered twice, over different fills
// after different pictures, into buffers that end right after the picture's planes; both
// must agree.
TEST(QuorvexPort, DamagedPicturesCarryNoStaleBytes) {
    const std::vector<uint32_t> every_layout = {fourcc::UYVY, fourcc::UYVA, fourcc::P216,
                                                fourcc::PA16, fourcc::BGRA, fourcc::BGRX,
                                                fourcc::RGBA, fourcc::RGBX, fourcc::RGB24};
    // Odd height 71 as fields adds a last line outside both fields, and 1920x1088 sends the damage
    // through the slice workers.
    const damage_form forms[] = {
        {"header", 72, 40, qvx_enc::stream_form::header, false, every_layout},
        {"header, odd size", 37, 41, qvx_enc::stream_form::header, false, every_layout},
        {"legacy, edge column", 72, 40, qvx_enc::stream_form::legacy, false, every_layout},
        {"legacy, odd size", 37, 41, qvx_enc::stream_form::legacy, false, every_layout},
        {"legacy fields", 72, 70, qvx_enc::stream_form::legacy, true, every_layout},
        {"legacy fields, odd height", 72, 71, qvx_enc::stream_form::legacy, true, every_layout},
        {"header, slice workers",
         1920,
         1088,
         qvx_enc::stream_form::header,
         false,
         {fourcc::UYVA, fourcc::BGRA}},
    };
    for (const damage_form& c : forms) {
        for (const uint32_t coded : {fourcc::QVX2, fourcc::QVX7}) {
            qvx_enc::options opt;
            opt.form = c.form;
            opt.fields = c.fields;
            const qvx_enc::stream s =
                qvx_enc::encode(qvx_test::synthetic_picture(c.w, c.h, 9, qvx_enc::sampling::s422,
                                                            coded == fourcc::QVX7),
                                opt);
            const bool alpha = coded == fourcc::QVX7;
            // Coded with the same size and options as the frame under test, so one port takes them
            // in succession.
            const std::vector<uint8_t> dark = flat_stream(c.w, c.h, alpha, opt, 40).bytes;
            const std::vector<uint8_t> light = flat_stream(c.w, c.h, alpha, opt, 210).bytes;
            const size_t n = s.bytes.size();
            // For 1000 bytes the cuts fall at 250, 500, 750 and 999; a single missing byte already
            // has to count as damage.
            std::vector<size_t> cuts = {n / 4, n / 2, 3 * n / 4, n - 1};
            if (c.w < 100)
                cuts.insert(cuts.end(), {1, 3, 6});  // nothing of the picture is readable
            for (const size_t cut : cuts) {
                const std::vector<uint8_t> frame(s.bytes.begin(), s.bytes.begin() + cut);
                for (const uint32_t layout : c.layouts) {
                    // Only row_bytes is read, so the height of 1 and stride of 0 have no effect:
                    // UYVY at width 72 gives 144.
                    const int64_t row = delivered_planes(layout, c.w, 1, 0)[0].row_bytes;
                    for (const int64_t stride : {row, row + 6}) {
                        SCOPED_TRACE(std::string(c.name) + " " +
                                     std::string(reinterpret_cast<const char*>(&coded), 4) +
                                     " cut at " + std::to_string(cut) + " of " + std::to_string(n) +
                                     " into " +
                                     std::string(reinterpret_cast<const char*>(&layout), 4) +
                                     " stride " + std::to_string(stride));
                        // The two runs differ in both the destination's fill and the earlier
                        // picture, so a byte kept from either source comes out different.
                        const auto first =
                            deliver_damaged(c, coded, layout, stride, frame, dark, 0x00);
                        const auto second =
                            deliver_damaged(c, coded, layout, stride, frame, light, 0xFF);
                        const auto planes = delivered_planes(layout, c.w, c.h, stride);
                        int differing = 0;
                        for (size_t p = 0; p < planes.size(); ++p) {
                            for (int r = 0; r < planes[p].rows; ++r) {
                                const int64_t at = planes[p].start + r * planes[p].stride;
                                // Padding after a row isn't compared, as the port need not write
                                // it. Rows are counted, so a failure gives one number instead of a
                                // message for each row.
                                differing += std::memcmp(first.data() + at, second.data() + at,
                                                         static_cast<size_t>(planes[p].row_bytes))
                                                 ? 1
                                                 : 0;
                            }
                        }
                        EXPECT_EQ(differing, 0) << "rows that kept earlier bytes";
                        // The cuts of 1, 3 and 6 bytes go on to the checks below; longer ones may
                        // have decoded real rows.
                        if (cut > 6)
                            continue;
                        // Nothing decoded: black, and opaque where there is alpha.
                        const uint8_t* p = first.data();
                        // Offset of the plane behind the first: alpha for UYVA, chroma for the
                        // 16-bit layouts. PA16 has its alpha at twice this.
                        const int64_t below = int64_t{c.h} * stride;
                        switch (layout) {
                            case fourcc::UYVY:
                            case fourcc::UYVA:
                                EXPECT_EQ(p[0], 128);
                                EXPECT_EQ(p[1], 16);
                                if (layout == fourcc::UYVA) {
                                    EXPECT_EQ(p[below], 255);
                                }
                                break;
                            case fourcc::P216:
                            case fourcc::PA16:
                                // High byte of the little-endian Y sample, 16 << 8.
                                EXPECT_EQ(p[1], 16);
                                EXPECT_EQ(p[below + 1], 128);
                                if (layout == fourcc::PA16) {
                                    EXPECT_EQ(p[2 * below], 255);
                                    EXPECT_EQ(p[2 * below + 1], 255);
                                }
                                break;
                            default: {  // black (as the conversion rounds it) and opaque
                                const auto black = black_rgb(layout);
                                // Only the picture's first pixel is checked; black_rgb returns
                                // three bytes for RGB24 and four otherwise.
                                EXPECT_TRUE(std::equal(black.begin(), black.end(), p));
                                if (black.size() == 4) {
                                    // Checks black_rgb itself: BGRX and RGBX are expected to carry
                                    // 255 in their fourth byte too.
                                    EXPECT_EQ(black[3], 255);
                                }
                                break;
                            }
                        }
                    }
                }
            }
        }
    }
}
