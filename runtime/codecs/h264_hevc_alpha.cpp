// Double-height H.264/HEVC streams split into a colour picture and its alpha plane.
#include "codecs/h264_hevc_alpha.hpp"

#include <climits>
#include <new>

#include "codecs/odd_column.hpp"
#include "codecs/scratch_buffer.hpp"
#include "color/color.hpp"

namespace Processing::QIV::Codecs::details::video_codec_impl {
namespace {

namespace cc = qiv::color;

// Sizes a buffer for `bytes` (see fit_scratch); false when that cannot be had.
bool grow(std::vector<std::uint8_t>& buffer, std::uint64_t bytes) {
    try {
        fit_scratch(buffer, static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

// Whether a picture of the given depth can be written in a layout; checked before the
// inner decoder hands its picture over, so that a refused request does not use it up.
bool layout_possible(std::uint32_t code, bool deep) {
    switch (code) {
        case fourcc::P216:
        case fourcc::PA16:
            return deep;
        case fourcc::NV12:
            return !deep;
        case fourcc::UYVY:
        case fourcc::UYVA:
        case fourcc::RGBA:
        case fourcc::RGBX:
        case fourcc::BGRA:
        case fourcc::BGRX:
            return true;
        default:
            return false;
    }
}

}  // namespace

codec_h264_hevc_alpha::codec_h264_hevc_alpha(const video_frame_header& in, std::uint8_t*,
                                             std::uint64_t, std::uint64_t options)
    : inner_(options, {}) {
    not_accepted_ = in.fourcc != fourcc::A264 && in.fourcc != fourcc::AEVC;
}

void codec_h264_hevc_alpha::announce(video_frame_header& out, float fallback_aspect) {
    deep_ = out.fourcc == fourcc::P216;
    out.has_alpha = 1;
    out.height /= 2;
    out.fourcc = deep_ ? fourcc::PA16 : fourcc::UYVA;
    if (aspects_.empty()) {
        out.aspect = fallback_aspect;
    } else {
        out.aspect = aspects_.front();
        aspects_.pop_front();
    }
}

bool codec_h264_hevc_alpha::submit(video_frame_header& out, const video_frame_header& given,
                                   std::uint8_t* data, std::uint64_t size) {
    const video_frame_header in = given;  // `out` may be the same record
    out = video_frame_header::zero();
    if (not_accepted_)
        return false;
    const auto header = compressed_frame_header::parse(data, size);
    // The stream inside is plain H.264 or HEVC; anything else (another alpha kind among
    // them, which would nest this codec in itself) is refused.
    if (!header || (header->stream_fourcc != fourcc::H264 && header->stream_fourcc != fourcc::HEVC))
        return false;
    if (in.height <= 0 || in.height > INT_MAX / 2)
        return false;
    video_frame_header inner = in;
    inner.height = in.height * 2;
    inner.fourcc = header->stream_fourcc;
    if (!inner_.decode(out, inner, data, size))
        return false;
    if (aspects_.size() >= max_pending_aspects)
        aspects_.pop_front();
    aspects_.push_back(in.aspect);
    if (out.is_zero())
        return true;
    announce(out, in.aspect);
    return true;
}

bool codec_h264_hevc_alpha::get_output(video_frame_header& out, const video_frame_header& asked,
                                       std::uint8_t* destination, std::int64_t stride) {
    const video_frame_header request = asked;  // `out` may be the same record
    const std::int64_t w = request.width;
    const std::int64_t h = request.height;
    if (not_accepted_ || destination == nullptr || w <= 0 || h <= 0 || h > INT_MAX / 2 ||
        w > INT_MAX / 8 || stride > INT_MAX || stride < -INT_MAX)
        return false;
    // The form the waiting picture comes out in; announce() below already describes the
    // picture after it.
    const bool deep = deep_;
    if (!layout_possible(request.fourcc, deep))
        return false;
    if (!grow(picture_, static_cast<std::uint64_t>((deep ? 8 : 4) * w * h)))
        return false;
    video_frame_header inner_request = request;
    inner_request.height = static_cast<std::int32_t>(2 * h);
    inner_request.fourcc = deep ? fourcc::P216 : fourcc::UYVY;
    if (!inner_.get_output(out, inner_request, picture_.data(), 2 * w))
        return false;
    if (!out.is_zero())
        announce(out, request.aspect);
    return split(request, deep, destination, stride);
}

bool codec_h264_hevc_alpha::split(const video_frame_header& request, bool deep,
                                  std::uint8_t* destination, std::int64_t stride64) {
    const std::int32_t w = request.width;
    const std::int32_t h = request.height;
    const std::int32_t r = 2 * w;  // row bytes of the picture buffer, both forms
    const auto s = static_cast<std::int32_t>(stride64);
    std::uint8_t* below = destination + static_cast<std::int64_t>(h) * s;
    const std::uint8_t* colour = picture_.data();
    const std::uint8_t* alpha_rows = picture_.data() + static_cast<std::int64_t>(r) * h;
    // 16-bit form: the chroma plane follows the 2h luma rows.
    const std::uint8_t* chroma = picture_.data() + static_cast<std::int64_t>(2) * h * r;
    const std::uint32_t code = request.fourcc;
    const bool rgba = code == fourcc::RGBA || code == fourcc::RGBX;
    const bool bgra = code == fourcc::BGRA || code == fourcc::BGRX;

    if (code == fourcc::P216 || code == fourcc::PA16) {
        if (!deep)
            return false;
        cc::copy_plane(colour, r, destination, s, 2 * w, h);
        cc::copy_plane(chroma, r, below, s, 2 * w, h);
        if (code == fourcc::PA16)
            cc::copy_plane(alpha_rows, r, destination + static_cast<std::int64_t>(2) * h * s, s,
                           2 * w, h);
        return true;
    }
    if (code == fourcc::UYVY || code == fourcc::UYVA) {
        if (deep)
            cc::p216_to_uyvy(colour, r, chroma, r, destination, s, w, h);
        else
            cc::copy_uyvy(colour, r, destination, s, w, h);
        if (code == fourcc::UYVA) {
            if (deep)
                cc::alpha16_to_alpha8(alpha_rows, r, below, s / 2, w, h);
            else
                cc::uyvy_luma_to_alpha8(alpha_rows, r, below, s / 2, w, h);
        }
        return true;
    }
    if (code == fourcc::NV12) {
        if (deep)
            return false;
        cc::uyvy_to_nv12(colour, r, destination, s, below, s, w, h);
        // The conversion leaves an odd width's last column (codecs/odd_column.hpp).
        repeat_last_column_luma8(destination, s, w, h);
        repeat_last_column_nv12_chroma(below, s, w, cc::chroma_rows_420(h));
        return true;
    }
    if (!rgba && !bgra)
        return false;

    // RGB: a packed 4:2:2 picture and an 8-bit alpha plane, then one conversion.
    const std::uint8_t* packed = colour;
    std::int32_t packed_stride = r;
    std::uint8_t* alpha8 = nullptr;
    if (deep) {
        if (!grow(rgb_, static_cast<std::uint64_t>(4) * w * h))
            return false;
        cc::p216_to_uyvy(colour, r, chroma, r, rgb_.data(), 2 * w, w, h);
        alpha8 = rgb_.data() + static_cast<std::int64_t>(2) * w * h;
        cc::alpha16_to_alpha8(alpha_rows, r, alpha8, w, w, h);
        packed = rgb_.data();
        packed_stride = 2 * w;
    } else {
        // The alpha rows are turned into an 8-bit plane in place.
        alpha8 = picture_.data() + static_cast<std::int64_t>(r) * h;
        cc::uyvy_luma_to_alpha8(alpha_rows, r, alpha8, w, w, h);
    }
    // The X kinds get the bytes of the A kinds: the alpha sample in the fourth byte.
    if (rgba) {
        cc::uyva_to_rgba_709(packed, packed_stride, alpha8, w, destination, s, w, h);
    } else {
        cc::uyva_to_bgra_709(packed, packed_stride, alpha8, w, destination, s, w, h);
    }
    repeat_last_column_rgb(destination, s, w, h, 4);
    return true;
}

}  // namespace Processing::QIV::Codecs::details::video_codec_impl
