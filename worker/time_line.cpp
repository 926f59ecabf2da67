// Where a stream's frames lie in time: their own times where those hold, arrival elsewhere.
#include "time_line.hpp"

#include <algorithm>
#include <cmath>

namespace tolvrane {

namespace {

// A clock's offset may grow this much per second of source time, so that a source clock a
// little slower than ours is followed; a frame that arrives sooner lowers it at once.
constexpr double kOffsetCreep = 1e-3;

bool usable(std::int64_t time) {
    return time != INT64_MAX && time != 0;
}

}  // namespace

TimeLine::Place TimeLine::begin(Source source, double time, double duration, double arrival) {
    source_ = source;
    last_time_ = time;
    last_end_ = time + duration;
    SourceClock& clock = clock_for(source);
    // A clock the other stream keeps is kept while this frame agrees with it closely (the
    // other stream began its line already, or this one only now has times); a line that
    // went back or jumped starts its clock again.
    const double delay = arrival - time;
    if (!clock.known || std::abs(delay - clock.offset) > kSameClock) {
        clock.offset = delay;
        clock.known = true;
    }
    clock.offset = std::min(clock.offset, delay);
    return {time + clock.offset, true};
}

TimeLine::Place TimeLine::place(FrameTimes times, double duration, double arrival) {
    // Time stamps first: they are one clock for pictures and sound alike, where each
    // stream may count its time codes from its own start.
    Source source = Source::kArrival;
    double time = 0.0;
    if (usable(times.timestamp)) {
        source = Source::kTimestamp;
        time = static_cast<double>(times.timestamp) * 1e-7;
    } else if (usable(times.timecode)) {
        source = Source::kTimecode;
        time = static_cast<double>(times.timecode) * 1e-7;
    }
    const bool changed = source != source_;
    if (source == Source::kArrival) {
        return arrived(duration, arrival, changed);
    }
    if (changed) {
        own_.known = false;
        return begin(source, time, duration, arrival);
    }
    SourceClock& clock = clock_for(source);
    const double advance = time - last_time_;
    const double delay = arrival - time;
    const double crept = clock.offset + kOffsetCreep * std::max(advance, 0.0);
    if (advance <= 0.0 || delay - crept < -kMostAhead || delay - crept > kMostLate) {
        own_.known = false;
        return begin(source, time, duration, arrival);
    }
    clock.offset = std::min(crept, delay);
    last_time_ = time;
    last_end_ = time + duration;
    return {time + clock.offset, false};
}

TimeLine::Place TimeLine::arrived(double duration, double arrival, bool changed) {
    source_ = Source::kArrival;
    if (without_ == Without::kArrival) {
        return {arrival, changed};
    }
    // Sound follows on from the frame before, through the bursts that follow a hold, until
    // its arrival is further off than any hold explains (frames were lost on the way).
    const double arrived_start = arrival - duration;
    const double lateness = arrived_start - last_end_;
    const bool new_line = changed || lateness > kMostLate || lateness < -kMostAhead;
    const double start = new_line ? arrived_start : last_end_;
    last_end_ = start + duration;
    return {start, new_line};
}

}  // namespace tolvrane
