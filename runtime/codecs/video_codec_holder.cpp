// Holds the current video codec and re-creates it when the format or the size changes.
#include "codecs/video_codec_holder.hpp"

#include "codecs/codec_holder_common.hpp"
#include "codecs/ffmpeg/ffmpeg_video.hpp"
#include "codecs/h264_hevc_alpha.hpp"
#include "codecs/quorvex_port/decompress_port.hpp"

namespace Processing::QIV::Codecs {

namespace {

// Routes frames to a codec that fits their FourCC and size. The holder compares each frame with
// the last input and supplies the shared helpers with a factory for making a new codec; the
// tracker separately decides whether a frame may be decoded at all. Both rely on this comparison,
// which ignores the frame kind, so alternating fields do not count as a new format.
bool same_video_format(const video_frame_header& a, const video_frame_header& b) {
    return a.fourcc == b.fourcc && a.width == b.width && a.height == b.height;
}

}  // namespace

std::shared_ptr<codec_interface::video> video_codec_factory(const video_frame_header& in,
                                                            std::uint8_t* data, std::uint64_t size,
                                                            std::uint64_t options,
                                                            const preferred_gpu_list&) {
    using namespace details;
    using iface = codec_interface::video;
    // The options come in as a parameter of the lambda, so the same list of candidates can be run
    // again with other bits. The order matters, as the first codec to accept ends the search.
    return factory_with_ffmpeg_retry(
        options, decoder_option_ffmpeg, [&](std::uint64_t opts) -> std::shared_ptr<iface> {
            if (auto c = make_if_accepted<video_codec_impl::quorvex::decompress_port, iface>(
                    in, data, size, opts))
                return c;
            // The send side's compressor port would come here; it is not part of a receiver.
            if (auto c = make_if_accepted<video_codec_impl::ffmpeg, iface>(in, data, size, opts))
                return c;
            return make_if_accepted<video_codec_impl::codec_h264_hevc_alpha, iface>(in, data, size,
                                                                                    opts);
        });
}

video_codec_holder::video_codec_holder(std::uint64_t options, preferred_gpu_list gpus)
    : options_(options), gpus_(std::move(gpus)) {}

// The header is cleared along with the codec; if it stayed, the next frame of the same format
// would look unchanged although its codec is gone.
void video_codec_holder::reset() {
    codec_.reset();
    last_input_ = video_frame_header::zero();
}

bool video_codec_holder::decode(video_frame_header& out, const video_frame_header& in,
                                std::uint8_t* data, std::uint64_t size) {
    // The comparison is evaluated before the helper runs, so it still sees the previous header
    // even though last_input_ is handed over too.
    return details::holder_decode(
        codec_, last_input_, options_, same_video_format(in, last_input_),
        [this](const video_frame_header& i, std::uint8_t* d, std::uint64_t s, std::uint64_t o) {
            return video_codec_factory(i, d, s, o, gpus_);
        },
        out, in, data, size);
}

bool video_codec_holder::get_output(video_frame_header& out, const video_frame_header& request,
                                    std::uint8_t* destination, std::int64_t stride) {
    return details::holder_get_output(codec_, out, request, destination, stride);
}

// A known format needs only an unbroken sequence; a new one must first offer an entry frame.
// accepted_ changes only on success, so after a switch in mid-stream frames stay refused until an
// entry frame arrives.
bool video_format_tracker::accept(const video_frame_header& in, const std::uint8_t* data,
                                  std::uint64_t size) {
    if (same_video_format(in, accepted_))
        return !video_sequence_gap(last_sequence_, in, data, size);
    if (!video_is_entry_frame(in, data, size))
        return false;
    if (video_sequence_gap(last_sequence_, in, data, size))
        return false;
    accepted_ = in;
    return true;
}

}  // namespace Processing::QIV::Codecs
