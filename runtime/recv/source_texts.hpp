#pragma once
// The control texts a receiver sends to its source, and the one kind of application
// text (decoder preferences) that it keeps for itself instead of sending it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/video_codec_holder.hpp"

namespace qiv::reference::recv {

inline constexpr std::string_view keyframe_request_text = "<qiv_video request_keyframe=\"true\"/>";

// The receiver's version text; always sent with header version 1.
std::string version_text();
// "<qiv_identify name=.../>", the name escaped.
std::string identify_text(std::string_view name);
std::string tally_text(bool on_program, bool on_preview);
std::string quality_text(bool lowest, uint64_t counter);

// One element with attributes in the given order, printed without indentation.
std::string element_text(const char* name,
                         const std::vector<std::pair<std::string, std::string>>& attributes);

// Header version of a text: 1 when forced, else the source's announced text version
// when it is 1 to 3, 3 when higher and 3 (the metadata default) when 0.
uint16_t text_header_version(bool force_version_1, uint32_t announced);

struct decoder_preference {
    uint64_t codec_options = 4;  // 4 always; +2 software, +1 hardware
    Processing::QIV::Codecs::preferred_gpu_list gpus;
};

// True for texts that begin "<qiv_video_codec ": they are decoder preferences.
bool is_decoder_preference(std::string_view text);
// The preference a "<qiv_video_codec " text asks for; nothing when it does not parse.
std::optional<decoder_preference> parse_decoder_preference(std::string_view text);

// For a "<qiv_video " text: whether it parses, and whether its element carries a
// "quality" attribute.
struct video_text_info {
    bool parsed = false;
    bool has_quality = false;
};
video_text_info inspect_video_text(std::string_view text);

}  // namespace qiv::reference::recv
