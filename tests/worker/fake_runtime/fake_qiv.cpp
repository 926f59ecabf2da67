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
//   idle MS                           nothing for MS (a gap in the source)
//   status                            one capture reports a status change
// After the last step the receiver stays silent.
//
// Log lines: "initialize", "destroy", "find_create ...", "find_destroy", "recv_create ...",
// "recv_destroy", "video N", "audio N" (each frame handed out) and "violation ..." for a
// misuse (a capture while a frame is held, a free of a frame not held, a receiver destroyed
// with frames held, a destroy without initialize).
#include <fcntl.h>
#include <qivlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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

struct Step {
    enum Kind { kVideo, kAudio, kBoth, kIdle, kStatus } kind = kIdle;
    std::int32_t width = 0, height = 0, fps_num = 0, fps_den = 0, stride = 0;
    std::int32_t rate = 0, channels = 0, samples = 0;
    std::int64_t count = 0;
    std::chrono::milliseconds every{0};
};

struct Script {
    bool initialize_fails = false;
    bool finder_fails = false;
    bool receiver_fails = false;
    std::chrono::milliseconds list_after{0};
    std::vector<std::pair<std::string, std::string>> sources;  // name, url ("" for none)
    std::vector<Step> steps;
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
        std::int64_t every = 0;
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
        } else if (word == "idle") {
            step.kind = Step::kIdle;
            words >> every;
        } else if (word == "status") {
            step.kind = Step::kStatus;
        } else {
            log_line("violation unknown script line: " + line);
            continue;
        }
        step.every = std::chrono::milliseconds(every);
        if (word == "video" || word == "audio" || word == "av" || word == "idle" ||
            word == "status") {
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

struct Receiver {
    std::size_t step = 0;
    bool step_begun = false;
    Clock::time_point next_due;
    std::int64_t done = 0;
    bool sound_pending = false;  // "av": the picture went out, its sound frame comes next
    std::map<const void*, std::unique_ptr<std::uint8_t[]>> lent;
};

int g_initialized = 0;
std::uint64_t g_pictures = 0;
std::uint64_t g_sounds = 0;

void sleep_until(Clock::time_point when) {
    std::this_thread::sleep_until(when);
}

void fill_picture(Receiver& receiver, const Step& step, QIVlib_video_frame_v2_t* frame) {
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
    receiver.lent[buffer.get()] = std::move(buffer);
    log_line("video " + std::to_string(g_pictures));
    ++g_pictures;
}

void fill_sound(Receiver& receiver, const Step& step, QIVlib_audio_frame_v2_t* frame) {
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
    receiver.lent[buffer.get()] = std::move(buffer);
    log_line("audio " + std::to_string(g_sounds));
    ++g_sounds;
}

// One capture: the next due frame of the script, or 0 when the time-out comes first.
capture_result_kind capture(Receiver& receiver, QIVlib_video_frame_v2_t* video,
                            QIVlib_audio_frame_v2_t* audio, std::uint32_t timeout_ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto& steps = script().steps;
    while (true) {
        if (receiver.step >= steps.size()) {
            sleep_until(deadline);
            return capture_none;
        }
        const Step& step = steps[receiver.step];
        if (!receiver.step_begun) {
            receiver.step_begun = true;
            receiver.done = 0;
            receiver.next_due = Clock::now();
            if (step.kind == Step::kIdle) {
                receiver.next_due += step.every;
            }
        }
        const auto next_step = [&] {
            ++receiver.step;
            receiver.step_begun = false;
        };
        if (step.kind == Step::kStatus) {
            next_step();
            return capture_status_change;
        }
        if (step.kind != Step::kIdle && receiver.done >= step.count) {
            next_step();
            continue;
        }
        if (!receiver.sound_pending && Clock::now() < receiver.next_due) {
            if (receiver.next_due > deadline) {
                sleep_until(deadline);
                return capture_none;
            }
            sleep_until(receiver.next_due);
        }
        if (step.kind == Step::kIdle) {
            next_step();
            continue;
        }
        const bool wants_picture =
            step.kind == Step::kVideo || (step.kind == Step::kBoth && !receiver.sound_pending);
        if (wants_picture) {
            fill_picture(receiver, step, video);
            if (step.kind == Step::kBoth) {
                receiver.sound_pending = true;
            } else {
                ++receiver.done;
                receiver.next_due += step.every;
            }
            return capture_video;
        }
        receiver.sound_pending = false;
        ++receiver.done;
        receiver.next_due += step.every;
        if (audio != nullptr) {
            fill_sound(receiver, step, audio);
            return capture_audio;
        }
        // Sound not asked for: the runtime would not hand it out.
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
