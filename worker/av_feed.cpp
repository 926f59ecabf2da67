// Pictures and sound into the encoder in step, by counts.
#include "av_feed.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolvrane {

namespace {

// The lead of the sound over the pictures is held within these many picture periods: a
// sound frame or a picture moves it by its own length, so the band must be wider than one
// picture and one sound frame together.
constexpr double kMostLeadPeriods = 1.5;
// Live pictures that one source picture may stand for (a source far slower than the
// encoder), and repeats one round of the freeze may make up (ten seconds at 30/s).
constexpr std::int64_t kMostCopies = 300;

}  // namespace

AvFeed::AvFeed(AsyncPipeWriter& video, AsyncPipeWriter* sound, EncoderTiming timing,
               HeldPicture held_picture)
    : video_(video), sound_(sound), timing_(timing), held_picture_(std::move(held_picture)) {}

double AvFeed::picture_period() const {
    return static_cast<double>(timing_.fps_denominator) / timing_.fps_numerator;
}

double AvFeed::lead() const {
    if (sound_ == nullptr) {
        return 0.0;
    }
    return static_cast<double>(sample_frames_) / timing_.sample_rate -
           static_cast<double>(pictures_) * picture_period();
}

bool AvFeed::sound_missing(Clock::time_point now) const {
    return sound_ != nullptr && now - last_sound_ > kSoundMissingAfter;
}

bool AvFeed::push_picture(ByteBuffer picture) {
    if (picture.empty() || !video_.push(std::move(picture))) {
        return false;
    }
    ++pictures_;
    return true;
}

void AvFeed::push_sound(ByteBuffer bytes) {
    const std::size_t frame_bytes = static_cast<std::size_t>(timing_.channels) * 2;
    const auto frames = static_cast<std::int64_t>(bytes.size() / frame_bytes);
    if (sound_ != nullptr && !bytes.empty() && sound_->push(std::move(bytes))) {
        sample_frames_ += frames;
    }
}

void AvFeed::push_silence(std::int64_t sample_frames) {
    const std::size_t frame_bytes = static_cast<std::size_t>(timing_.channels) * 2;
    // Nor more than the sound queue would take: a buffer beyond its bound is dropped.
    const std::size_t queue_limit = sound_ != nullptr ? sound_->queue_limit() : 0;
    const std::size_t limit =
        queue_limit > 0 ? std::min(queue_limit, kSilenceLimitBytes) : kSilenceLimitBytes;
    const auto most = static_cast<std::int64_t>(limit / frame_bytes);
    const std::int64_t frames = std::min(sample_frames, most);
    if (frames > 0) {
        push_sound(ByteBuffer(static_cast<std::size_t>(frames) * frame_bytes, 0));
    }
}

// Silence up to the pictures written, once the sound has been missing for a while: the
// encoder would otherwise wait on its sound input and stall its output.
void AvFeed::fill_missing_sound(Clock::time_point now) {
    const double behind = -lead();
    if (sound_missing(now) && behind > 0.0) {
        push_silence(std::llround(behind * timing_.sample_rate));
    }
}

void AvFeed::mark_media(Clock::time_point now) {
    last_media_ = now;
    position_at_last_media_ = std::max(
        static_cast<double>(pictures_) * picture_period(),
        sound_ != nullptr ? static_cast<double>(sample_frames_) / timing_.sample_rate : 0.0);
}

void AvFeed::start(ByteBuffer picture, const ByteBuffer& gathered_sound, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    last_sound_ = now;
    push_picture(std::move(picture));
    if (sound_ != nullptr) {
        const std::size_t frame_bytes = static_cast<std::size_t>(timing_.channels) * 2;
        const auto period_frames =
            static_cast<std::size_t>(std::llround(picture_period() * timing_.sample_rate));
        const std::size_t kept =
            std::min(gathered_sound.size() / frame_bytes, period_frames) * frame_bytes;
        push_sound(ByteBuffer(gathered_sound.end() - static_cast<std::ptrdiff_t>(kept),
                              gathered_sound.end()));
    }
    mark_media(now);
}

void AvFeed::live_picture(ByteBuffer picture, std::int32_t fps_numerator,
                          std::int32_t fps_denominator, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const bool declared = fps_numerator >= 1 && fps_denominator >= 1;
    // Encoder pictures per source picture: 1 at the same rate, 1/2 for a source twice as
    // fast (every other picture dropped), 2 for one half as fast (each written twice).
    rate_credit_ += declared ? (static_cast<double>(timing_.fps_numerator) * fps_denominator) /
                                   (static_cast<double>(timing_.fps_denominator) * fps_numerator)
                             : 1.0;
    const auto owed = static_cast<std::int64_t>(std::floor(rate_credit_ + 1e-9));
    rate_credit_ -= static_cast<double>(owed);
    const std::int64_t copies = std::min(owed, kMostCopies);
    const double period = picture_period();
    for (std::int64_t copy = 0; copy < copies; ++copy) {
        // Ahead of sound that still flows: the sound is late or the source sends more
        // pictures than it declares; this picture would take the pictures too far ahead.
        if (sound_ != nullptr && !sound_missing(now) &&
            lead() - period < -kMostLeadPeriods * period) {
            break;
        }
        // A copy the picture queue refuses ends the copies: the rest would be made only to
        // be dropped (a source declaring one picture in ten seconds asks for 300).
        const bool queued = copy + 1 < copies ? push_picture(ByteBuffer(picture))
                                              : push_picture(std::move(picture));
        if (!queued) {
            break;
        }
    }
    fill_missing_sound(now);
    mark_media(now);
}

void AvFeed::repeat_while_sound_ahead(ByteBuffer first) {
    const double period = picture_period();
    ByteBuffer held = std::move(first);
    for (std::int64_t copy = 0; copy < kMostCopies && lead() > kMostLeadPeriods * period; ++copy) {
        if (held.empty()) {
            held = held_picture_ ? held_picture_() : ByteBuffer{};
            if (held.empty()) {
                return;
            }
        }
        ByteBuffer repeat = held;
        if (!push_picture(std::move(repeat))) {
            return;  // the picture queue is full: the encoder is not keeping up anyway
        }
    }
}

void AvFeed::live_sound(ByteBuffer bytes, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    last_sound_ = now;
    push_sound(std::move(bytes));
    repeat_while_sound_ahead({});
    mark_media(now);
}

void AvFeed::replaced_sound(std::int64_t sample_frames, std::int32_t sample_rate,
                            Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    if (sample_rate <= 0 || sample_frames <= 0) {
        return;
    }
    // The same length at the encoder's rate, the fractions carried to the next frame.
    replaced_remainder_ +=
        static_cast<double>(sample_frames) * timing_.sample_rate / static_cast<double>(sample_rate);
    const double whole = std::floor(replaced_remainder_);
    replaced_remainder_ -= whole;
    last_sound_ = now;
    push_silence(static_cast<std::int64_t>(whole));
    repeat_while_sound_ahead({});
    mark_media(now);
}

bool AvFeed::push(ByteBuffer repeat) {
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    const double period = picture_period();
    // Where the media would be had it gone on since the last live picture or sound.
    const double target =
        position_at_last_media_ + std::chrono::duration<double>(now - last_media_).count();
    bool pushed = false;
    for (std::int64_t copy = 0; copy < kMostCopies; ++copy) {
        const double written = static_cast<double>(pictures_) * period;
        if (written + period > target + period / 2) {
            break;
        }
        // Sound that still flows covers the time: the pictures wait for it, not the clock.
        if (sound_ != nullptr && !sound_missing(now) &&
            lead() - period < -kMostLeadPeriods * period) {
            break;
        }
        ByteBuffer copy_of_repeat = repeat;
        if (!push_picture(std::move(copy_of_repeat))) {
            break;
        }
        pushed = true;
        fill_missing_sound(now);  // the silence goes with each repeat, the first included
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
