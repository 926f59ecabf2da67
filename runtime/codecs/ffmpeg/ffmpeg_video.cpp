// The H.264, HEVC and VP9 decoder: packets through libavcodec into the caller's layout.
#include "codecs/ffmpeg/ffmpeg_video.hpp"

#include "codecs/video_codec_holder.hpp"

namespace Processing::QIV::Codecs::details::video_codec_impl {

// Feeds compressed packets to libavcodec and keeps at most one decoded picture waiting in the
// session's frame. The constructor sets up the decoder, and the object refuses all work unless
// every step succeeded. submit() sends a packet, queues its times and fetches a picture if one is
// ready, describing it in `out`. get_output() then converts that waiting picture into the caller's
// buffer and at once fetches the next one, so its `out` describes the picture after the one just
// written.
AVCodecID ffmpeg::codec_id_for(std::uint32_t code) {
    switch (code) {
        case fourcc::VP90:
            return AV_CODEC_ID_VP9;
        case fourcc::H264:
            return AV_CODEC_ID_H264;
        case fourcc::HEVC:
            return AV_CODEC_ID_HEVC;
        default:
            return AV_CODEC_ID_NONE;
    }
}

ffmpeg::ffmpeg(const video_frame_header& in, std::uint8_t* data, std::uint64_t size,
               std::uint64_t options) {
    const auto& f = session_.api();
    // Every early return from here on leaves not_accepted_ true, which makes submit() and
    // get_output() refuse. It is cleared at the very end, once the converter exists too.
    if (!f.ready() || (options & decoder_option_ffmpeg) == 0 ||
        size > static_cast<std::uint64_t>(INT64_MAX))
        return;
    const AVCodecID id = codec_id_for(in.fourcc);
    if (id == AV_CODEC_ID_NONE)
        return;
    const AVCodec* decoder = f.avcodec_find_decoder(id);
    if (!session_.create_context(decoder))
        return;
    AVCodecContext* context = session_.context();
    context->codec_tag = in.fourcc;
    context->width = in.width;
    context->height = in.height;
    // Extra data has to be in the context before open(), since FFmpeg reads it while opening the
    // decoder. Finding none is not an error: the decoder is then opened without it.
    if (is_long_gop_fourcc(in.fourcc) && video_is_entry_frame(in, data, size)) {
        const auto extra = video_extra_data(in, data, size);
        if (!extra.empty() && !session_.install_extra_data(extra))
            return;
    }
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    if (!session_.open(decoder))
        return;
    converter_ = color_conversion_impl::color_conversion_tessel::make();
    if (converter_)
        not_accepted_ = false;
}

bool ffmpeg::submit(video_frame_header& out, const video_frame_header& given, std::uint8_t* data,
                    std::uint64_t size) {
    const video_frame_header in = given;  // `out` may be the same record
    out = video_frame_header::zero();
    if (not_accepted_)
        return false;
    // Short or inconsistent headers are refused before any of their fields is used.
    const auto header = compressed_frame_header::parse(data, size);
    if (!header || !is_long_gop_fourcc(in.fourcc))
        return false;
    // A key frame may bring new extra data, so it replaces the old before the packet that depends
    // on it is sent.
    if (header->key_frame()) {
        const auto extra = video_extra_data(in, data, size);
        if (!extra.empty() && !session_.install_extra_data(extra))
            return false;
    }
    if (session_.send(video_payload(in, data, size), header->pts, header->dts,
                      header->key_frame()) != 0)
        return false;
    // Queued after a successful send, so a refused packet leaves no record behind. The key is the
    // decoding time given to the packet, which FFmpeg hands back as pkt_dts. The metadata is
    // copied because the picture may come out during a later call, when the caller's text may be
    // gone.
    session_.add_record({header->dts, in.timecode, in.timestamp,
                         in.metadata != nullptr ? std::string(in.metadata) : std::string()});
    return receive(out, in);
}

bool ffmpeg::receive(video_frame_header& out, const video_frame_header& source) {
    out = video_frame_header::zero();
    const int answer = session_.receive();
    // EAGAIN means the decoder needs more input: that is success with a zero `out`. Any other
    // nonzero answer is a failure.
    if (answer != 0)
        return answer == AVERROR(EAGAIN);
    const AVFrame* frame = session_.frame();
    out = source;
    out.width = frame->width;
    out.height = frame->height;
    out.has_alpha = frame->format == AV_PIX_FMT_YUVA422P ? 1 : 0;
    switch (frame->format) {
        case AV_PIX_FMT_YUV420P10LE:
        case AV_PIX_FMT_P010LE:
            out.fourcc = fourcc::P216;
            break;
        case AV_PIX_FMT_YUVA422P:
            out.fourcc = fourcc::UYVA;
            break;
        default:
            out.fourcc = fourcc::UYVY;
            break;
    }
    // Without a matching record the times and metadata of `source` stay. With one, the metadata
    // pointer refers to the record's own string and lasts until that record is dropped, by a later
    // match or by a full queue.
    if (const auto* record = session_.match_record(frame->pkt_dts)) {
        out.timecode = record->timecode;
        out.timestamp = record->timestamp;
        out.metadata = record->metadata.empty() ? nullptr : record->metadata.c_str();
    }
    return true;
}

bool ffmpeg::convert(const video_frame_header& request, std::uint8_t* destination,
                     std::int64_t stride) const {
    // Needs a converter and a waiting frame; get_output() checks for both through not_accepted_
    // and the frame's size before calling. Just the plane pointers and strides are copied here, so
    // the pixels are read straight from FFmpeg's frame.
    const AVFrame* frame = session_.frame();
    decoded_picture picture;
    for (int i = 0; i < 4; ++i) {
        picture.planes[i] = frame->data[i];
        picture.strides[i] = frame->linesize[i];
    }
    picture.width = frame->width;
    picture.height = frame->height;
    const color_conversion& c = *converter_;
    // The decoded format picks the reader, while the requested layout is passed on to the
    // converter. A format without a case is refused and nothing is written.
    switch (frame->format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            return c.from_planar420(picture, request, destination, stride);
        case AV_PIX_FMT_YUV422P:
            return c.from_planar422(picture, request, destination, stride);
        case AV_PIX_FMT_YUVA422P:
            return c.from_planar422_alpha(picture, request, destination, stride);
        case AV_PIX_FMT_NV12:
            return c.from_nv12(picture, request, destination, stride);
        case AV_PIX_FMT_YUV420P10LE:
            return c.from_planar16(picture, request, destination, stride);
        case AV_PIX_FMT_P010LE:
            return c.from_semiplanar16(picture, request, destination, stride);
        default:
            return false;
    }
}

bool ffmpeg::get_output(video_frame_header& out, const video_frame_header& asked,
                        std::uint8_t* destination, std::int64_t stride) {
    const video_frame_header request = asked;  // `out` may be the same record
    out = video_frame_header::zero();
    const AVFrame* frame = session_.frame();
    // A width of 0 means no picture is waiting, because FFmpeg resets the frame at the start of
    // each receive. The size must match exactly, as nothing is scaled here: a request for
    // 1920x1088 is refused when the picture is 1920x1080.
    if (not_accepted_ || frame == nullptr || frame->width <= 0 || destination == nullptr ||
        frame->width != request.width || frame->height != request.height)
        return false;
    // Returning before the next receive keeps the picture in the frame, so the caller can ask
    // again with another layout.
    if (!convert(request, destination, stride))
        return false;
    // The next picture inherits the request's fields; metadata that points into a record
    // about to be dropped is not handed on.
    video_frame_header source = request;
    if (session_.owns_metadata(source.metadata))
        source.metadata = nullptr;
    // The picture is written: a failing follow-up receive does not report it as lost.
    if (!receive(out, source))
        out = video_frame_header::zero();
    return true;
}

}  // namespace Processing::QIV::Codecs::details::video_codec_impl
