// The relay run end to end inside the worker program: a build of the worker whose runtime
// is a scripted stand-in (fake_runtime/), the fake encoder behind a small wrapper script.
// The fixture writes the script, starts the worker and reads its events, the stand-in's
// call log and what reached the encoder's two inputs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "audio_convert.hpp"
#include "fake_runtime/frame_pattern.hpp"
#include "test_support.hpp"

namespace relay_test {

using namespace std::chrono_literals;
using worker_test::BackgroundProgram;

struct Event {
    std::string name;
    std::map<std::string, std::string> fields;
};

// Reads one JSON string starting at the opening quote; advances past the closing one.
inline std::string read_json_string(const std::string& line, std::size_t& at) {
    std::string text;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) {
            const char escaped = line[++at];
            text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
        } else {
            text += line[at];
        }
    }
    ++at;
    return text;
}

inline std::vector<Event> parse_events(const std::string& out) {
    std::vector<Event> events;
    for (const std::string& line : worker_test::split_lines(out)) {
        Event event;
        std::vector<std::string> strings;
        for (std::size_t at = line.find('"'); at != std::string::npos; at = line.find('"', at)) {
            strings.push_back(read_json_string(line, at));
        }
        for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
            if (strings[i] == "event") {
                event.name = strings[i + 1];
            } else if (strings[i] != "worker" && strings[i] != "ts") {
                event.fields[strings[i]] = strings[i + 1];
            }
        }
        events.push_back(event);
    }
    return events;
}

inline std::vector<std::string> names_of(const std::vector<Event>& events) {
    std::vector<std::string> names;
    for (const auto& event : events) {
        names.push_back(event.name);
    }
    return names;
}

inline const Event* find_event(const std::vector<Event>& events, const std::string& name) {
    for (const auto& event : events) {
        if (event.name == name) {
            return &event;
        }
    }
    return nullptr;
}

inline std::size_t count_events(const std::vector<Event>& events, const std::string& name) {
    std::size_t count = 0;
    for (const auto& event : events) {
        count += event.name == name ? 1 : 0;
    }
    return count;
}

// The index of the scripted picture this packed frame is, or -1 when it is none of them
// (indices below 256 only: 7 is odd, so index * 7 mod 256 names the index).
inline int picture_index(const std::string& bytes, std::size_t offset, int width, int height) {
    const int index = (static_cast<std::uint8_t>(bytes[offset]) * 183) & 0xFF;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width * 4; ++column) {
            if (static_cast<std::uint8_t>(bytes[offset + row * width * 4 + column]) !=
                fake_qiv::picture_byte(index, row, column)) {
                return -1;
            }
        }
    }
    return index;
}

inline std::vector<int> picture_indices(const std::string& bytes, int width, int height) {
    const std::size_t size = static_cast<std::size_t>(width) * height * 4;
    std::vector<int> indices;
    for (std::size_t offset = 0; offset + size <= bytes.size(); offset += size) {
        indices.push_back(picture_index(bytes, offset, width, height));
    }
    return indices;
}

// The 16-bit bytes the scripted sound frames 0 to count - 1 become.
inline std::string expected_sound(int count, int channels, int samples) {
    std::string bytes;
    for (int index = 0; index < count; ++index) {
        std::vector<float> planar;
        for (int k = 0; k < channels; ++k) {
            for (int s = 0; s < samples; ++s) {
                planar.push_back(fake_qiv::sound_sample(index, k, s));
            }
        }
        const auto converted =
            tolvrane::to_s16le_bytes(tolvrane::convert_qiv_audio_to_interleaved_s16(
                {reinterpret_cast<const std::uint8_t*>(planar.data()), channels, samples,
                 samples * 4}));
        bytes.append(converted.begin(), converted.end());
    }
    return bytes;
}

class RelayRun : public ::testing::Test {
protected:
    void write_script(const std::string& text) const { std::ofstream(dir_.file("script")) << text; }
    // An encoder that records its arguments and then runs the given shell commands.
    std::string encoder_running(const std::string& commands) const {
        const std::string path = dir_.file("encoder.sh");
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir_.file("args") << "'\n"
                            << commands << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }
    // The fake encoder recording both inputs, with more of its options, after the shell
    // commands `before` (an encoder slow to start).
    std::string recording_encoder(const std::string& options = "",
                                  const std::string& before = "") const {
        return encoder_running(before + "\nexec '" + FAKE_ENCODER_PATH + "' --video-out '" +
                               dir_.file("video") + "' --audio-out '" + dir_.file("audio") + "' " +
                               options);
    }
    BackgroundProgram start(const std::vector<std::string>& options,
                            const worker_test::Streams& streams = {},
                            const std::vector<std::string>& environment = {}) const {
        std::vector<std::string> argv{SCRIPTED_WORKER_PATH, "--url", "srt://127.0.0.1:9/out"};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<std::string> entries = environment;  // the first of a name wins
        entries.push_back("FAKE_QIV_SCRIPT=" + dir_.file("script"));
        entries.push_back("FAKE_QIV_LOG=" + dir_.file("log"));
        return BackgroundProgram(argv, entries, streams);
    }
    // The stand-in's log without the per-frame lines.
    std::vector<std::string> runtime_calls() const {
        std::vector<std::string> calls;
        for (const auto& line :
             worker_test::split_lines(worker_test::read_file(dir_.file("log")))) {
            if (line.rfind("video ", 0) != 0 && line.rfind("audio ", 0) != 0) {
                calls.push_back(line);
            }
        }
        return calls;
    }
    int frames_handed_out(const std::string& kind) const {
        int count = 0;
        for (const auto& line :
             worker_test::split_lines(worker_test::read_file(dir_.file("log")))) {
            count += line.rfind(kind + " ", 0) == 0 ? 1 : 0;
        }
        return count;
    }
    std::string file(const std::string& name) const {
        return worker_test::read_file(dir_.file(name));
    }

    worker_test::TempDir dir_;
};

}  // namespace relay_test
