// The worker's options record and its command-line parser.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvrane {

struct Args {
    std::string source;
    std::string url;
    std::string mode = "low-latency";
    bool audio = false;
    std::string video_codec = "libx264";
    std::string bitrate = "6M";
    std::optional<std::string> preset;
    std::optional<std::string> tune;
    std::int32_t gop = 60;
    std::string force_pix_fmt = "bgra";
    std::optional<std::string> ffmpeg_path;
    std::string media_mode = "qiv-native";
    bool freeze_on_loss = false;
    double freeze_frame_rate = 0.0;
};

// A command-line mistake that ends the program with the usage text and status 2.
// Deliberately not a std::exception: those end the program with status 1.
struct UsageError {
    std::string message;
};

// Parses the items after the program name. Throws UsageError for a missing value, an
// unknown item or a missing required option, and std::invalid_argument /
// std::out_of_range ("stoi", "stod") for a malformed number.
Args parse_arguments(const std::vector<std::string>& items);

// The program's parser: like parse_arguments, but a usage error ends the process
// through die_usage.
Args parse_args(int argc, const char* const* argv);

// "Error: <message>", a blank line and the usage text.
std::string usage_error_text(const std::string& message);

// Writes usage_error_text to standard error and exits with status 2.
[[noreturn]] void die_usage(const std::string& message);

// The encoder program to start: --ffmpeg-path when given and not empty, else "ffmpeg".
std::string resolve_ffmpeg(const Args& args);

}  // namespace tolvrane
