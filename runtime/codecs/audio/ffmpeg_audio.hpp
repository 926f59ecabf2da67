// AAC access units (FourCC 255, behind a compressed frame header) through libavcodec.
#pragma once

#include <cstdint>

#include "codecs/codec_interface.hpp"
#include "codecs/ffmpeg/ffmpeg_dynamic_loading.hpp"
#include "codecs/ffmpeg/ffmpeg_session.hpp"

namespace Processing::QIV::Codecs::details::audio_codec_impl {

// Decodes AAC through a session whose current frame links the calls: submit or get_output receives
// it, and the next get_output copies it out.
class ffmpeg final : public codec_interface::audio, private ffmpeg_dynamic_loading {
public:
    ffmpeg(const audio_frame_header& in, std::uint8_t* data, std::uint64_t size,
           std::uint64_t options);
    ~ffmpeg() override;

    bool accepted() const { return !not_accepted_; }
    bool submit(audio_frame_header& out, const audio_frame_header& in, std::uint8_t* data,
                std::uint64_t size) override;
    bool get_output(audio_frame_header& out, const audio_frame_header& request,
                    std::uint8_t* destination, std::int64_t stride) override;

private:
    bool receive(audio_frame_header& out, const audio_frame_header& source);

    ffmpeg_session session_;
    // Owned here: allocated by the constructor, freed by the destructor, and still null when the
    // constructor stops before the allocation.
    AVCodecParameters* parameters_ = nullptr;
    // Starts true, so each early return in the constructor leaves the object refused.
    bool not_accepted_ = true;
};

}  // namespace Processing::QIV::Codecs::details::audio_codec_impl
