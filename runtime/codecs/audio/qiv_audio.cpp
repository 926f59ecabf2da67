// The decoder of the runtime's own "fowt" sound format: scaled int16 groups to float.
#include "codecs/audio/qiv_audio.hpp"

#include <cstring>

#include "codecs/sample_conversion.hpp"

namespace Processing::QIV::Codecs::details::audio_codec_impl {

// Expands int16 samples to planar float with one scale per channel. submit does no decoding: it
// keeps the caller's pointer, the size and the descriptor, and get_output runs decode on them, so
// the bytes must stay valid in between. A successful get_output forgets the frame, while a refused
// one leaves it waiting.
qiv_audio::qiv_audio(const audio_frame_header& in, std::uint8_t*, std::uint64_t, std::uint64_t) {
    not_accepted_ = in.fourcc != fourcc::fowt;
}

bool qiv_audio::submit(audio_frame_header& out, const audio_frame_header& in, std::uint8_t* data,
                       std::uint64_t size) {
    // A second submit before get_output replaces the waiting frame.
    data_ = data;
    size_ = size;
    kept_ = in;
    out = in;
    out.fourcc = fourcc::FLTp;
    return true;
}

bool qiv_audio::decode(const std::uint8_t* payload, std::uint64_t size, std::int32_t channels,
                       std::int32_t samples, float* destination, std::int64_t stride) {
    if (payload == nullptr || destination == nullptr || channels <= 0 || samples < 0)
        return false;
    const std::uint64_t m = static_cast<std::uint64_t>(channels);
    const std::uint64_t n = static_cast<std::uint64_t>(samples);
    // Also keeps the subtraction size - 4 * m below from wrapping around.
    if (size < 4 * m)
        return false;
    std::uint64_t coded = 0;  // K: channels that carry samples
    for (std::uint64_t c = 0; c < m; ++c) {
        float scale;
        // Copied bytewise because the payload need not be aligned for float.
        std::memcpy(&scale, payload + 4 * c, 4);
        if (scale != 0.0f)
            ++coded;  // NaN compares unequal, so it counts as coded
    }
    // m < 2^31 and n < 2^31, so 2 * n * coded < 2^63.
    if (size - 4 * m < 2 * n * coded)
        return false;

    const std::uint8_t* samples_start = payload + 4 * m;
    std::uint64_t slot = 0;
    for (std::uint64_t c = 0; c < m; ++c) {
        float scale;
        std::memcpy(&scale, payload + 4 * c, 4);
        auto* block = reinterpret_cast<float*>(reinterpret_cast<std::uint8_t*>(destination) +
                                               static_cast<std::int64_t>(c) * stride);
        if (scale == 0.0f) {
            std::memset(block, 0, n * sizeof(float));
            continue;
        }
        // Samples of the coded channels are interleaved, so a channel starts at its slot and steps
        // by coded values. With scales 0.5, 0 and 1, channel 2 uses slot 1 and step 2. A sample of
        // 32767 becomes the scale itself.
        s16_gather_to_float(samples_start + 2 * slot, static_cast<std::int64_t>(coded), block,
                            samples, scale / 32767.0f);
        ++slot;
    }
    return true;
}

bool qiv_audio::get_output(audio_frame_header& out, const audio_frame_header& asked,
                           std::uint8_t* destination, std::int64_t stride) {
    const audio_frame_header request = asked;  // `out` may be the same record
    out = audio_frame_header::zero();
    // No waiting frame is not an error: the answer is true with a zero header, and the destination
    // stays untouched.
    if (data_ == nullptr || size_ == 0)
        return true;
    if (request.samples != kept_.samples || request.channels != kept_.channels ||
        request.fourcc != fourcc::FLTp)
        return false;
    // A payload shorter than its own descriptor says is refused rather than over-read.
    if (!decode(data_, size_, kept_.channels, kept_.samples, reinterpret_cast<float*>(destination),
                stride))
        return false;
    data_ = nullptr;
    size_ = 0;
    kept_ = audio_frame_header::zero();
    return true;
}

}  // namespace Processing::QIV::Codecs::details::audio_codec_impl
