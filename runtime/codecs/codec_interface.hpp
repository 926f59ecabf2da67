// The two codec interfaces of the runtime and the plain descriptors that cross between the
// receiver and the codec layer: FourCC vocabulary, audio/video frame descriptors, the
// compressed frame header of long-GOP video and compressed audio, and the accessors that
// find payload and codec configuration inside a received frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Processing::QIV::Codecs {

// A FourCC: four ASCII characters, the first one in the lowest byte.
constexpr std::uint32_t make_fourcc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24;
}

namespace fourcc {
// Picture layouts.
inline constexpr std::uint32_t UYVY = make_fourcc('U', 'Y', 'V', 'Y');
inline constexpr std::uint32_t UYVA = make_fourcc('U', 'Y', 'V', 'A');
inline constexpr std::uint32_t P216 = make_fourcc('P', '2', '1', '6');
inline constexpr std::uint32_t PA16 = make_fourcc('P', 'A', '1', '6');
inline constexpr std::uint32_t NV12 = make_fourcc('N', 'V', '1', '2');
inline constexpr std::uint32_t BGRA = make_fourcc('B', 'G', 'R', 'A');
inline constexpr std::uint32_t BGRX = make_fourcc('B', 'G', 'R', 'X');
inline constexpr std::uint32_t RGBA = make_fourcc('R', 'G', 'B', 'A');
inline constexpr std::uint32_t RGBX = make_fourcc('R', 'G', 'B', 'X');
inline constexpr std::uint32_t RGB24 = make_fourcc('R', 'G', 'B', ' ');  // bytes B, G, R
// Uncompressed kinds that only the sequence predicate knows.
inline constexpr std::uint32_t BGR24 = make_fourcc('B', 'G', 'R', ' ');
inline constexpr std::uint32_t YA20 = make_fourcc('Y', 'A', '2', '0');
inline constexpr std::uint32_t YV12 = make_fourcc('Y', 'V', '1', '2');
inline constexpr std::uint32_t YA22 = make_fourcc('Y', 'A', '2', '2');
inline constexpr std::uint32_t YUY2 = make_fourcc('Y', 'U', 'Y', '2');
inline constexpr std::uint32_t NV24 = make_fourcc('N', 'V', '2', '4');
inline constexpr std::uint32_t YA44 = make_fourcc('Y', 'A', '4', '4');
inline constexpr std::uint32_t NV16 = make_fourcc('N', 'V', '1', '6');
inline constexpr std::uint32_t AYUV = make_fourcc('A', 'Y', 'U', 'V');
// Intra-frame codec pictures.
inline constexpr std::uint32_t QVX0 = make_fourcc('Q', 'V', 'X', '0');
inline constexpr std::uint32_t QVX2 = make_fourcc('Q', 'V', 'X', '2');
inline constexpr std::uint32_t QVX3 = make_fourcc('Q', 'V', 'X', '3');
inline constexpr std::uint32_t QVX4 = make_fourcc('Q', 'V', 'X', '4');
inline constexpr std::uint32_t QVX7 = make_fourcc('Q', 'V', 'X', '7');
inline constexpr std::uint32_t QVX9 = make_fourcc('Q', 'V', 'X', '9');
// Long-GOP streams; their data starts with a compressed_frame_header.
inline constexpr std::uint32_t H264 = make_fourcc('H', '2', '6', '4');
inline constexpr std::uint32_t HEVC = make_fourcc('H', 'E', 'V', 'C');
inline constexpr std::uint32_t VP90 = make_fourcc('V', 'P', '9', '0');
inline constexpr std::uint32_t A264 = make_fourcc('A', '2', '6', '4');
inline constexpr std::uint32_t AEVC = make_fourcc('A', 'E', 'V', 'C');
inline constexpr std::uint32_t M2V1 = make_fourcc('M', '2', 'V', '1');
// Audio.
inline constexpr std::uint32_t FLTp = make_fourcc('F', 'L', 'T', 'p');
inline constexpr std::uint32_t fowt = make_fourcc('f', 'o', 'w', 't');
inline constexpr std::uint32_t Opus = make_fourcc('O', 'p', 'u', 's');
inline constexpr std::uint32_t PCMp = make_fourcc('P', 'C', 'M', 'p');
inline constexpr std::uint32_t twos = make_fourcc('t', 'w', 'o', 's');
inline constexpr std::uint32_t sowt = make_fourcc('s', 'o', 'w', 't');
// AAC access units behind a compressed_frame_header.
inline constexpr std::uint32_t compressed_audio = 255;
}  // namespace fourcc

// frame_kind values of video_frame_header.
enum video_frame_kind : std::int32_t {
    frame_kind_progressive = 0,
    frame_kind_field_first = 1,
    frame_kind_field_second = 2,
    frame_kind_interleaved = 3,
};

struct audio_frame_header {
    std::uint32_t header_size = 48;
    std::uint32_t data_size = 0;
    std::uint32_t fourcc = fourcc::FLTp;
    std::int32_t samples = 0;
    std::int32_t channels = 2;
    std::int32_t sample_rate = 48000;
    std::int64_t timecode = 0;
    std::int64_t timestamp = 0;
    const char* metadata = nullptr;  // borrowed from whoever owns the frame

    // The descriptor that means "no output waiting": every field 0.
    static audio_frame_header zero() {
        audio_frame_header h;
        h.header_size = 0;
        h.fourcc = 0;
        h.channels = 0;
        h.sample_rate = 0;
        return h;
    }
    bool is_zero() const;
};

struct video_frame_header {
    std::uint32_t header_size = 80;
    std::uint32_t data_size = 0;
    std::uint32_t fourcc = fourcc::UYVY;
    std::int32_t width = 0;
    std::int32_t height = 0;  // rows of the picture the data holds (a lone field: its own)
    std::uint8_t has_alpha = 0;
    std::int32_t frame_rate_numerator = 30000;
    std::int32_t frame_rate_denominator = 1001;
    float aspect = 0.0f;
    std::int32_t frame_kind = frame_kind_progressive;
    std::int64_t timecode = 0;
    std::int64_t timestamp = 0;
    std::int32_t wire_flag = 1;  // carried through from the wire header unchanged
    std::int64_t wire_value = 0;
    const char* metadata = nullptr;  // borrowed

    static video_frame_header zero() {
        video_frame_header h;
        h.header_size = 0;
        h.fourcc = 0;
        h.frame_rate_numerator = 0;
        h.frame_rate_denominator = 0;
        h.wire_flag = 0;
        return h;
    }
    bool is_zero() const;
};

// The wire header at the start of every long-GOP video frame and of compressed audio
// (little-endian, 44 bytes read; bytes 44 up to header_size are skipped).
struct compressed_frame_header {
    static constexpr std::uint64_t wire_size = 44;
    static constexpr std::uint32_t flag_key_frame = 1;

    std::uint32_t header_size = 0;    // bytes from the start of the data to the payload
    std::uint32_t stream_fourcc = 0;  // coded stream inside an alpha-carrying frame
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    std::uint16_t sequence = 0;
    std::uint32_t flags = 0;
    std::uint32_t payload_size = 0;
    std::uint32_t extra_data_size = 0;  // codec configuration right after the payload

    bool key_frame() const { return (flags & flag_key_frame) != 0; }

    // Reads the header and checks it against the received size: the 44 bytes are there,
    // the payload starts at or after them, and header, payload and extra data all fit.
    // Anything else is not a usable frame.
    static std::optional<compressed_frame_header> parse(const std::uint8_t* data,
                                                        std::uint64_t size);
    // Writes the 44 header bytes (used by test tools and the send side of tests).
    void write(std::uint8_t* destination) const;
};

// A borrowed run of bytes inside a received frame; {nullptr, 0} when absent.
struct byte_range {
    std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    bool empty() const { return size == 0; }
};

namespace codec_interface {

// Audio decoder. `submit` hands one received frame to the codec (the bytes stay the caller's
// and must stay valid until the following get_output); on true `out` describes the output
// now waiting (all zero: taken, nothing ready yet); on false `out` is all zero. `get_output`
// writes the waiting output in the layout `request` names into `destination` (channel blocks
// `stride` bytes apart) and leaves in `out` the next waiting output, all zero when none.
class audio {
public:
    virtual ~audio() = default;
    virtual bool submit(audio_frame_header& out, const audio_frame_header& in, std::uint8_t* data,
                        std::uint64_t size) = 0;
    virtual bool get_output(audio_frame_header& out, const audio_frame_header& request,
                            std::uint8_t* destination, std::int64_t stride) = 0;

protected:
    audio() = default;
    audio(const audio&) = delete;
    audio& operator=(const audio&) = delete;
};

// Video decoder; the same contract with rows `stride` bytes apart. Layouts of the output
// FourCCs in a destination of stride S for a W x H picture: "UYVY", RGB kinds: H rows of S
// bytes; "UYVA": those rows, then an alpha plane at +H*S with stride S/2; "P216": luma
// plane, chroma plane at +H*S with stride S; "PA16": "P216" plus a 16-bit alpha plane at
// +2*H*S; "NV12": luma plane, chroma plane at +H*S with stride S.
// A codec may rewrite the first bytes of the data it is handed (lone-field marking).
class video {
public:
    virtual ~video() = default;
    virtual bool submit(video_frame_header& out, const video_frame_header& in, std::uint8_t* data,
                        std::uint64_t size) = 0;
    virtual bool get_output(video_frame_header& out, const video_frame_header& request,
                            std::uint8_t* destination, std::int64_t stride) = 0;
    // After a get_output that returned false: true when the destination holds the picture
    // all the same, damaged (the parts that decoded are written, the rest filled), so that
    // it may be shown.
    virtual bool output_damaged() const { return false; }

protected:
    video() = default;
    video(const video&) = delete;
    video& operator=(const video&) = delete;
};

}  // namespace codec_interface

// "VP90", "M2V1", "A264", "H264", "AEVC", "HEVC".
bool is_long_gop_fourcc(std::uint32_t fourcc);
// Intra and uncompressed kinds whose frames stand alone (the intra-frame codec's five
// decodable kinds included).
bool is_intra_fourcc(std::uint32_t fourcc);

// Whether a video frame may start decoding: the key bit of a long-GOP frame's header (false
// when the header is short or inconsistent), true for every other FourCC.
bool video_is_entry_frame(const video_frame_header& header, const std::uint8_t* data,
                          std::uint64_t size);

// Whether a packet is missing before this frame. Intra kinds reset `last_sequence` to 0 and
// are no gap; a long-GOP frame passes when it is a key frame or carries last + 1 (16-bit
// wrap), and then becomes the new last; an unusable header or an unknown kind is a gap.
bool video_sequence_gap(std::uint16_t& last_sequence, const video_frame_header& header,
                        const std::uint8_t* data, std::uint64_t size);

// Payload and codec configuration inside a received frame; empty when the kind has none or
// the frame's header does not fit the received size.
byte_range audio_payload(const audio_frame_header& header, std::uint8_t* data, std::uint64_t size);
byte_range audio_extra_data(const audio_frame_header& header, std::uint8_t* data,
                            std::uint64_t size);
byte_range video_payload(const video_frame_header& header, std::uint8_t* data, std::uint64_t size);
byte_range video_extra_data(const video_frame_header& header, std::uint8_t* data,
                            std::uint64_t size);

// The descriptors are exchanged with transport plugins by layout: keep the offsets.
static_assert(sizeof(audio_frame_header) == 48);
static_assert(offsetof(audio_frame_header, samples) == 12);
static_assert(offsetof(audio_frame_header, timecode) == 24);
static_assert(offsetof(audio_frame_header, metadata) == 40);
static_assert(sizeof(video_frame_header) == 80);
static_assert(offsetof(video_frame_header, has_alpha) == 20);
static_assert(offsetof(video_frame_header, aspect) == 32);
static_assert(offsetof(video_frame_header, timecode) == 40);
static_assert(offsetof(video_frame_header, wire_flag) == 56);
static_assert(offsetof(video_frame_header, wire_value) == 64);
static_assert(offsetof(video_frame_header, metadata) == 72);

}  // namespace Processing::QIV::Codecs
