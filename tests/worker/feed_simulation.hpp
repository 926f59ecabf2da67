// A source, a network and the receiver's capture, simulated on a clock of their own, feeding
// the real AvFeed: a source sends pictures and sound frames stamped with its stream time; the
// network delays them (steadily, with jitter, or holding everything for a while and then
// delivering at once); the receiver keeps at most 10 pictures waiting (the oldest dropped)
// and at most 64 sound frames, and the capture takes from the fuller queue (pictures on a
// tie). What the feed writes is recorded slot by slot, so a test can tell for every picture
// at the encoder which source picture it shows and which source time the sound beside it
// carries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "av_feed.hpp"

namespace feed_sim {

using tolvrane::AvFeed;
using tolvrane::BufferSink;
using tolvrane::ByteBuffer;
using tolvrane::SharedBuffer;

// What a sink took, in order; `refuse` turns pushes away (a full queue).
class RecordingSink : public BufferSink {
public:
    bool push(ByteBuffer buffer) override {
        return take(std::make_shared<const ByteBuffer>(std::move(buffer)));
    }
    bool push_shared(SharedBuffer buffer) override { return take(std::move(buffer)); }
    std::vector<SharedBuffer> taken;
    std::vector<std::size_t> sizes;
    std::function<bool()> refuse;
    // Or by the buffer's size (a bounded queue refuses what would take it past its bound).
    std::function<bool(std::size_t)> refuse_bytes;
    // The bytes a bounded queue holds now, against its bound (0: none).
    std::function<std::size_t()> queued;
    std::size_t limit = 0;
    std::size_t queue_limit() const override { return limit; }
    std::size_t queued_bytes() const override { return queued ? queued() : 0; }
    std::int64_t refused = 0;
    std::int64_t left_out_count = 0;
    void left_out(std::uint64_t buffers) override {
        left_out_count += static_cast<std::int64_t>(buffers);
    }
    bool first_bytes_only = false;  // keeps the first 8 bytes of each buffer and its size

private:
    bool take(SharedBuffer buffer) {
        if ((refuse && refuse()) || (refuse_bytes && refuse_bytes(buffer->size()))) {
            ++refused;
            return false;
        }
        sizes.push_back(buffer->size());
        if (first_bytes_only && buffer->size() > 8) {
            buffer = std::make_shared<const ByteBuffer>(buffer->begin(), buffer->begin() + 8);
        }
        taken.push_back(std::move(buffer));
        return true;
    }
};

// A picture buffer names its source index; a sound buffer names its frame index in its
// first sample frame (silence is all zero).
inline ByteBuffer picture_named(std::int64_t index) {
    ByteBuffer bytes(8);
    std::memcpy(bytes.data(), &index, 8);
    return bytes;
}
// The same, shared as the capture hands pictures to the feed.
inline SharedBuffer shared_picture(std::int64_t index) {
    return std::make_shared<const ByteBuffer>(picture_named(index));
}
inline std::int64_t picture_index(const ByteBuffer& bytes) {
    std::int64_t index = -1;
    std::memcpy(&index, bytes.data(), 8);
    return index;
}
// Every sample frame of a sound buffer names its frame and its place in it (silence is
// all zero), so any part of it tells where it came from.
inline constexpr std::int32_t kFrameNames = 8192;  // more than any frame's samples
inline ByteBuffer sound_named(std::int64_t index, std::int64_t frames) {
    ByteBuffer bytes(static_cast<std::size_t>(frames) * 4);
    for (std::int64_t s = 0; s < frames; ++s) {
        const auto name = static_cast<std::int32_t>((index + 1) * kFrameNames + s);
        std::memcpy(bytes.data() + s * 4, &name, 4);
    }
    return bytes;
}

enum class Arrival { kSteady, kJitter, kHolds, kLosses };

struct Source {
    std::int32_t fps_numerator = 30;
    std::int32_t fps_denominator = 1;
    double real_picture_period = 0;  // 0: the declared one
    std::int64_t sound_frame = 1600;
    double seconds = 20;
    bool stamped = true;
    std::int64_t refuse_every = 0;        // the picture writer refuses every so many pictures
    std::int64_t refuse_sound_every = 0;  // and the sound writer so many sound buffers
};

// An encoder that reads both inputs by their counts at `speed` times real time (0: it keeps
// up), from queues that hold this many seconds of each (the writer's queue, the pipe and
// the encoder's own input queue together); a full queue refuses what is pushed.
struct Encoder {
    double speed = 0;
    double picture_queue = 2.25;
    double sound_queue = 4.6;
};

struct Network {
    Arrival arrival = Arrival::kSteady;
    double jitter = 0.03;     // the most a frame is delayed beyond the least delay
    double hold = 0.3;        // how long each hold (or loss: nothing arrives) lasts
    double hold_every = 4.0;  // a hold begins this often
    double first_hold = 3.0;
};

struct Result {
    // Per picture slot at the encoder: the source picture it shows.
    std::vector<std::int64_t> slots;
    std::int64_t pictures_lost_in_receiver = 0;
    std::int64_t sound_lost_in_receiver = 0;  // frames
    std::int64_t silence_frames = 0;          // after the start
    // For every source picture written for the first time: its source time minus the
    // source time of the sound at its slot, in seconds (none where silence is there).
    std::vector<double> sync_errors;
    // The most the sound written ran ahead of or behind the pictures written, in seconds,
    // checked after every frame the feed took.
    double most_count_lead = 0;
    double end_count_lead = 0;
    std::int64_t refused_pictures = 0;
    std::int64_t refused_sound = 0;
    // Places where the sound at the encoder does not go on from the source time before it
    // (silence begins or ends, or source time jumps).
    std::int64_t sound_cuts = 0;
    std::int64_t left_out_pictures = 0;
    std::int64_t left_out_sound = 0;
};

struct Frame {
    bool picture = false;
    std::int64_t index = 0;
    double sent = 0;       // source time
    double available = 0;  // at the receiver
};

// Runs the source through the network and receiver into a feed (`freeze`: the repeater
// of --freeze-on-loss runs at the encoder's rate) and reads back what it wrote.
inline Result run(const Source& source, const Network& network, bool freeze, std::uint32_t seed = 1,
                  const Encoder& encoder = {}) {
    constexpr std::int32_t kRate = 48000;
    const tolvrane::EncoderTiming timing{source.fps_numerator, source.fps_denominator, kRate, 2};
    const double period = static_cast<double>(source.fps_denominator) / source.fps_numerator;
    const double picture_period =
        source.real_picture_period > 0 ? source.real_picture_period : period;
    const double sound_period = static_cast<double>(source.sound_frame) / kRate;
    const AvFeed::Clock::time_point base = AvFeed::Clock::time_point{} + std::chrono::hours(1000);
    const auto at = [&](double t) {
        return base + std::chrono::duration_cast<AvFeed::Clock::duration>(
                          std::chrono::duration<double>(t));
    };
    const auto times = [&](double sent) {
        tolvrane::FrameTimes stamps;
        if (source.stamped) {
            stamps.timecode = std::llround(sent * 1e7);
            stamps.timestamp = 17'000'000'000'000'000 + std::llround(sent * 1e7);
        }
        return stamps;
    };

    // The frames as the network hands them to the receiver.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(0.0, network.jitter);
    const double latency = 0.005;
    const auto deliver = [&](double sent, double& last) {
        double available = sent + latency;
        if (network.arrival == Arrival::kJitter) {
            available += jitter(random);
        } else if (network.arrival != Arrival::kSteady && sent >= network.first_hold) {
            const double into = std::fmod(sent - network.first_hold, network.hold_every);
            if (into < network.hold) {
                available = network.arrival == Arrival::kLosses
                                ? -1.0
                                : sent - into + network.hold + latency;
            }
        }
        if (available < 0) {
            return available;
        }
        last = std::max(last, available);  // one stream keeps its order
        return last;
    };
    std::vector<Frame> frames;
    double last_picture = 0;
    double last_sound = 0;
    for (std::int64_t i = 0; i * picture_period < source.seconds; ++i) {
        const double sent = static_cast<double>(i) * picture_period;
        const double available = deliver(sent, last_picture);
        if (available >= 0) {
            frames.push_back({true, i, sent, available});
        }
    }
    for (std::int64_t k = 0; k * sound_period < source.seconds; ++k) {
        const double sent = static_cast<double>(k) * sound_period;
        // A sound frame leaves once it is whole.
        const double available = deliver(sent + sound_period, last_sound);
        if (available >= 0) {
            frames.push_back({false, k, sent, available});
        }
    }
    std::stable_sort(frames.begin(), frames.end(),
                     [](const Frame& a, const Frame& b) { return a.available < b.available; });

    RecordingSink video;
    RecordingSink sound;
    sound.first_bytes_only = true;
    double now = 0;
    bool started = false;
    // The slow encoder's place on its count: it goes on at its speed while both inputs
    // have something for it.
    double encoder_at = 0;
    double encoder_clock = -1;
    std::int64_t sound_taken = 0;
    std::size_t sound_counted = 0;
    const auto encoder_queued = [&](bool picture) {
        for (; sound_counted < sound.sizes.size(); ++sound_counted) {
            sound_taken += static_cast<std::int64_t>(sound.sizes[sound_counted] / 4);
        }
        const double pictures_in = static_cast<double>(video.taken.size()) * period;
        const double sound_in = static_cast<double>(sound_taken) / kRate;
        if (encoder_clock >= 0) {
            encoder_at = std::min(
                {encoder_at + encoder.speed * (now - encoder_clock), pictures_in, sound_in});
        }
        encoder_clock = now;
        return (picture ? pictures_in : sound_in) - encoder_at;
    };
    if (encoder.speed > 0) {
        video.refuse = [&] {
            return started && encoder_queued(true) + period > encoder.picture_queue + 1e-9;
        };
        sound.refuse_bytes = [&](std::size_t bytes) {
            const double length = static_cast<double>(bytes / 4) / kRate;
            return started && encoder_queued(false) + length > encoder.sound_queue;
        };
        // A picture is 8 bytes here, a sample frame 4.
        video.limit = static_cast<std::size_t>(encoder.picture_queue / period) * 8;
        video.queued = [&] {
            return static_cast<std::size_t>(std::max(0.0, encoder_queued(true)) / period * 8);
        };
        sound.limit = static_cast<std::size_t>(encoder.sound_queue * kRate) * 4;
        sound.queued = [&] {
            return static_cast<std::size_t>(std::max(0.0, encoder_queued(false)) * kRate) * 4;
        };
    }
    std::int64_t offered = 0;
    if (source.refuse_every > 0) {
        video.refuse = [&] { return ++offered % source.refuse_every == 0; };
    }
    std::int64_t sound_offered = 0;
    if (source.refuse_sound_every > 0) {
        sound.refuse = [&] { return ++sound_offered % source.refuse_sound_every == 0; };
    }
    AvFeed feed(video, &sound, timing);
    Result result;
    std::deque<Frame> pictures_waiting;
    std::deque<Frame> sound_waiting;
    std::size_t next = 0;
    std::int64_t gathered_frames = 0;
    ByteBuffer gathered;
    Frame newest_picture{};
    bool have_picture = false;
    AvFeed::Arrival last_sound_arrival{};
    AvFeed::Arrival newest_arrival{};
    double last_capture = 0;
    double freeze_next = -1;
    const double freeze_interval = std::max(0.001, std::floor(0.5 + 1000.0 * period) / 1000.0);
    const auto check_lead = [&] {
        const double lead = static_cast<double>(feed.sample_frames()) / kRate -
                            static_cast<double>(feed.pictures()) * period;
        result.most_count_lead = std::max(result.most_count_lead, std::abs(lead));
        result.end_count_lead = lead;
    };
    while (next < frames.size() || !pictures_waiting.empty() || !sound_waiting.empty()) {
        // The receiver's queues take what the network delivered by now.
        while (next < frames.size() && frames[next].available <= now) {
            const Frame& frame = frames[next++];
            auto& queue = frame.picture ? pictures_waiting : sound_waiting;
            const std::size_t bound = frame.picture ? 10 : 64;
            if (queue.size() >= bound) {
                queue.pop_front();
                ++(frame.picture ? result.pictures_lost_in_receiver
                                 : result.sound_lost_in_receiver);
            }
            queue.push_back(frame);
        }
        if (pictures_waiting.empty() && sound_waiting.empty()) {
            const double arrives = frames[next].available;
            // The repeater runs while no picture has come for more than 999 ms.
            if (freeze && started && arrives > last_capture + 1.0) {
                if (freeze_next < 0) {
                    freeze_next = last_capture + 1.0;
                }
                while (freeze_next < arrives) {
                    feed.push_at(shared_picture(-2), at(freeze_next));
                    check_lead();
                    freeze_next += freeze_interval;
                }
            }
            now = arrives;
            continue;
        }
        const bool take_picture = pictures_waiting.size() >= sound_waiting.size();
        auto& queue = take_picture ? pictures_waiting : sound_waiting;
        const Frame frame = queue.front();
        queue.pop_front();
        const AvFeed::Arrival arrival{times(frame.sent), at(now)};
        if (take_picture) {
            last_capture = now;
            freeze_next = -1;
        }
        if (!started) {
            if (take_picture) {
                newest_picture = frame;
                newest_arrival = arrival;
                have_picture = true;
            } else {
                const ByteBuffer bytes = sound_named(frame.index, source.sound_frame);
                gathered.insert(gathered.end(), bytes.begin(), bytes.end());
                gathered_frames += source.sound_frame;
                last_sound_arrival = arrival;
            }
            if (have_picture && gathered_frames * 4 >= 38'400) {
                feed.start(picture_named(newest_picture.index), newest_arrival, gathered,
                           last_sound_arrival, source.sound_frame);
                started = true;
            }
            continue;
        }
        if (take_picture) {
            feed.live_picture(shared_picture(frame.index), source.fps_numerator,
                              source.fps_denominator, arrival);
        } else {
            feed.live_sound(sound_named(frame.index, source.sound_frame), arrival);
        }
        check_lead();
    }

    result.refused_pictures = video.refused;
    result.refused_sound = sound.refused;
    result.left_out_pictures = video.left_out_count;
    result.left_out_sound = sound.left_out_count;
    // Where the sound at the encoder came from: each buffer is silence (all zero) or
    // source sound without a gap from the place its first sample frame names.
    struct Piece {
        std::int64_t begin, frames;
        double source_time;  // negative: silence
    };
    std::vector<Piece> pieces;
    std::int64_t position = 0;
    for (std::size_t i = 0; i < sound.taken.size(); ++i) {
        std::int32_t name = 0;
        std::memcpy(&name, sound.taken[i]->data(), 4);
        const auto frames_in = static_cast<std::int64_t>(sound.sizes[i] / 4);
        const double source_time =
            name == 0 ? -1.0
                      : static_cast<double>(name / kFrameNames - 1) * sound_period +
                            static_cast<double>(name % kFrameNames) / kRate;
        if (!pieces.empty()) {
            const Piece& before = pieces.back();
            const bool silent_before = before.source_time < 0;
            const bool goes_on =
                silent_before
                    ? source_time < 0
                    : source_time >= 0 &&
                          std::abs(before.source_time + static_cast<double>(before.frames) / kRate -
                                   source_time) < 0.5 / kRate;
            result.sound_cuts += goes_on ? 0 : 1;
        }
        pieces.push_back({position, frames_in, source_time});
        result.silence_frames += name == 0 && i > 0 ? frames_in : 0;
        position += frames_in;
    }
    std::int64_t previous = -1;
    std::size_t piece = 0;
    for (std::size_t slot = 0; slot < video.taken.size(); ++slot) {
        const std::int64_t index = picture_index(*video.taken[slot]);
        result.slots.push_back(index);
        const auto sample = static_cast<std::int64_t>(std::llround(slot * period * kRate));
        while (piece + 1 < pieces.size() && pieces[piece].begin + pieces[piece].frames <= sample) {
            ++piece;
        }
        const bool covered = piece < pieces.size() && pieces[piece].begin <= sample &&
                             sample < pieces[piece].begin + pieces[piece].frames;
        if (index != previous && index >= 0 && covered && pieces[piece].source_time >= 0) {
            const double sound_time = pieces[piece].source_time +
                                      static_cast<double>(sample - pieces[piece].begin) / kRate;
            result.sync_errors.push_back(static_cast<double>(index) * picture_period - sound_time);
        }
        previous = index;
    }
    return result;
}

// Pictures of the source written twice in a row, and source pictures skipped.
struct Continuity {
    std::int64_t repeated = 0;
    std::int64_t skipped = 0;
};
inline Continuity continuity(const std::vector<std::int64_t>& slots) {
    Continuity counts;
    for (std::size_t i = 1; i < slots.size(); ++i) {
        if (slots[i] == slots[i - 1]) {
            ++counts.repeated;
        } else if (slots[i] > slots[i - 1] + 1) {
            counts.skipped += slots[i] - slots[i - 1] - 1;
        }
    }
    return counts;
}

}  // namespace feed_sim
