// The encoder's argument list: raw BGRA pictures on stdin, optional s16le sound on a
// second input, H.264 (or the chosen codec) and AAC out as MPEG-TS to the output URL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "args.hpp"

namespace tolvrane {

// What the encoder may hold of its inputs. It reads each input on a thread of its own into
// a queue of packets (one picture, or one block of sound) before it encodes them; an encoder
// slower than the source fills its queues, and only then do its pipes push back and the
// worker's own bounded queues drop and say so. So each queue holds a fraction of a second:
// the picture queue kEncoderQueueSeconds of pictures (fewer when they would take more than
// kEncoderPictureQueueBytes, never fewer than two), the sound queue at least as long, so
// that neither input waits on the other's queue while the encoder works.
inline constexpr double kEncoderQueueSeconds = 0.25;
inline constexpr std::int64_t kEncoderPictureQueueBytes = std::int64_t{64} << 20;

struct EncoderInputQueues {
    std::int32_t pictures = 2;
    std::int32_t sound_blocks = 2;
};

// The queue lengths for raw pictures of width x height (4 bytes a pixel) at num/den pictures
// a second and 16-bit sound at sample_rate.
EncoderInputQueues encoder_input_queues(std::int32_t width, std::int32_t height,
                                        std::int32_t fps_num, std::int32_t fps_den,
                                        std::int32_t sample_rate);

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
