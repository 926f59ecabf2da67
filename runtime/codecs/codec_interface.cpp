// FourCC helpers and the frame descriptors shared by the receiver and the codec layer.
#include "codecs/codec_interface.hpp"

#include <cstring>

namespace Processing::QIV::Codecs {
namespace {

// Reads and writes the little-endian compressed frame header and uses it to locate data inside
// received frames. parse is the gate: it checks the sizes once, and the payload and extra data
// accessors build their ranges from its result without checking again. The FourCC predicates
// decide whether a frame has such a header at all. The sequence check combines both and keeps its
// state in the caller's last_sequence.
std::uint32_t read_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t read_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(read_u32(p)) | static_cast<std::uint64_t>(read_u32(p + 4))
                                                         << 32;
}

// Shifting out bytes makes the result independent of the host's byte order: 255 is written as 255,
// 0, 0, 0.
void write_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void write_u64(std::uint8_t* p, std::uint64_t v) {
    write_u32(p, static_cast<std::uint32_t>(v));
    write_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Kinds whose received bytes are payload from the first byte on, with no compressed frame header
// in front.
bool is_self_contained_audio(std::uint32_t code) {
    using namespace fourcc;
    return code == PCMp || code == FLTp || code == twos || code == Opus || code == fowt ||
           code == sowt;
}

// Narrower than is_intra_fourcc: uncompressed kinds such as UYVY are absent, so video_payload
// returns an empty range for them.
bool is_intra_codec_payload(std::uint32_t code) {
    using namespace fourcc;
    return code == QVX0 || code == QVX2 || code == QVX3 || code == QVX4 || code == QVX7 ||
           code == QVX9;
}

// A header that parsed implies that data is not null and that the range lies inside the received
// bytes.
byte_range payload_of(const std::optional<compressed_frame_header>& h, std::uint8_t* data) {
    if (!h || h->payload_size == 0)
        return {};
    return {data + h->header_size, h->payload_size};
}

byte_range extra_data_of(const std::optional<compressed_frame_header>& h, std::uint8_t* data) {
    if (!h || h->extra_data_size == 0)
        return {};
    // Widened to 64 bits before adding, since two 32-bit sizes could wrap. A 44-byte header and a
    // 1000-byte payload put the extra data at byte 1044.
    return {data + std::uint64_t{h->header_size} + h->payload_size, h->extra_data_size};
}

}  // namespace

// A default-constructed header is not zero, as it presets header_size, fourcc, channels and
// sample_rate; zero() clears those.
bool audio_frame_header::is_zero() const {
    return header_size == 0 && data_size == 0 && fourcc == 0 && samples == 0 && channels == 0 &&
           sample_rate == 0 && timecode == 0 && timestamp == 0 && metadata == nullptr;
}

bool video_frame_header::is_zero() const {
    return header_size == 0 && data_size == 0 && fourcc == 0 && width == 0 && height == 0 &&
           has_alpha == 0 && frame_rate_numerator == 0 && frame_rate_denominator == 0 &&
           aspect == 0.0f && frame_kind == 0 && timecode == 0 && timestamp == 0 && wire_flag == 0 &&
           wire_value == 0 && metadata == nullptr;
}

std::optional<compressed_frame_header> compressed_frame_header::parse(const std::uint8_t* data,
                                                                      std::uint64_t size) {
    if (data == nullptr || size < wire_size)
        return std::nullopt;
    compressed_frame_header h;
    h.header_size = read_u32(data);
    h.stream_fourcc = read_u32(data + 4);
    h.pts = static_cast<std::int64_t>(read_u64(data + 8));
    h.dts = static_cast<std::int64_t>(read_u64(data + 16));
    // Bytes 26 to 31 lie between this field and the flags and are not read.
    h.sequence = static_cast<std::uint16_t>(data[24] | data[25] << 8);
    h.flags = read_u32(data + 32);
    h.payload_size = read_u32(data + 36);
    h.extra_data_size = read_u32(data + 40);
    // All three sizes are 32-bit, so their sum cannot overflow 64 bits.
    const std::uint64_t end =
        std::uint64_t{h.header_size} + h.payload_size + std::uint64_t{h.extra_data_size};
    // A smaller header_size would let the payload overlap the fields just read. With sizes 44,
    // 1000 and 2 the frame needs 1046 bytes, and 1045 are refused; extra bytes after the end are
    // accepted.
    if (h.header_size < wire_size || end > size)
        return std::nullopt;
    return h;
}

void compressed_frame_header::write(std::uint8_t* destination) const {
    // Clears the unused bytes 26 to 31. The destination needs room for 44 bytes, and with a larger
    // header_size the bytes beyond them are left to the caller.
    std::memset(destination, 0, wire_size);
    write_u32(destination, header_size);
    write_u32(destination + 4, stream_fourcc);
    write_u64(destination + 8, static_cast<std::uint64_t>(pts));
    write_u64(destination + 16, static_cast<std::uint64_t>(dts));
    destination[24] = static_cast<std::uint8_t>(sequence);
    destination[25] = static_cast<std::uint8_t>(sequence >> 8);
    write_u32(destination + 32, flags);
    write_u32(destination + 36, payload_size);
    write_u32(destination + 40, extra_data_size);
}

bool is_long_gop_fourcc(std::uint32_t code) {
    using namespace fourcc;
    return code == VP90 || code == M2V1 || code == A264 || code == H264 || code == AEVC ||
           code == HEVC;
}

// A kind in neither this list nor the long-GOP one, such as P216, is reported as a gap by
// video_sequence_gap.
bool is_intra_fourcc(std::uint32_t code) {
    using namespace fourcc;
    switch (code) {
        case BGR24:
        case YA20:
        case QVX0:
        case NV12:
        case YV12:
        case YA22:
        case QVX2:
        case YUY2:
        case QVX3:
        case NV24:
        case YA44:
        case NV16:
        case QVX7:
        case BGRA:
        case UYVA:
        case AYUV:
        case BGRX:
        case UYVY:
        case QVX4:
        case QVX9:
            return true;
        default:
            return false;
    }
}

bool video_is_entry_frame(const video_frame_header& header, const std::uint8_t* data,
                          std::uint64_t size) {
    if (!is_long_gop_fourcc(header.fourcc))
        return true;
    const auto h = compressed_frame_header::parse(data, size);
    return h && h->key_frame();
}

bool video_sequence_gap(std::uint16_t& last_sequence, const video_frame_header& header,
                        const std::uint8_t* data, std::uint64_t size) {
    if (is_intra_fourcc(header.fourcc)) {
        last_sequence = 0;
        return false;
    }
    if (is_long_gop_fourcc(header.fourcc)) {
        const auto h = compressed_frame_header::parse(data, size);
        if (!h)
            return true;
        // The cast brings the sum back to 16 bits after integer promotion: after 65535 the
        // expected number is 0, not 65536.
        if (h->key_frame() || h->sequence == static_cast<std::uint16_t>(last_sequence + 1)) {
            last_sequence = h->sequence;
            return false;
        }
        // last_sequence stays unchanged, so the gap persists: after 5, frames 7 and 8 are both
        // gaps, and only 6 or a key frame passes.
        return true;
    }
    last_sequence = 0;
    return true;
}

byte_range audio_payload(const audio_frame_header& header, std::uint8_t* data, std::uint64_t size) {
    if (header.fourcc == fourcc::compressed_audio)
        return payload_of(compressed_frame_header::parse(data, size), data);
    // The null check keeps a size from being returned together with a null pointer.
    if (is_self_contained_audio(header.fourcc) && data != nullptr)
        return {data, size};
    return {};
}

byte_range audio_extra_data(const audio_frame_header& header, std::uint8_t* data,
                            std::uint64_t size) {
    // Self-contained kinds have no header that could announce a configuration, so their bytes are
    // not parsed.
    if (header.fourcc != fourcc::compressed_audio)
        return {};
    return extra_data_of(compressed_frame_header::parse(data, size), data);
}

byte_range video_payload(const video_frame_header& header, std::uint8_t* data, std::uint64_t size) {
    // Long-GOP data is cut down to the payload its header describes, while intra codec data is
    // passed on whole.
    if (is_long_gop_fourcc(header.fourcc))
        return payload_of(compressed_frame_header::parse(data, size), data);
    if (is_intra_codec_payload(header.fourcc) && data != nullptr)
        return {data, size};
    return {};
}

byte_range video_extra_data(const video_frame_header& header, std::uint8_t* data,
                            std::uint64_t size) {
    if (!is_long_gop_fourcc(header.fourcc))
        return {};
    return extra_data_of(compressed_frame_header::parse(data, size), data);
}

}  // namespace Processing::QIV::Codecs
