// A scripted stand-in for the runtime's lifetime, finder and receiver calls, linked into a
// test build of the worker in place of libqiv. It reads a script named by FAKE_QIV_SCRIPT
// and appends what the worker did to the file named by FAKE_QIV_LOG.
//
// Script lines (one directive a line, "#" starts a comment):
//   initialize fail | finder fail | receiver fail   the call returns false / null
//   list_after_ms MS                  the sources appear MS after the finder's creation
//   source URL NAME...                a listed source ("-" as URL: none); NAME may hold blanks
//   video W H NUM DEN COUNT EVERY_MS [STRIDE]       COUNT pictures, one every EVERY_MS
//   audio RATE CHANNELS SAMPLES COUNT EVERY_MS      COUNT sound frames
//   av W H NUM DEN RATE CHANNELS SAMPLES COUNT EVERY_MS   a picture and a sound frame each time
//   media W H NUM DEN RATE CHANNELS SAMPLES MS   pictures at NUM/DEN and sound frames of
//                                     SAMPLES at RATE side by side, each at its own pace, for MS
//   idle MS                           nothing for MS (a gap in the source)
//   status                            one capture reports a status change
// EVERY_MS and MS may have decimals. After the last step the receiver stays silent.
// Frames carry the stream time at which the script sends them (the steps follow each other
// on that clock) as time code and time stamp, as a live source stamps them. Two script-wide
// lines change that and what the network does:
//   stamps both|timecode|timestamp|none    which times the frames carry (both by default)
//   hold AT_MS FOR_MS                 the network holds everything sent from AT_MS of stream
//                                     time on for FOR_MS and then delivers it at once
//   decode MS                         a picture is handed on MS after the sound sent with it
//                                     (the time the receiver takes to decode it)
//   late_stamp video|audio N MS       the Nth picture or sound frame handed out (from 0)
//                                     carries a time stamp MS late (its sender was late)
// Delivered frames wait as in the runtime's capture queues: at most 10 pictures (the
// oldest is dropped) and 64 sound frames, and a capture takes from the fuller queue
// (pictures on a tie).
//
// Log lines: "initialize", "destroy", "find_create ...", "find_destroy", "recv_create ...",
// "recv_destroy", "video N", "audio N" (each frame handed out), "dropped video N" and
// "dropped audio N" (each frame a full capture queue dropped) and "violation ..." for a
// misuse (a capture while a frame is held, a free of a frame not held, a receiver destroyed
// with frames held, a destroy without initialize).
#include <fcntl.h>
#include <qivlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_pattern.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using Duration = std::chrono::duration<double, std::milli>;

struct Step {
    enum Kind { kVideo, kAudio, kBoth, kMedia, kIdle, kStatus } kind = kIdle;
    std::int32_t width = 0, height = 0, fps_num = 0, fps_den = 0, stride = 0;
    std::int32_t rate = 0, channels = 0, samples = 0;
    std::int64_t count = 0;
    Duration every{0};
};

struct Hold {
    Duration at{0};
    Duration length{0};
};

struct Script {
    bool initialize_fails = false;
    bool finder_fails = false;
    bool receiver_fails = false;
    std::chrono::milliseconds list_after{0};
    std::vector<std::pair<std::string, std::string>> sources;  // name, url ("" for none)
    std::vector<Step> steps;
    bool timecodes = true;
    bool timestamps = true;
    std::vector<Hold> holds;
    Duration decode{0};
    struct LateStamp {
        bool picture = false;
        std::uint64_t index = 0;
        Duration by{0};
    };
    std::vector<LateStamp> late_stamps;
};

std::mutex g_mutex;

void log_line(const std::string& line) {
    const char* path = std::getenv("FAKE_QIV_LOG");
    if (path == nullptr) {
        return;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

Script load_script() {
    Script script;
    const char* path = std::getenv("FAKE_QIV_SCRIPT");
    if (path == nullptr) {
        return script;
    }
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word[0] == '#') {
            continue;
        }
        Step step;
        double every = 0;
        if (word == "initialize" || word == "finder" || word == "receiver") {
            (word == "initialize" ? script.initialize_fails
             : word == "finder"   ? script.finder_fails
                                  : script.receiver_fails) = true;
        } else if (word == "list_after_ms") {
            std::int64_t ms = 0;
            words >> ms;
            script.list_after = std::chrono::milliseconds(ms);
        } else if (word == "source") {
            std::string url;
            words >> url;
            words >> std::ws;
            std::string name;
            std::getline(words, name);
            script.sources.emplace_back(name, url == "-" ? "" : url);
        } else if (word == "video") {
            step.kind = Step::kVideo;
            words >> step.width >> step.height >> step.fps_num >> step.fps_den >> step.count >>
                every;
            if (!(words >> step.stride)) {
                step.stride = step.width * 4;
            }
        } else if (word == "audio") {
            step.kind = Step::kAudio;
            words >> step.rate >> step.channels >> step.samples >> step.count >> every;
        } else if (word == "av") {
            step.kind = Step::kBoth;
            words >> step.width >> step.height >> step.fps_num >> step.fps_den >> step.rate >>
                step.channels >> step.samples >> step.count >> every;
            step.stride = step.width * 4;
        } else if (word == "media") {
            step.kind = Step::kMedia;
            words >> step.width >> step.height >> step.fps_num >> step.fps_den >> step.rate >>
                step.channels >> step.samples >> every;
            step.stride = step.width * 4;
        } else if (word == "idle") {
            step.kind = Step::kIdle;
            words >> every;
        } else if (word == "status") {
            step.kind = Step::kStatus;
        } else if (word == "stamps") {
            std::string which;
            words >> which;
            script.timecodes = which == "both" || which == "timecode";
            script.timestamps = which == "both" || which == "timestamp";
            continue;
        } else if (word == "hold") {
            double at = 0;
            double length = 0;
            words >> at >> length;
            script.holds.push_back({Duration(at), Duration(length)});
            continue;
        } else if (word == "late_stamp") {
            std::string kind;
            Script::LateStamp late;
            double by = 0;
            words >> kind >> late.index >> by;
            late.picture = kind == "video";
            late.by = Duration(by);
            script.late_stamps.push_back(late);
            continue;
        } else if (word == "decode") {
            double length = 0;
            words >> length;
            script.decode = Duration(length);
            continue;
        } else {
            log_line("violation unknown script line: " + line);
            continue;
        }
        step.every = Duration(every);
        if (word == "video" || word == "audio" || word == "av" || word == "media" ||
            word == "idle" || word == "status") {
            script.steps.push_back(step);
        }
    }
    return script;
}

const Script& script() {
    static const Script loaded = load_script();
    return loaded;
}

struct Finder {
    Clock::time_point visible_at;
    bool announced = false;
    std::vector<QIVlib_source_t> list;
};

// A frame sent by the script, as it waits in the network and then in a capture queue.
struct Sent {
    bool picture = false;
    std::size_t step = 0;
    Duration at{0};         // stream time
    Duration delivered{0};  // when the network hands it on, stream time
};

struct Receiver {
    bool begun = false;
    Clock::time_point stream_start;
    std::size_t step = 0;
    Duration step_start{0};  // stream time the current step began at
    std::int64_t done = 0;
    std::int64_t sounds_done = 0;  // "media": the sound frames sent so far
    std::vector<Sent> in_network;  // in the order they are delivered
    std::deque<Sent> pictures;
    std::deque<Sent> sounds;
    std::map<const void*, std::unique_ptr<std::uint8_t[]>> lent;
};

int g_initialized = 0;
std::uint64_t g_pictures = 0;
std::uint64_t g_sounds = 0;

void sleep_until(Clock::time_point when) {
    std::this_thread::sleep_until(when);
}

constexpr std::int64_t kStampEpoch = 17'000'000'000'000'000;  // 100 ns units, in 2023

void stamp(Duration at, bool picture, std::uint64_t index, std::int64_t& timecode,
           std::int64_t& timestamp) {
    const auto units = std::llround(at.count() * 10'000.0);
    Duration late{0};
    for (const Script::LateStamp& entry : script().late_stamps) {
        if (entry.picture == picture && entry.index == index) {
            late = entry.by;
        }
    }
    timecode = script().timecodes ? units : INT64_MAX;
    timestamp = script().timestamps ? kStampEpoch + units + std::llround(late.count() * 10'000.0)
                                    : INT64_MAX;
}

void fill_picture(Receiver& receiver, const Sent& sent, QIVlib_video_frame_v2_t* frame) {
    const Step& step = script().steps[sent.step];
    const std::size_t size = static_cast<std::size_t>(step.stride) * step.height;
    auto buffer = std::make_unique<std::uint8_t[]>(size > 0 ? size : 1);
    for (std::int64_t row = 0; row < step.height; ++row) {
        for (std::int64_t column = 0; column < step.stride; ++column) {
            buffer[row * step.stride + column] =
                column < step.width * 4 ? fake_qiv::picture_byte(g_pictures, row, column)
                                        : fake_qiv::kRowPadding;
        }
    }
    frame->width = step.width;
    frame->height = step.height;
    frame->fourcc = QIVlib_FourCC_video_type_BGRX;
    frame->frame_rate_numerator = step.fps_num;
    frame->frame_rate_denominator = step.fps_den;
    frame->data = buffer.get();
    frame->bytes_per_row = step.stride;
    stamp(sent.at, true, g_pictures, frame->timecode, frame->timestamp);
    receiver.lent[buffer.get()] = std::move(buffer);
    log_line("video " + std::to_string(g_pictures));
    ++g_pictures;
}

void fill_sound(Receiver& receiver, const Sent& sent, QIVlib_audio_frame_v2_t* frame) {
    const Step& step = script().steps[sent.step];
    const std::size_t values = static_cast<std::size_t>(step.channels) * step.samples;
    auto buffer = std::make_unique<std::uint8_t[]>(values * sizeof(float) + 1);
    for (std::int64_t k = 0; k < step.channels; ++k) {
        for (std::int64_t s = 0; s < step.samples; ++s) {
            const float value = fake_qiv::sound_sample(g_sounds, k, s);
            std::memcpy(buffer.get() + (k * step.samples + s) * sizeof(float), &value,
                        sizeof value);
        }
    }
    frame->sample_rate = step.rate;
    frame->channel_count = step.channels;
    frame->sample_count = step.samples;
    frame->data = reinterpret_cast<float*>(buffer.get());
    frame->bytes_per_channel = step.samples * static_cast<std::int32_t>(sizeof(float));
    stamp(sent.at, false, g_sounds, frame->timecode, frame->timestamp);
    receiver.lent[buffer.get()] = std::move(buffer);
    log_line("audio " + std::to_string(g_sounds));
    ++g_sounds;
}

// When the network hands on what was sent at `at`: at once, or at the end of a hold.
Duration delivery(Duration at) {
    for (const Hold& hold : script().holds) {
        if (at >= hold.at && at < hold.at + hold.length) {
            return hold.at + hold.length;
        }
    }
    return at;
}
Duration picture_delivery(Duration at) {
    return delivery(at) + script().decode;
}

Duration picture_period(const Step& step) {
    return Duration(1000.0 * step.fps_den / step.fps_num);
}
Duration sound_period(const Step& step) {
    return Duration(1000.0 * step.samples / step.rate);
}

// A "media" step's pictures and sound frames due by `now`; true while the step goes on.
bool send_media(Receiver& receiver, const Step& step, Duration now, bool with_sound) {
    const Duration end = receiver.step_start + step.every;
    const auto next_picture = [&] {
        return receiver.step_start + picture_period(step) * static_cast<double>(receiver.done);
    };
    const auto next_sound = [&] {
        return receiver.step_start + sound_period(step) * static_cast<double>(receiver.sounds_done);
    };
    for (Duration at = next_picture(); at < end && at <= now; at = next_picture()) {
        receiver.in_network.push_back({true, receiver.step, at, picture_delivery(at)});
        ++receiver.done;
    }
    for (Duration at = next_sound(); at < end && at <= now; at = next_sound()) {
        // A sound frame leaves once it is whole.
        const Duration whole = at + sound_period(step);
        if (with_sound) {
            receiver.in_network.push_back({false, receiver.step, at, delivery(whole)});
        }
        ++receiver.sounds_done;
    }
    return now < end;
}

// The script's frames sent by stream time `now` go into the network; a status step is
// reported when the script reaches it.
bool send_until(Receiver& receiver, Duration now, bool with_sound) {
    const auto& steps = script().steps;
    const auto send = [&](bool picture, Duration at) {
        receiver.in_network.push_back(
            {picture, receiver.step, at, picture ? picture_delivery(at) : delivery(at)});
    };
    while (receiver.step < steps.size()) {
        const Step& step = steps[receiver.step];
        if (step.kind == Step::kStatus) {
            ++receiver.step;
            return true;
        }
        if (step.kind == Step::kMedia) {
            if (send_media(receiver, step, now, with_sound)) {
                return false;
            }
            receiver.step_start += step.every;
            ++receiver.step;
            receiver.done = receiver.sounds_done = 0;
            continue;
        }
        const std::int64_t count = step.kind == Step::kIdle ? 1 : step.count;
        const Duration every = step.every;
        if (receiver.done >= count) {
            receiver.step_start +=
                step.kind == Step::kIdle ? every : every * static_cast<double>(count);
            ++receiver.step;
            receiver.done = 0;
            continue;
        }
        const Duration due = receiver.step_start + every * static_cast<double>(receiver.done);
        if (step.kind == Step::kIdle) {
            if (receiver.step_start + step.every > now) {
                return false;
            }
            ++receiver.done;
            continue;
        }
        if (due > now) {
            return false;
        }
        if (step.kind != Step::kAudio) {
            send(true, due);
        }
        if (step.kind != Step::kVideo && with_sound) {
            send(false, due);
        }
        ++receiver.done;
    }
    return false;
}

// Moves what the network delivered by `now` into the capture queues, at their bounds.
void deliver_until(Receiver& receiver, Duration now) {
    std::stable_sort(receiver.in_network.begin(), receiver.in_network.end(),
                     [](const Sent& a, const Sent& b) { return a.delivered < b.delivered; });
    std::size_t taken = 0;
    for (; taken < receiver.in_network.size() && receiver.in_network[taken].delivered <= now;
         ++taken) {
        const Sent& sent = receiver.in_network[taken];
        auto& queue = sent.picture ? receiver.pictures : receiver.sounds;
        if (queue.size() >= (sent.picture ? 10u : 64u)) {
            queue.pop_front();
            // Its contents are never handed out.
            log_line(std::string(sent.picture ? "dropped video " : "dropped audio ") +
                     std::to_string(sent.picture ? g_pictures++ : g_sounds++));
        }
        queue.push_back(sent);
    }
    receiver.in_network.erase(receiver.in_network.begin(),
                              receiver.in_network.begin() + static_cast<std::ptrdiff_t>(taken));
}

// The stream time of the next thing that happens: a step's frame or end, or a delivery.
Duration next_event(const Receiver& receiver) {
    Duration next = Duration::max();
    for (const Sent& sent : receiver.in_network) {
        next = std::min(next, sent.delivered);
    }
    const auto& steps = script().steps;
    if (receiver.step < steps.size()) {
        const Step& step = steps[receiver.step];
        Duration due = receiver.step_start + step.every * static_cast<double>(receiver.done);
        if (step.kind == Step::kIdle) {
            due = receiver.step_start + step.every;
        } else if (step.kind == Step::kMedia) {
            due = std::min(
                {receiver.step_start + step.every,
                 receiver.step_start + picture_period(step) * static_cast<double>(receiver.done),
                 receiver.step_start +
                     sound_period(step) * static_cast<double>(receiver.sounds_done) +
                     sound_period(step)});
        }
        next = std::min(next, due);
    }
    return next;
}

// One capture: the next frame the receiver holds, or 0 when the time-out comes first.
capture_result_kind capture(Receiver& receiver, QIVlib_video_frame_v2_t* video,
                            QIVlib_audio_frame_v2_t* audio, std::uint32_t timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!receiver.begun) {
        receiver.begun = true;
        receiver.stream_start = Clock::now();
    }
    const auto stream_now = [&] { return Duration(Clock::now() - receiver.stream_start); };
    while (true) {
        const Duration now = stream_now();
        if (send_until(receiver, now, audio != nullptr)) {
            return capture_status_change;
        }
        deliver_until(receiver, now);
        if (!receiver.pictures.empty() || !receiver.sounds.empty()) {
            if (receiver.pictures.size() >= receiver.sounds.size()) {
                fill_picture(receiver, receiver.pictures.front(), video);
                receiver.pictures.pop_front();
                return capture_video;
            }
            fill_sound(receiver, receiver.sounds.front(), audio);
            receiver.sounds.pop_front();
            return capture_audio;
        }
        const Duration next = next_event(receiver);
        const Clock::time_point wake =
            next == Duration::max()
                ? deadline
                : receiver.stream_start + std::chrono::duration_cast<Clock::duration>(next);
        if (wake >= deadline) {
            sleep_until(deadline);
            return capture_none;
        }
        sleep_until(wake);
    }
}

std::string text_or_null(const char* text) {
    return text == nullptr ? "<null>" : text;
}

}  // namespace

extern "C" {

bool QIVlib_initialize(void) {
    const std::lock_guard lock(g_mutex);
    log_line("initialize");
    if (script().initialize_fails) {
        return false;
    }
    ++g_initialized;
    return true;
}

void QIVlib_destroy(void) {
    const std::lock_guard lock(g_mutex);
    log_line("destroy");
    if (g_initialized == 0) {
        log_line("violation destroy without initialize");
        return;
    }
    --g_initialized;
}

finder_handle QIVlib_find_create_v2(const QIVlib_find_create_t* settings) {
    const std::lock_guard lock(g_mutex);
    log_line("find_create show_local=" + std::to_string(settings ? settings->show_local : -1) +
             " groups=" + text_or_null(settings ? settings->groups : nullptr) +
             " extra=" + text_or_null(settings ? settings->extra_addresses : nullptr));
    if (script().finder_fails) {
        return nullptr;
    }
    auto* finder = new Finder;
    finder->visible_at = Clock::now() + script().list_after;
    return finder;
}

void QIVlib_find_destroy(finder_handle handle) {
    const std::lock_guard lock(g_mutex);
    if (handle != nullptr) {
        log_line("find_destroy");
        delete static_cast<Finder*>(handle);
    }
}

bool QIVlib_find_wait_for_sources(finder_handle handle, uint32_t timeout_ms) {
    auto* finder = static_cast<Finder*>(handle);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (finder == nullptr || finder->announced || script().sources.empty() ||
        finder->visible_at > deadline) {
        sleep_until(deadline);
        return false;
    }
    sleep_until(finder->visible_at);
    finder->announced = true;
    return true;
}

const QIVlib_source_t* QIVlib_find_get_current_sources(finder_handle handle, uint32_t* count) {
    auto* finder = static_cast<Finder*>(handle);
    if (finder == nullptr) {
        if (count != nullptr) {
            *count = 0;
        }
        return nullptr;
    }
    finder->list.clear();
    if (finder->announced) {
        for (const auto& [name, url] : script().sources) {
            finder->list.emplace_back(name.c_str(), url.empty() ? nullptr : url.c_str());
        }
    }
    if (count != nullptr) {
        *count = static_cast<uint32_t>(finder->list.size());
    }
    finder->list.emplace_back(nullptr, nullptr);
    return finder->list.data();
}

receiver_handle QIVlib_recv_create_v3(const QIVlib_recv_create_v3_t* settings) {
    const std::lock_guard lock(g_mutex);
    if (settings == nullptr) {
        log_line("recv_create <null>");
        return nullptr;
    }
    log_line("recv_create name=" + text_or_null(settings->source.name) +
             " url=" + text_or_null(settings->source.url) +
             " color=" + std::to_string(settings->color_format) +
             " bandwidth=" + std::to_string(settings->bandwidth) +
             " fields_allowed=" + std::to_string(settings->fields_allowed) +
             " receiver=" + text_or_null(settings->receiver_name));
    if (script().receiver_fails) {
        return nullptr;
    }
    return new Receiver;
}

void QIVlib_recv_destroy(receiver_handle handle) {
    const std::lock_guard lock(g_mutex);
    if (handle == nullptr) {
        return;
    }
    auto* receiver = static_cast<Receiver*>(handle);
    log_line("recv_destroy");
    if (!receiver->lent.empty()) {
        log_line("violation receiver destroyed with " + std::to_string(receiver->lent.size()) +
                 " frames held");
    }
    delete receiver;
}

capture_result_kind QIVlib_recv_capture_v2(receiver_handle handle, QIVlib_video_frame_v2_t* video,
                                           QIVlib_audio_frame_v2_t* audio,
                                           recv_metadata_frame* metadata, uint32_t timeout_ms) {
    (void)metadata;
    auto* receiver = static_cast<Receiver*>(handle);
    if (receiver == nullptr) {
        return capture_error;
    }
    if (!receiver->lent.empty()) {
        log_line("violation capture while a frame is held");
    }
    if (video == nullptr) {
        log_line("violation capture without a picture record");
        return capture_none;
    }
    return capture(*receiver, video, audio, timeout_ms);
}

void QIVlib_recv_free_video_v2(receiver_handle handle, const QIVlib_video_frame_v2_t* frame) {
    auto* receiver = static_cast<Receiver*>(handle);
    if (receiver == nullptr || frame == nullptr) {
        return;
    }
    if (receiver->lent.erase(frame->data) == 0) {
        log_line("violation free of a picture not held");
    }
}

void QIVlib_recv_free_audio_v2(receiver_handle handle, const QIVlib_audio_frame_v2_t* frame) {
    auto* receiver = static_cast<Receiver*>(handle);
    if (receiver == nullptr || frame == nullptr) {
        return;
    }
    if (receiver->lent.erase(frame->data) == 0) {
        log_line("violation free of a sound frame not held");
    }
}

}  // extern "C"
