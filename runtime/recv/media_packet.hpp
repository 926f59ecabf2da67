#pragma once
// A borrowed view of one received media message: its version and the bytes of its
// extension and first payload chunk.

#include <cstdint>

namespace qiv::reference::recv {

struct media_packet {
    uint16_t version = 0;  // scrambled flag cleared
    const uint8_t* extension = nullptr;
    uint64_t extension_size = 0;
    const uint8_t* payload = nullptr;
    uint64_t payload_size = 0;
};

// a + b clamped to the int64_t range: timestamps come from the wire and may sit anywhere.
inline int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

// The timestamps a stream hands out: a sender that repeats its last timestamp gets one
// advanced by the frame's duration instead.
struct timestamp_pair {
    int64_t last_in = INT64_MAX;
    int64_t last_out = 0;

    // `duration` in 100-ns units.
    int64_t synthesize(int64_t timestamp, int64_t duration) {
        if (timestamp == last_in) {
            timestamp = saturating_add(last_out, duration);
        } else {
            last_in = timestamp;
        }
        last_out = timestamp;
        return timestamp;
    }
};

// Durations in 100-ns units, rounded to nearest; 0 for a rate of 0 or below (a sender
// may write any value there).
inline int64_t video_frame_duration(int32_t numerator, int32_t denominator) {
    if (numerator <= 0 || denominator < 0)
        return 0;
    return (int64_t{denominator} * 10'000'000 + numerator / 2) / numerator;
}
inline int64_t audio_frame_duration(int32_t samples, int32_t sample_rate) {
    if (sample_rate <= 0 || samples < 0)
        return 0;
    return (int64_t{samples} * 10'000'000 + sample_rate / 2) / sample_rate;
}

}  // namespace qiv::reference::recv
