#include "recv/video_decode_state.hpp"

#include <cstring>

#include "core/clock.hpp"
#include "recv/owned_text.hpp"
#include "recv/wire_headers.hpp"

namespace qiv::reference::recv {
namespace {

using Processing::QIV::Codecs::make_fourcc;
namespace fcc = Processing::QIV::Codecs::fourcc;

bool is_qvx(uint32_t code) {
    const uint32_t first3 = code & 0x00FFFFFFu;
    return first3 == (make_fourcc('Q', 'V', 'X', 0) & 0x00FFFFFFu) ||
           first3 == (make_fourcc('q', 'v', 'x', 0) & 0x00FFFFFFu);
}

// The FourCC without the case of its first letter.
uint32_t upper_first(uint32_t code) {
    const uint32_t first = code & 0xFFu;
    return (first >= 'a' && first <= 'z') ? (code & ~0xFFu) | (first - 32) : code;
}

uint32_t lower_form(uint32_t code) {
    switch (code) {
        case fcc::QVX0: return make_fourcc('q', 'v', 'x', '0');
        case fcc::QVX2: return make_fourcc('q', 'v', 'x', '2');
        case fcc::QVX7: return make_fourcc('q', 'v', 'x', '7');
        case fcc::A264: return make_fourcc('a', '2', '6', '4');
        case fcc::H264: return make_fourcc('h', '2', '6', '4');
        case fcc::AEVC: return make_fourcc('a', 'e', 'v', 'c');
        case fcc::HEVC: return make_fourcc('h', 'e', 'v', 'c');
        default: return code;
    }
}

}  // namespace

passthrough_choice passthrough_for(uint32_t kind, uint32_t code) {
    if (kind == 0) return passthrough_choice::decode;
    if (is_qvx(code)) return passthrough_choice::pass;
    if (kind == 1) return passthrough_choice::drop;
    const uint32_t h = upper_first(code);
    const bool h264 = h == fcc::H264;
    const bool a264 = h == fcc::A264;
    const bool hevc = code == fcc::HEVC || code == make_fourcc('h', 'e', 'v', 'c');
    const bool aevc = code == fcc::AEVC || code == make_fourcc('a', 'e', 'v', 'c');
    if (kind >= 3 && h264) return passthrough_choice::pass;
    if (kind >= 4 && hevc) return passthrough_choice::pass;
    if (kind >= 5 && (a264 || aevc)) return passthrough_choice::pass;
    return passthrough_choice::decode;
}

QIVlib_frame_format_type_e frame_format_for_kind(int32_t kind) {
    switch (kind) {
        case 1: return QIVlib_frame_format_type_field_0;
        case 2: return QIVlib_frame_format_type_field_1;
        case 3: return QIVlib_frame_format_type_interleaved;
        default: return QIVlib_frame_format_type_progressive;
    }
}

video_decode_state::video_decode_state(video_allocator_registry* allocators,
                                       const output_settings& settings)
    : allocators_(allocators), settings_(settings) {}

bool video_decode_state::decode(const media_packet& packet, QIVlib_video_frame_v2_t& frame) {
    const auto header = read_video_header(packet.extension, packet.extension_size,
                                          packet.version, packet.payload_size);
    const auto& d = header.descriptor;
    rejected_ = false;
    // Non-positive sizes from the wire are never decoded.
    if (d.width <= 0 || d.height <= 0) return false;
    switch (passthrough_for(settings_.passthrough_kind, d.fourcc)) {
        case passthrough_choice::pass:
            return pass_through(packet, frame);
        case passthrough_choice::drop:
            return false;
        case passthrough_choice::decode:
            break;
    }
    // Pictures are decoded by the codec layer's video holder, which this receiver does
    // not have yet: nothing is delivered for formats that need decoding.
    return false;
}

bool video_decode_state::pass_through(const media_packet& packet,
                                      QIVlib_video_frame_v2_t& frame) {
    const auto header = read_video_header(packet.extension, packet.extension_size,
                                          packet.version, packet.payload_size);
    const auto& d = header.descriptor;
    if (packet.payload_size == 0 || packet.payload_size > INT32_MAX) return false;
    frame.width = d.width;
    frame.height = d.height;
    frame.frame_rate_numerator = d.frame_rate_numerator;
    frame.frame_rate_denominator = d.frame_rate_denominator;
    frame.aspect_ratio = d.aspect;
    frame.frame_format = frame_format_for_kind(d.frame_kind);
    frame.timecode = d.timecode;
    frame.fourcc = static_cast<QIVlib_FourCC_video_type_e>(
        d.wire_flag == 0 ? lower_form(d.fourcc) : d.fourcc);
    frame.bytes_per_row = static_cast<int32_t>(packet.payload_size);
    if (packet.version >= 3) {
        frame.metadata = text_copy(header.metadata);
        frame.timestamp = header.has_timestamp ? d.timestamp : core::time_100ns_now();
    } else {
        frame.metadata = nullptr;
        frame.timestamp = core::time_100ns_now();
    }
    if (allocators_) allocators_->allocate(frame);
    if (!frame.data) {
        text_free(frame.metadata);
        frame.metadata = nullptr;
        return false;
    }
    std::memcpy(frame.data, packet.payload, packet.payload_size);
    return true;
}

bool video_decode_state::next_output(QIVlib_video_frame_v2_t&) { return false; }

void video_decode_state::free_frame(const QIVlib_video_frame_v2_t& frame, bool keep_buffer) {
    text_free(frame.metadata);
    if (!keep_buffer && allocators_ && frame.data) allocators_->free(frame);
}

void video_decode_state::set_preferences(const decoder_preference& preference) {
    std::lock_guard lock(preferences_lock_);
    preference_ = preference;
}

}  // namespace qiv::reference::recv
