// Turns received audio packets into queued items, decoded or handed through compressed.
#include "recv/audio_decode_state.hpp"

#include <cstring>
#include <new>
#include <vector>

#include "core/clock.hpp"
#include "recv/owned_text.hpp"
#include "recv/wire_headers.hpp"

namespace qiv::reference::recv {

namespace fcc = Processing::QIV::Codecs::fourcc;

bool audio_passes_through(uint32_t level, uint32_t fourcc) {
    if (fourcc == fcc::Opus)
        return level >= 5;
    if (fourcc == fcc::compressed_audio)
        return level >= 3;
    return false;
}

audio_decode_state::audio_decode_state(audio_allocator_registry* allocators,
                                       uint32_t passthrough_level)
    : allocators_(allocators), passthrough_level_(passthrough_level) {}

bool audio_decode_state::decode(const media_packet& packet, recv_audio_queue_item& item) {
    const auto header = read_audio_header(packet.extension, packet.extension_size, packet.version,
                                          packet.payload_size);
    const auto& d = header.descriptor;
    // Non-positive counts from the wire are never decoded, nor frames beyond the bound.
    if (d.samples <= 0 || d.channels <= 0)
        return false;
    const bool passes = audio_passes_through(passthrough_level_, d.fourcc);
    if (!passes && !Processing::QIV::Codecs::audio_frame_within_bound(d.samples, d.channels))
        return false;
    if (!packet.payload || packet.payload_size == 0)
        return false;
    if (!passes) {
        if (!holder_)
            holder_ = std::make_unique<Processing::QIV::Codecs::audio_codec_holder>(4);
        descriptor in = d;
        if (!header.has_timestamp)
            in.timestamp = core::time_100ns_now();
        descriptor out = descriptor::zero();
        // The payload belongs to this thread's message alone.
        if (!holder_->decode(out, in, const_cast<uint8_t*>(packet.payload), packet.payload_size)) {
            return false;
        }
        waiting_ = out;
        waiting_metadata_ = header.metadata;
        waiting_has_metadata_ = !header.metadata.empty();
        if (waiting_.samples <= 0 || waiting_.channels <= 0)
            return false;
        const bool produced = produce(item);
        waiting_has_metadata_ = false;  // the text goes with the first frame only
        return produced;
    }
    holder_.reset();
    if (packet.payload_size > INT32_MAX)
        return false;
    item.sample_rate = d.sample_rate;
    item.channel_count = d.channels;
    item.sample_count = d.samples;
    item.timecode = d.timecode;
    item.fourcc = static_cast<QIVlib_FourCC_audio_type_e>(d.fourcc);
    item.bytes_per_channel = static_cast<int32_t>(packet.payload_size);
    if (packet.version >= 2) {
        item.metadata = text_copy(header.metadata);
        item.timestamp = header.has_timestamp ? d.timestamp : core::time_100ns_now();
    } else {
        item.metadata = nullptr;
        item.timestamp = core::time_100ns_now();
    }
    if (allocators_)
        allocators_->allocate(item);
    if (!item.data) {
        text_free(item.metadata);
        item.metadata = nullptr;
        return false;
    }
    std::memcpy(item.data, packet.payload, packet.payload_size);
    return true;
}

bool audio_decode_state::produce(recv_audio_queue_item& item) {
    // What a decoder says it made is checked again before its buffer is allocated.
    if (!Processing::QIV::Codecs::audio_frame_within_bound(waiting_.samples, waiting_.channels)) {
        discard_waiting();
        return false;
    }
    item = recv_audio_queue_item(waiting_.sample_rate, waiting_.channels, waiting_.samples,
                                 waiting_.timecode, QIVlib_FourCC_audio_type_FLTp, nullptr, 0,
                                 waiting_has_metadata_ ? text_copy(waiting_metadata_) : nullptr,
                                 waiting_.timestamp);
    if (allocators_)
        allocators_->allocate(item);
    if (!item.data) {
        text_free(item.metadata);
        item.metadata = nullptr;
        discard_waiting();
        return false;
    }
    descriptor request = waiting_;
    request.fourcc = fcc::FLTp;
    if (!holder_ || !holder_->get_output(waiting_, request, item.data, item.bytes_per_channel)) {
        free_item(item, false);
        item.data = nullptr;
        item.metadata = nullptr;
        waiting_ = descriptor::zero();
        return false;
    }
    return true;
}

void audio_decode_state::discard_waiting() {
    // A decoder holds what it made until it is taken, and some take no new packet while
    // they hold a frame: a frame nobody can take is taken here and dropped, so that one
    // buffer the application's allocator refused costs that frame alone, not the stream.
    if (holder_ && waiting_.samples > 0 && waiting_.channels > 0) {
        bool taken = false;
        if (Processing::QIV::Codecs::audio_frame_within_bound(waiting_.samples,
                                                              waiting_.channels)) {
            // Freed again at once: the frame was the decoder's to hold, not ours to keep.
            // This follows a refused buffer, so this one may be refused too.
            try {
                const auto samples = static_cast<size_t>(waiting_.samples);
                std::vector<float> discarded(samples * static_cast<size_t>(waiting_.channels));
                descriptor request = waiting_;
                request.fourcc = fcc::FLTp;
                descriptor ignored = descriptor::zero();
                taken = holder_->get_output(ignored, request,
                                            reinterpret_cast<uint8_t*>(discarded.data()),
                                            static_cast<int64_t>(samples * sizeof(float)));
            } catch (const std::bad_alloc&) {
                taken = false;
            }
        }
        // Beyond the bound, or refused: the decoder starts over with the next packet.
        if (!taken)
            holder_->reset();
    }
    waiting_ = descriptor::zero();
}

bool audio_decode_state::next_output(recv_audio_queue_item& item) {
    if (waiting_.samples <= 0 || waiting_.channels <= 0)
        return false;
    return produce(item);
}

void audio_decode_state::free_item(const recv_audio_queue_item& item, bool keep_buffer) {
    text_free(item.metadata);
    if (!keep_buffer && allocators_ && item.data)
        allocators_->free(item);
}

}  // namespace qiv::reference::recv
