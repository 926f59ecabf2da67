// The plugin receiver: frame buffers for a plugin's threads, the queues a capture takes from,
// and the control texts sent through the plugin-side receiver.
#include "recv/receiver_plugin.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <shared_mutex>
#include <type_traits>
#include <vector>

#include "codecs/codec_interface.hpp"
#include "recv/owned_text.hpp"
#include "recv/receiver.hpp"
#include "recv/source_texts.hpp"
#include "recv/video_decode_state.hpp"

namespace qiv::reference::recv {
namespace {

namespace fourcc = Processing::QIV::Codecs::fourcc;
using compressed = plugin_compressed_header;

// Letters of a compressed kind's FourCC in lower case ("H264" -> "h264"); the digits of
// these four kinds already carry the case bit.
constexpr uint32_t lower_case_fourcc(uint32_t code) {
    return code | 0x20202020u;
}

// Whether a plugin's compressed picture reaches the caller as it is: only the four long-GOP
// kinds, each from its own pass-through level on.
bool passes_through(uint32_t code, uint32_t level) {
    const bool long_gop = code == fourcc::H264 || code == fourcc::HEVC || code == fourcc::A264 ||
                          code == fourcc::AEVC;
    return long_gop && passthrough_for(level, code) == passthrough_choice::pass;
}

uint32_t decoded_fourcc(uint32_t output_format) {
    if (output_format == 0)
        return fourcc::UYVY;
    return output_format <= 2 ? fourcc::BGRX : fourcc::RGBX;
}

// The frame's own metadata, copied: the plugin's text is valid during its call only.
char* copy_bounded_text(const char* text) {
    if (!text)
        return nullptr;
    return text_copy(text, ::strnlen(text, max_plugin_text_bytes));
}

void put32(uint8_t* at, uint32_t value) {
    std::memcpy(at, &value, 4);
}
uint32_t get32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// The header the plugin finds in a compressed frame's buffer before it writes its own: 44,
// "H264" and zeros up to byte 47, or up to the buffer's end when that comes first (a
// payload shorter than four bytes).
void prefill_compressed_header(uint8_t* data, std::size_t size) {
    std::memset(data, 0, std::min<std::size_t>(size, 48));
    put32(data, compressed::wire_size);
    put32(data + compressed::fourcc_at, fourcc::H264);
}

// Whether the header, payload and extra data the plugin wrote fit in its buffer; a frame
// whose sizes reach past it is dropped before anyone reads them.
bool compressed_sizes_fit(const uint8_t* data, std::size_t size) {
    const uint64_t total = uint64_t{get32(data + compressed::header_size_at)} +
                           get32(data + compressed::payload_size_at) +
                           get32(data + compressed::extra_size_at);
    return total <= size;
}

// From the plugin's header layout to the runtime's: bytes 0-23 stay, the flags and sizes move
// up by eight, the sequence number takes offset 24. Returns the flags.
uint32_t convert_compressed_header(uint8_t* data, uint16_t sequence) {
    const uint32_t flags = get32(data + compressed::flags_at);
    const uint32_t payload = get32(data + compressed::payload_size_at);
    const uint32_t extra = get32(data + compressed::extra_size_at);
    std::memset(data + 24, 0, 8);
    std::memcpy(data + 24, &sequence, 2);
    put32(data + 32, flags);
    put32(data + 36, payload);
    put32(data + 40, extra);
    return flags;
}

// Byte size of a compressed buffer asked for, or 0 when it cannot be a stride.
int32_t compressed_request(uint64_t data_size, uint64_t header) {
    const uint64_t total = data_size + header;
    return total > static_cast<uint64_t>(INT32_MAX) ? 0 : static_cast<int32_t>(total);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

template <typename Out, typename Value>
void put_out(Out* out, Value value) {
    if (out)
        *out = value;
}

}  // namespace

receiver_plugin::receiver_plugin(front_context& front, std::string source_name,
                                 const std::string& source_url, const output_settings& settings,
                                 receiver* parent, const stream_selection& selection)
    : context_(front),
      source_name_(std::move(source_name)),
      output_format_(settings.opaque_format == 8 ? 0 : settings.opaque_format),
      passthrough_kind_(settings.passthrough_kind),
      audio_passthrough_kind_(settings.audio_passthrough_kind),
      parent_(parent),
      frames_({compressed_video_bound, input::video_frame_bytes(settings)},
              {compressed_limit + 1, input::audio_frame_bytes},
              {metadata_limit, input::metadata_bytes}),
      version_text_("<qiv_version text=\"3\" video=\"6\" audio=\"4\"/>") {
    request_streams(selection, false, true);
    // The first tally text is kept before the plugin can report a connection: it is sent
    // with the opening texts of a receiver without a parent. One with a parent sends the
    // top-level receiver's tally only, which the parent's replay brings.
    set_tally(false, false);
    plugin_recv_settings recv_settings;
    recv_settings.name = source_name_.c_str();
    recv_settings.url = source_url.c_str();
    recv_settings.callbacks = this;
    uint64_t handle = 0;
    plugins_.get_recv_interface()->create(&handle, &recv_settings);
    // From here on the plugin's threads hold this object as their callbacks: should this
    // constructor still fail, the plugin's receiver goes first.
    try {
        // A plugin may report its connection before create returns, when nothing could be
        // sent yet: the opening texts go out now instead. The parent is not asked here: its
        // replay reaches back into the front that is making this receiver; the report was
        // left with the parent, which replays once the front and its own switch are done.
        std::lock_guard lock(connection_mutex_);
        plugin_receiver_ = handle;
        if (connected_)
            announce_connection(parent_ == nullptr);
    } catch (...) {
        if (handle != 0)
            plugins_.get_recv_interface()->destroy(handle);
        throw;
    }
}

receiver_plugin::~receiver_plugin() {
    if (plugin_receiver_ != 0)
        plugins_.get_recv_interface()->destroy(plugin_receiver_);
    // The plugin-side receiver is gone: nothing calls in any more.
    frames_.clear([this](const auto& frame) { free_frame(frame); });
    // Buffers a plugin took and never handed back.
    std::lock_guard live(live_mutex_);
    for (const auto& [object, entry] : live_objects_) {
        if (entry.kind == live_kind::video)
            free_video_object(static_cast<video_object*>(const_cast<void*>(object)));
        else if (entry.kind == live_kind::audio)
            free_audio_object(static_cast<audio_object*>(const_cast<void*>(object)));
        else
            text_free(static_cast<const char*>(object));
    }
}

void receiver_plugin::remember(const void* object, live_kind kind, uint32_t text_size) {
    std::lock_guard lock(live_mutex_);
    live_objects_.emplace(object, live_entry{kind, text_size});
}

bool receiver_plugin::take_live(const void* object, live_kind kind, uint32_t* text_size) {
    std::lock_guard lock(live_mutex_);
    const auto found = live_objects_.find(object);
    if (found == live_objects_.end() || found->second.kind != kind)
        return false;
    if (text_size)
        *text_size = found->second.text_size;
    live_objects_.erase(found);
    return true;
}

void receiver_plugin::free_frame(const QIVlib_video_frame_v2_t& frame) {
    text_free(frame.metadata);
    if (frame.data)
        context_.video_allocators.free(frame);
}

void receiver_plugin::free_frame(const recv_audio_queue_item& item) {
    text_free(item.metadata);
    if (item.data)
        context_.audio_allocators.free(item);
}

void receiver_plugin::free_frame(const recv_metadata_frame& frame) {
    text_free(frame.data);
}

template <typename Frame>
void receiver_plugin::count_dropped(const std::vector<Frame>& flushed, const Frame* refused,
                                    std::atomic<int64_t>& dropped) noexcept {
    dropped += static_cast<int64_t>(flushed.size()) + (refused ? 1 : 0);
    for (const auto& gone : flushed)
        free_frame(gone);
    if (refused)
        free_frame(*refused);
}

void receiver_plugin::free_video_object(video_object* object) {
    free_frame(object->frame);
    delete object;
}

void receiver_plugin::free_audio_object(audio_object* object) {
    free_frame(object->item);
    delete object;
}

// The out arguments of a frame allocation: cleared first, so that every early return hands
// the plugin a null buffer.
struct receiver_plugin::allocation_outs {
    uint32_t* fourcc;
    int32_t* stride;
    uint8_t** data;

    allocation_outs(uint32_t* fourcc_, int32_t* stride_, uint8_t** data_)
        : fourcc(fourcc_), stride(stride_), data(data_) {
        give(0, 0, nullptr);
    }
    void give(uint32_t code, int32_t row_bytes, uint8_t* buffer) const {
        put_out(fourcc, code);
        put_out(stride, buffer ? row_bytes : 0);
        put_out(data, buffer);
    }
};

template <typename Object>
void* receiver_plugin::hand_out(Object* object, live_kind kind, const allocation_outs& outs,
                                uint32_t code, int32_t stride, uint8_t* data) noexcept {
    try {
        remember(object, kind);
    } catch (...) {
        if constexpr (std::is_same_v<Object, video_object>)
            free_video_object(object);
        else
            free_audio_object(object);
        return nullptr;
    }
    outs.give(code, stride, data);
    return object;
}

void* receiver_plugin::allocate_video(const video_description* description, uint32_t* fourcc_out,
                                      int32_t* stride, uint8_t** data) noexcept {
    const allocation_outs outs(fourcc_out, stride, data);
    auto* object = description ? new (std::nothrow) video_object : nullptr;
    if (!object)
        return nullptr;
    QIVlib_video_frame_v2_t& frame = object->frame;
    frame.width = description->width;
    frame.height = description->height;
    frame.frame_rate_numerator = description->frame_rate_numerator;
    frame.frame_rate_denominator = description->frame_rate_denominator;
    frame.aspect_ratio = description->aspect;
    frame.timecode = description->timecode;
    frame.timestamp = description->timestamp;
    frame.frame_format = frame_format_for_kind(description->frame_kind);
    frame.data = nullptr;
    frame.bytes_per_row = 0;
    try {
        frame.metadata = copy_bounded_text(description->metadata);
    } catch (...) {
        frame.metadata = nullptr;
    }
    const uint32_t code = description->fourcc;
    object->compressed = passes_through(code, passthrough_kind_);
    if (object->compressed) {
        frame.fourcc = static_cast<QIVlib_FourCC_video_type_e>(
            description->wire_flag == 1 ? code : lower_case_fourcc(code));
        frame.bytes_per_row = compressed_request(description->data_size, compressed::wire_size);
        if (frame.bytes_per_row > 0)
            context_.video_allocators.allocate(frame);
        if (frame.data)
            prefill_compressed_header(frame.data, static_cast<std::size_t>(frame.bytes_per_row));
        return hand_out(object, live_kind::video, outs, code, 0, frame.data);
    }
    frame.fourcc = static_cast<QIVlib_FourCC_video_type_e>(decoded_fourcc(output_format_));
    context_.video_allocators.allocate(frame);
    return hand_out(object, live_kind::video, outs, static_cast<uint32_t>(frame.fourcc),
                    frame.bytes_per_row, frame.data);
}

void* receiver_plugin::allocate_audio(const audio_description* description, uint32_t* fourcc_out,
                                      int32_t* stride, uint8_t** data) noexcept {
    const allocation_outs outs(fourcc_out, stride, data);
    auto* object = description ? new (std::nothrow) audio_object : nullptr;
    if (!object)
        return nullptr;
    recv_audio_queue_item& item = object->item;
    item.sample_rate = description->sample_rate;
    item.channel_count = description->channels;
    item.sample_count = description->samples;
    item.timecode = description->timecode;
    item.timestamp = description->timestamp;
    item.data = nullptr;
    item.bytes_per_channel = 0;
    try {
        item.metadata = copy_bounded_text(description->metadata);
    } catch (...) {
        item.metadata = nullptr;
    }
    const uint32_t code = description->fourcc;
    if (code == fourcc::compressed_audio && audio_passthrough_kind_ >= 3) {
        object->compressed = true;
        object->header = true;
        item.bytes_per_channel = compressed_request(description->data_size, compressed::wire_size);
    } else if (code == fourcc::Opus && audio_passthrough_kind_ >= 5) {
        object->compressed = true;
        item.bytes_per_channel = compressed_request(description->data_size, 0);
    }
    if (object->compressed) {
        item.fourcc = static_cast<QIVlib_FourCC_audio_type_e>(code);
        if (item.bytes_per_channel > 0)
            context_.audio_allocators.allocate(item);
        if (item.data && object->header)
            prefill_compressed_header(item.data, static_cast<std::size_t>(item.bytes_per_channel));
        return hand_out(object, live_kind::audio, outs, code, 0, item.data);
    }
    item.fourcc = QIVlib_FourCC_audio_type_FLTp;
    context_.audio_allocators.allocate(item);
    return hand_out(object, live_kind::audio, outs, fourcc::FLTp, item.bytes_per_channel,
                    item.data);
}

char* receiver_plugin::allocate_metadata(const plugin_metadata_description* description,
                                         char** text) noexcept {
    put_out(text, static_cast<char*>(nullptr));
    if (!description || description->data_size > max_plugin_text_bytes)
        return nullptr;
    const uint32_t size = description->data_size;
    char* buffer = new (std::nothrow) char[size + 1];
    if (!buffer)
        return nullptr;
    std::memset(buffer, 0, size + 1);
    try {
        remember(buffer, live_kind::text, size);
    } catch (...) {
        text_free(buffer);
        return nullptr;
    }
    put_out(text, buffer);
    return buffer;
}

void receiver_plugin::video_in(void* frame, uint8_t discard, const video_description*) noexcept {
    auto* object = static_cast<video_object*>(frame);
    if (!object) {
        // The allocation failed: the frame the plugin had is lost, and counted so.
        if (!discard) {
            ++video_total_;
            ++video_dropped_;
        }
        return;
    }
    if (!take_live(object, live_kind::video))
        return;
    const std::unique_ptr<video_object> owned(object);
    QIVlib_video_frame_v2_t picture = owned->frame;
    if (discard) {
        free_frame(picture);
        return;
    }
    ++video_total_;
    if (!picture.data ||
        (owned->compressed &&
         !compressed_sizes_fit(picture.data, static_cast<std::size_t>(picture.bytes_per_row)))) {
        ++video_dropped_;
        free_frame(picture);
        return;
    }
    std::vector<QIVlib_video_frame_v2_t> flushed;
    bool queued = false;
    try {
        if (owned->compressed) {
            const uint32_t flags = convert_compressed_header(picture.data, video_sequence_++);
            const bool key_frame = (flags & compressed::flag_key_frame) != 0;
            queued = frames_.change([&](capture_queues::queues& q) {
                if (key_frame && q.video.size() > compressed_limit)
                    flushed = q.video.drain();
                // Once one is dropped, the pictures after it are useless until a key frame.
                if (video_key_wait_ && !key_frame)
                    return false;
                video_key_wait_ = !q.video.try_push(std::move(picture), buffer_weight(picture));
                return !video_key_wait_;
            });
        } else {
            queued = frames_.change([&](capture_queues::queues& q) {
                return q.video.size() <= uncompressed_limit &&
                       q.video.try_push(std::move(picture), buffer_weight(picture));
            });
        }
    } catch (...) {
        // Out of memory while queueing: the picture is dropped like any other.
    }
    count_dropped(flushed, queued ? nullptr : &picture, video_dropped_);
}

void receiver_plugin::audio_in(void* frame, uint8_t discard, const audio_description*) noexcept {
    auto* object = static_cast<audio_object*>(frame);
    if (!object) {
        // The allocation failed: the frame the plugin had is lost, and counted so.
        if (!discard) {
            ++audio_total_;
            ++audio_dropped_;
        }
        return;
    }
    if (!take_live(object, live_kind::audio))
        return;
    const std::unique_ptr<audio_object> owned(object);
    recv_audio_queue_item item = owned->item;
    if (discard) {
        free_frame(item);
        return;
    }
    ++audio_total_;
    if (!item.data ||
        (owned->header &&
         !compressed_sizes_fit(item.data, static_cast<std::size_t>(item.bytes_per_channel)))) {
        ++audio_dropped_;
        free_frame(item);
        return;
    }
    if (owned->header)
        convert_compressed_header(item.data, audio_sequence_++);
    std::vector<recv_audio_queue_item> flushed;
    bool queued = false;
    try {
        queued = frames_.change([&](capture_queues::queues& q) {
            if (owned->compressed) {
                if (q.audio.size() > compressed_limit)
                    flushed = q.audio.drain();
            } else if (q.audio.size() > uncompressed_limit) {
                return false;
            }
            return q.audio.try_push(std::move(item), buffer_weight(item));
        });
    } catch (...) {
        // Out of memory while queueing: the frame is dropped like any other.
    }
    count_dropped(flushed, queued ? nullptr : &item, audio_dropped_);
}

void receiver_plugin::metadata_in(char* text, uint8_t discard,
                                  const plugin_metadata_description* description) noexcept {
    if (!text) {
        // The allocation failed: the text the plugin had is lost, and counted so.
        if (!discard) {
            ++metadata_total_;
            ++metadata_dropped_;
        }
        return;
    }
    uint32_t capacity = 0;
    if (!take_live(text, live_kind::text, &capacity))
        return;
    if (discard) {
        text_free(text);
        return;
    }
    // The text ends where the plugin says, within what was allocated.
    const uint32_t size = description ? std::min(description->data_size, capacity) : capacity;
    text[size] = '\0';
    const std::string_view view(text, ::strnlen(text, size));
    if (starts_with(view, "<wyq_record") || starts_with(view, "<qiv_capabilities")) {
        try {
            status_.handle_text(view, false);
        } catch (...) {
            // A text that cannot be read changes nothing.
        }
        if (status_.changed())
            frames_.wake();
    }
    recv_metadata_frame frame(static_cast<int32_t>(size), description ? description->timecode : 0,
                              text);
    ++metadata_total_;
    bool queued = false;
    try {
        queued = frames_.change([&](capture_queues::queues& q) {
            return q.metadata.try_push(std::move(frame), std::size_t{size} + 1);
        });
    } catch (...) {
        // Out of memory while queueing: the text is dropped like any other.
    }
    if (!queued) {
        ++metadata_dropped_;
        text_free(text);
    }
}

void receiver_plugin::connection_changed(uint8_t connected) noexcept {
    bool in_create = false;
    {
        std::lock_guard lock(connection_mutex_);
        in_create = plugin_receiver_ == 0;
        connected_ = connected != 0;
        texts_open_ = false;
        if (connected_) {
            video_sequence_ = 0;
            audio_sequence_ = 0;
            announce_connection(parent_ == nullptr);
        }
    }
    // Outside this receiver's locks: the parent's replay comes back down through the front.
    // A report made inside create comes while the front that makes this receiver, and the
    // parent's routing switch that makes that front, hold their locks; the parent replays
    // once they are released.
    if (parent_ && in_create) {
        if (connected != 0)
            parent_->defer_connection_replay();
    } else if (parent_) {
        try {
            parent_->replay_connection_state(connected != 0);
        } catch (...) {
            // The next connection report replays again.
        }
    }
}

void receiver_plugin::announce_connection(bool own_state) noexcept {
    // Every text a caller sends waits until these went first; the locks of the kept texts are
    // held until the texts open, so a change made meanwhile is either sent here or by its
    // own call, never lost. Before create has returned there is no one to send to yet.
    if (plugin_receiver_ == 0)
        return;
    try {
        std::lock_guard stream(stream_mutex_);
        deliver(version_text_);
        {
            std::shared_lock lock(context_.lock);
            deliver(context_.quality_text);
        }
        deliver(stream_request_text_);
        if (!own_state) {
            texts_open_ = true;
            return;
        }
        std::lock_guard tally(tally_mutex_);
        deliver(tally_text_);
        std::lock_guard metadata(connection_metadata_mutex_);
        for (const auto& text : connection_metadata_)
            deliver(text);
        texts_open_ = true;
    } catch (...) {
        // Out of memory while sending: the next connection report sends everything anew.
    }
}

void receiver_plugin::send(const std::string& text) {
    if (texts_open_)
        deliver(text);
}

void receiver_plugin::deliver(const std::string& text) {
    const uint64_t handle = plugin_receiver_;
    if (!connected_ || handle == 0 || text.empty())
        return;
    auto* side = reinterpret_cast<plugin_side_receiver*>(static_cast<uintptr_t>(handle));
    try {
        side->send_text(text.c_str());
    } catch (...) {
        // What a plugin throws stays at the boundary.
    }
}

bool receiver_plugin::send_metadata(const char* text) {
    if (!text || !*text || plugin_receiver_ == 0 || !connected_ || !texts_open_)
        return false;
    send(text);
    return true;
}

bool receiver_plugin::set_tally(bool on_program, bool on_preview) {
    std::lock_guard lock(tally_mutex_);
    if (on_program != on_program_ || on_preview != on_preview_ || tally_text_.empty()) {
        tally_text_ = tally_text(on_program, on_preview);
        send(tally_text_);
    }
    on_program_ = on_program;
    on_preview_ = on_preview;
    return true;
}

void receiver_plugin::add_connection_metadata(const std::string& text) {
    if (starts_with(text, "<qiv_video ") || starts_with(text, "<qiv_enabled_streams "))
        return;
    std::lock_guard lock(connection_metadata_mutex_);
    connection_metadata_.push_back(text);
    send(text);
}

void receiver_plugin::clear_connection_metadata() {
    std::lock_guard lock(connection_metadata_mutex_);
    connection_metadata_.clear();
}

bool receiver_plugin::request_streams(const stream_selection& selection, bool send_now,
                                      bool force) {
    bool metadata_only = false, audio_only = false;
    {
        std::shared_lock lock(context_.lock);
        metadata_only = context_.metadata_only;
        audio_only = context_.audio_only;
    }
    const bool video = metadata_only || audio_only ? false : selection.video;
    const bool audio = metadata_only ? false : selection.audio;
    const bool text = selection.text;
    std::lock_guard lock(stream_mutex_);
    const bool changed = video != sent_video_ || audio != sent_audio_ || text != sent_text_;
    if (changed || force) {
        sent_video_ = video;
        sent_audio_ = audio;
        sent_text_ = text;
        auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
        stream_request_text_ =
            element_text("qiv_enabled_streams",
                         {{"video", flag(video)}, {"audio", flag(audio)}, {"text", flag(text)}});
        if (send_now)
            send(stream_request_text_);
    }
    return changed;
}

capture_result_kind receiver_plugin::capture_v3(QIVlib_video_frame_v2_t* video,
                                                recv_audio_queue_item* audio,
                                                recv_metadata_frame* metadata,
                                                uint32_t timeout_ms) {
    return frames_.capture(video, audio, metadata, timeout_ms, false, status_,
                           [this](const auto& item) { free_frame(item); });
}

capture_result_kind receiver_plugin::capture(QIVlib_video_frame_v2_t* video,
                                             QIVlib_audio_frame_v2_t* audio,
                                             recv_metadata_frame* metadata, uint32_t timeout_ms) {
    return frames_.capture_planar(video, audio, metadata, timeout_ms, status_,
                                  [this](const auto& item) { free_frame(item); });
}

void receiver_plugin::get_performance(recv_frame_counters* total,
                                      recv_frame_counters* dropped) const {
    if (total)
        *total = recv_frame_counters{video_total_, audio_total_, metadata_total_};
    if (dropped)
        *dropped = recv_frame_counters{video_dropped_, audio_dropped_, metadata_dropped_};
}

void receiver_plugin::get_queue(recv_queue_depths* depths) const {
    frames_.depths(depths);
}

}  // namespace qiv::reference::recv
