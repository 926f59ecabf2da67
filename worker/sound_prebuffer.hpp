// Sound gathered before the encoder starts, so its first second is not cut off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvrane {

class SoundPrebuffer {
public:
    // 200 ms of 48 kHz stereo 16-bit sound: enough to start the encoder.
    static constexpr std::size_t kReadyBytes = 38'400;
    // What is kept at most while no picture has come yet: the newest sound wins.
    static constexpr std::size_t kLimitBytes = 8 * kReadyBytes;

    // Appends interleaved 16-bit samples (little-endian bytes) of one layout. Sound of
    // another rate or channel count than what is held replaces it, since the encoder
    // reads one layout. Beyond kLimitBytes the oldest whole sample frames go.
    void append(const std::vector<std::uint8_t>& bytes, std::int32_t sample_rate,
                std::int32_t channels);

    bool ready() const { return bytes_.size() >= kReadyBytes; }
    bool empty() const { return bytes_.empty(); }
    std::size_t size() const { return bytes_.size(); }
    std::int32_t sample_rate() const { return sample_rate_; }
    std::int32_t channels() const { return channels_; }

    // Hands the gathered bytes over and starts empty again.
    std::vector<std::uint8_t> take();

private:
    std::vector<std::uint8_t> bytes_;
    std::int32_t sample_rate_ = 0;
    std::int32_t channels_ = 0;
};

}  // namespace tolvrane
