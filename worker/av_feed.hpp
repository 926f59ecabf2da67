// Pictures and sound into the encoder in step. The encoder reads raw pictures and sound
// without time stamps and stamps them by counts: every picture it reads lasts one period of
// the rate it was started with, every sample frame one period of its sample rate. The feed
// places each picture and sound frame on the source's own time line (time_line.hpp) and
// writes it where that place falls on the encoder's count: sound as it comes, with silence
// only where its time line has a gap; a picture once, unless its place is more than a
// picture period off its encoder slot, when it is dropped or the last picture is written
// again. So the arrival's jitter, bursts after a hold and the order of capture change
// nothing, and a picture lost on the way is made up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "pipe_writer.hpp"
#include "time_line.hpp"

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
    // When a frame arrived, and the times it carries.
    struct Arrival {
        FrameTimes times;
        Clock::time_point at;
    };

    // Sound null: the encoder has no sound input. What the writers refuse is not counted.
    // Once either queue refuses a live frame (an encoder that falls behind), the feed
    // leaves a stretch of both inputs out, until both queues are down to half their bound,
    // and goes on from one instant: both lose the same stretch of the source, cut once,
    // not a picture here and a sound frame there.
    AvFeed(BufferSink& video, BufferSink* sound, EncoderTiming timing);

    // The encoder's first input: the newest picture, and of the sound gathered before it
    // (whose last frame lasts `last_sound_frames` and arrived as `last_sound`) the part
    // from the picture's place on, so both start at one instant.
    void start(ByteBuffer picture, Arrival picture_arrival, const ByteBuffer& gathered_sound,
               Arrival last_sound, std::int64_t last_sound_frames);
    // A frame that came before the start and is not written: placed only so that the
    // source's clock is learnt from all of them and not from the one frame of each kind
    // the encoder starts with (a sender stamps a frame late by its own scheduling).
    void earlier_picture(Arrival arrival);
    void earlier_sound(Arrival arrival, double seconds);
    // A live picture of the encoder's size that the source declares at num/den pictures
    // a second (below 1: the encoder's rate): written as often as the encoder's rate asks
    // for it, corrected against its place on the time line. The buffer is shared, not
    // copied, with the writer and the freeze-frame sender.
    void live_picture(SharedBuffer picture, std::int32_t fps_numerator,
                      std::int32_t fps_denominator, Arrival arrival);
    // Live sound in the encoder's layout.
    void live_sound(ByteBuffer bytes, Arrival arrival);
    // Sound the encoder cannot take: silence of the same length in the encoder's layout.
    void replaced_sound(std::int64_t sample_frames, std::int32_t sample_rate, Arrival arrival);
    // One repeat of the freeze-frame sender: the pictures that the time since the last
    // live media asks for, each with the silence no sound covers. The picture repeated is
    // the last one written; `repeat` stands in only when none was.
    bool push(ByteBuffer repeat) override;
    bool push_shared(SharedBuffer repeat) override;
    bool push_at(SharedBuffer repeat, Clock::time_point now);

    std::int64_t pictures() const;
    std::int64_t sample_frames() const;

    // Media of one kind missing for this long, on the time line and by the clock, while
    // the other kind comes: the other is no longer late but missing, and the encoder gets
    // silence or the last picture in its place. Longer than the holds a network makes
    // (a second) and the longest sound frame that a hold keeps back on top.
    static constexpr double kMissingAfter = 1.25;
    // A gap of both kinds longer than this that nothing filled is a loss: the encoder's
    // count goes on from where it was, and the time the source was away is left out.
    static constexpr double kLossAfter = 1.5;
    // A stretch left out for an encoder that falls behind ends once both queues hold at
    // most this share of their bound: the encoder works through what they hold while the
    // next stretch fills them again, so the stretches it gets last seconds, and its input
    // never runs dry while it is behind.
    static constexpr double kGoOnAtShare = 0.5;

private:
    double period() const;
    double pictures_written() const;  // seconds on the encoder's count
    double sound_written() const;
    bool write_picture(const SharedBuffer& picture);
    bool write_sound(ByteBuffer bytes);
    void write_silence(double seconds);
    void silence_up_to_pictures();
    void repeat_up_to(double encoder_seconds);
    void go_on_from(double place);
    bool queues_have_room() const;
    void leave_out_picture();
    void hold_sound(ByteBuffer bytes, TimeLine::Place place, double length, Arrival arrival);
    void write_held_sound();
    void drop_held_sound();
    void place_sound(ByteBuffer bytes, std::int64_t frames, Arrival arrival);
    void write_placed_sound(ByteBuffer bytes, std::int64_t frames, TimeLine::Place place,
                            double length, Arrival arrival);
    bool write_sound_up_to(const ByteBuffer& bytes, double start, double until);
    TimeLine::Place place_on(TimeLine& line, Arrival arrival, double length);

    BufferSink& video_;
    BufferSink* sound_;
    const EncoderTiming timing_;
    mutable std::mutex mutex_;
    SourceClock stamps_clock_;
    TimeLine picture_line_{TimeLine::Without::kArrival, stamps_clock_};
    TimeLine sound_line_{TimeLine::Without::kContiguous, stamps_clock_};
    std::int64_t pictures_ = 0;
    std::int64_t sample_frames_ = 0;
    double offset_ = 0.0;            // the encoder's count in seconds minus the place
    double rate_credit_ = 0.0;       // encoder pictures owed for the live pictures so far
    double replaced_remainder_ = 0;  // fractions of sample frames of replaced sound
    SharedBuffer last_picture_;      // the last picture written, shared with its writer
    double picture_end_ = 0.0;       // where the last live picture ends on the time line
    double sound_end_ = 0.0;         // and the last live sound
    bool starting_ = false;          // no sound written since the start yet
    // A stretch is being left out: a queue refused a live frame, and neither input gets
    // anything until both queues have room again.
    bool leaving_out_ = false;
    // The sound that came while a stretch is left out and lies past the newest picture:
    // the stretch ends at a picture, and the sound from its instant on goes with it.
    struct HeldSound {
        ByteBuffer bytes;
        TimeLine::Place place;
        double length;
        Arrival arrival;
    };
    // Held by their bytes, not their count: a source's frames may each last seconds. What
    // can still be written after a stretch lies after its last picture, well within
    // kMissingAfter; the newest frame is always kept.
    std::size_t most_held_sound_bytes() const;
    void pop_held_sound();
    std::deque<HeldSound> held_sound_;
    std::size_t held_sound_bytes_ = 0;
    Clock::time_point last_picture_at_{};
    Clock::time_point last_sound_at_{};
};

}  // namespace tolvrane
