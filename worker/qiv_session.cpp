// The relay run: finds the source, receives it and keeps the encoder fed.
#include "qiv_session.hpp"

#include <qivlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "audio_convert.hpp"
#include "av_feed.hpp"
#include "events.hpp"
#include "ffmpeg_command.hpp"
#include "freeze_frame.hpp"
#include "picture_copy.hpp"
#include "pipe_writer.hpp"
#include "process_backend.hpp"
#include "qiv_runtime.hpp"
#include "sound_prebuffer.hpp"

namespace tolvrane {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kSearchSliceMs = 1000;
constexpr std::uint32_t kCaptureTimeoutMs = 1000;
constexpr auto kHeartbeatPeriod = 2s;
// A gap longer than this without pictures starts the freeze-frame repeats.
constexpr std::int64_t kFreezeAfterMs = 999;
// After its inputs end, the time the encoder gets to finish before it is terminated.
constexpr auto kEncoderExitGrace = 15s;
constexpr auto kEncoderExitPoll = 100ms;
constexpr const char* kReceiverName = "tolvrane-worker-native";

struct FoundSource {
    std::string name;
    std::string url;
};

// Fixed notation has one digit per power of ten: a large rate (--freeze-frame-rate 1e100)
// needs far more than a small buffer, so the text is sized from what it needs.
std::string fixed(double value, int decimals) {
    const int needed = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    if (needed <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    text.resize(static_cast<std::size_t>(needed));
    return text;
}

std::int64_t whole_ms(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::string rate_text(std::int32_t numerator, std::int32_t denominator) {
    return std::to_string(numerator) + "/" + std::to_string(denominator);
}

// One line on standard error for each change of what the source sends, said once: the
// event catalogue has no event for it, and the operator should know why pictures are
// dropped or repeated, or sound replaced by silence.
class SourceFormatLog {
public:
    void pictures(std::int32_t width, std::int32_t height, std::int32_t fps_numerator,
                  std::int32_t fps_denominator, const EncoderTiming& encoder,
                  std::int32_t encoder_width, std::int32_t encoder_height) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        if (size != size_) {
            size_ = size;
            if (width != encoder_width || height != encoder_height) {
                std::cerr << "Warning: the source's pictures changed to " << size
                          << "; the encoder takes " << encoder_width << "x" << encoder_height
                          << ": they are dropped." << std::endl;
            } else {
                std::cerr << "Note: the source's pictures are back to " << size << "." << std::endl;
            }
        }
        const std::string rate = rate_text(fps_numerator, fps_denominator);
        if (rate != rate_) {
            rate_ = rate;
            std::cerr << "Note: the source's frame rate changed to " << rate
                      << "; the encoder runs at "
                      << rate_text(encoder.fps_numerator, encoder.fps_denominator)
                      << ", pictures are dropped or repeated to hold it." << std::endl;
        }
    }
    void sound(std::int32_t sample_rate, std::int32_t channels, const EncoderTiming& encoder) {
        const std::string layout =
            std::to_string(channels) + " channels at " + std::to_string(sample_rate) + " Hz";
        if (layout == sound_) {
            return;
        }
        sound_ = layout;
        if (sample_rate == encoder.sample_rate && remixable(channels, encoder.channels)) {
            std::cerr << "Note: the source's sound changed to " << layout << "; the encoder takes "
                      << encoder.channels << " channels: "
                      << (channels == 1 ? "the one channel is carried in both."
                                        : "the two channels are averaged into one.")
                      << std::endl;
        } else if (sample_rate != encoder.sample_rate || channels != encoder.channels) {
            std::cerr << "Warning: the source's sound changed to " << layout
                      << "; the encoder takes " << encoder.channels << " channels at "
                      << encoder.sample_rate << " Hz: it is replaced by silence of the same length."
                      << std::endl;
        } else {
            std::cerr << "Note: the source's sound is back to " << layout << "." << std::endl;
        }
    }
    // What the encoder was started for counts as seen.
    void started(std::int32_t width, std::int32_t height, const EncoderTiming& encoder) {
        size_ = std::to_string(width) + "x" + std::to_string(height);
        rate_ = rate_text(encoder.fps_numerator, encoder.fps_denominator);
        sound_ = std::to_string(encoder.channels) + " channels at " +
                 std::to_string(encoder.sample_rate) + " Hz";
    }

private:
    std::string size_;
    std::string rate_;
    std::string sound_;
};

// Keeps the times of a frame that came before the encoder's start, the newest few hundred
// (seconds of media: enough to learn the source's clock from).
constexpr std::size_t kEarlierFramesKept = 256;
template <typename Entry>
void remember_earlier(std::deque<Entry>& kept, const Entry& entry) {
    kept.push_back(entry);
    if (kept.size() > kEarlierFramesKept) {
        kept.pop_front();
    }
}

// Returns the run's status after reporting an error of the start-up.
int start_up_failed(const std::string& message) {
    std::cerr << "Error: " << message << std::endl;
    emit_pending_signal_event();
    return 1;
}

// Waits in slices for a listed source whose name equals `name` exactly, until shutdown.
std::optional<FoundSource> search_source(finder_handle finder, const std::string& name) {
    while (!g_shutdown_requested.load()) {
        if (QIVlib_find_wait_for_sources(finder, kSearchSliceMs)) {
            std::uint32_t count = 0;
            const QIVlib_source_t* sources = QIVlib_find_get_current_sources(finder, &count);
            for (std::uint32_t i = 0; sources != nullptr && i < count; ++i) {
                const QIVlib_source_t& entry = sources[i];
                if (entry.name == nullptr && entry.url == nullptr) {
                    break;  // the list's end marker
                }
                if (entry.name != nullptr && name == entry.name) {
                    emit_json_event("qiv-source-found", {{"name", entry.name}});
                    return FoundSource{entry.name, entry.url != nullptr ? entry.url : ""};
                }
            }
        }
        emit_pending_signal_event();
    }
    return std::nullopt;
}

// The capture loop and everything it drives, from the receiver's first frame to the
// encoder's exit status.
class RelayRun {
public:
    RelayRun(const Args& args, receiver_handle receiver)
        : args_(args), receiver_(receiver), backend_(create_process_backend()) {
        video_writer_.set_queue_limit(kVideoQueueLimitBytes);
    }
    ~RelayRun() {
        // On an error path: the threads end before the process object stops the encoder.
        // The repeater pushes into the feed, so it stops first.
        freeze_.stop();
        video_writer_.stop();
        audio_writer_.stop();
    }
    RelayRun(const RelayRun&) = delete;
    RelayRun& operator=(const RelayRun&) = delete;

    void capture_until_done();
    // Stops the repeater, the writers and the encoder; returns the encoder's exit code
    // (0 when it never started) after the "media-exited" and "completed" events.
    std::int32_t stop();
    // The worker interrupted the encoder itself (shutdown while it ran).
    bool interrupted_encoder() const { return interrupted_encoder_; }
    // The encoder did not end within its grace and had to be terminated.
    bool encoder_forced() const { return encoder_forced_; }

private:
    void capture_once();
    void on_picture(const QIVlib_video_frame_v2_t& frame);
    void on_sound(const QIVlib_audio_frame_v2_t& frame);
    void accept_picture(Clock::time_point now);
    void start_encoder_when_ready();
    void heartbeat_check(Clock::time_point now);
    void freeze_check(Clock::time_point now);
    double freeze_rate() const;
    std::int32_t wait_for_encoder();

    const Args& args_;
    receiver_handle receiver_;
    std::unique_ptr<ProcessBackend> backend_;
    AsyncPipeWriter video_writer_;
    AsyncPipeWriter audio_writer_;
    FreezeFrameSender freeze_;
    std::unique_ptr<AvFeed> feed_;  // once the encoder runs
    EncoderTiming timing_;
    SourceFormatLog format_log_;

    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::int32_t fps_num_ = 30;
    std::int32_t fps_den_ = 1;
    std::int32_t sample_rate_ = 48000;
    std::int32_t channels_ = 2;
    ByteBuffer first_picture_;
    AvFeed::Arrival first_picture_arrival_;
    AvFeed::Arrival last_sound_arrival_;  // of the sound gathered before the start
    std::int64_t last_sound_frames_ = 0;
    double last_sound_seconds_ = 0.0;
    // The frames before those two, which the feed learns the source's clock from.
    std::deque<AvFeed::Arrival> earlier_pictures_;
    std::deque<std::pair<AvFeed::Arrival, double>> earlier_sound_;  // and their seconds
    SoundPrebuffer prebuffer_;
    bool have_first_picture_ = false;
    bool started_ = false;
    bool had_video_ = false;
    bool freeze_active_ = false;
    bool interrupted_encoder_ = false;
    bool encoder_forced_ = false;
    std::uint64_t frames_received_ = 0;
    std::uint64_t frames_since_heartbeat_ = 0;
    std::int32_t heartbeat_count_ = 0;
    std::uint64_t sound_bytes_ = 0;
    Clock::time_point last_heartbeat_ = Clock::now();
    Clock::time_point last_video_{};
};

void RelayRun::capture_until_done() {
    last_heartbeat_ = Clock::now();
    while (!g_shutdown_requested.load()) {
        capture_once();
        emit_pending_signal_event();
        start_encoder_when_ready();
        const Clock::time_point now = Clock::now();
        heartbeat_check(now);
        freeze_check(now);
        if (started_ && !backend_->running()) {
            break;
        }
    }
}

void RelayRun::capture_once() {
    QIVlib_video_frame_v2_t video;
    QIVlib_audio_frame_v2_t audio;
    const capture_result_kind kind = QIVlib_recv_capture_v2(
        receiver_, &video, args_.audio ? &audio : nullptr, nullptr, kCaptureTimeoutMs);
    if (kind == capture_video) {
        const CapturedVideo lent(receiver_, video);
        on_picture(video);
    } else if (kind == capture_audio && args_.audio) {
        const CapturedAudio lent(receiver_, audio);
        on_sound(audio);
    }
    // Nothing within the time-out, a status change or anything else: the checks run.
}

void RelayRun::on_picture(const QIVlib_video_frame_v2_t& frame) {
    const Clock::time_point now = Clock::now();
    if (!have_first_picture_) {
        // A picture that cannot be copied safely (no data, no size, short rows) fixes
        // nothing: the encoder would be started for a format that does not exist.
        ByteBuffer packed =
            copy_packed_picture(frame.data, frame.width, frame.height, frame.bytes_per_row);
        if (packed.empty()) {
            return;
        }
        width_ = frame.width;
        height_ = frame.height;
        const bool rate_known =
            frame.frame_rate_numerator >= 1 && frame.frame_rate_denominator >= 1;
        fps_num_ = rate_known ? frame.frame_rate_numerator : 30;
        fps_den_ = rate_known ? frame.frame_rate_denominator : 1;
        video_writer_.set_queue_limit(video_queue_limit_for(packed.size()));
        first_picture_ = std::move(packed);
        first_picture_arrival_ = {{frame.timecode, frame.timestamp}, now};
        have_first_picture_ = true;
        accept_picture(now);
        return;
    }
    if (started_) {
        format_log_.pictures(frame.width, frame.height, frame.frame_rate_numerator,
                             frame.frame_rate_denominator, timing_, width_, height_);
    }
    if (frame.width != width_ || frame.height != height_) {
        return;  // a size the encoder was not started for
    }
    ByteBuffer packed =
        copy_packed_picture(frame.data, frame.width, frame.height, frame.bytes_per_row);
    if (packed.empty()) {
        return;
    }
    if (!started_) {
        // Not counted, but the encoder starts with the newest picture: the one of the
        // instant its first sound belongs to.
        remember_earlier(earlier_pictures_, first_picture_arrival_);
        first_picture_ = std::move(packed);
        first_picture_arrival_ = {{frame.timecode, frame.timestamp}, now};
        return;
    }
    // One buffer for the encoder, the feed's last picture and the freeze: never copied.
    auto picture = std::make_shared<const ByteBuffer>(std::move(packed));
    if (args_.freeze_on_loss) {
        freeze_.update_frame(picture);
    }
    if (freeze_active_) {
        freeze_active_ = false;
        freeze_.deactivate();
        emit_json_event("freeze-ended",
                        {{"elapsed_ms", std::to_string(whole_ms(now - last_video_))}});
    }
    accept_picture(now);
    feed_->live_picture(std::move(picture), frame.frame_rate_numerator,
                        frame.frame_rate_denominator, {{frame.timecode, frame.timestamp}, now});
}

void RelayRun::accept_picture(Clock::time_point now) {
    last_video_ = now;
    had_video_ = true;
    ++frames_received_;
    ++frames_since_heartbeat_;
}

void RelayRun::on_sound(const QIVlib_audio_frame_v2_t& frame) {
    const Clock::time_point now = Clock::now();
    const AvFeed::Arrival arrival{{frame.timecode, frame.timestamp}, now};
    std::vector<std::int16_t> samples = convert_qiv_audio_to_interleaved_s16(
        {reinterpret_cast<const std::uint8_t*>(frame.data), frame.channel_count, frame.sample_count,
         frame.bytes_per_channel});
    if (samples.empty()) {
        return;
    }
    const std::int32_t rate = frame.sample_rate > 0 ? frame.sample_rate : sample_rate_;
    const std::int32_t channels = frame.channel_count;
    if (started_) {
        if (!backend_->has_audio_pipe()) {
            return;
        }
        format_log_.sound(rate, channels, timing_);
        sound_bytes_ += samples.size() * 2;
        // The encoder reads the layout it was started with; other sound would be read as
        // noise at the wrong speed. Mono and stereo map onto each other without a guess;
        // for anything else silence of the same length keeps both inputs going in step
        // (mapping more channels would guess at what they carry, and a rate change needs
        // a resampler's filter).
        if (rate == sample_rate_ && channels != channels_ && remixable(channels, channels_)) {
            samples = remix_mono_stereo(samples, channels, channels_);
        } else if (rate != sample_rate_ || channels != channels_) {
            feed_->replaced_sound(frame.sample_count, rate, arrival);
            return;
        }
        feed_->live_sound(to_s16le_bytes(samples), arrival);
        return;
    }
    sample_rate_ = rate;
    channels_ = channels;
    const ByteBuffer bytes = to_s16le_bytes(samples);
    sound_bytes_ += bytes.size();
    prebuffer_.append(bytes, rate, channels);
    if (last_sound_frames_ > 0) {
        remember_earlier(earlier_sound_, std::pair{last_sound_arrival_, last_sound_seconds_});
    }
    last_sound_seconds_ = static_cast<double>(frame.sample_count) / rate;
    last_sound_arrival_ = arrival;
    last_sound_frames_ = frame.sample_count;
}

double RelayRun::freeze_rate() const {
    if (args_.freeze_frame_rate > 0.0) {
        return args_.freeze_frame_rate;
    }
    return fps_den_ >= 1 ? static_cast<double>(fps_num_) / fps_den_ : 30.0;
}

void RelayRun::start_encoder_when_ready() {
    const bool sound_ready = !args_.audio || prebuffer_.ready();
    if (started_ || !have_first_picture_ || !sound_ready) {
        return;
    }
    const std::string audio_target = args_.audio ? backend_->audio_input_target() : "";
    const std::vector<std::string> command =
        build_ffmpeg_cmd_qiv_native(args_, width_, height_, fps_num_, fps_den_, args_.audio,
                                    sample_rate_, channels_, audio_target);
    emit_json_event("media-starting", {{"command", join_command(command)}});
    backend_->start(command, args_.audio);
    started_ = true;
    emit_json_event("media-started", {{"pid", std::to_string(backend_->pid())}});
    const std::string fps = std::to_string(fps_num_) + "/" + std::to_string(fps_den_);
    emit_json_event("encoder-started", {{"width", std::to_string(width_)},
                                        {"height", std::to_string(height_)},
                                        {"fps", fps},
                                        {"input_pix_fmt", args_.force_pix_fmt},
                                        {"codec", args_.video_codec},
                                        {"bitrate", args_.bitrate},
                                        {"audio", args_.audio ? "enabled" : "disabled"},
                                        {"audio_sample_rate", std::to_string(sample_rate_)},
                                        {"audio_channels", std::to_string(channels_)}});
    video_writer_.start(backend_.get(), false);
    if (args_.audio) {
        audio_writer_.set_queue_limit(sound_queue_limit_for(sample_rate_, channels_));
        audio_writer_.start(backend_.get(), true);
    }
    timing_ = {fps_num_, fps_den_, sample_rate_, channels_};
    format_log_.started(width_, height_, timing_);
    if (args_.freeze_on_loss) {
        freeze_.update_frame(std::make_shared<const ByteBuffer>(first_picture_));
    }
    feed_ =
        std::make_unique<AvFeed>(video_writer_, args_.audio ? &audio_writer_ : nullptr, timing_);
    for (const AvFeed::Arrival& arrival : earlier_pictures_) {
        feed_->earlier_picture(arrival);
    }
    for (const auto& [arrival, seconds] : earlier_sound_) {
        feed_->earlier_sound(arrival, seconds);
    }
    earlier_pictures_.clear();
    earlier_sound_.clear();
    feed_->start(std::move(first_picture_), first_picture_arrival_, prebuffer_.take(),
                 last_sound_arrival_, last_sound_frames_);
    first_picture_.clear();
    if (args_.freeze_on_loss) {
        freeze_.start(feed_.get(), freeze_rate());
    }
}

void RelayRun::heartbeat_check(Clock::time_point now) {
    if (now - last_heartbeat_ < kHeartbeatPeriod) {
        return;
    }
    ++heartbeat_count_;
    const double elapsed = std::chrono::duration<double>(now - last_heartbeat_).count();
    const double input_fps =
        elapsed > 0.0 ? static_cast<double>(frames_since_heartbeat_) / elapsed : 0.0;
    const std::int64_t video_age = had_video_ ? whole_ms(now - last_video_) : -1;
    emit_json_event("heartbeat",
                    {{"count", std::to_string(heartbeat_count_)},
                     {"input_fps", fixed(input_fps, 2)},
                     {"frames_received", std::to_string(frames_received_)},
                     {"last_video_age_ms", std::to_string(video_age)},
                     {"freeze_active", freeze_active_ ? "true" : "false"},
                     {"width", std::to_string(width_)},
                     {"height", std::to_string(height_)},
                     {"source_fps", std::to_string(fps_num_) + "/" + std::to_string(fps_den_)},
                     {"audio_bytes", std::to_string(sound_bytes_)}});
    last_heartbeat_ = now;
    frames_since_heartbeat_ = 0;
}

void RelayRun::freeze_check(Clock::time_point now) {
    if (!args_.freeze_on_loss || !started_ || !had_video_ || freeze_active_) {
        return;
    }
    const std::int64_t age = whole_ms(now - last_video_);
    if (age <= kFreezeAfterMs) {
        return;
    }
    freeze_active_ = true;
    freeze_.activate();
    emit_json_event("freeze-started",
                    {{"elapsed_ms", std::to_string(age)}, {"freeze_fps", fixed(freeze_rate(), 6)}});
}

// The pipes are closed: the encoder finishes what it has and ends. One that does not
// end within the grace period is terminated (then killed), so the worker never hangs
// on an encoder stuck in its output.
std::int32_t RelayRun::wait_for_encoder() {
    const Clock::time_point deadline = Clock::now() + kEncoderExitGrace;
    while (backend_->running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(kEncoderExitPoll);
    }
    if (backend_->running()) {
        encoder_forced_ = true;
        backend_->stop();
    }
    return backend_->wait_blocking();
}

std::int32_t RelayRun::stop() {
    emit_pending_signal_event();
    if (g_shutdown_requested.load() && started_) {
        // The stop is the worker's own only for an encoder that still runs and whose pipes
        // did not break first; otherwise it ended (or stopped reading) by itself, and the
        // status it ends with is its own.
        interrupted_encoder_ =
            backend_->running() && !video_writer_.pipe_broke() && !audio_writer_.pipe_broke();
        backend_->send_interrupt();
    }
    freeze_.stop();
    video_writer_.stop();
    audio_writer_.stop();
    std::int32_t code = 0;
    if (started_) {
        backend_->close_video_pipe();
        backend_->close_audio_pipe();
        code = wait_for_encoder();
        emit_json_event("media-exited", {{"returncode", std::to_string(code)}});
    }
    emit_pending_signal_event();
    emit_json_event("completed", {{"child_returncode", std::to_string(code)}});
    return code;
}

}  // namespace

int run_qiv_native(const Args& args) {
    RuntimeLifetime runtime;
    if (!runtime.initialize()) {
        return start_up_failed("QIVlib_initialize() failed.");
    }
    emit_json_event("started", {{"source", args.source},
                                {"url", args.url},
                                {"mode", args.mode},
                                {"media_mode", "qiv-native"},
                                {"audio_enabled", args.audio ? "true" : "false"},
                                {"video_codec", args.video_codec}});

    const QIVlib_find_create_t find_settings(true, nullptr, nullptr);
    FinderHandle finder(QIVlib_find_create_v2(&find_settings));
    if (!finder) {
        return start_up_failed("QIVlib_find_create_v2() failed.");
    }
    emit_json_event("qiv-searching", {{"source", args.source}});
    const std::optional<FoundSource> source = search_source(finder.get(), args.source);
    emit_pending_signal_event();
    if (!source) {
        return start_up_failed("QIV source not found: " + args.source);
    }

    const QIVlib_recv_create_v3_t receiver_settings(
        QIVlib_source_t(source->name.c_str(), source->url.empty() ? nullptr : source->url.c_str()),
        QIVlib_recv_color_format_BGRX_BGRA, QIVlib_recv_bandwidth_highest, false, kReceiverName);
    ReceiverHandle receiver(QIVlib_recv_create_v3(&receiver_settings));
    if (!receiver) {
        return start_up_failed("QIVlib_recv_create_v3() failed.");
    }
    emit_json_event("qiv-connecting", {{"source", args.source}, {"output", args.url}});

    std::int32_t code = 0;
    bool interrupted = false;
    bool forced = false;
    {
        RelayRun relay(args, receiver.get());
        relay.capture_until_done();
        code = relay.stop();
        interrupted = relay.interrupted_encoder();
        forced = relay.encoder_forced();
        receiver.release();
        finder.release();
        runtime.release();
    }
    if (forced) {
        std::cerr << "Error: The encoder did not end within "
                  << std::chrono::duration_cast<std::chrono::seconds>(kEncoderExitGrace).count()
                  << " s and was stopped." << std::endl;
        return 1;
    }
    return worker_exit_status(code, interrupted);
}

int worker_exit_status(std::int32_t encoder_status, bool interrupted_by_worker) {
    if (encoder_status == 0 || encoder_status == 130 || encoder_status == 143) {
        return 0;
    }
    // The encoder's own form of "ended by the interrupt the worker sent it".
    if (encoder_status == 255 && interrupted_by_worker) {
        return 0;
    }
    return encoder_status;
}

}  // namespace tolvrane
