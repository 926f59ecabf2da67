// Pictures and sound into the encoder in step, by their places on the source's time line.
#include "av_feed.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace tolvrane {

namespace {

// Live pictures that one source picture may stand for (a source far slower than the
// encoder, or the pictures a burst lost), and repeats one round of the freeze may make up
// (ten seconds at 30/s).
constexpr std::int64_t kMostCopies = 300;

double seconds(AvFeed::Clock::time_point at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

double since(AvFeed::Clock::time_point now, AvFeed::Clock::time_point then) {
    return std::chrono::duration<double>(now - then).count();
}

}  // namespace

AvFeed::AvFeed(BufferSink& video, BufferSink* sound, EncoderTiming timing)
    : video_(video), sound_(sound), timing_(timing) {}

double AvFeed::period() const {
    return static_cast<double>(timing_.fps_denominator) / timing_.fps_numerator;
}

double AvFeed::pictures_written() const {
    return static_cast<double>(pictures_) * period();
}

double AvFeed::sound_written() const {
    return static_cast<double>(sample_frames_) / timing_.sample_rate;
}

bool AvFeed::write_picture(const SharedBuffer& picture) {
    if (picture == nullptr || picture->empty() || !video_.push_shared(picture)) {
        return false;
    }
    ++pictures_;
    last_picture_ = picture;
    return true;
}

bool AvFeed::write_sound(ByteBuffer bytes) {
    const std::size_t frame_bytes = static_cast<std::size_t>(timing_.channels) * 2;
    const auto frames = static_cast<std::int64_t>(bytes.size() / frame_bytes);
    if (sound_ == nullptr || bytes.empty()) {
        return false;
    }
    if (!sound_->push(std::move(bytes))) {
        // The encoder does not read its sound as fast as it comes: left out with the
        // pictures, as when the picture queue refuses.
        leaving_out_ = true;
        return false;
    }
    sample_frames_ += frames;
    return true;
}

void AvFeed::write_silence(double length) {
    const std::size_t frame_bytes = static_cast<std::size_t>(timing_.channels) * 2;
    // Nor more than the sound queue would take: a buffer beyond its bound is dropped.
    const std::size_t queue_limit = sound_ != nullptr ? sound_->queue_limit() : 0;
    const std::size_t limit =
        queue_limit > 0 ? std::min(queue_limit, kSilenceLimitBytes) : kSilenceLimitBytes;
    const auto most = static_cast<double>(limit / frame_bytes);
    const double wanted = std::floor(length * timing_.sample_rate + 0.5);
    if (wanted >= 1.0) {
        const auto frames = static_cast<std::size_t>(std::min(wanted, most));
        write_sound(ByteBuffer(frames * frame_bytes, 0));
    }
}

// Silence up to the pictures written: the sound is missing, and the encoder would
// otherwise wait on its sound input and stall its output.
void AvFeed::silence_up_to_pictures() {
    if (sound_ != nullptr && pictures_written() > sound_written()) {
        write_silence(pictures_written() - sound_written());
    }
}

// The last picture again until the pictures reach `encoder_seconds` within half a period.
void AvFeed::repeat_up_to(double encoder_seconds) {
    const double half = period() / 2;
    for (std::int64_t copy = 0; copy < kMostCopies && pictures_written() < encoder_seconds - half;
         ++copy) {
        if (!write_picture(last_picture_)) {
            return;  // the picture queue is full: the encoder is not keeping up anyway
        }
    }
}

// Both inputs go on from one instant, the frame at `place` first: from the first picture
// slot that neither has passed, the other made up to it (the sound with silence, the
// pictures by the repeats the next picture's place asks for), and sound from before that
// instant is cut, as at the start. On a slot, so that no part of the first picture's slot
// carries the sound from before.
void AvFeed::go_on_from(double place) {
    const double T = period();
    const double sound_ahead = sound_ != nullptr ? sound_written() - pictures_written() : 0.0;
    const double slots = sound_ahead > 0.0 ? std::ceil(sound_ahead / T - 1e-9) : 0.0;
    const double resume = pictures_written() + slots * T;
    offset_ = resume - place;
    if (sound_ != nullptr && resume > sound_written()) {
        write_silence(resume - sound_written());
    }
    starting_ = true;
}

// Whether both queues are down to kGoOnAtShare of their bound (a sink without a bound
// always has room).
bool AvFeed::queues_have_room() const {
    const auto has_room = [](const BufferSink* sink) {
        const std::size_t limit = sink != nullptr ? sink->queue_limit() : 0;
        return limit == 0 || static_cast<double>(sink->queued_bytes()) <=
                                 kGoOnAtShare * static_cast<double>(limit);
    };
    return has_room(&video_) && has_room(sound_);
}

// A live picture in a stretch left out: counted as dropped, and the sound held for the
// stretch's end starts no earlier than it.
void AvFeed::leave_out_picture() {
    video_.left_out(1);
    while (!held_sound_.empty() &&
           held_sound_.front().place.start + held_sound_.front().length <= picture_end_) {
        pop_held_sound();
    }
}

// A frame's place. When the clock both lines share learns a smaller delay, every place on
// it moves by as much: the encoder's count stays where the source's times put it.
TimeLine::Place AvFeed::place_on(TimeLine& line, Arrival arrival, double length) {
    const double before = stamps_clock_.offset;
    const bool known = stamps_clock_.known;
    const TimeLine::Place place = line.place(arrival.times, length, seconds(arrival.at));
    if (known && !place.new_line && line.on_shared_clock()) {
        offset_ -= stamps_clock_.offset - before;
    }
    return place;
}

void AvFeed::earlier_picture(Arrival arrival) {
    const std::lock_guard lock(mutex_);
    picture_line_.place(arrival.times, period(), seconds(arrival.at));
}

void AvFeed::earlier_sound(Arrival arrival, double length) {
    const std::lock_guard lock(mutex_);
    sound_line_.place(arrival.times, length, seconds(arrival.at));
}

void AvFeed::start(ByteBuffer picture, Arrival picture_arrival, const ByteBuffer& gathered_sound,
                   Arrival last_sound, std::int64_t last_sound_frames) {
    const std::lock_guard lock(mutex_);
    const TimeLine::Place first =
        picture_line_.place(picture_arrival.times, period(), seconds(picture_arrival.at));
    offset_ = -first.start;
    last_picture_at_ = last_sound_at_ = picture_arrival.at;
    picture_end_ = first.start + period();
    sound_end_ = first.start;
    write_picture(std::make_shared<const ByteBuffer>(std::move(picture)));
    if (sound_ == nullptr) {
        return;
    }
    const std::size_t frame_bytes = static_cast<std::size_t>(timing_.channels) * 2;
    const auto gathered = static_cast<std::int64_t>(gathered_sound.size() / frame_bytes);
    if (gathered == 0) {
        return;
    }
    const double rate = timing_.sample_rate;
    const double last_length =
        static_cast<double>(std::clamp<std::int64_t>(last_sound_frames, 1, gathered)) / rate;
    const double clock_before = stamps_clock_.offset;
    const TimeLine::Place last =
        sound_line_.place(last_sound.times, last_length, seconds(last_sound.at));
    // The clock both lines share may have learnt the sound's smaller delay (a picture is
    // decoded and comes later than the sound stamped beside it): the first picture moves
    // with it, or the sound from its instant on is cut short and the next pictures are
    // dropped.
    if (picture_line_.on_shared_clock()) {
        offset_ -= stamps_clock_.offset - clock_before;
    }
    const double end = last.start + last_length;
    const double picture_place = -offset_;  // where the first picture is now on the line
    const double begin = end - static_cast<double>(gathered) / rate;
    // Older sound than the picture is left out (the relay adds no latency); sound that
    // begins after it begins after that much silence.
    const double skipped =
        std::clamp(picture_place - begin, 0.0, static_cast<double>(gathered) / rate);
    const auto kept = static_cast<std::size_t>(
        std::max<std::int64_t>(0, gathered - std::llround(skipped * rate)));
    if (begin > picture_place) {
        write_silence(std::min(begin - picture_place, kLossAfter));
    }
    if (kept > 0) {
        write_sound(
            ByteBuffer(gathered_sound.end() - static_cast<std::ptrdiff_t>(kept * frame_bytes),
                       gathered_sound.end()));
        offset_ = sound_written() - end;
    }
    // With no sound gathered from the picture's instant on, the sound that follows is cut
    // to begin there.
    starting_ = kept == 0;
    sound_end_ = end;
    last_sound_at_ = last_sound.at;
}

void AvFeed::live_picture(SharedBuffer picture, std::int32_t fps_numerator,
                          std::int32_t fps_denominator, Arrival arrival) {
    const std::lock_guard lock(mutex_);
    const bool declared = fps_numerator >= 1 && fps_denominator >= 1;
    const double length =
        declared ? static_cast<double>(fps_denominator) / fps_numerator : period();
    const TimeLine::Place place = place_on(picture_line_, arrival, length);
    // Encoder pictures per source picture: 1 at the same rate, 1/2 for a source twice as
    // fast (every other picture dropped), 2 for one half as fast (each written twice).
    rate_credit_ += declared ? (static_cast<double>(timing_.fps_numerator) * fps_denominator) /
                                   (static_cast<double>(timing_.fps_denominator) * fps_numerator)
                             : 1.0;
    const auto owed = static_cast<std::int64_t>(std::floor(rate_credit_ + 1e-9));
    rate_credit_ -= static_cast<double>(owed);
    const double T = period();
    const double end = place.start + length;
    picture_end_ = end;
    last_picture_at_ = arrival.at;
    // A stretch left out goes on until both queues have room; then both inputs go on from
    // this picture.
    bool resumed = false;
    if (leaving_out_) {
        if (!queues_have_room()) {
            leave_out_picture();
            return;
        }
        leaving_out_ = false;
        go_on_from(place.start);
        if (leaving_out_) {  // the sound queue refused the silence that makes it up
            leave_out_picture();
            return;
        }
        resumed = true;
    }
    // How far the encoder's count would run past where this picture ends on the time line.
    double off = pictures_written() + static_cast<double>(owed) * T - (end + offset_);
    const bool sound_covers = sound_ != nullptr && sound_written() > end + offset_ - kLossAfter;
    if (!resumed && (off > kLossAfter || (off < -kLossAfter && !sound_covers))) {
        // Far off with nothing written in between: a loss, or a line that starts again
        // elsewhere. The count goes on from where both inputs got to, and the sound is not
        // missing before it had the time to come.
        go_on_from(place.start);
        sound_end_ = place.start;
        last_sound_at_ = arrival.at;
        resumed = true;
    }
    if (resumed) {
        off = pictures_written() + static_cast<double>(owed) * T - (end + offset_);
    }
    std::int64_t extra = 0;  // the last picture again, for the slots before this one
    std::int64_t copies = owed;
    if (off > T) {
        copies = std::max<std::int64_t>(0, copies - std::llround(off / T));
    } else if (off < -T || (resumed && off < -T / 2)) {
        extra = std::llround(-off / T);
    }
    if (last_picture_ == nullptr) {
        copies += extra;
        extra = 0;
    }
    const double pictures_before = pictures_written();
    bool refused = false;
    for (std::int64_t copy = 0; copy < std::min(extra, kMostCopies) && !refused; ++copy) {
        refused = !write_picture(last_picture_);
    }
    // A copy the picture queue refuses ends the copies: the rest would be made only to be
    // dropped (a source declaring one picture in ten seconds asks for 300).
    for (std::int64_t copy = 0; copy < std::min(copies, kMostCopies) && !refused; ++copy) {
        refused = !write_picture(picture);
    }
    if (refused && pictures_written() == pictures_before &&
        std::min(extra, kMostCopies) + std::min(copies, kMostCopies) == 1) {
        // A single live picture refused: the queue was full before it came, the encoder
        // falls behind. The sound of the pictures written still goes beside them; from this
        // picture on a stretch of both is left out.
        leaving_out_ = true;
    } else if (refused) {
        // Copies that overflow the queue (the repeats after a hold) say nothing of the
        // encoder: the count goes on from the pictures it took.
        offset_ = pictures_written() - end;
    }
    if (resumed) {
        write_held_sound();
    }
    if (!leaving_out_ && sound_ != nullptr && since(arrival.at, last_sound_at_) > kMissingAfter &&
        picture_end_ - sound_end_ > kMissingAfter) {
        silence_up_to_pictures();
    }
}

void AvFeed::place_sound(ByteBuffer bytes, std::int64_t frames, Arrival arrival) {
    if (sound_ == nullptr || frames <= 0) {
        return;
    }
    const double length = static_cast<double>(frames) / timing_.sample_rate;
    const TimeLine::Place place = place_on(sound_line_, arrival, length);
    // A stretch left out ends at a picture; while the pictures stay away (a source that
    // pauses them), at the sound once the queues have room, and the last picture holds its
    // pace again.
    if (leaving_out_ && queues_have_room() && since(arrival.at, last_picture_at_) > kMissingAfter) {
        leaving_out_ = false;
        drop_held_sound();
        go_on_from(place.start);
    }
    if (leaving_out_) {
        hold_sound(std::move(bytes), place, length, arrival);
        return;
    }
    write_placed_sound(std::move(bytes), frames, place, length, arrival);
}

void AvFeed::write_placed_sound(ByteBuffer bytes, std::int64_t frames, TimeLine::Place place,
                                double length, Arrival arrival) {
    // A gap on the sound's time line is silence; sound that lies before the sound written
    // (it came late, after silence stood in) is written as it is.
    double gap = place.start + offset_ - sound_written();
    const double tolerance = std::max(length / 2, 0.01);
    if (starting_ && !place.new_line && gap < 0.0) {
        const auto cut = std::min<std::int64_t>(frames, std::llround(-gap * timing_.sample_rate));
        if (cut == frames) {
            return;
        }
        const std::size_t frame_bytes = static_cast<std::size_t>(timing_.channels) * 2;
        bytes.erase(bytes.begin(),
                    bytes.begin() +
                        static_cast<std::ptrdiff_t>(static_cast<std::size_t>(cut) * frame_bytes));
        place.start += static_cast<double>(cut) / timing_.sample_rate;
        length -= static_cast<double>(cut) / timing_.sample_rate;
        gap = 0.0;
    }
    starting_ = false;
    if (!place.new_line && gap > tolerance) {
        const double pictures_ahead = pictures_written() - sound_written();
        const bool lost = gap > kLossAfter && pictures_ahead < gap - kLossAfter;
        write_silence(lost ? std::clamp(pictures_ahead, 0.0, gap) : gap);
        if (lost) {
            picture_end_ = place.start;  // the pictures, lost too, may still come
            last_picture_at_ = arrival.at;
        }
    }
    if (!leaving_out_ && write_sound(std::move(bytes))) {
        offset_ = sound_written() - (place.start + length);
    }
    sound_end_ = place.start + length;
    last_sound_at_ = arrival.at;
    // Pictures missing while the sound goes on (a source that pauses its pictures): the
    // last picture holds the sound's pace.
    if (!leaving_out_ && since(arrival.at, last_picture_at_) > kMissingAfter &&
        sound_end_ - picture_end_ > kMissingAfter) {
        repeat_up_to(sound_written());
    }
}

// Sound that comes while a stretch is left out. What lies beside the pictures written
// before the stretch is written there; the frame is held in case the stretch ends before
// its time has passed.
void AvFeed::hold_sound(ByteBuffer bytes, TimeLine::Place place, double length, Arrival arrival) {
    if (!place.new_line) {
        write_sound_up_to(bytes, place.start, pictures_written());
    }
    sound_end_ = place.start + length;
    last_sound_at_ = arrival.at;
    held_sound_bytes_ += bytes.size();
    held_sound_.push_back({std::move(bytes), place, length, arrival});
    while (held_sound_.size() > 1 && held_sound_bytes_ > most_held_sound_bytes()) {
        pop_held_sound();
    }
}

std::size_t AvFeed::most_held_sound_bytes() const {
    return static_cast<std::size_t>(kMissingAfter * timing_.sample_rate) *
           static_cast<std::size_t>(timing_.channels) * 2;
}

void AvFeed::pop_held_sound() {
    held_sound_bytes_ -= held_sound_.front().bytes.size();
    held_sound_.pop_front();
    sound_->left_out(1);
}

void AvFeed::drop_held_sound() {
    while (!held_sound_.empty()) {
        pop_held_sound();
    }
}

// At the end of a stretch left out: the sound held, from the first picture's instant on.
void AvFeed::write_held_sound() {
    const std::size_t frame_bytes = static_cast<std::size_t>(timing_.channels) * 2;
    // Should the sound queue refuse on the way, the next stretch begins: the rest stays held.
    while (!held_sound_.empty() && !leaving_out_) {
        HeldSound sound = std::move(held_sound_.front());
        held_sound_.pop_front();
        held_sound_bytes_ -= sound.bytes.size();
        const auto frames = static_cast<std::int64_t>(sound.bytes.size() / frame_bytes);
        write_placed_sound(std::move(sound.bytes), frames, sound.place, sound.length,
                           sound.arrival);
    }
}

// The part of a sound frame beginning at `start` on the time line that falls between the
// sound written and the count `until`, after silence where it begins later. False when the
// sound queue refused.
bool AvFeed::write_sound_up_to(const ByteBuffer& bytes, double start, double until) {
    const std::size_t frame_bytes = static_cast<std::size_t>(timing_.channels) * 2;
    const auto frames = static_cast<std::int64_t>(bytes.size() / frame_bytes);
    const double rate = timing_.sample_rate;
    const double begin = start + offset_;
    const double gap = std::min(begin, until) - sound_written();
    const auto silence = std::llround(std::min(gap, kLossAfter) * rate);
    if (silence > 0 &&
        !write_sound(ByteBuffer(static_cast<std::size_t>(silence) * frame_bytes, 0))) {
        return false;
    }
    const std::int64_t skip =
        std::clamp<std::int64_t>(std::llround((sound_written() - begin) * rate), 0, frames);
    const std::int64_t kept = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::floor((until - sound_written()) * rate + 1e-6)), 0,
        frames - skip);
    if (kept == 0) {
        return true;
    }
    const auto first =
        bytes.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(skip) * frame_bytes);
    return write_sound(ByteBuffer(
        first, first + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(kept) * frame_bytes)));
}

void AvFeed::live_sound(ByteBuffer bytes, Arrival arrival) {
    const std::lock_guard lock(mutex_);
    const std::size_t frame_bytes = static_cast<std::size_t>(timing_.channels) * 2;
    const auto frames = static_cast<std::int64_t>(bytes.size() / frame_bytes);
    place_sound(std::move(bytes), frames, arrival);
}

void AvFeed::replaced_sound(std::int64_t sample_frames, std::int32_t sample_rate, Arrival arrival) {
    const std::lock_guard lock(mutex_);
    if (sample_rate <= 0 || sample_frames <= 0) {
        return;
    }
    // The same length at the encoder's rate, the fractions carried to the next frame.
    replaced_remainder_ +=
        static_cast<double>(sample_frames) * timing_.sample_rate / static_cast<double>(sample_rate);
    const double whole = std::floor(replaced_remainder_);
    replaced_remainder_ -= whole;
    const std::size_t frame_bytes = static_cast<std::size_t>(timing_.channels) * 2;
    const std::size_t queue_limit = sound_ != nullptr ? sound_->queue_limit() : 0;
    const std::size_t limit =
        queue_limit > 0 ? std::min(queue_limit, kSilenceLimitBytes) : kSilenceLimitBytes;
    const auto frames =
        static_cast<std::int64_t>(std::min(whole, static_cast<double>(limit / frame_bytes)));
    place_sound(ByteBuffer(static_cast<std::size_t>(frames) * frame_bytes, 0), frames, arrival);
}

bool AvFeed::push(ByteBuffer repeat) {
    return push_shared(std::make_shared<const ByteBuffer>(std::move(repeat)));
}

bool AvFeed::push_shared(SharedBuffer repeat) {
    return push_at(std::move(repeat), Clock::now());
}

bool AvFeed::push_at(SharedBuffer repeat, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const double T = period();
    // The source is away while a stretch is left out: once the queues have room, the
    // repeats go on from where both inputs got to.
    if (leaving_out_) {
        if (!queues_have_room()) {
            return false;
        }
        leaving_out_ = false;
        drop_held_sound();
        go_on_from(seconds(now));
    }
    // Where the pictures would be had the source gone on since its last media.
    const double target = seconds(now) + offset_;
    // Sound that came within kMissingAfter still flows; sound gone for longer than a hold
    // lasts is lost with the pictures, and silence goes with the repeats. In between the
    // repeats run ahead: should the sound come after all, it was late, and it is written
    // as it is.
    const double sound_gone = since(now, last_sound_at_);
    const bool sound_flows = sound_ != nullptr && sound_gone <= kMissingAfter;
    const bool sound_lost = sound_ != nullptr && sound_gone > kLossAfter;
    const SharedBuffer held = last_picture_ != nullptr ? last_picture_ : std::move(repeat);
    bool pushed = false;
    for (std::int64_t copy = 0; copy < kMostCopies; ++copy) {
        if (pictures_written() + T > target + T / 2) {
            break;
        }
        // Sound that still flows covers the time: the pictures wait for it, not the clock.
        if (sound_flows && pictures_written() + T > sound_written() + 1.5 * T) {
            break;
        }
        if (!write_picture(held)) {
            break;
        }
        pushed = true;
        if (sound_lost) {
            silence_up_to_pictures();  // the silence goes with each repeat
        }
    }
    return pushed;
}

std::int64_t AvFeed::pictures() const {
    const std::lock_guard lock(mutex_);
    return pictures_;
}

std::int64_t AvFeed::sample_frames() const {
    const std::lock_guard lock(mutex_);
    return sample_frames_;
}

}  // namespace tolvrane
