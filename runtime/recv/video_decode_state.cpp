// Turns received video packets into frames, decoded or handed through compressed.
#include "recv/video_decode_state.hpp"

#include <cstring>
#include <new>

#include "codecs/scratch_buffer.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "recv/owned_text.hpp"
#include "recv/placeholder_picture.hpp"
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
        case fcc::QVX0:
            return make_fourcc('q', 'v', 'x', '0');
        case fcc::QVX2:
            return make_fourcc('q', 'v', 'x', '2');
        case fcc::QVX7:
            return make_fourcc('q', 'v', 'x', '7');
        case fcc::A264:
            return make_fourcc('a', '2', '6', '4');
        case fcc::H264:
            return make_fourcc('h', '2', '6', '4');
        case fcc::AEVC:
            return make_fourcc('a', 'e', 'v', 'c');
        case fcc::HEVC:
            return make_fourcc('h', 'e', 'v', 'c');
        default:
            return code;
    }
}

}  // namespace

passthrough_choice passthrough_for(uint32_t kind, uint32_t code) {
    if (kind == 0)
        return passthrough_choice::decode;
    if (is_qvx(code))
        return passthrough_choice::pass;
    if (kind == 1)
        return passthrough_choice::drop;
    const uint32_t h = upper_first(code);
    const bool h264 = h == fcc::H264;
    const bool a264 = h == fcc::A264;
    const bool hevc = code == fcc::HEVC || code == make_fourcc('h', 'e', 'v', 'c');
    const bool aevc = code == fcc::AEVC || code == make_fourcc('a', 'e', 'v', 'c');
    if (kind >= 3 && h264)
        return passthrough_choice::pass;
    if (kind >= 4 && hevc)
        return passthrough_choice::pass;
    if (kind >= 5 && (a264 || aevc))
        return passthrough_choice::pass;
    return passthrough_choice::decode;
}

QIVlib_frame_format_type_e frame_format_for_kind(int32_t kind) {
    switch (kind) {
        case 1:
            return QIVlib_frame_format_type_field_0;
        case 2:
            return QIVlib_frame_format_type_field_1;
        case 3:
            return QIVlib_frame_format_type_interleaved;
        default:
            return QIVlib_frame_format_type_progressive;
    }
}

video_decode_state::video_decode_state(video_allocator_registry* allocators,
                                       const output_settings& settings)
    : allocators_(allocators), settings_(settings) {}

video_decode_state::~video_decode_state() {
    drop_pending_field();
}

namespace {

struct output_choice {
    uint32_t fourcc = 0;
    int64_t bytes_per_pixel = 0;
};

output_choice output_for(uint32_t code, bool alpha) {
    switch (code) {
        case 0:
            return {alpha ? fcc::UYVA : fcc::UYVY, 2};
        case 1:
        case 2:
            return {alpha ? fcc::BGRA : fcc::BGRX, 4};
        case 3:
        case 4:
            return {alpha ? fcc::RGBA : fcc::RGBX, 4};
        case 8:
            return {alpha ? fcc::PA16 : fcc::P216, 2};
        default:
            return {};
    }
}

// One plane of a frame layout whose first plane has `stride` bytes a line: where it starts
// (bytes from the frame's data), its own stride, the bytes of one of its lines, and the
// bytes a decoder may write on a line: a pair-based layout of odd width may get its last
// pixel pair whole (the header form of the intra-frame codec writes it so).
struct frame_plane {
    int64_t start, stride, line_bytes, written_bytes;
};
struct frame_planes {
    frame_plane plane[3];
    int count = 0;  // 0: a layout whose fields are not joined
};

// The planes of the output layouts of a frame `rows` lines high; each has `rows` lines.
frame_planes planes_of(uint32_t code, int64_t stride, int64_t width, int64_t rows) {
    frame_planes p;
    const int64_t even = (width + 1) & ~int64_t{1};
    switch (code) {
        case fcc::UYVY:
            p.plane[p.count++] = {0, stride, 2 * width, 2 * even};
            break;
        case fcc::BGRA:
        case fcc::BGRX:
        case fcc::RGBA:
        case fcc::RGBX:
            p.plane[p.count++] = {0, stride, 4 * width, 4 * width};
            break;
        case fcc::UYVA:  // the 8-bit alpha plane below, with half the stride
            p.plane[p.count++] = {0, stride, 2 * width, 2 * even};
            p.plane[p.count++] = {rows * stride, stride / 2, width, even};
            break;
        case fcc::P216:
        case fcc::PA16:
            for (int i = 0; i < (code == fcc::PA16 ? 3 : 2); ++i)
                p.plane[p.count++] = {i * rows * stride, stride, 2 * width, 2 * even};
            break;
        default:
            break;
    }
    return p;
}

// A field decodes straight into the woven frame (one frame line down for the second
// field, a line step of two frame lines) when every plane of the layout has the frame's
// stride, so that the decoder finds each plane where the frame has it, and a line holds
// all the decoder writes on it, so that no line runs into the other field's next line or
// past the frame. Otherwise it is decoded on its own and woven in line by line.
bool field_decodes_in_place(const frame_planes& p, int64_t stride) {
    for (int i = 0; i < p.count; ++i) {
        if (p.plane[i].stride != stride || p.plane[i].stride < p.plane[i].written_bytes)
            return false;
    }
    return true;
}

// Every plane's lines fit its stride, so that no line runs into the next or past the frame.
bool lines_fit(const frame_planes& p) {
    for (int i = 0; i < p.count; ++i) {
        if (p.plane[i].stride < p.plane[i].line_bytes)
            return false;
    }
    return p.count > 0;
}

// Copies the field picture (its planes at `field_stride`, `rows` lines each) into lines
// `field`, `field` + 2, ... of each plane of the frame.
void weave_field(uint32_t code, const uint8_t* picture, int64_t field_stride, uint8_t* frame,
                 int64_t frame_stride, int64_t width, int64_t rows, int field) {
    const frame_planes from = planes_of(code, field_stride, width, rows);
    const frame_planes to = planes_of(code, frame_stride, width, 2 * rows);
    for (int i = 0; i < from.count; ++i) {
        for (int64_t r = 0; r < rows; ++r) {
            std::memcpy(frame + to.plane[i].start + (2 * r + field) * to.plane[i].stride,
                        picture + from.plane[i].start + r * from.plane[i].stride,
                        static_cast<size_t>(to.plane[i].line_bytes));
        }
    }
}

}  // namespace

bool video_decode_state::decode(const media_packet& packet, QIVlib_video_frame_v2_t& frame) {
    const auto header = read_video_header(packet.extension, packet.extension_size, packet.version,
                                          packet.payload_size);
    descriptor d = header.descriptor;
    if (!header.has_timestamp)
        d.timestamp = core::time_100ns_now();
    if (!format_tracker_.accept(d, packet.payload, packet.payload_size)) {
        rejected_ = true;
        return false;
    }
    rejected_ = false;
    // Non-positive sizes from the wire are never decoded.
    if (d.width <= 0 || d.height <= 0 || !packet.payload || packet.payload_size == 0) {
        return false;
    }
    const passthrough_choice choice = passthrough_for(settings_.passthrough_kind, d.fourcc);
    // A lone field becomes half of a woven picture twice its height.
    const bool field = d.frame_kind == 1 || d.frame_kind == 2;
    if (choice == passthrough_choice::decode &&
        !picture_fits(d.width, field ? 2 * int64_t{d.height} : d.height))
        return false;
    switch (choice) {
        case passthrough_choice::pass:
            decoder_.reset();
            fallback_.reset();
            last_input_ = descriptor::zero();
            return pass_through(packet, frame);
        case passthrough_choice::drop:
            return false;
        case passthrough_choice::decode:
            break;
    }
    {
        std::lock_guard lock(preferences_lock_);
        if (!decoder_ || decoder_->options() != preference_.codec_options ||
            version_in_use_ != preference_version_) {
            version_in_use_ = preference_version_;
            decoder_ = std::make_unique<Processing::QIV::Codecs::video_codec_holder>(
                preference_.codec_options, preference_.gpus);
            fallback_.reset();
            last_input_ = descriptor::zero();
        }
    }
    descriptor out = descriptor::zero();
    // The payload belongs to this thread's message alone; a codec may mark its first bytes.
    if (!submit(out, d, const_cast<uint8_t*>(packet.payload), packet.payload_size))
        return false;
    decoded_ = out;
    decoded_metadata_ = header.metadata;
    decoded_has_metadata_ = !header.metadata.empty();
    frame.data = nullptr;
    frame.metadata = nullptr;
    // A decoder may make a picture of another size than the header said.
    if (decoded_.width <= 0 || decoded_.height <= 0 ||
        !picture_fits(decoded_.width, decoded_.height)) {
        decoded_ = descriptor::zero();
        return false;
    }
    packet_fourcc_ = d.fourcc;
    const bool filled = fill_frame(d.fourcc, frame);
    decoded_has_metadata_ = false;  // the text goes with the first picture only
    return filled;
}

bool video_decode_state::submit(descriptor& out, const descriptor& in, uint8_t* data,
                                uint64_t size) {
    const bool same = in.fourcc == last_input_.fourcc && in.width == last_input_.width &&
                      in.height == last_input_.height;
    if (same && !fallback_)
        return decoder_->decode(out, in, data, size);
    if (!same) {
        last_input_ = in;
        if (decoder_->decode(out, in, data, size)) {
            fallback_.reset();
            return true;
        }
        if (!fallback_) {
            uint64_t options;
            Processing::QIV::Codecs::preferred_gpu_list gpus;
            {
                std::lock_guard lock(preferences_lock_);
                options = preference_.codec_options;
                gpus = preference_.gpus;
            }
            fallback_ =
                std::make_unique<Processing::QIV::Codecs::video_codec_holder>(options, gpus);
        }
    }
    // The placeholder at the source's frame rate (a lone field counts as half a frame).
    descriptor placeholder;
    placeholder.fourcc = fcc::QVX2;
    placeholder.width = 1920;
    placeholder.height = 1080;
    placeholder.has_alpha = 0;
    placeholder.aspect = 16.0f / 9.0f;
    placeholder.frame_kind = 0;
    placeholder.timecode = 0;
    placeholder.timestamp = 0;
    placeholder.wire_flag = 1;
    placeholder.wire_value = in.wire_value;
    const bool lone_field = in.frame_kind == 1 || in.frame_kind == 2;
    const int64_t numerator = int64_t{in.frame_rate_numerator} * (lone_field ? 2 : 1);
    placeholder.frame_rate_numerator =
        numerator > INT32_MAX ? INT32_MAX : static_cast<int32_t>(numerator);
    placeholder.frame_rate_denominator = in.frame_rate_denominator;
    // A codec may rewrite the first bytes it is handed: it gets a fresh copy each time.
    placeholder_.assign(placeholder_picture(), placeholder_picture() + placeholder_picture_size());
    placeholder.data_size = static_cast<uint32_t>(placeholder_.size());
    return fallback_->decode(out, placeholder, placeholder_.data(), placeholder_.size());
}

void video_decode_state::drop_pending_field() {
    if (pending_field_.data || pending_field_.metadata)
        free_frame(pending_field_, false);
    pending_field_ = QIVlib_video_frame_v2_t();
}

bool video_decode_state::picture_fits(int64_t width, int64_t height) {
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (pixels <= settings_.max_picture_pixels) {
        oversize_reported_ = false;
        return true;
    }
    if (!oversize_reported_) {
        using namespace Processing::QIV::Config;
        log_print(get_logger("qivr:video"), log_warning,
                  "Dropping pictures of %lldx%lld: more than %llu pixels are not decoded",
                  static_cast<long long>(width), static_cast<long long>(height),
                  static_cast<unsigned long long>(settings_.max_picture_pixels));
        oversize_reported_ = true;
    }
    return false;
}

uint8_t* video_decode_state::scratch_for(uint32_t fourcc, int64_t line_step, int64_t height) {
    uint64_t size = static_cast<uint64_t>(line_step) * static_cast<uint64_t>(height);
    if (fourcc == fcc::UYVA)
        size += static_cast<uint64_t>(height) * (line_step / 2);
    if (fourcc == fcc::P216)
        size *= 2;
    if (fourcc == fcc::PA16)
        size *= 3;
    if (size == 0 || size > max_frame_buffer_bytes)
        return nullptr;
    try {
        return Processing::QIV::Codecs::fit_scratch(scratch_, static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool video_decode_state::fill_frame(uint32_t packet_fourcc, QIVlib_video_frame_v2_t& frame) {
    const bool alpha = decoded_.has_alpha != 0;
    output_choice out = output_for(alpha ? settings_.alpha_format : settings_.opaque_format, alpha);
    if (settings_.high_bit_depth && is_long_gop(packet_fourcc, false)) {
        const uint32_t layout = decoded_.fourcc;
        if (layout == fcc::NV12 || layout == fcc::UYVY || layout == fcc::UYVA) {
            out = {alpha ? fcc::UYVA : fcc::UYVY, 2};
        } else if (layout == fcc::P216 || layout == fcc::PA16) {
            out = {alpha ? fcc::PA16 : fcc::P216, 2};
        }
    }
    if (out.fourcc == 0)
        return false;
    const int64_t width = decoded_.width;
    const int64_t height = decoded_.height;
    if (width * out.bytes_per_pixel > INT32_MAX || 2 * height > INT32_MAX) {
        decoded_ = descriptor::zero();
        return false;
    }
    const char* text = decoded_has_metadata_ ? decoded_metadata_.c_str() : nullptr;

    uint8_t* destination = nullptr;
    int64_t line_step = 0;
    bool deliver = true;
    auto start_frame = [&](QIVlib_video_frame_v2_t& f, int64_t rows,
                           QIVlib_frame_format_type_e format) {
        f = QIVlib_video_frame_v2_t(static_cast<int32_t>(width), static_cast<int32_t>(rows),
                                    static_cast<QIVlib_FourCC_video_type_e>(out.fourcc),
                                    decoded_.frame_rate_numerator, decoded_.frame_rate_denominator,
                                    decoded_.aspect, format, decoded_.timecode, nullptr,
                                    static_cast<int32_t>(out.bytes_per_pixel * width),
                                    text ? text_copy(text) : nullptr, decoded_.timestamp);
        if (allocators_ && rows > 0 && rows <= INT32_MAX)
            allocators_->allocate(f);
    };
    const int32_t kind = decoded_.frame_kind;
    if (settings_.native_format || kind == 0 || kind == 3) {
        drop_pending_field();
        start_frame(frame, height, frame_format_for_kind(kind));
        destination = frame.data;
        line_step = frame.bytes_per_row;
    } else if (kind == 2) {
        const auto& p = pending_field_;
        const bool matches = p.data && p.width == width && int64_t{p.height} == 2 * height &&
                             p.frame_rate_numerator == decoded_.frame_rate_numerator &&
                             p.frame_rate_denominator == decoded_.frame_rate_denominator &&
                             p.aspect_ratio == decoded_.aspect &&
                             static_cast<uint32_t>(p.fourcc) == out.fourcc;
        if (matches) {
            frame = pending_field_;
            if (!frame.metadata && text)
                frame.metadata = text_copy(text);
            if (frame.timestamp == INT64_MAX)
                frame.timestamp = decoded_.timestamp;
            pending_field_ = QIVlib_video_frame_v2_t();
            destination = frame.data + frame.bytes_per_row;
            line_step = int64_t{frame.bytes_per_row} * 2;
        } else {
            drop_pending_field();
            deliver = false;
        }
    } else {  // a first field waits for its second one
        drop_pending_field();
        start_frame(pending_field_, 2 * height, QIVlib_frame_format_type_interleaved);
        destination = pending_field_.data;
        line_step = int64_t{pending_field_.bytes_per_row} * 2;
        deliver = false;
    }
    // A field joined into a frame whose layout the decoder cannot reach in place goes
    // through the scratch and is woven in afterwards; a layout the join does not know, or
    // a frame whose lines do not fit its stride, is not joined.
    QIVlib_video_frame_v2_t* woven = nullptr;
    const bool joining = !settings_.native_format && (kind == 1 || kind == 2);
    if (joining && destination) {
        woven = kind == 2 ? &frame : &pending_field_;
        const int64_t stride = woven->bytes_per_row;
        const frame_planes planes = planes_of(out.fourcc, stride, width, 2 * height);
        if (!lines_fit(planes)) {
            free_frame(*woven, false);
            *woven = QIVlib_video_frame_v2_t();
            decoded_ = descriptor::zero();
            return false;
        }
        if (field_decodes_in_place(planes, stride)) {
            woven = nullptr;
        } else {
            destination = nullptr;
        }
    }
    if (!destination) {
        line_step = woven ? woven->bytes_per_row : out.bytes_per_pixel * width;
        destination = scratch_for(out.fourcc, line_step, height);
        deliver = deliver && woven;
    }
    descriptor request = decoded_;
    request.fourcc = out.fourcc;
    auto* holder = output_holder();
    const bool written =
        destination && holder && holder->get_output(decoded_, request, destination, line_step);
    if (!written) {
        decoded_ = descriptor::zero();
        // A damaged picture keeps the rows that decoded and goes on like a sound one; a
        // picture the codec could not write holds nothing and is dropped with its frame.
        if (!destination || !holder || !holder->output_damaged()) {
            drop_failed_picture(joining && kind == 1 ? pending_field_ : frame, out.fourcc);
            return false;
        }
    }
    failure_reported_ = false;
    if (woven) {
        weave_field(out.fourcc, destination, line_step, woven->data, woven->bytes_per_row, width,
                    height, kind == 2 ? 1 : 0);
    }
    return deliver && frame.data != nullptr;
}

void video_decode_state::drop_failed_picture(QIVlib_video_frame_v2_t& frame, uint32_t fourcc) {
    if (!frame.data)
        return;  // decoded into the scratch picture: nothing was going out
    free_frame(frame, false);
    frame = QIVlib_video_frame_v2_t();
    ++dropped_pictures_;
    if (!failure_reported_) {
        using namespace Processing::QIV::Config;
        const char name[5] = {static_cast<char>(fourcc), static_cast<char>(fourcc >> 8),
                              static_cast<char>(fourcc >> 16), static_cast<char>(fourcc >> 24), 0};
        log_print(get_logger("qivr:video"), log_warning,
                  "Dropping pictures that the decoder could not write as \"%s\"", name);
        failure_reported_ = true;
    }
}

int64_t video_decode_state::take_dropped_pictures() {
    const int64_t n = dropped_pictures_;
    dropped_pictures_ = 0;
    return n;
}

bool video_decode_state::pass_through(const media_packet& packet, QIVlib_video_frame_v2_t& frame) {
    const auto header = read_video_header(packet.extension, packet.extension_size, packet.version,
                                          packet.payload_size);
    const auto& d = header.descriptor;
    if (packet.payload_size == 0 || packet.payload_size > INT32_MAX)
        return false;
    frame.width = d.width;
    frame.height = d.height;
    frame.frame_rate_numerator = d.frame_rate_numerator;
    frame.frame_rate_denominator = d.frame_rate_denominator;
    frame.aspect_ratio = d.aspect;
    frame.frame_format = frame_format_for_kind(d.frame_kind);
    frame.timecode = d.timecode;
    frame.fourcc =
        static_cast<QIVlib_FourCC_video_type_e>(d.wire_flag == 0 ? lower_form(d.fourcc) : d.fourcc);
    frame.bytes_per_row = static_cast<int32_t>(packet.payload_size);
    if (packet.version >= 3) {
        frame.metadata = text_copy(header.metadata);
        frame.timestamp = header.has_timestamp ? d.timestamp : core::time_100ns_now();
    } else {
        frame.metadata = nullptr;
        frame.timestamp = core::time_100ns_now();
    }
    if (allocators_)
        allocators_->allocate(frame);
    if (!frame.data) {
        text_free(frame.metadata);
        frame.metadata = nullptr;
        return false;
    }
    std::memcpy(frame.data, packet.payload, packet.payload_size);
    return true;
}

bool video_decode_state::next_output(QIVlib_video_frame_v2_t& frame) {
    if (decoded_.width <= 0 || decoded_.height <= 0)
        return false;
    frame.data = nullptr;
    frame.metadata = nullptr;
    return fill_frame(packet_fourcc_, frame);
}

void video_decode_state::free_frame(const QIVlib_video_frame_v2_t& frame, bool keep_buffer) {
    text_free(frame.metadata);
    if (!keep_buffer && allocators_ && frame.data)
        allocators_->free(frame);
}

void video_decode_state::set_preferences(const decoder_preference& preference) {
    std::lock_guard lock(preferences_lock_);
    bool same = preference.gpus.size() == preference_.gpus.size();
    for (std::size_t i = 0; same && i < preference.gpus.size(); ++i) {
        same = preference.gpus[i].name == preference_.gpus[i].name &&
               preference.gpus[i].match == preference_.gpus[i].match;
    }
    preference_.codec_options = preference.codec_options;
    if (!same) {
        preference_.gpus = preference.gpus;
        ++preference_version_;
    }
}

}  // namespace qiv::reference::recv
