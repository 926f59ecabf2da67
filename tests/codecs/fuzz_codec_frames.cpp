// Received frames of every kind the codec layer takes, from arbitrary bytes: the compressed
// frame header and its accessors, the sequence tracker, "fowt" and Opus payloads, and
// long-GOP packets handed to the run-time-loaded FFmpeg decoders.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/audio_codec_holder.hpp"
#include "codecs/video_codec_holder.hpp"

using namespace Processing::QIV::Codecs;

namespace {

void fuzz_audio(std::uint32_t code, std::uint8_t channels, std::uint16_t samples,
                std::uint8_t* data, std::size_t size) {
    audio_codec_holder holder(decoder_option_ffmpeg);
    audio_frame_header in;
    in.fourcc = code;
    in.channels = channels % 9;
    in.samples = samples;
    in.sample_rate = 48000;
    audio_frame_header out;
    if (!holder.decode(out, in, data, size))
        return;
    for (int rounds = 0; rounds < 4 && !out.is_zero(); ++rounds) {
        if (out.channels <= 0 || out.samples <= 0 || out.channels > 64 || out.samples > 1 << 16)
            break;
        std::vector<float> planar(static_cast<std::size_t>(out.channels) * out.samples);
        audio_frame_header next;
        if (!holder.get_output(next, out, reinterpret_cast<std::uint8_t*>(planar.data()),
                               out.samples * 4))
            break;
        out = next;
    }
}

void fuzz_video(std::uint32_t code, std::uint8_t* data, std::size_t size) {
    video_format_tracker tracker;
    video_codec_holder holder(decoder_option_ffmpeg, {});
    video_frame_header in;
    in.fourcc = code;
    in.width = 64;
    in.height = 32;
    (void)video_payload(in, data, size);
    (void)video_extra_data(in, data, size);
    if (!tracker.accept(in, data, size))
        return;
    video_frame_header out;
    if (!holder.decode(out, in, data, size))
        return;
    for (int rounds = 0; rounds < 4 && !out.is_zero(); ++rounds) {
        if (out.width <= 0 || out.height <= 0 || out.width > 4096 || out.height > 4096)
            break;
        const std::int64_t stride = 4 * static_cast<std::int64_t>(out.width);
        std::vector<std::uint8_t> picture(static_cast<std::size_t>(stride) * out.height * 3);
        video_frame_header request = out;
        request.fourcc = fourcc::BGRA;
        video_frame_header next;
        if (!holder.get_output(next, request, picture.data(), stride))
            break;
        out = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size < 4)
        return 0;
    const std::uint8_t selector = bytes[0];
    const std::uint8_t channels = bytes[1];
    const std::uint16_t samples = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
    // The codecs may rewrite the frame in place, so they get a copy of their own, sized
    // exactly so that the sanitizer sees any read past the end.
    std::vector<std::uint8_t> frame(bytes + 4, bytes + size);
    std::uint8_t* data = frame.empty() ? nullptr : frame.data();
    static const std::uint32_t audio_kinds[] = {fourcc::fowt, fourcc::Opus,
                                                fourcc::compressed_audio};
    static const std::uint32_t video_kinds[] = {fourcc::H264, fourcc::HEVC, fourcc::VP90,
                                                fourcc::A264, fourcc::AEVC, fourcc::QVX2};
    if (selector & 0x80)
        fuzz_video(video_kinds[(selector & 0x7F) % 6], data, frame.size());
    else
        fuzz_audio(audio_kinds[selector % 3], channels, samples, data, frame.size());
    return 0;
}
