// The Opus decoder: multistream packets through libopus into planar float sound.
#include "codecs/audio/opus_audio.hpp"

#include <opus/opus_multistream.h>

#include <climits>

#include "codecs/sample_conversion.hpp"

namespace Processing::QIV::Codecs::details::audio_codec_impl {

// Decodes each Opus packet at submit into one interleaved float buffer, which get_output spreads
// into planar channels. That buffer, decoded_, is also the state flag: while it holds samples,
// submit refuses another packet, and a successful get_output empties it. Sample rate and channel
// count are fixed at construction, and later frames must match them.
void opus::decoder_deleter::operator()(OpusMSDecoder* d) const {
    opus_multistream_decoder_destroy(d);
}

opus::opus(const audio_frame_header& in, std::uint8_t*, std::uint64_t, std::uint64_t) {
    // 255 channels is the most that the mapping table holds.
    if (in.fourcc != fourcc::Opus || in.channels >= 256 || in.channels <= 0)
        return;
    const int m = in.channels;
    unsigned char mapping[255];
    for (int c = 0; c < m; ++c)
        mapping[c] = static_cast<unsigned char>(c);
    int error = OPUS_OK;
    // Streams plus coupled streams add up to the channel count: 5 channels give 3 streams, 2 of
    // them coupled, so 2 * 2 + 1 = 5.
    decoder_.reset(
        opus_multistream_decoder_create(in.sample_rate, m, (m + 1) / 2, m / 2, mapping, &error));
    if (!decoder_ || error != OPUS_OK) {
        decoder_.reset();
        return;
    }
    sample_rate_ = in.sample_rate;
    channels_ = m;
    not_accepted_ = false;
}

bool opus::submit(audio_frame_header& out, const audio_frame_header& given, std::uint8_t* data,
                  std::uint64_t size) {
    const audio_frame_header in = given;  // `out` may be the same record
    out = audio_frame_header::zero();
    if (not_accepted_ || in.fourcc != fourcc::Opus || in.sample_rate != sample_rate_ ||
        in.channels != channels_ || !decoded_.empty())
        return false;
    // libopus takes a null packet as a lost one and would conceal it with made-up sound, so it is
    // refused here; the upper bound keeps the cast to opus_int32 exact.
    if (data == nullptr || size == 0 || size > INT_MAX)
        return false;
    decoded_.resize(static_cast<std::size_t>(channels_) * max_samples_per_channel);
    const int n = opus_multistream_decode_float(decoder_.get(), data, static_cast<opus_int32>(size),
                                                decoded_.data(), max_samples_per_channel, 0);
    // The buffer is emptied on failure too, or the next submit would be refused as if output were
    // waiting.
    if (n < 1) {
        decoded_.clear();
        return false;
    }
    // Trimmed to what was decoded, because get_output compares this size with the request: 960
    // stereo samples leave 1920 floats, or 7680 bytes in data_size.
    decoded_.resize(static_cast<std::size_t>(n) * channels_);
    out.header_size = 48;
    out.data_size = static_cast<std::uint32_t>(channels_ * 4 * n);
    out.fourcc = fourcc::FLTp;
    out.samples = n;
    out.channels = channels_;
    out.sample_rate = sample_rate_;
    out.timecode = in.timecode;
    out.timestamp = in.timestamp;
    out.metadata = in.metadata;
    return true;
}

bool opus::get_output(audio_frame_header& out, const audio_frame_header& asked,
                      std::uint8_t* destination, std::int64_t stride) {
    const audio_frame_header request = asked;  // `out` may be the same record
    out = audio_frame_header::zero();
    // With nothing waiting, a request for 0 samples matches the empty buffer and succeeds, even
    // with a null destination.
    if (request.fourcc != fourcc::FLTp || request.channels != channels_ ||
        request.sample_rate != sample_rate_ || request.samples < 0 ||
        static_cast<std::uint64_t>(request.channels) *
                static_cast<std::uint64_t>(request.samples) !=
            decoded_.size())
        return false;
    if (!decoded_.empty() && destination == nullptr)
        return false;
    float_interleaved_to_planar(decoded_.data(), reinterpret_cast<float*>(destination), stride,
                                request.samples, channels_, 1.0f);
    decoded_.clear();
    return true;
}

}  // namespace Processing::QIV::Codecs::details::audio_codec_impl
