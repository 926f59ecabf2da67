// Holds the current audio decoder and re-creates it when the sound format changes.
#include "codecs/audio_codec_holder.hpp"

#include "codecs/audio/ffmpeg_audio.hpp"
#include "codecs/audio/opus_audio.hpp"
#include "codecs/audio/qiv_audio.hpp"
#include "codecs/codec_holder_common.hpp"
#include "codecs/video_codec_holder.hpp"

namespace Processing::QIV::Codecs {

// Chooses a decoder for a sound format and keeps it for as long as that format lasts. The factory
// offers the first frame to each candidate, and the holder compares every frame within the size
// bound with last_input_ to decide between the held codec and a new one. get_output goes to
// whatever codec the last decode left.
std::shared_ptr<codec_interface::audio> audio_codec_factory(const audio_frame_header& in,
                                                            std::uint8_t* data, std::uint64_t size,
                                                            std::uint64_t options) {
    using namespace details;
    using namespace details::audio_codec_impl;
    using iface = codec_interface::audio;
    return factory_with_ffmpeg_retry(
        options, decoder_option_ffmpeg, [&](std::uint64_t opts) -> std::shared_ptr<iface> {
            // Each constructor checks the FourCC itself and no two accept the same one, so the
            // order does not change which decoder wins.
            if (auto c = make_if_accepted<qiv_audio, iface>(in, data, size, opts))
                return c;
            if (auto c = make_if_accepted<opus, iface>(in, data, size, opts))
                return c;
            return make_if_accepted<ffmpeg, iface>(in, data, size, opts);
        });
}

audio_codec_holder::audio_codec_holder(std::uint64_t options) : options_(options) {}

void audio_codec_holder::reset() {
    codec_.reset();
    // Clearing the format as well makes the next real frame count as new; otherwise it would match
    // the old format and fail for want of a codec.
    last_input_ = audio_frame_header::zero();
}

bool audio_codec_holder::decode(audio_frame_header& out, const audio_frame_header& in,
                                std::uint8_t* data, std::uint64_t size) {
    // Runs before the format comparison, so an oversized frame disturbs neither the held codec nor
    // the recorded format.
    if (!audio_frame_within_bound(in.samples, in.channels))
        return false;
    const bool same = in.fourcc == last_input_.fourcc && in.channels == last_input_.channels &&
                      in.sample_rate == last_input_.sample_rate;
    return details::holder_decode(codec_, last_input_, options_, same, audio_codec_factory, out, in,
                                  data, size);
}

bool audio_codec_holder::get_output(audio_frame_header& out, const audio_frame_header& request,
                                    std::uint8_t* destination, std::int64_t stride) {
    return details::holder_get_output(codec_, out, request, destination, stride);
}

}  // namespace Processing::QIV::Codecs
