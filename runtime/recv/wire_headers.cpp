// Reads the per-type header extensions of received media and metadata messages.
#include "recv/wire_headers.hpp"

#include <cstring>

namespace qiv::reference::recv {
namespace {

namespace fcc = Processing::QIV::Codecs::fourcc;
using Processing::QIV::Codecs::make_fourcc;

// Copies a fixed-size value out of a message if it lies wholly within `size`; otherwise returns
// false and leaves `out` as it was. The readers below lean on that second half: they set or
// inherit a default first, and ignore the result where the default will do. An int32 at offset 24
// needs 28 bytes, so with 27 nothing is copied.
template <typename T>
bool read_at(const uint8_t* bytes, uint64_t size, uint64_t offset, T& out) {
    if (!bytes || offset + sizeof(T) > size)
        return false;
    // memcpy also copes with offsets that are not aligned for T, where a cast pointer would not.
    std::memcpy(&out, bytes + offset, sizeof(T));  // the wire is little-endian, as is x86-64
    return true;
}

// A NUL-terminated text that starts at `offset`, bounded by the extension.
std::string read_text(const uint8_t* bytes, uint64_t size, uint64_t offset) {
    // Leaving at `offset == size` as well keeps the subtraction below from wrapping and the scan
    // from starting past the end.
    if (!bytes || offset >= size)
        return {};
    const char* start = reinterpret_cast<const char*>(bytes + offset);
    const std::size_t limit = static_cast<std::size_t>(size - offset);
    // strnlen stops at the end of the extension, so a text without a terminator is taken up to the
    // last byte.
    return std::string(start, strnlen(start, limit));
}

// Alpha is derived from the code alone. The match is case-sensitive, which is why the QVX3 and
// QVX7 forms are listed in both cases; an unlisted code, including 0, counts as having no alpha.
bool video_has_alpha(uint32_t code) {
    switch (code) {
        case make_fourcc('Q', 'I', 'V', '3'):
        case make_fourcc('Q', 'I', 'V', '7'):
        case make_fourcc('Q', 'V', 'X', '3'):
        case make_fourcc('q', 'v', 'x', '3'):
        case make_fourcc('Q', 'V', 'X', '7'):
        case make_fourcc('q', 'v', 'x', '7'):
        case make_fourcc('Q', 'V', 'X', 'B'):
        case make_fourcc('Q', 'V', 'X', 'D'):
        case fcc::A264:
        case fcc::AEVC:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Each field is tested for room on its own, so a truncated extension still yields the fields in
// front of the cut.
video_wire_header read_video_header(const uint8_t* ext, uint64_t size, uint16_t version,
                                    uint64_t payload_size) {
    video_wire_header out;
    auto& d = out.descriptor;
    // Clamped because the descriptor's size is 32 bits wide: a plain cast would turn 5 GiB into 1
    // GiB, whereas this gives 4294967295.
    d.data_size = static_cast<uint32_t>(payload_size > UINT32_MAX ? UINT32_MAX : payload_size);
    read_at(ext, size, 0, d.fourcc);
    read_at(ext, size, 4, d.width);
    read_at(ext, size, 8, d.height);
    read_at(ext, size, 12, d.frame_rate_numerator);
    read_at(ext, size, 16, d.frame_rate_denominator);
    read_at(ext, size, 20, d.aspect);
    int32_t kind = 0;
    // Read into a local first, so that a value outside 0 to 3 never reaches the descriptor and its
    // default kind stays.
    if (read_at(ext, size, 24, kind) && kind >= 0 && kind <= 3)
        d.frame_kind = kind;
    int32_t flag = 1;
    if (read_at(ext, size, 28, flag) && (flag == 0 || flag == 1))
        d.wire_flag = flag;
    read_at(ext, size, 32, d.wire_value);
    read_at(ext, size, 40, d.timecode);
    // Must follow the FourCC read, since the code decides the answer.
    d.has_alpha = video_has_alpha(d.fourcc) ? 1 : 0;
    // The version decides as well as the length: longer extensions of older messages are not read
    // beyond the timecode.
    if (version >= 3) {
        out.has_timestamp = read_at(ext, size, 48, d.timestamp);
        out.metadata = read_text(ext, size, 56);
    }
    return out;
}

audio_wire_header read_audio_header(const uint8_t* ext, uint64_t size, uint16_t version,
                                    uint64_t payload_size) {
    audio_wire_header out;
    auto& d = out.descriptor;
    d.data_size = static_cast<uint32_t>(payload_size > UINT32_MAX ? UINT32_MAX : payload_size);
    // These four are zeroed explicitly, so a short extension reports 0 for them whatever the
    // descriptor's defaults are; the timecode keeps its default.
    d.fourcc = 0;
    d.samples = 0;
    d.channels = 0;
    d.sample_rate = 0;
    read_at(ext, size, 0, d.fourcc);
    read_at(ext, size, 4, d.samples);
    read_at(ext, size, 8, d.channels);
    read_at(ext, size, 12, d.sample_rate);
    read_at(ext, size, 16, d.timecode);
    if (version >= 2) {
        out.has_timestamp = read_at(ext, size, 24, d.timestamp);
        out.metadata = read_text(ext, size, 32);
    }
    return out;
}

uint32_t video_fourcc(const uint8_t* ext, uint64_t size) {
    uint32_t code = 0;
    read_at(ext, size, 0, code);
    return code;
}

int64_t metadata_timecode(const uint8_t* ext, uint64_t size) {
    int64_t timecode = 0;
    read_at(ext, size, 0, timecode);
    return timecode;
}

bool compressed_key_frame(const uint8_t* data, uint64_t size) {
    uint32_t flags = 0;
    // Needs at least 36 bytes of data; anything shorter, or null, counts as no key frame. Only the
    // lowest bit matters: flags of 5 mark a key frame, 4 do not.
    return read_at(data, size, 32, flags) && (flags & 1) != 0;
}

// The alpha variants count along with the plain codes; any other code gives false whatever
// `include_lower` says.
bool is_long_gop(uint32_t code, bool include_lower) {
    switch (code) {
        case fcc::A264:
        case fcc::H264:
        case fcc::AEVC:
        case fcc::HEVC:
            return true;
        case make_fourcc('a', '2', '6', '4'):
        case make_fourcc('h', '2', '6', '4'):
        case make_fourcc('a', 'e', 'v', 'c'):
        case make_fourcc('h', 'e', 'v', 'c'):
            return include_lower;
        default:
            return false;
    }
}

}  // namespace qiv::reference::recv
