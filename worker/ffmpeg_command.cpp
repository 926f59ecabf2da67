// Builds the encoder's argument list.
#include "ffmpeg_command.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <stdexcept>

namespace tolvrane {

namespace {

// Turns the picture size, the rates and the parsed arguments into the encoder's argument list, one
// string per argument. The queue lengths are worked out first, and the sound queue is derived from
// the final picture count. The list then follows the order ffmpeg reads: an option applies to the
// next input or output named after it, so input options stand before their "-i" and encoding
// options before the output URL. No state is kept between calls.
void append(std::vector<std::string>& list, std::initializer_list<std::string> items) {
    list.insert(list.end(), items);
}

// Each codec's low-latency defaults when the caller gives no preset or tune.
const char* default_preset(const std::string& codec) {
    if (codec == "h264_nvenc")
        return "p1";
    if (codec == "libx264")
        return "veryfast";
    // Null makes append_optional leave the option out, so another codec runs with the encoder's
    // own default.
    return nullptr;
}

const char* default_tune(const std::string& codec) {
    if (codec == "h264_nvenc")
        return "ull";
    if (codec == "libx264")
        return "zerolatency";
    return nullptr;
}

// A value from the caller wins over the codec's fallback. With neither, the option's name is left
// out too, since a lone name would take the next argument as its value.
void append_optional(std::vector<std::string>& list, const char* option,
                     const std::optional<std::string>& given, const char* fallback) {
    if (given) {
        append(list, {option, *given});  // also an empty value
    } else if (fallback != nullptr) {
        append(list, {option, fallback});
    }
}

// The encoder's queues take packets, not bytes: one raw picture each, or one block of at
// most 1024 sample frames of sound (a 25th of a second below 25,600 Hz in newer builds of
// the encoder, so the smaller of the two is assumed: the queue then holds at least the time
// asked for in either).
constexpr std::int64_t kMostSoundBlockFrames = 1024;
constexpr std::int32_t kFewestQueued = 2;
constexpr std::int32_t kMostQueued = 2048;

std::int32_t clamp_queue(double packets) {
    // Written as a negation so that NaN and infinity land here as well: converting either to a
    // 32-bit integer would be undefined.
    if (!(packets < kMostQueued)) {
        return kMostQueued;  // also a rate so large that the count is not finite
    }
    // Rounds up, so a part of a packet still gets a place: 7.5 becomes 8, and 0 becomes 2.
    return std::max(kFewestQueued, static_cast<std::int32_t>(std::ceil(packets)));
}

}  // namespace

EncoderInputQueues encoder_input_queues(std::int32_t width, std::int32_t height,
                                        std::int32_t fps_num, std::int32_t fps_den,
                                        std::int32_t sample_rate) {
    // A numerator or denominator below 1 falls back to 30, which also keeps the division by fps
    // further down away from zero.
    const double fps = fps_num >= 1 && fps_den >= 1 ? static_cast<double>(fps_num) / fps_den : 30.0;
    // The first factor is widened before multiplying, so the product is not formed in 32 bits.
    // Sizes below 1 count as 1, which keeps the divisor of by_bytes above zero.
    const std::int64_t picture_bytes =
        std::max<std::int64_t>(std::int64_t{std::max(width, 1)} * std::max(height, 1) * 4, 1);
    const double by_time = kEncoderQueueSeconds * fps;
    const double by_bytes = std::floor(static_cast<double>(kEncoderPictureQueueBytes) /
                                       static_cast<double>(picture_bytes));
    EncoderInputQueues queues;
    // For 1920x1080 at 60 a second, time allows 15 pictures, but 67,108,864 / 8,294,400 bytes
    // allows only 8, so 8 is used.
    queues.pictures = clamp_queue(std::min(by_time, by_bytes));
    const std::int64_t rate = std::max(sample_rate, 1);
    // 48,000 Hz gives 1,920, cut to 1,024; 16,000 Hz gives 640. Below 25 Hz the division yields 0,
    // which is raised to 1 because it is a divisor next.
    const std::int64_t block_frames = std::clamp<std::int64_t>(rate / 25, 1, kMostSoundBlockFrames);
    // Uses the clamped count, not kEncoderQueueSeconds, so the sound matches what the picture
    // queue really holds. With 8 pictures at 60 a second and 48,000 Hz: 6,400 / 1,024 + 1 = 7.25,
    // so 8 blocks.
    const double picture_seconds = queues.pictures / fps;
    // One block more than the pictures' time: a block that straddles its end still fits.
    queues.sound_blocks = clamp_queue(
        picture_seconds * static_cast<double>(rate) / static_cast<double>(block_frames) + 1.0);
    return queues;
}

std::vector<std::string> build_ffmpeg_cmd_qiv_native(const Args& args, std::int32_t width,
                                                     std::int32_t height, std::int32_t fps_num,
                                                     std::int32_t fps_den, bool audio,
                                                     std::int32_t sample_rate,
                                                     std::int32_t channels,
                                                     const std::string& audio_input_target) {
    if (audio && audio_input_target.empty()) {
        throw std::runtime_error("Audio requested, but audio input target is empty.");
    }
    const EncoderInputQueues queues =
        encoder_input_queues(width, height, fps_num, fps_den, sample_rate);
    std::vector<std::string> list{resolve_ffmpeg(args)};
    // Raw video has no header, so pixel format, size and rate must all be stated before the "-i"
    // that opens standard input. Progress goes to standard error through "pipe:2".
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
                  std::to_string(queues.pictures),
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
    // Raw sound needs its layout stated in the same way. The maps count inputs in order of their
    // "-i": pictures are input 0 and sound is input 1, so the two blocks cannot be swapped.
    if (audio) {
        append(list, {"-thread_queue_size", std::to_string(queues.sound_blocks), "-f", "s16le",
                      "-ar", std::to_string(sample_rate), "-ac", std::to_string(channels), "-i",
                      audio_input_target, "-map", "0:v:0", "-map", "1:a:0"});
    } else {
        list.emplace_back("-an");
    }
    append(list, {"-vf", "format=nv12", "-c:v", args.video_codec});
    append_optional(list, "-preset", args.preset, default_preset(args.video_codec));
    append_optional(list, "-tune", args.tune, default_tune(args.video_codec));
    // These options belong to NVENC, so they are passed only with that codec.
    if (args.video_codec == "h264_nvenc") {
        append(list, {"-rc", "cbr", "-delay", "0"});
    }
    // With the buffer size equal to the bit rate, the rate control's buffer spans one second of
    // stream.
    append(list, {"-b:v", args.bitrate, "-maxrate", args.bitrate, "-bufsize", args.bitrate, "-g",
                  std::to_string(args.gop), "-pix_fmt", "yuv420p"});
    if (audio) {
        append(list, {"-c:a", "aac", "-b:a", "160k", "-ar", std::to_string(sample_rate), "-ac",
                      std::to_string(channels)});
    }
    // The URL closes the list because options placed after it would no longer apply to this
    // output.
    append(list, {"-f", "mpegts", args.url});
    return list;
}

std::string join_command(const std::vector<std::string>& items) {
    std::string joined;
    for (const auto& item : items) {
        // Compares addresses, not text, so a later item equal to the first still gets its blank.
        if (&item != &items.front()) {
            joined += ' ';
        }
        joined += item;
    }
    return joined;
}

}  // namespace tolvrane
