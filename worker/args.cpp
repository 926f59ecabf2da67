// The worker's command-line parser.
#include "args.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tolvrane {

namespace {

using ValueSetter = void (*)(Args&, const std::string&);

struct ValueOption {
    std::string_view name;
    ValueSetter set;
};

// Options that take the next item as their value. "--audio-mode" and
// "--audio-debug-wav" are accepted for callers' sake and have no effect.
constexpr ValueOption kValueOptions[] = {
    {"--source", [](Args& a, const std::string& v) { a.source = v; }},
    {"--url", [](Args& a, const std::string& v) { a.url = v; }},
    {"--mode", [](Args& a, const std::string& v) { a.mode = v; }},
    {"--audio-mode", [](Args&, const std::string&) {}},
    {"--video-codec", [](Args& a, const std::string& v) { a.video_codec = v; }},
    {"--bitrate", [](Args& a, const std::string& v) { a.bitrate = v; }},
    {"--preset", [](Args& a, const std::string& v) { a.preset = v; }},
    {"--tune", [](Args& a, const std::string& v) { a.tune = v; }},
    // std::stoi/std::stod: leading blanks and a sign accepted, the rest after the number
    // ignored ("12abc" gives 12); no digits or out of range throws "stoi"/"stod".
    {"--gop", [](Args& a, const std::string& v) { a.gop = std::stoi(v); }},
    {"--force-pix-fmt", [](Args& a, const std::string& v) { a.force_pix_fmt = v; }},
    {"--ffmpeg-path", [](Args& a, const std::string& v) { a.ffmpeg_path = v; }},
    {"--media-mode", [](Args& a, const std::string& v) { a.media_mode = v; }},
    {"--audio-debug-wav", [](Args&, const std::string&) {}},
    {"--freeze-frame-rate",
     [](Args& a, const std::string& v) { a.freeze_frame_rate = std::stod(v); }},
};

// Sets the field of a flag option; false when the item is no flag.
bool apply_flag(Args& args, std::string_view item) {
    if (item == "--audio") {
        args.audio = true;
    } else if (item == "--no-audio") {
        args.audio = false;
    } else if (item == "--freeze-on-loss") {
        args.freeze_on_loss = true;
    } else if (item != "--stay-alive") {  // accepted; no effect
        return false;
    }
    return true;
}

const ValueOption* find_value_option(std::string_view item) {
    for (const auto& option : kValueOptions) {
        if (option.name == item) {
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

Args parse_arguments(const std::vector<std::string>& items) {
    Args args;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        if (apply_flag(args, item)) {
            continue;
        }
        const ValueOption* option = find_value_option(item);
        if (option == nullptr) {
            throw UsageError{"Unknown argument: " + item};
        }
        if (i + 1 >= items.size()) {
            throw UsageError{"Missing value for " + item};
        }
        // The next item is the value whatever it looks like ("--url", "" included).
        option->set(args, items[++i]);
    }
    if (args.source.empty()) {
        throw UsageError{"--source is required"};
    }
    if (args.url.empty()) {
        throw UsageError{"--url is required"};
    }
    if (args.mode.empty()) {
        throw UsageError{"--mode is required"};
    }
    return args;
}

Args parse_args(int argc, const char* const* argv) {
    std::vector<std::string> items;
    for (int i = 1; i < argc; ++i) {
        items.emplace_back(argv[i]);
    }
    try {
        return parse_arguments(items);
    } catch (const UsageError& error) {
        die_usage(error.message);
    }
}

std::string usage_error_text(const std::string& message) {
    return "Error: " + message +
           "\n\nUsage:\n"
           "  tolvrane-worker --source NAME --url SRT_URL --mode MODE [--audio | --no-audio]"
           " [--video-codec CODEC] [--bitrate 6M] [--preset PRESET] [--tune TUNE] [--gop 60]"
           " [--force-pix-fmt bgra] [--ffmpeg-path PATH] [--media-mode qiv-native]"
           " [--freeze-on-loss] [--freeze-frame-rate FPS]\n";
}

void die_usage(const std::string& message) {
    const std::string text = usage_error_text(message);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::exit(2);
}

std::string resolve_ffmpeg(const Args& args) {
    if (args.ffmpeg_path && !args.ffmpeg_path->empty()) {
        return *args.ffmpeg_path;
    }
    return "ffmpeg";
}

}  // namespace tolvrane
