// Builds the encoder's argument list.
#include "ffmpeg_command.hpp"

#include <initializer_list>
#include <stdexcept>

namespace tolvrane {

namespace {

void append(std::vector<std::string>& list, std::initializer_list<std::string> items) {
    list.insert(list.end(), items);
}

// Each codec's low-latency defaults when the caller gives no preset or tune.
const char* default_preset(const std::string& codec) {
    if (codec == "h264_nvenc")
        return "p1";
    if (codec == "libx264")
        return "veryfast";
    return nullptr;
}

const char* default_tune(const std::string& codec) {
    if (codec == "h264_nvenc")
        return "ull";
    if (codec == "libx264")
        return "zerolatency";
    return nullptr;
}

void append_optional(std::vector<std::string>& list, const char* option,
                     const std::optional<std::string>& given, const char* fallback) {
    if (given) {
        append(list, {option, *given});  // also an empty value
    } else if (fallback != nullptr) {
        append(list, {option, fallback});
    }
}

}  // namespace

std::vector<std::string> build_ffmpeg_cmd_qiv_native(const Args& args, std::int32_t width,
                                                     std::int32_t height, std::int32_t fps_num,
                                                     std::int32_t fps_den, bool audio,
                                                     std::int32_t sample_rate,
                                                     std::int32_t channels,
                                                     const std::string& audio_input_target) {
    if (audio && audio_input_target.empty()) {
        throw std::runtime_error("Audio requested, but audio input target is empty.");
    }
    std::vector<std::string> list{resolve_ffmpeg(args)};
    append(list, {"-hide_banner",
                  "-loglevel",
                  "warning",
                  "-nostats",
                  "-stats_period",
                  "1",
                  "-progress",
                  "pipe:2",
                  "-fflags",
                  "+genpts",
                  "-thread_queue_size",
                  "2048",
                  "-f",
                  "rawvideo",
                  "-pix_fmt",
                  args.force_pix_fmt,
                  "-video_size",
                  std::to_string(width) + "x" + std::to_string(height),
                  "-framerate",
                  std::to_string(fps_num) + "/" + std::to_string(fps_den),
                  "-i",
                  "-"});
    if (audio) {
        append(list, {"-thread_queue_size", "2048", "-f", "s16le", "-ar",
                      std::to_string(sample_rate), "-ac", std::to_string(channels), "-i",
                      audio_input_target, "-map", "0:v:0", "-map", "1:a:0"});
    } else {
        list.emplace_back("-an");
    }
    append(list, {"-vf", "format=nv12", "-c:v", args.video_codec});
    append_optional(list, "-preset", args.preset, default_preset(args.video_codec));
    append_optional(list, "-tune", args.tune, default_tune(args.video_codec));
    if (args.video_codec == "h264_nvenc") {
        append(list, {"-rc", "cbr", "-delay", "0"});
    }
    append(list, {"-b:v", args.bitrate, "-maxrate", args.bitrate, "-bufsize", args.bitrate, "-g",
                  std::to_string(args.gop), "-pix_fmt", "yuv420p"});
    if (audio) {
        append(list, {"-c:a", "aac", "-b:a", "160k", "-ar", std::to_string(sample_rate), "-ac",
                      std::to_string(channels)});
    }
    append(list, {"-f", "mpegts", args.url});
    return list;
}

std::string join_command(const std::vector<std::string>& items) {
    std::string joined;
    for (const auto& item : items) {
        if (&item != &items.front()) {
            joined += ' ';
        }
        joined += item;
    }
    return joined;
}

}  // namespace tolvrane
