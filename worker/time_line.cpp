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
    // Time stamps are one clock for pictures and sound alike, where each stream may count
    // its time codes from its own start; time codes alone come next.
    Source source = Source::kArrival;
    double time = 0.0;
    double code_lead = 0.0;
    double stamp = 0.0;  // with both times, the stamp itself, where a line begins
    if (usable(times.timestamp) && usable(times.timecode)) {
        // Both: a sender may stamp the moment it sent a frame, late by its own scheduling,
        // where it counts time codes by its frames. The time codes carry the line, the
        // least lead of the stamps over them ties it to the stamps' clock.
        source = Source::kStampedCode;
        const double code = static_cast<double>(times.timecode) * 1e-7;
        stamp = static_cast<double>(times.timestamp) * 1e-7;
        const double lead = stamp - code;
        code_lead = lead;
        if (source_ == Source::kStampedCode) {
            const double crept = code_lead_ + kOffsetCreep * std::max(code - last_code_, 0.0);
            code_lead = std::min(crept, lead);
        }
        time = code + code_lead;
        last_code_ = code;
    } else if (usable(times.timestamp)) {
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
    code_lead_ = code_lead;
    const auto begin_line = [&] {
        own_.known = false;
        if (source == Source::kStampedCode) {
            code_lead_ += stamp - time;  // the line begins at the stamp itself
            time = stamp;
        }
        return begin(source, time, duration, arrival);
    };
    if (changed) {
        return begin_line();
    }
    SourceClock& clock = clock_for(source);
    const double advance = time - last_time_;
    const double delay = arrival - time;
    const double crept = clock.offset + kOffsetCreep * std::max(advance, 0.0);
    if (advance <= 0.0 || delay - crept < -kMostAhead || delay - crept > kMostLate) {
        return begin_line();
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
