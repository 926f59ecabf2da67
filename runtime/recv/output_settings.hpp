#pragma once
// What a receiver front derives from the caller's colour format and settings, and what
// every receiver and its input read.

#include <qivlib.h>

#include <cstdint>
#include <optional>

namespace qiv::reference::recv {

// Largest decoded picture, in pixels (width x height), unless configured otherwise: 8K.
inline constexpr uint64_t default_max_picture_pixels = uint64_t{8192} * 4320;

// Output codes of decoded pictures: 0 UYVY/UYVA, 1-2 BGRX/BGRA, 3-4 RGBX/RGBA,
// 8 P216/PA16.
struct output_settings {
    uint32_t opaque_format = 0;
    uint32_t alpha_format = 1;
    bool high_bit_depth = false;
    bool native_format = false;           // single fields delivered as they arrive
    bool fields_not_allowed = false;      // interleaved pictures blended to progressive
    uint32_t passthrough_kind = 0;        // video pass-through level 0-5
    uint32_t audio_passthrough_kind = 0;  // 0, 3, 4 or 5
    // Pictures of more pixels than this are dropped rather than decoded.
    uint64_t max_picture_pixels = default_max_picture_pixels;
};

// The table of accepted colour formats; nothing for a value that is not in it.
std::optional<output_settings> settings_for_color_format(int32_t color_format, bool fields_allowed);

// The streams a front's receivers request.
struct stream_selection {
    bool video = true;
    bool audio = true;
    bool text = true;
};

}  // namespace qiv::reference::recv
