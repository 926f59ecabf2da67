// Where a stream's frames lie in time. A source stamps its frames (time stamps, time codes);
// where those advance consistently they place every frame exactly, whatever the network did
// to its arrival. Where they are absent, jump or go back, the arrival time places the frame
// and a new line begins (a source that was lost or restarted).
#pragma once

#include <cstdint>

namespace tolvrane {

// A frame's own times in 100 ns units; the largest signed 64-bit value (and 0, which the
// runtime leaves in a field nothing filled) means the frame has none.
struct FrameTimes {
    std::int64_t timecode = INT64_MAX;
    std::int64_t timestamp = INT64_MAX;
};

// How a source clock maps onto the worker's monotonic clock: the least delay any of its
// frames arrived with. Time stamps are the sender's wall clock for all its streams, so the
// picture and sound lines share one; a frame held by the network keeps the place it was
// sent for.
struct SourceClock {
    double offset = 0.0;  // place minus source time, seconds
    bool known = false;
};

// One stream's time line. Places are seconds on the worker's monotonic clock.
class TimeLine {
public:
    enum class Without {
        kArrival,     // a frame without usable times is placed at its arrival (pictures)
        kContiguous,  // it follows the previous frame unless arrival runs far off (sound)
    };
    struct Place {
        double start = 0.0;     // seconds on the monotonic clock
        bool new_line = false;  // no relation to the frames before it
    };

    // `stamps`: the clock this line shares for time stamps (not owned).
    TimeLine(Without without, SourceClock& stamps) : without_(without), stamps_(stamps) {}

    // The place of a frame lasting `duration` seconds that arrived at `arrival` seconds. A
    // frame arrives once it is whole: without times of its own, sound (which lasts) is
    // placed its duration before its arrival, a picture (an instant) at it.
    Place place(FrameTimes times, double duration, double arrival);

    // A frame this far off its clock starts a new line: its times ran ahead of its arrival
    // (a jump), or it arrived later than any hold of the network explains.
    static constexpr double kMostAhead = 0.5;
    // The line places its frames by the shared clock of time stamps.
    bool on_shared_clock() const { return stamped(source_); }
    static constexpr double kMostLate = 3.0;
    // A new line keeps a shared clock that its first frame agrees with this closely.
    static constexpr double kSameClock = 0.25;

private:
    enum class Source { kNone, kTimecode, kTimestamp, kStampedCode, kArrival };
    Place begin(Source source, double time, double duration, double arrival);
    Place arrived(double duration, double arrival, bool changed);
    static bool stamped(Source source) {
        return source == Source::kTimestamp || source == Source::kStampedCode;
    }
    SourceClock& clock_for(Source source) { return stamped(source) ? stamps_ : own_; }

    const Without without_;
    SourceClock& stamps_;
    SourceClock own_;
    Source source_ = Source::kNone;
    double last_time_ = 0.0;  // source time of the last frame, seconds
    double last_end_ = 0.0;   // and of its end (a place, for sound placed by arrival)
    double code_lead_ = 0.0;  // with both times: the least lead of the stamps over the codes
    double last_code_ = 0.0;
};

}  // namespace tolvrane
