// The AAC decoder: compressed frames through libavcodec into planar float sound.
#include "codecs/audio/ffmpeg_audio.hpp"

#include "codecs/sample_conversion.hpp"

namespace Processing::QIV::Codecs::details::audio_codec_impl {

// Builds an AAC decoder from the first frame of a format, then turns compressed frames into planar
// float. The constructor refuses by returning early, because only its last step clears
// not_accepted_. After that, submit sends one payload and calls receive, which leaves the decoded
// frame inside session_ and describes it in the out header. get_output copies the samples out of
// that same session frame and calls receive again for the next one, so it depends on the receive
// before it.
ffmpeg::ffmpeg(const audio_frame_header& in, std::uint8_t* data, std::uint64_t size,
               std::uint64_t) {
    const auto& f = session_.api();
    if (!f.ready() || in.fourcc != fourcc::compressed_audio)
        return;
    if (in.channels <= 0)
        return;
    const AVCodec* decoder = f.avcodec_find_decoder_by_name("aac");
    if (!decoder)
        return;
    parameters_ = f.avcodec_parameters_alloc();
    if (!parameters_)
        return;
    parameters_->codec_type = AVMEDIA_TYPE_AUDIO;
    parameters_->codec_id = AV_CODEC_ID_AAC;
    // An AAC-LC access unit carries 1024 samples per channel.
    parameters_->frame_size = 1024;
    parameters_->sample_rate = in.sample_rate;
    // The descriptor carries only a channel count, so the speaker layout is FFmpeg's default for
    // that count.
    f.av_channel_layout_default(&parameters_->ch_layout, in.channels);
    parameters_->codec_tag = in.fourcc;
    if (!session_.create_context(decoder))
        return;
    // This has to come before the extra data is installed: avcodec_parameters_to_context replaces
    // the context's own extradata with that of the parameters, which have none here.
    if (f.avcodec_parameters_to_context(session_.context(), parameters_) < 0)
        return;
    const auto header = compressed_frame_header::parse(data, size);
    // A first frame that is no key frame, or has no usable header, still opens the decoder; submit
    // installs the configuration when a key frame brings it.
    if (header && header->key_frame()) {
        const auto extra = audio_extra_data(in, data, size);
        if (!extra.empty() && !session_.install_extra_data(extra))
            return;
    }
    session_.context()->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (!session_.open(decoder))
        return;
    not_accepted_ = false;
}

ffmpeg::~ffmpeg() {
    // session_ is a member, so its function table still exists while this destructor body runs.
    if (parameters_)
        session_.api().avcodec_parameters_free(&parameters_);
}

bool ffmpeg::submit(audio_frame_header& out, const audio_frame_header& given, std::uint8_t* data,
                    std::uint64_t size) {
    const audio_frame_header in = given;  // `out` may be the same record
    out = audio_frame_header::zero();
    if (not_accepted_)
        return false;
    // A frame whose header does not fit what was received is refused before any field is used.
    const auto header = compressed_frame_header::parse(data, size);
    if (!header)
        return false;
    if (header->key_frame()) {
        // Each key frame may bring a new configuration, which has to be in place before its
        // payload is sent.
        const auto extra = audio_extra_data(in, data, size);
        if (!extra.empty() && !session_.install_extra_data(extra))
            return false;
    }
    if (session_.send(audio_payload(in, data, size), header->pts, header->dts,
                      header->key_frame()) != 0)
        return false;
    // Keyed by dts, so that receive can give a frame its own timecode and timestamp even when the
    // decoder returns it after later input.
    session_.add_record({header->dts, in.timecode, in.timestamp, {}});
    return receive(out, in);
}

bool ffmpeg::receive(audio_frame_header& out, const audio_frame_header& source) {
    out = audio_frame_header::zero();
    const int answer = session_.receive();
    // EAGAIN means the decoder wants more input: the frame counts as taken, and the zero header
    // says that nothing is ready.
    if (answer != 0)
        return answer == AVERROR(EAGAIN);
    const AVFrame* frame = session_.frame();
    out = source;
    out.fourcc = fourcc::FLTp;
    out.channels = frame->ch_layout.nb_channels;
    out.samples = frame->nb_samples;
    // Without a matching record the times copied from source stay in place.
    if (const auto* record = session_.match_record(frame->pkt_dts)) {
        out.timecode = record->timecode;
        out.timestamp = record->timestamp;
    }
    return true;
}

bool ffmpeg::get_output(audio_frame_header& out, const audio_frame_header& asked,
                        std::uint8_t* destination, std::int64_t stride) {
    const audio_frame_header request = asked;  // `out` may be the same record
    out = audio_frame_header::zero();
    const AVFrame* frame = session_.frame();
    // The request must repeat the waiting frame's sample and channel counts, since the copies
    // below are sized from the frame and not from the caller's buffer.
    if (not_accepted_ || destination == nullptr || frame == nullptr || frame->nb_samples <= 0 ||
        request.samples != frame->nb_samples || request.channels != frame->ch_layout.nb_channels ||
        request.fourcc != fourcc::FLTp)
        return false;
    const int samples = frame->nb_samples;
    const int channels = frame->ch_layout.nb_channels;
    auto* dst = reinterpret_cast<float*>(destination);
    switch (frame->format) {
        case AV_SAMPLE_FMT_FLTP:
            if (frame->extended_data == nullptr)
                return false;
            // The stride counts bytes, not floats: with 1024 samples and a stride of 4096, channel
            // 1 starts at byte 4096.
            for (int c = 0; c < channels; ++c)
                float_planar_copy_scaled(reinterpret_cast<const float*>(frame->extended_data[c]), 0,
                                         reinterpret_cast<float*>(destination + c * stride), 0,
                                         samples, 1, 1.0f);
            break;
        case AV_SAMPLE_FMT_FLT:
            float_interleaved_to_planar(reinterpret_cast<const float*>(frame->data[0]), dst, stride,
                                        samples, channels, 1.0f);
            break;
        case AV_SAMPLE_FMT_S16:
            s16_interleaved_to_float_planar(frame->data[0], dst, stride, samples, channels, 1.0f);
            break;
        default:
            return false;
    }
    // The samples are written: a failing follow-up receive does not undo that.
    if (!receive(out, request))
        out = audio_frame_header::zero();
    return true;
}

}  // namespace Processing::QIV::Codecs::details::audio_codec_impl
