// Sound gathered before the encoder starts, so its first second is not cut off.
#include "sound_prebuffer.hpp"

#include <algorithm>
#include <utility>

namespace tolvrane {

// Gathers sound in one byte vector, trimmed at the front by append and emptied by take, which
// leaves the rate and channel count readable.
void SoundPrebuffer::append(const std::vector<std::uint8_t>& bytes, std::int32_t sample_rate,
                            std::int32_t channels) {
    if (bytes.empty() || channels <= 0) {
        return;
    }
    if (sample_rate != sample_rate_ || channels != channels_) {
        bytes_.clear();
        sample_rate_ = sample_rate;
        channels_ = channels;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    if (bytes_.size() > kLimitBytes) {
        const std::size_t frame = static_cast<std::size_t>(channels) * 2;
        std::size_t excess = bytes_.size() - kLimitBytes;
        // Stereo frames are 4 bytes: an excess of 10 rounds up to 12, while 12 stays 12 through
        // the outer remainder.
        excess += (frame - excess % frame) % frame;  // whole sample frames only
        excess = std::min(excess, bytes_.size());
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(excess));
    }
}

std::vector<std::uint8_t> SoundPrebuffer::take() {
    std::vector<std::uint8_t> taken = std::move(bytes_);
    // A moved-from vector's content is unspecified, so only this clear guarantees the empty start.
    bytes_.clear();
    return taken;
}

}  // namespace tolvrane
