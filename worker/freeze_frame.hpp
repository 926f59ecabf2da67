// Repeats the last picture into the video writer while the source sends none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "pipe_writer.hpp"

namespace tolvrane {

// Milliseconds between repeats: 33 for fps <= 0, else round(1000 / fps), at least 1.
std::int64_t fps_to_interval(double fps);

// Where the repeats' silence goes and in which layout: the encoder's sound input, which
// it reads in step with the pictures and waits on when sound stops with them.
struct SilenceTarget {
    AsyncPipeWriter* writer = nullptr;  // not owned; null: no sound to keep going
    std::int32_t sample_rate = 48000;
    std::int32_t channels = 2;
    // The picture rate the encoder was started with. It counts every repeat as one picture
    // of 1 / rate seconds, whatever the repeats' own interval, so the silence that goes
    // with a repeat lasts exactly that long: sound and pictures stay in step.
    std::int32_t frame_rate_numerator = 30;
    std::int32_t frame_rate_denominator = 1;
};

// The most silence pushed with one repeat. Only rates no real source has come near it
// (more than five minutes of 48 kHz stereo per picture); it keeps such rates from
// asking for more memory than the process has.
inline constexpr std::size_t kRepeatSilenceLimitBytes = std::size_t{64} << 20;

class FreezeFrameSender {
public:
    FreezeFrameSender() = default;
    ~FreezeFrameSender();
    FreezeFrameSender(const FreezeFrameSender&) = delete;
    FreezeFrameSender& operator=(const FreezeFrameSender&) = delete;

    void start(AsyncPipeWriter* writer, double fps, SilenceTarget silence = {});
    // Holds a copy of the picture to repeat.
    void update_frame(const ByteBuffer& frame);
    // Starts repeating at once; deactivate stops after the current interval's push.
    void activate();
    void deactivate();
    // While on (and active), every repeat also pushes one picture's length of silence
    // (16-bit zeros in the target's layout, at most kRepeatSilenceLimitBytes). Switching it off
    // waits for a push under way, so sound pushed afterwards is never overtaken by silence.
    void fill_sound(bool on);
    void stop();

private:
    void run();
    bool should_end() const;
    ByteBuffer next_silence();

    AsyncPipeWriter* writer_ = nullptr;
    std::chrono::milliseconds interval_{33};
    ByteBuffer frame_;
    bool running_ = false;
    bool active_ = false;
    SilenceTarget silence_;
    bool filling_sound_ = false;
    // Sample frames x the frame-rate numerator owed but not yet pushed.
    std::int64_t silence_remainder_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable condition_;
};

}  // namespace tolvrane
