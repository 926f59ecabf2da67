#pragma once
// Reading the per-type header extensions of received media and metadata messages.
// Every field is read only when the extension is long enough to hold it for the
// message's version; a field that is not there keeps its default.

#include <cstdint>
#include <string>
#include <string_view>

#include "codecs/codec_interface.hpp"

namespace qiv::reference::recv {

struct video_wire_header {
    Processing::QIV::Codecs::video_frame_header descriptor;
    bool has_timestamp = false;  // version 3 and up with room for it
    std::string metadata;        // empty: none
};

struct audio_wire_header {
    Processing::QIV::Codecs::audio_frame_header descriptor;
    bool has_timestamp = false;  // version 2 and up with room for it
    std::string metadata;
};

// `version` is the header's version with the scrambled flag cleared; `payload_size` is
// the size of the coded frame.
video_wire_header read_video_header(const uint8_t* extension, uint64_t extension_size,
                                    uint16_t version, uint64_t payload_size);
audio_wire_header read_audio_header(const uint8_t* extension, uint64_t extension_size,
                                    uint16_t version, uint64_t payload_size);

// FourCC of a video extension, 0 when it is too short.
uint32_t video_fourcc(const uint8_t* extension, uint64_t extension_size);

// The timecode that leads a metadata message's extension (0 when it is too short).
int64_t metadata_timecode(const uint8_t* extension, uint64_t extension_size);

// True for a compressed video frame whose header marks a key frame: bit 0 of the flags at
// byte 32 of the data.
bool compressed_key_frame(const uint8_t* data, uint64_t size);

// The FourCCs whose key frames matter (the lower-case forms with `include_lower`).
bool is_long_gop(uint32_t fourcc, bool include_lower);

}  // namespace qiv::reference::recv
