// What the FFmpeg video and audio decoders share: the codec context with the extra data this
// side owns, the reused packet and frame, and the records that carry each packet's times to
// the frame decoded from it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "codecs/ffmpeg/ffmpeg_dynamic_loading.hpp"

namespace Processing::QIV::Codecs::details {

struct ffmpeg_packet_record {
    std::int64_t key = 0;  // decoding time of the packet
    std::int64_t timecode = 0;
    std::int64_t timestamp = 0;
    std::string metadata;
};

class ffmpeg_session {
public:
    // Records of packets whose frames never came out are dropped, oldest first, beyond this.
    static constexpr std::size_t max_packet_records = 64;

    ffmpeg_session() = default;
    ~ffmpeg_session();
    ffmpeg_session(const ffmpeg_session&) = delete;
    ffmpeg_session& operator=(const ffmpeg_session&) = delete;

    const ffmpeg_entry_points& api() const { return ffmpeg_dynamic_loading::entry_points(); }

    // Allocates the context for a decoder; false when that fails.
    bool create_context(const AVCodec* decoder);
    // Allocates the packet and the frame and opens the context.
    bool open(const AVCodec* decoder);
    // Replaces the context's extra data by a copy of the bytes (owned here, followed by the
    // zero padding FFmpeg reads past the end).
    bool install_extra_data(const byte_range& bytes);

    // Sends one packet. An empty payload is refused: it would put the decoder into draining
    // mode for good. Returns FFmpeg's answer (0 on success).
    int send(const byte_range& payload, std::int64_t pts, std::int64_t dts, bool key);
    // Asks the decoder for the next frame into frame(); FFmpeg's answer (0: a frame).
    int receive();

    void add_record(ffmpeg_packet_record record);
    // The record of the packet a frame came from: older records are dropped, an equal key
    // matches and stays; null when none matches.
    const ffmpeg_packet_record* match_record(std::int64_t packet_dts);

    // Whether a text is the metadata of one of the queued records (whose life ends when the
    // record is dropped).
    bool owns_metadata(const char* text) const;

    AVCodecContext* context() const { return context_; }
    AVFrame* frame() const { return frame_; }

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<std::uint8_t> extra_data_;
    std::deque<ffmpeg_packet_record> records_;
};

}  // namespace Processing::QIV::Codecs::details
