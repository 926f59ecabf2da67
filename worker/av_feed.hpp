// Pictures and sound into the encoder in step. The encoder reads raw pictures and sound
// without time stamps, so they stay in step by counts only: every picture it reads lasts
// one period of the rate it was started with, every sample frame one period of its sample
// rate. The feed counts both and keeps them within a picture period or two of each other
// through a late start, pauses, losses, freezes and changes of the source's format.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "pipe_writer.hpp"

namespace tolvrane {

// What the encoder was started for.
struct EncoderTiming {
    std::int32_t fps_numerator = 30;
    std::int32_t fps_denominator = 1;
    std::int32_t sample_rate = 48000;
    std::int32_t channels = 2;
};

// The most silence pushed at once (and never more than the sound queue's bound). Only
// rates no real source has come near reach it (more than five minutes of 48 kHz stereo);
// it keeps such rates from asking for more memory than the process has.
inline constexpr std::size_t kSilenceLimitBytes = std::size_t{64} << 20;

class AvFeed : public BufferSink {
public:
    using Clock = std::chrono::steady_clock;
    // A copy of the picture to repeat, empty when there is none.
    using HeldPicture = std::function<ByteBuffer()>;

    // Sound null: the encoder has no sound input. Without a held picture nothing is
    // repeated: pictures ahead of the sound are then only dropped.
    AvFeed(AsyncPipeWriter& video, AsyncPipeWriter* sound, EncoderTiming timing,
           HeldPicture held_picture);

    // The encoder's first input: the newest picture, and of the sound gathered before it
    // only the newest picture period, so both start at one instant.
    void start(ByteBuffer picture, const ByteBuffer& gathered_sound, Clock::time_point now);
    // A live picture of the encoder's size that the source declares at num/den pictures
    // a second (below 1: the encoder's rate). Dropped or repeated to hold the encoder's
    // rate, dropped while it is ahead of the sound, and followed by silence when the sound
    // has been missing for longer than kSoundMissingAfter.
    void live_picture(ByteBuffer picture, std::int32_t fps_numerator, std::int32_t fps_denominator,
                      Clock::time_point now);
    // Live sound in the encoder's layout. The held picture is repeated while the sound is
    // more than one and a half picture periods ahead.
    void live_sound(ByteBuffer bytes, Clock::time_point now);
    // Sound the encoder cannot take: silence of the same length in the encoder's layout.
    void replaced_sound(std::int64_t sample_frames, std::int32_t sample_rate,
                        Clock::time_point now);
    // One repeat of the freeze-frame sender: the pictures that the time since the last
    // live media asks for, each with the silence no sound covers.
    bool push(ByteBuffer repeat) override;

    std::int64_t pictures() const;
    std::int64_t sample_frames() const;

    static constexpr std::chrono::milliseconds kSoundMissingAfter{250};

private:
    double picture_period() const;
    double lead() const;  // sound written minus pictures written, in seconds
    bool sound_missing(Clock::time_point now) const;
    bool push_picture(ByteBuffer picture);
    void push_silence(std::int64_t sample_frames);
    void push_sound(ByteBuffer bytes);
    void fill_missing_sound(Clock::time_point now);
    void repeat_while_sound_ahead(ByteBuffer first);
    void mark_media(Clock::time_point now);

    AsyncPipeWriter& video_;
    AsyncPipeWriter* sound_;
    const EncoderTiming timing_;
    const HeldPicture held_picture_;
    mutable std::mutex mutex_;
    std::int64_t pictures_ = 0;
    std::int64_t sample_frames_ = 0;
    double rate_credit_ = 0.0;       // encoder pictures owed for the live pictures so far
    double replaced_remainder_ = 0;  // fractions of sample frames of replaced sound
    Clock::time_point last_sound_{};
    Clock::time_point last_media_{};
    double position_at_last_media_ = 0.0;  // seconds of media written by then
};

}  // namespace tolvrane
