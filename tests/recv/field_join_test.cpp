// Two lone fields joined into one woven frame in the layouts with more than one plane:
// "UYVA" (an alpha plane with half the packed plane's stride) and "PA16" (three 16-bit
// planes). Every line of every plane lands at its own offset and stride, and the bytes
// between the planes' lines and after the frame keep their fill.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "codecs/quorvex_port/decompress_port.hpp"
#include "recv/output_settings.hpp"
#include "recv/video_decode_state.hpp"
#include "support/guarded_buffer.hpp"
#include "tools/quorvex_encoder/encoder.hpp"

namespace qr = qiv::reference::recv;
namespace fcc = Processing::QIV::Codecs::fourcc;
using Processing::QIV::Codecs::video_frame_header;
using Processing::QIV::Codecs::details::video_codec_impl::quorvex::decompress_port;

namespace {

constexpr int width = 40, field_rows = 24;
constexpr uint8_t fill = 0xCD;
constexpr int64_t guard_bytes = 64;

// Lines of the frame a little longer than the layout needs, so that a line written at the
// wrong stride shows in the bytes between lines.
int64_t frame_stride(uint32_t code) {
    return code == fcc::UYVA ? 2 * width + 6 : 2 * width + 10;
}
int64_t frame_bytes(uint32_t code, int64_t rows) {
    const int64_t s = frame_stride(code);
    return code == fcc::UYVA ? s * rows + (s / 2) * rows : 3 * s * rows;
}

uint32_t code_of(const QIVlib_video_frame_v2_t* f) {
    return static_cast<uint32_t>(f->fourcc);
}

bool allocate(void*, QIVlib_video_frame_v2_t* f) {
    const int64_t size = frame_bytes(code_of(f), f->height) + guard_bytes;
    auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    std::memset(data, fill, static_cast<size_t>(size));
    f->data = data;
    f->bytes_per_row = static_cast<int32_t>(frame_stride(code_of(f)));
    return true;
}
bool release(void*, QIVlib_video_frame_v2_t* f) {
    std::free(f->data);
    return true;
}

template <typename T>
void put(std::vector<uint8_t>& bytes, std::size_t offset, T value) {
    if (bytes.size() < offset + sizeof value)
        bytes.resize(offset + sizeof value);
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

std::vector<uint8_t> field_extension(int32_t frame_kind) {
    std::vector<uint8_t> ext;
    put<uint32_t>(ext, 0, fcc::QVX7);
    put<int32_t>(ext, 4, width);
    put<int32_t>(ext, 8, field_rows);
    put<int32_t>(ext, 12, 50);
    put<int32_t>(ext, 16, 1);
    put<float>(ext, 20, 16.0f / 9.0f);
    put<int32_t>(ext, 24, frame_kind);
    put<int32_t>(ext, 28, 1);
    put<int64_t>(ext, 40, 0);
    put<int64_t>(ext, 48, 1000);
    ext.push_back(0);
    return ext;
}

// A 4:2:2 field with coded alpha; `seed` makes the two fields differ everywhere.
std::vector<uint8_t> coded_field(int seed, qvx_enc::damage damage = {}) {
    qvx_enc::picture p(width, field_rows, qvx_enc::sampling::s422, true);
    for (int y = 0; y < field_rows; ++y) {
        for (int x = 0; x < width; ++x) {
            p.y[y * width + x] = static_cast<uint8_t>(30 + (x * 3 + y * 5 + seed * 70) % 190);
            p.a[y * width + x] = static_cast<uint8_t>(20 + (x * 5 + y + seed * 90) % 210);
        }
        for (int x = 0; x < p.chroma_width(); ++x) {
            p.cb[y * p.chroma_width() + x] = static_cast<uint8_t>(60 + (x + y + seed * 40) % 120);
            p.cr[y * p.chroma_width() + x] = static_cast<uint8_t>(180 - (x + seed * 30) % 120);
        }
    }
    qvx_enc::options opt;
    opt.damaged = damage;
    return qvx_enc::encode(p, opt).bytes;
}

// A field of `w` x `rows` decoded on its own into a layout whose planes have `stride` bytes
// a line.
std::vector<uint8_t> decoded_alone(std::vector<uint8_t> coded, uint32_t code, int64_t stride,
                                   uint32_t coded_fourcc = fcc::QVX7, int w = width,
                                   int rows = field_rows, bool sound = true) {
    video_frame_header in;
    in.fourcc = coded_fourcc;
    in.width = w;
    in.height = rows;
    decompress_port port(in, coded.data(), coded.size(), 0);
    video_frame_header out;
    EXPECT_TRUE(port.submit(out, in, coded.data(), coded.size()));
    auto request = in;
    request.fourcc = code;
    std::vector<uint8_t> picture(static_cast<size_t>(3 * stride * rows));
    EXPECT_EQ(port.get_output(out, request, picture.data(), stride), sound);
    return picture;
}

struct plane_shape {
    int64_t start, stride, line_bytes;
};
std::vector<plane_shape> planes(uint32_t code, int64_t stride, int64_t rows) {
    if (code == fcc::UYVA)
        return {{0, stride, 2 * width}, {rows * stride, stride / 2, width}};
    return {{0, stride, 2 * width},
            {rows * stride, stride, 2 * width},
            {2 * rows * stride, stride, 2 * width}};
}

TEST(FieldJoin, EveryPlaneOfUyvaAndPa16WeavesAtItsOwnStride) {
    const std::vector<uint8_t> first = coded_field(0), second = coded_field(1);
    for (const auto& [code, alpha_format] : {std::pair{fcc::UYVA, 0u}, {fcc::PA16, 8u}}) {
        SCOPED_TRACE(code);
        qr::video_allocator_registry allocators;
        allocators.set_allocator(nullptr, allocate, release);
        auto settings = *qr::settings_for_color_format(0, false);
        settings.alpha_format = alpha_format;
        ASSERT_FALSE(settings.native_format);
        qr::video_decode_state state(&allocators, settings);

        // What the woven frame must hold: field 0 on even lines, field 1 on odd lines of
        // every plane, the fill everywhere else.
        const int64_t stride = frame_stride(code), rows = 2 * field_rows;
        const int64_t field_stride = 2 * width;
        std::vector<uint8_t> want(static_cast<size_t>(frame_bytes(code, rows) + guard_bytes), fill);
        const std::vector<uint8_t> alone[2] = {decoded_alone(first, code, field_stride),
                                               decoded_alone(second, code, field_stride)};
        const auto to = planes(code, stride, rows), from = planes(code, field_stride, field_rows);
        for (size_t p = 0; p < to.size(); ++p) {
            for (int f = 0; f < 2; ++f) {
                for (int64_t r = 0; r < field_rows; ++r) {
                    std::memcpy(want.data() + to[p].start + (2 * r + f) * to[p].stride,
                                alone[f].data() + from[p].start + r * from[p].stride,
                                static_cast<size_t>(to[p].line_bytes));
                }
            }
        }

        QIVlib_video_frame_v2_t frame;
        const auto ext1 = field_extension(1), ext2 = field_extension(2);
        EXPECT_FALSE(
            state.decode({6, ext1.data(), ext1.size(), first.data(), first.size()}, frame));
        ASSERT_TRUE(
            state.decode({6, ext2.data(), ext2.size(), second.data(), second.size()}, frame));
        EXPECT_EQ(code_of(&frame), code);
        EXPECT_EQ(frame.height, rows);
        EXPECT_EQ(frame.frame_format, QIVlib_frame_format_type_interleaved);
        ASSERT_EQ(frame.bytes_per_row, stride);
        const std::vector<uint8_t> got(frame.data, frame.data + want.size());
        size_t differ = 0;
        while (differ < want.size() && got[differ] == want[differ])
            ++differ;
        EXPECT_EQ(differ, want.size()) << "first difference at byte " << differ;
        state.free_frame(frame, false);
        EXPECT_EQ(allocators.outstanding(), 0u);
    }
}

// A damaged second field of a "UYVA" join (decoded apart from the frame and woven in) keeps
// the rows that decoded, as a field decoded in place does: the frame goes out with them.
TEST(FieldJoin, DamagedUyvaFieldIsWovenWithTheRowsThatDecoded) {
    const std::vector<uint8_t> first = coded_field(0);
    const std::vector<uint8_t> second = coded_field(1, {qvx_enc::damage_kind::bad_code, 1});
    qr::video_allocator_registry allocators;
    allocators.set_allocator(nullptr, allocate, release);
    auto settings = *qr::settings_for_color_format(0, false);
    settings.alpha_format = 0;  // "UYVA"
    qr::video_decode_state state(&allocators, settings);
    QIVlib_video_frame_v2_t frame;
    const auto ext1 = field_extension(1), ext2 = field_extension(2);
    EXPECT_FALSE(state.decode({6, ext1.data(), ext1.size(), first.data(), first.size()}, frame));
    ASSERT_TRUE(state.decode({6, ext2.data(), ext2.size(), second.data(), second.size()}, frame));
    ASSERT_EQ(code_of(&frame), fcc::UYVA);
    // The first macroblock row of the damaged field (its lines 0-15) decoded whole.
    const int64_t field_stride = 2 * width;
    const std::vector<uint8_t> alone[2] = {
        decoded_alone(first, fcc::UYVA, field_stride),
        decoded_alone(second, fcc::UYVA, field_stride, fcc::QVX7, width, field_rows, false)};
    const auto to = planes(fcc::UYVA, frame.bytes_per_row, 2 * field_rows),
               from = planes(fcc::UYVA, field_stride, field_rows);
    for (size_t p = 0; p < to.size(); ++p) {
        for (int f = 0; f < 2; ++f) {
            for (int64_t r = 0; r < (f == 0 ? field_rows : 16); ++r) {
                EXPECT_EQ(std::memcmp(frame.data + to[p].start + (2 * r + f) * to[p].stride,
                                      alone[f].data() + from[p].start + r * from[p].stride,
                                      static_cast<size_t>(to[p].line_bytes)),
                          0)
                    << "plane " << p << " field " << f << " line " << r;
            }
        }
    }
    state.free_frame(frame, false);
    EXPECT_EQ(allocators.outstanding(), 0u);
}

// Header-form fields of odd width, joined in frames whose stride is the layout's own 2 x
// width (an allocator that keeps the preset bytes_per_row) and whose buffer ends at an
// unreadable page. The decoder writes an odd width's last pixel pair whole, two bytes more
// than such a line holds: the fields go through the scratch picture, every line keeps its
// first pixel, and nothing is written past the frame.
namespace odd_width {

constexpr int w = 37, rows = 16;  // field lines

std::map<uint8_t*, std::unique_ptr<qiv::test::guarded_buffer>>& buffers() {
    static std::map<uint8_t*, std::unique_ptr<qiv::test::guarded_buffer>> b;
    return b;
}
int64_t layout_bytes(uint32_t code, int64_t stride, int64_t lines) {
    return (code == fcc::PA16 ? 3 : code == fcc::P216 ? 2 : 1) * stride * lines;
}
bool allocate(void*, QIVlib_video_frame_v2_t* f) {
    const int64_t stride = 2 * int64_t{f->width};
    auto b = std::make_unique<qiv::test::guarded_buffer>(
        static_cast<size_t>(layout_bytes(code_of(f), stride, f->height)));
    std::memset(b->data(), fill, b->size());
    f->data = b->data();
    f->bytes_per_row = static_cast<int32_t>(stride);
    buffers()[f->data] = std::move(b);
    return true;
}
bool release(void*, QIVlib_video_frame_v2_t* f) {
    return buffers().erase(f->data) == 1;
}

std::vector<uint8_t> field(int seed, bool alpha) {
    qvx_enc::picture p(w, rows, qvx_enc::sampling::s422, alpha);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < w; ++x) {
            p.y[y * w + x] = static_cast<uint8_t>(30 + (x * 7 + y * 5 + seed * 70) % 190);
            if (alpha)
                p.a[y * w + x] = static_cast<uint8_t>(20 + (x * 5 + y + seed * 90) % 210);
        }
        for (int x = 0; x < p.chroma_width(); ++x) {
            p.cb[y * p.chroma_width() + x] = static_cast<uint8_t>(60 + (x + y + seed * 40) % 120);
            p.cr[y * p.chroma_width() + x] = static_cast<uint8_t>(180 - (x + seed * 30) % 120);
        }
    }
    return qvx_enc::encode(p, qvx_enc::options{}).bytes;
}

std::vector<uint8_t> extension(uint32_t coded, int32_t kind) {
    std::vector<uint8_t> ext = field_extension(kind);
    put<uint32_t>(ext, 0, coded);
    put<int32_t>(ext, 4, w);
    put<int32_t>(ext, 8, rows);
    return ext;
}

TEST(FieldJoin, OddWidthFieldsStayInsideTightLines) {
    struct layout_case {
        uint32_t coded, code;
        uint32_t opaque_format, alpha_format;
    };
    for (const layout_case c :
         {layout_case{fcc::QVX2, fcc::UYVY, 0, 0}, layout_case{fcc::QVX2, fcc::P216, 8, 8},
          layout_case{fcc::QVX7, fcc::PA16, 8, 8}}) {
        SCOPED_TRACE(c.code);
        const bool alpha = c.coded == fcc::QVX7;
        const std::vector<uint8_t> first = field(0, alpha), second = field(1, alpha);
        qr::video_allocator_registry allocators;
        allocators.set_allocator(nullptr, allocate, release);
        auto settings = *qr::settings_for_color_format(0, false);
        settings.opaque_format = c.opaque_format;
        settings.alpha_format = c.alpha_format;
        qr::video_decode_state state(&allocators, settings);

        QIVlib_video_frame_v2_t frame;
        const auto ext1 = extension(c.coded, 1), ext2 = extension(c.coded, 2);
        EXPECT_FALSE(
            state.decode({6, ext1.data(), ext1.size(), first.data(), first.size()}, frame));
        ASSERT_TRUE(
            state.decode({6, ext2.data(), ext2.size(), second.data(), second.size()}, frame));
        ASSERT_EQ(code_of(&frame), c.code);
        ASSERT_EQ(frame.bytes_per_row, 2 * w);
        // Field 0 on the even lines, field 1 on the odd lines of every plane.
        const int64_t line = 2 * w, planes = layout_bytes(c.code, 1, 1);
        const std::vector<uint8_t> fields[2] = {
            decoded_alone(first, c.code, line, c.coded, w, rows),
            decoded_alone(second, c.code, line, c.coded, w, rows)};
        for (int64_t p = 0; p < planes; ++p) {
            for (int64_t r = 0; r < 2 * rows; ++r) {
                const uint8_t* got = frame.data + (p * 2 * rows + r) * line;
                const uint8_t* want = fields[r % 2].data() + (p * rows + r / 2) * line;
                ASSERT_EQ(std::memcmp(got, want, static_cast<size_t>(line)), 0)
                    << "plane " << p << " line " << r;
            }
        }
        state.free_frame(frame, false);
        EXPECT_EQ(allocators.outstanding(), 0u);
    }
}

}  // namespace odd_width

}  // namespace
