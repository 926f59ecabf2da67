// The encoder's argument list: raw BGRA pictures on stdin, optional s16le sound on a
// second input, H.264 (or the chosen codec) and AAC out as MPEG-TS to the output URL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "args.hpp"

namespace tolvrane {

// The complete argument list, the program first. Throws std::runtime_error when sound is
// enabled and audio_input_target is empty.
std::vector<std::string> build_ffmpeg_cmd_qiv_native(const Args& args, std::int32_t width,
                                                     std::int32_t height, std::int32_t fps_num,
                                                     std::int32_t fps_den, bool audio,
                                                     std::int32_t sample_rate,
                                                     std::int32_t channels,
                                                     const std::string& audio_input_target);

// The items joined with single blanks, without quoting (for the "media-starting" event).
std::string join_command(const std::vector<std::string>& items);

}  // namespace tolvrane
