// The decoding session shared by the FFmpeg video and audio decoders.
#include "codecs/ffmpeg/ffmpeg_session.hpp"

#include <climits>
#include <cstring>

namespace Processing::QIV::Codecs::details {

// Holds one FFmpeg context with its reused packet and frame, and pairs decoded frames with records
// of the packets they came from. The context has to be created before extra data can be installed
// or the session opened; after that, packets go in through send() and frames come out through
// receive(). The destructor checks each pointer, so a setup that stopped halfway is released as
// well.
ffmpeg_session::~ffmpeg_session() {
    const auto& f = api();
    if (context_) {
        // The extra data is ours: FFmpeg must not free it with its own allocator.
        context_->extradata = nullptr;
        context_->extradata_size = 0;
        f.avcodec_free_context(&context_);
    }
    if (frame_)
        f.av_frame_free(&frame_);
    if (packet_)
        f.av_packet_free(&packet_);
}

bool ffmpeg_session::create_context(const AVCodec* decoder) {
    if (!decoder)
        return false;
    context_ = api().avcodec_alloc_context3(decoder);
    return context_ != nullptr;
}

bool ffmpeg_session::open(const AVCodec* decoder) {
    packet_ = api().av_packet_alloc();
    frame_ = api().av_frame_alloc();
    if (!context_ || !packet_ || !frame_)
        return false;
    return api().avcodec_open2(context_, decoder, nullptr) == 0;
}

bool ffmpeg_session::install_extra_data(const byte_range& bytes) {
    if (!context_)
        return false;
    if (bytes.size > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
        return false;
    // A buffer of the same size is reused; another size may move it, which is why the context's
    // pointer is set again below.
    if (extra_data_.size() != bytes.size + AV_INPUT_BUFFER_PADDING_SIZE)
        extra_data_.assign(bytes.size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(extra_data_.data(), bytes.data, bytes.size);
    std::memset(extra_data_.data() + bytes.size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    context_->extradata = extra_data_.data();
    context_->extradata_size = static_cast<int>(bytes.size);
    return true;
}

int ffmpeg_session::send(const byte_range& payload, std::int64_t pts, std::int64_t dts, bool key) {
    if (!context_ || !packet_)
        return AVERROR(EINVAL);
    if (payload.empty() || payload.data == nullptr || payload.size > INT_MAX)
        return AVERROR_INVALIDDATA;
    // Not reference counted: FFmpeg copies the bytes into a padded buffer of its own.
    packet_->data = payload.data;
    packet_->size = static_cast<int>(payload.size);
    packet_->pts = pts;
    packet_->dts = dts;
    packet_->flags = key ? AV_PKT_FLAG_KEY : 0;
    const int result = api().avcodec_send_packet(context_, packet_);
    // The payload belongs to the caller, so the reused packet must not keep pointing at it after
    // the call.
    packet_->data = nullptr;
    packet_->size = 0;
    return result;
}

int ffmpeg_session::receive() {
    if (!context_ || !frame_)
        return AVERROR(EINVAL);
    return api().avcodec_receive_frame(context_, frame_);
}

void ffmpeg_session::add_record(ffmpeg_packet_record record) {
    if (records_.size() >= max_packet_records)
        records_.pop_front();
    records_.push_back(std::move(record));
}

const ffmpeg_packet_record* ffmpeg_session::match_record(std::int64_t packet_dts) {
    // Looking at the front alone relies on keys being queued in ascending order. With keys 10, 20
    // and 30, a frame of 20 drops 10 and returns 20; a frame of 25 drops 10 and 20 and returns
    // null, leaving 30 queued.
    while (!records_.empty() && records_.front().key < packet_dts)
        records_.pop_front();
    if (!records_.empty() && records_.front().key == packet_dts)
        return &records_.front();
    return nullptr;
}

bool ffmpeg_session::owns_metadata(const char* text) const {
    if (text == nullptr)
        return false;
    // Compares addresses, not characters: an equal text stored elsewhere does not count.
    for (const auto& record : records_)
        if (!record.metadata.empty() && record.metadata.c_str() == text)
            return true;
    return false;
}

}  // namespace Processing::QIV::Codecs::details
