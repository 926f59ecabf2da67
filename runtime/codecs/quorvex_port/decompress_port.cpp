// The video codec for Quorvex pictures, decoding into the caller's picture layout.
#include "codecs/quorvex_port/decompress_port.hpp"

#include <cstring>

#include "codecs/odd_column.hpp"
#include "codecs/scratch_buffer.hpp"
#include "color/color.hpp"

namespace Processing::QIV::Codecs::details::video_codec_impl::quorvex {

namespace qvx = qiv::quorvex;

namespace {

// Decodes one Quorvex frame per submit/get_output pair. submit keeps a pointer to the compressed
// bytes and reports the natural output layout; get_output checks the request against that frame,
// sets up the core when needed and decodes. Packed and two-plane layouts are decoded in place, or
// through the scratch buffer when the stride has no room for an even width; RGB layouts are
// converted from a scratch UYVY picture by rgb_rows, line by line as the core reports them. The
// stored header, the kept pointer and the last core setup are the state that ties the calls
// together.
bool lone_field(std::int32_t frame_kind) {
    return frame_kind == frame_kind_field_first || frame_kind == frame_kind_field_second;
}

// The result serves twice: as the format number handed to the core's setup and, through its sign,
// as the test for a supported FourCC. A new format therefore needs a value of zero or more here.
int format_code(std::uint32_t fourcc) {
    switch (fourcc) {
        case fourcc::QVX0:
            return 0;
        case fourcc::QVX2:
            return 2;
        case fourcc::QVX4:
            return 4;
        case fourcc::QVX7:
            return 7;
        case fourcc::QVX9:
            return 9;
        default:
            return -1;
    }
}

bool is_quorvex(std::uint32_t fourcc) {
    return format_code(fourcc) >= 0;
}

// Layouts this port writes: the output kind the core decodes them with.
int output_kind_for(std::uint32_t fourcc) {
    if (fourcc == fourcc::UYVY || fourcc == fourcc::UYVA)
        return qvx::qvx_output_uyvy;
    if (fourcc == fourcc::P216 || fourcc == fourcc::PA16)
        return qvx::qvx_output_p216;
    // RGB layouts also land here, so a negative kind alone does not mean an unsupported request;
    // get_output asks is_rgb as well before it refuses.
    return -1;
}
bool is_rgb(std::uint32_t fourcc) {
    return fourcc == fourcc::RGB24 || fourcc == fourcc::RGBA || fourcc == fourcc::BGRA ||
           fourcc == fourcc::RGBX || fourcc == fourcc::BGRX;
}
bool has_alpha_plane(std::uint32_t fourcc) {
    return fourcc == fourcc::UYVA || fourcc == fourcc::PA16;
}

// A lone field carries only its own lines, so its height is doubled to compare pictures: a field
// of height 540 counts as 1080. The sum is done in 64 bits so that doubling a large height cannot
// overflow.
std::int64_t full_height(const video_frame_header& h) {
    return lone_field(h.frame_kind) ? 2 * std::int64_t{h.height} : h.height;
}

// The planes of a destination with row stride S in the layout of `fourcc`.
qvx::qvx_planes planes_of(std::uint32_t fourcc, std::uint8_t* dst, std::int64_t height,
                          std::int32_t stride) {
    qvx::qvx_planes p;
    p.plane0 = dst;
    p.stride0 = stride;
    // Planes lie back to back, each height * stride bytes long. With stride 3840 and height 1080
    // the second plane starts at byte 4147200, and the alpha of PA16 at twice that.
    const std::int64_t plane = height * stride;
    if (output_kind_for(fourcc) == qvx::qvx_output_p216) {
        p.plane1 = dst + plane;
        p.stride1 = stride;
        if (fourcc == fourcc::PA16) {
            p.alpha = dst + 2 * plane;
            p.alpha_stride = stride;
        }
    } else if (fourcc == fourcc::UYVA) {
        p.alpha = dst + plane;
        // UYVY takes two bytes per pixel and 8-bit alpha one, so the alpha rows are half as far
        // apart: a stride of 3840 gives 1920.
        p.alpha_stride = stride / 2;
    }
    return p;
}

}  // namespace

// The width is passed on without a test for odd or even, and get_output calls this for both.
// Whether alpha is filled depends on the plane pointer alone, so the planes must come from a
// description that sets it just for layouts with alpha.
void repeat_last_column(const qvx::qvx_planes& p, int output_kind, std::int32_t width,
                        std::int32_t height) {
    if (output_kind == qvx::qvx_output_p216) {
        repeat_last_column_p216(p.plane0, p.plane1, p.stride0, width, height);
        if (p.alpha)
            repeat_last_column_alpha16(p.alpha, p.alpha_stride, width, height);
        return;
    }
    repeat_last_column_uyvy(p.plane0, p.stride0, width, height);
    if (p.alpha)
        repeat_last_column_alpha8(p.alpha, p.alpha_stride, width, height);
}

rgb_rows::rgb_rows(const qvx::qvx_planes& source, std::uint32_t fourcc, bool with_alpha,
                   std::uint8_t* destination, std::int32_t stride, std::int32_t width,
                   std::int32_t height, std::vector<std::uint8_t>& converted)
    : source_(source),
      fourcc_(fourcc),
      with_alpha_(with_alpha),
      destination_(destination),
      stride_(stride),
      width_(width),
      height_(height),
      converted_(converted) {}

// Lines first, first + step, and so on are final. Reports that start outside the picture are
// ignored, and the count is cut so that neither the buffers nor the flags are passed at the end.
void rgb_rows::lines_ready(int first, int count, int step) {
    if (first < 0 || first >= height_ || count <= 0 || step <= 0)
        return;
    const int fit = (height_ - 1 - first) / step + 1;
    convert(first, count < fit ? count : fit, step);
}

// Must run after the decode has returned, since it treats every unflagged line as ready to read.
// Neighbouring unflagged lines are gathered into one run, so flags 1 0 0 1 0 lead to convert(1, 2,
// 1) and convert(4, 1, 1).
void rgb_rows::convert_rest() {
    int y = 0;
    while (y < height_) {
        if (converted_[static_cast<std::size_t>(y)]) {
            ++y;
            continue;
        }
        int end = y + 1;
        while (end < height_ && !converted_[static_cast<std::size_t>(end)])
            ++end;
        convert(y, end - y, 1);
        y = end;
    }
}

// Converts every step-th line by multiplying the strides by step, so the colour routines see a
// plain picture of count lines. The arguments are not checked here; both callers keep first +
// (count - 1) * step below the height.
void rgb_rows::convert(int first, int count, int step) {
    const std::uint8_t* src = source_.plane0 + std::int64_t{first} * source_.stride0;
    const std::int32_t src_stride = source_.stride0 * step;
    std::uint8_t* dst = destination_ + std::int64_t{first} * stride_;
    const std::int32_t dst_stride = stride_ * step;
    // Stays null without alpha, which selects the opaque-source conversions below; source_.alpha
    // is then unset and must not be offset.
    const std::uint8_t* alpha =
        with_alpha_ ? source_.alpha + std::int64_t{first} * source_.alpha_stride : nullptr;
    const std::int32_t alpha_stride = source_.alpha_stride * step;
    const std::int32_t w = width_;
    constexpr std::int32_t bt709 = 709;
    switch (fourcc_) {
        case fourcc::RGB24:
            qiv::color::uyvy_to_bgr24(src, src_stride, dst, dst_stride, w, count, bt709);
            break;
        case fourcc::RGBA:
            if (alpha) {
                qiv::color::uyva_to_rgba(src, src_stride, alpha, alpha_stride, dst, dst_stride, w,
                                         count, bt709);
            } else {
                qiv::color::uyvy_to_rgba(src, src_stride, dst, dst_stride, w, count, bt709);
            }
            break;
        case fourcc::BGRA:
            if (alpha) {
                qiv::color::uyva_to_bgra(src, src_stride, alpha, alpha_stride, dst, dst_stride, w,
                                         count, bt709);
            } else {
                qiv::color::uyvy_to_bgra(src, src_stride, dst, dst_stride, w, count, bt709);
            }
            break;
        case fourcc::RGBX:
            qiv::color::uyvy_to_rgbx(src, src_stride, dst, dst_stride, w, count, bt709);
            break;
        // BGRX arrives here: get_output admits five RGB layouts, and the other four have their own
        // case.
        default:
            qiv::color::uyvy_to_bgrx(src, src_stride, dst, dst_stride, w, count, bt709);
            break;
    }
    // Flags are set per picture line, hence the step in the index, so that convert_rest skips
    // exactly the lines done here.
    for (int i = 0; i < count; ++i)
        converted_[static_cast<std::size_t>(first + i * step)] = 1;
}

// Only the header and the size are looked at; no picture byte is read. The cast turns sizes above
// the signed 64-bit maximum negative, so they are refused, and a refused codec keeps not_accepted_
// at its initial 1.
decompress_port::decompress_port(const video_frame_header& in, std::uint8_t*, std::uint64_t size,
                                 std::uint64_t) {
    if (qvx::qvx_decoder_available() && static_cast<std::int64_t>(size) >= 0 &&
        is_quorvex(in.fourcc)) {
        not_accepted_ = 0;
    }
}

decompress_port::~decompress_port() {
    core_.release();
}

// Does no decoding. The bytes are not copied, so the caller's buffer must stay valid until
// get_output has used it. A second submit before that replaces the waiting frame.
bool decompress_port::submit(video_frame_header& out, const video_frame_header& in,
                             std::uint8_t* data, std::uint64_t size) {
    alpha_ = 0;
    if (!is_quorvex(in.fourcc)) {
        // Dropping the pointer matters as much as the failure itself: otherwise a later get_output
        // would decode the previous frame.
        data_ = nullptr;
        size_ = 0;
        out = video_frame_header::zero();
        stored_ = video_frame_header::zero();
        return false;
    }
    out = in;
    if (in.fourcc == fourcc::QVX7 || in.fourcc == fourcc::QVX9) {
        alpha_ = 1;
        out.fourcc = fourcc::UYVA;
        out.has_alpha = 1;
    } else {
        out.fourcc = fourcc::UYVY;
        out.has_alpha = 0;
    }
    // Compares the full picture height and whether the frame is a lone field, not the exact frame
    // kind. A first field followed by its second field is thus no change, and the core set up for
    // the first one is kept.
    const bool changed = in.width != stored_.width || full_height(in) != full_height(stored_) ||
                         lone_field(in.frame_kind) != lone_field(stored_.frame_kind) ||
                         in.fourcc != stored_.fourcc;
    if (changed) {
        // No setup is recorded under 0, so the next set_up_core cannot take its early return and
        // rebuilds the core for the new format.
        last_output_fourcc_ = 0;
        stored_ = in;
    }
    // Updated even when nothing else changed, because get_output requires the request to name the
    // kind of this very frame, and that alternates between the two fields.
    stored_.frame_kind = in.frame_kind;
    data_ = data;
    size_ = size;
    return true;
}

// Reuses the core while the output layout and the stream form stay the same; submit forces a
// rebuild for changes of the input. The form is part of the test because it decides the height and
// the scan mode given to the core.
bool decompress_port::set_up_core(std::uint32_t output_fourcc, bool header_form) {
    if (output_fourcc == last_output_fourcc_ && header_form == (header_form_ != 0) &&
        core_.is_setup()) {
        return true;
    }
    core_.release();
    // Cleared before the attempt and set again only after success, so a failed setup is tried
    // afresh on the next call instead of passing for a usable one.
    last_output_fourcc_ = 0;
    const int code = format_code(stored_.fourcc);
    if (code < 0)
        return false;
    std::int64_t height = stored_.height;
    bool progressive = true;
    // In the legacy form a lone field is set up as half of an interlaced picture: 540 lines become
    // a core of 1080. In the header form the field's own height is used and the picture counts as
    // progressive.
    if (!header_form && lone_field(stored_.frame_kind)) {
        height *= 2;
        progressive = false;
    }
    if (height > qvx::qvx_max_dimension ||
        !core_.setup(code, stored_.width, static_cast<int>(height), progressive)) {
        return false;
    }
    last_output_fourcc_ = output_fourcc;
    header_form_ = header_form ? 1 : 0;
    return true;
}

// Requires a successful set_up_core, whose header_form_ it reads. Header-form data goes through
// decode_frame whatever the frame kind; only legacy lone fields take decode_picture, with 0 for
// the first field and 1 for the second. Any other kind fails without touching the planes.
bool decompress_port::decode(const qvx::qvx_planes& planes, int output_kind, int frame_kind,
                             qvx::qvx_row_sink* sink) {
    if (header_form_ || frame_kind == frame_kind_progressive ||
        frame_kind == frame_kind_interleaved) {
        return core_.decode_frame(data_, size_, planes, output_kind, sink);
    }
    if (frame_kind == frame_kind_field_first) {
        return core_.decode_picture(data_, size_, planes, 0, output_kind, std::nullopt, sink);
    }
    if (frame_kind == frame_kind_field_second) {
        // The lone second field's slices start right after the 4-byte legacy header; the
        // caller's bytes are not rewritten to say so.
        return core_.decode_picture(data_, size_, planes, 1, output_kind, 4u, sink);
    }
    return false;
}

bool decompress_port::decode_through_scratch(const video_frame_header& request,
                                             std::uint8_t* destination, std::int64_t stride,
                                             int output_kind, bool alpha_plane) {
    // Lines sized for the even width, so the pixel pair of an odd last column stays inside.
    const std::int64_t w = request.width, h = request.height;
    const std::int64_t even_row = 2 * ((w + 1) & ~std::int64_t{1});
    const std::int64_t planes =
        output_kind == qvx::qvx_output_p216 ? (alpha_plane ? 3 : 2) : (alpha_plane ? 2 : 1);
    // Counts each plane at full size, although 8-bit alpha fills just half of one. For UYVA at
    // 1919 x 1080 that is 3840 * 1080 * 2 = 8294400 bytes.
    const std::uint64_t need = static_cast<std::uint64_t>(even_row * h * planes);
    fit_scratch(scratch_, need);
    qvx::qvx_planes sp;
    sp.plane0 = scratch_.data();
    sp.stride0 = static_cast<std::int32_t>(even_row);
    std::uint8_t* next = scratch_.data() + even_row * h;
    if (output_kind == qvx::qvx_output_p216) {
        sp.plane1 = next;
        sp.stride1 = sp.stride0;
        next += even_row * h;
    }
    if (alpha_plane) {
        sp.alpha = next;
        sp.alpha_stride = output_kind == qvx::qvx_output_p216 ? sp.stride0 : sp.stride0 / 2;
    }
    const bool ok = decode(sp, output_kind, request.frame_kind);
    const qvx::qvx_planes dp =
        planes_of(request.fourcc, destination, h, static_cast<std::int32_t>(stride));
    const auto copy = [h](const std::uint8_t* src, std::int64_t src_stride, std::uint8_t* dst,
                          std::int64_t dst_stride, std::int64_t bytes) {
        for (std::int64_t y = 0; y < h; ++y)
            std::memcpy(dst + y * dst_stride, src + y * src_stride, bytes);
    };
    // The copy runs whether or not the decode succeeded, so a damaged picture still reaches the
    // caller. Only the true width is copied, 3838 bytes for 1919 pixels, which leaves out the
    // padding pixel that the destination stride may have no room for.
    copy(sp.plane0, sp.stride0, dp.plane0, dp.stride0, 2 * w);
    if (sp.plane1)
        copy(sp.plane1, sp.stride1, dp.plane1, dp.stride1, 2 * w);
    if (sp.alpha)
        copy(sp.alpha, sp.alpha_stride, dp.alpha, dp.alpha_stride,
             output_kind == qvx::qvx_output_p216 ? 2 * w : w);
    return ok;
}

// Decodes to UYVY in the scratch buffer while rows converts the lines already final. Alpha is
// decoded only if the stream has it and the requested layout can hold it.
bool decompress_port::decode_to_rgb(const video_frame_header& request, std::uint8_t* destination,
                                    std::int32_t stride) {
    const std::int32_t w = request.width, h = request.height;
    const std::int32_t even_w = (w + 1) & ~1;
    const bool with_alpha =
        alpha_ && (request.fourcc == fourcc::RGBA || request.fourcc == fourcc::BGRA);
    // Two bytes per pixel for UYVY plus one for alpha, over the even width. At 1919 x 1080 that is
    // 6220800 bytes, with alpha starting at 4147200.
    const std::size_t need = static_cast<std::size_t>(3) * even_w * h;
    fit_scratch(scratch_, need);
    qvx::qvx_planes sp;
    sp.plane0 = scratch_.data();
    sp.stride0 = 2 * even_w;
    if (with_alpha) {
        sp.alpha = scratch_.data() + static_cast<std::size_t>(2) * even_w * h;
        sp.alpha_stride = even_w;
    }
    // All flags must be cleared and sized to the height before decoding starts: rows refers to
    // this vector and indexes it by line, and flags left from the previous picture would make
    // convert_rest skip lines.
    converted_.assign(static_cast<std::size_t>(h), 0);
    rgb_rows rows(sp, request.fourcc, with_alpha, destination, stride, w, h, converted_);
    const bool ok = decode(sp, qvx::qvx_output_uyvy, request.frame_kind, &rows);
    rows.convert_rest();
    return ok;
}

// A request refused by the checks leaves the kept frame in place, so it can be asked for again
// with a corrected request. Once decoding has been attempted the frame is used up, whatever the
// result.
bool decompress_port::get_output(video_frame_header& out, const video_frame_header& request,
                                 std::uint8_t* destination, std::int64_t stride) {
    out = video_frame_header::zero();
    // Cleared before any check, so that a refused request is not mistaken for a damaged picture
    // that was nevertheless written.
    damaged_ = 0;
    // No frame waiting counts as success with nothing written; the destination keeps its content.
    if (!data_ || size_ == 0)
        return true;
    if (request.width != stored_.width || request.height != stored_.height ||
        request.frame_kind != stored_.frame_kind) {
        return false;
    }
    const int kind = output_kind_for(request.fourcc);
    const bool rgb = is_rgb(request.fourcc);
    if ((kind < 0 && !rgb) || !destination)
        return false;  // a layout this port does not write
    const std::int64_t w = request.width, h = request.height;
    if (w < 1 || h < 1 || w > qvx::qvx_max_dimension || stride > INT32_MAX)
        return false;
    // Room for the width rounded up to even decodes in place; room for the width alone goes
    // through the scratch buffer; less cannot hold the picture.
    const std::int64_t even_row = 2 * ((w + 1) & ~std::int64_t{1});
    // The least a row can take without padding. A width of 1919 needs 5757 bytes in RGB24, 7676 in
    // the four-byte layouts and 3838 per plane in the others.
    const std::int64_t row_bytes = rgb ? (request.fourcc == fourcc::RGB24 ? 3 : 4) * w : 2 * w;
    if (stride < row_bytes)
        return false;
    // The scratch of an RGB picture (packed 4:2:2 and an alpha plane) stays addressable
    // with 32-bit offsets.
    if (rgb && 3 * ((w + 1) & ~std::int64_t{1}) * h > INT32_MAX)
        return false;

    const bool header_form = data_[0] > 100;
    if (!set_up_core(request.fourcc, header_form))
        return false;

    bool ok;
    const auto width = static_cast<std::int32_t>(w), height = static_cast<std::int32_t>(h);
    if (rgb) {
        ok = decode_to_rgb(request, destination, static_cast<std::int32_t>(stride));
        // The conversions leave an odd width's last column.
        repeat_last_column_rgb(destination, stride, width, height,
                               request.fourcc == fourcc::RGB24 ? 3 : 4);
    } else if (stride >= even_row) {
        ok = decode(planes_of(request.fourcc, destination, h, static_cast<std::int32_t>(stride)),
                    kind, request.frame_kind);
    } else {
        ok = decode_through_scratch(request, destination, stride, kind,
                                    has_alpha_plane(request.fourcc));
    }
    // The header form writes an odd width's last pixel pair whole; the legacy form writes
    // lines over the width rounded down to even and leaves the last column.
    if (!rgb && !header_form)
        repeat_last_column(
            planes_of(request.fourcc, destination, h, static_cast<std::int32_t>(stride)), kind,
            width, height);
    // Releases the caller's buffer: the frame is decoded once, and a further get_output before the
    // next submit takes the early return above.
    data_ = nullptr;
    size_ = 0;
    damaged_ = ok ? 0 : 1;
    return ok;
}

}  // namespace Processing::QIV::Codecs::details::video_codec_impl::quorvex
