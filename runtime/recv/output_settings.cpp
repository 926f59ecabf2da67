// What a receiver front derives from the caller's colour format and settings.
#include "recv/output_settings.hpp"

namespace qiv::reference::recv {

// Looks the caller's colour format number up in a fixed table and builds the output settings from
// the matching row. A number that is not listed yields an empty optional, which the caller must
// check. For example, 309 gives output code 8 with and without alpha, high bit depth, native
// format, video pass-through level 2 and no audio pass-through.
std::optional<output_settings> settings_for_color_format(int32_t color_format,
                                                         bool fields_allowed) {
    struct row {
        int32_t value;
        uint32_t opaque, alpha;
        bool keep_depth, native;
        uint32_t video_passthrough, audio_passthrough;
    };
    static constexpr row table[] = {
        {0, 2, 1, false, false, 0, 0},  {1, 0, 1, false, false, 0, 0},
        {2, 4, 3, false, false, 0, 0},  {3, 0, 3, false, false, 0, 0},
        {100, 0, 0, false, true, 0, 0}, {101, 8, 8, true, true, 0, 0},
        {300, 0, 0, false, true, 1, 0}, {301, 0, 0, false, true, 2, 0},
        {302, 0, 0, false, true, 3, 0}, {303, 0, 0, false, true, 4, 0},
        {304, 0, 0, false, true, 3, 3}, {305, 0, 0, false, true, 4, 4},
        {307, 0, 0, false, true, 5, 0}, {308, 0, 0, false, true, 5, 5},
        {309, 8, 8, true, true, 2, 0},  {310, 8, 8, true, true, 3, 0},
        {311, 8, 8, true, true, 4, 0},  {312, 8, 8, true, true, 5, 0},
    };
    for (const auto& r : table) {
        if (r.value != color_format)
            continue;
        // The pixel limit is not in the table: it keeps its default here, and the receiver's
        // constructor may replace it.
        output_settings s;
        s.opaque_format = r.opaque;
        s.alpha_format = r.alpha;
        s.high_bit_depth = r.keep_depth;
        s.native_format = r.native;
        s.fields_not_allowed = !fields_allowed;
        s.passthrough_kind = r.video_passthrough;
        s.audio_passthrough_kind = r.audio_passthrough;
        return s;
    }
    return std::nullopt;
}

}  // namespace qiv::reference::recv
