// Routes a receiver's messages into packet queues and decodes them on their own threads.
#include "recv/input.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "codecs/field_blend.hpp"
#include "core/thread_util.hpp"
#include "recv/owned_text.hpp"
#include "recv/source_texts.hpp"
#include "recv/wire_headers.hpp"

namespace qiv::reference::recv {
namespace {

using wall_clock = std::chrono::system_clock;

const net::network_message_header& header_of(net::network_message* message) {
    return *net::network_message_header_of(message);
}

// Runs a thread body so that nothing it throws leaves the thread.
template <typename Body>
void guarded(Body&& body) {
    try {
        body();
    } catch (...) {
    }
}

// What a received message weighs in a queue: its serialised size.
std::size_t message_weight(net::network_message* message) {
    const auto& h = header_of(message);
    return net::message_header_size_bytes + std::size_t{h.extension_size} + h.payload_size;
}

template <typename Frame>
std::size_t buffer_weight(const Frame& frame) {
    const auto layout = default_layout(frame);
    return layout ? static_cast<std::size_t>(layout->size) : 0;
}

}  // namespace

std::size_t input::video_frame_bytes(const output_settings& settings) {
    constexpr uint64_t pictures = 4, bytes_per_pixel = 4;
    const uint64_t pixels = std::min<uint64_t>(settings.max_picture_pixels, uint64_t{1} << 40);
    return static_cast<std::size_t>(pictures * bytes_per_pixel * pixels);
}

media_packet packet_view(net::network_message* message) {
    media_packet p;
    const auto& h = header_of(message);
    p.version = h.version & net::message_version_mask;
    p.extension = net::message_extension(message);
    p.extension_size = net::message_extension_size(message);
    p.payload = net::message_payload_chunk(message, 0);
    p.payload_size = net::message_payload_chunk_size(message, 0);
    return p;
}

input::input(input_owner& owner, video_allocator_registry* video_allocators,
             audio_allocator_registry* audio_allocators, const output_settings& settings,
             int routing_depth)
    : owner_(owner),
      video_state_(video_allocators, settings),
      blend_fields_(settings.fields_not_allowed && settings.passthrough_kind == 0),
      audio_state_(audio_allocators, settings.audio_passthrough_kind),
      status_(routing_depth),
      video_frames_(video_frame_limit, video_frame_bytes(settings)) {
    audio_thread_ = std::thread([this] { guarded([this] { audio_loop(); }); });
    video_thread_ = std::thread([this] { guarded([this] { video_loop(); }); });
}

input::~input() {
    stopping_ = true;
    flush();
    video_packets_.close();
    {
        std::lock_guard lock(audio_mutex_);
        audio_signal_.notify_all();
    }
    video_thread_.join();
    audio_thread_.join();
    flush();
}

bool input::route_message(net::network_message* message) {
    if (!message)
        return false;
    switch (header_of(message).type) {
        case net::message_video:
            return route_video(message);
        case net::message_audio:
            if (owner_.is_redirected())
                return true;
            queue_dropping_oldest(audio_packets_, message, audio_dropped_, nullptr);
            ++audio_total_;
            return true;
        case net::message_metadata:
            queue_dropping_oldest(metadata_packets_, message, metadata_dropped_,
                                  "Dropping metadata buffer. Q size is %d");
            ++metadata_total_;
            return true;
        default:
            return true;
    }
}

void input::queue_dropping_oldest(core::bounded_queue<net::message_ref>& queue,
                                  net::network_message* message, std::atomic<int64_t>& dropped,
                                  const char* what) {
    net::message_add_ref(message);
    std::vector<net::message_ref> gone;
    std::size_t waiting = 0;
    {
        std::lock_guard lock(audio_mutex_);
        waiting = queue.size();
        gone = queue.push_evicting(net::message_ref(message), message_weight(message));
    }
    audio_signal_.notify_all();
    if (gone.empty())
        return;
    if (what)
        core::trace_print("QIVR", what, static_cast<int>(waiting));
    dropped += static_cast<int64_t>(gone.size());
}

bool input::route_video(net::network_message* message) {
    if (owner_.is_redirected())
        return true;
    const media_packet p = packet_view(message);
    const bool long_gop = is_long_gop(video_fourcc(p.extension, p.extension_size), false);
    const bool key = long_gop && compressed_key_frame(p.payload, p.payload_size);
    bool request = false;
    {
        std::lock_guard lock(video_mutex_);
        if (video_packet_gate_.may_pass(long_gop, key)) {
            net::message_add_ref(message);
            net::message_ref ref(message);
            if (video_packets_.try_push(std::move(ref), message_weight(message))) {
                video_packet_gate_.taken();
                ++video_total_;
                return true;
            }
            // Refused: `ref` still holds the reference and drops it.
        }
        request = video_packet_gate_.dropped(long_gop);
    }
    ++video_dropped_;
    if (request)
        request_keyframe();
    return false;
}

void input::request_keyframe() {
    owner_.send_metadata(keyframe_request_text, 0, false);
    core::trace_print("QIVR",
                      "*** Dropping a video packet and requesting a keyframe from the source ***");
}

void input::video_loop() {
    core::set_thread_name("qivr:video");
    while (!stopping_) {
        auto packet = video_packets_.pop();
        if (!packet)
            break;  // closed and empty
        if (!*packet)
            continue;
        guarded([&] { decode_video(packet->get()); });
    }
}

void input::decode_video(net::network_message* message) {
    QIVlib_video_frame_v2_t frame(0, 0, QIVlib_FourCC_video_type_UYVY, 30000, 1001, 0.0f,
                                  QIVlib_frame_format_type_progressive, INT64_MAX);
    bool drop_seen = false;
    if (video_state_.decode(packet_view(message), frame)) {
        push_video_frame(frame, drop_seen);
        QIVlib_video_frame_v2_t next;
        while (video_state_.next_output(next))
            push_video_frame(next, drop_seen);
    } else if (video_state_.was_rejected()) {
        drop_seen = true;
    }
    if (drop_seen)
        request_keyframe();
}

void input::push_video_frame(QIVlib_video_frame_v2_t& frame, bool& drop_seen) {
    frame.timestamp = video_state_.timestamps.synthesize(
        frame.timestamp,
        video_frame_duration(frame.frame_rate_numerator, frame.frame_rate_denominator));
    const uint32_t fourcc = static_cast<uint32_t>(frame.fourcc);
    const bool compressed_long_gop = is_long_gop(fourcc, true);
    if (blend_fields_ && frame.frame_format == QIVlib_frame_format_type_interleaved && frame.data) {
        using Processing::QIV::Codecs::vertical_blend_deinterlace;
        namespace fcc = Processing::QIV::Codecs::fourcc;
        const bool rgb = fourcc == fcc::BGRA || fourcc == fcc::BGRX || fourcc == fcc::RGBA ||
                         fourcc == fcc::RGBX;
        const int64_t row_bytes = int64_t{frame.width} * (rgb ? 4 : 2);
        vertical_blend_deinterlace(frame.data, frame.bytes_per_row, row_bytes, frame.height);
        if (fourcc == fcc::UYVA) {
            vertical_blend_deinterlace(frame.data + int64_t{frame.bytes_per_row} * frame.height,
                                       frame.bytes_per_row / 2, frame.width, frame.height);
        }
        frame.frame_format = QIVlib_frame_format_type_progressive;
    }
    std::unique_lock lock(capture_mutex_);
    if (!compressed_long_gop) {
        video_frame_key_wait_ = false;
        const std::size_t weight = buffer_weight(frame);
        for (auto& dropped : video_frames_.push_evicting(std::move(frame), weight)) {
            ++video_dropped_;
            free_video_frame(dropped);
        }
        lock.unlock();
        capture_signal_.notify_all();
        return;
    }
    const bool key = compressed_key_frame(frame.data, static_cast<uint64_t>(frame.bytes_per_row));
    if (video_frames_.size() >= video_frame_limit) {
        video_frame_key_wait_ = true;
    } else if (!(video_frame_key_wait_ && !key)) {
        if (video_frames_.try_push(std::move(frame), buffer_weight(frame))) {
            video_frame_key_wait_ = false;
            lock.unlock();
            capture_signal_.notify_all();
            return;
        }
        video_frame_key_wait_ = true;  // over the byte bound: as over the count
    }
    ++video_dropped_;
    lock.unlock();
    free_video_frame(frame);
    drop_seen = true;
}

void input::audio_loop() {
    core::set_thread_name("qivr:audio");
    std::unique_lock lock(audio_mutex_);
    while (!stopping_) {
        if (quality_changed_) {
            quality_changed_ = false;
            multicast_announcement groups[3];
            status_.multicast_groups(groups);
            lock.unlock();
            guarded([&] { owner_.switch_multicast(groups); });
            lock.lock();
            continue;
        }
        if (auto packet = audio_packets_.try_pop()) {
            lock.unlock();
            if (*packet)
                guarded([&] { decode_audio(packet->get()); });
            packet.reset();
            lock.lock();
            continue;
        }
        if (auto packet = metadata_packets_.try_pop()) {
            lock.unlock();
            if (*packet)
                guarded([&] { handle_metadata_message(packet->get()); });
            packet.reset();
            lock.lock();
            continue;
        }
        audio_signal_.wait(lock);
    }
}

void input::decode_audio(net::network_message* message) {
    recv_audio_queue_item item(48000, 2, 0, INT64_MAX, QIVlib_FourCC_audio_type_FLTp);
    if (!audio_state_.decode(packet_view(message), item))
        return;
    push_audio_frame(item);
    recv_audio_queue_item next;
    while (audio_state_.next_output(next))
        push_audio_frame(next);
}

void input::push_audio_frame(recv_audio_queue_item& item) {
    item.timestamp = audio_state_.timestamps.synthesize(
        item.timestamp, audio_frame_duration(item.sample_count, item.sample_rate));
    std::vector<recv_audio_queue_item> dropped;
    {
        std::lock_guard lock(capture_mutex_);
        const std::size_t weight = buffer_weight(item);
        dropped = audio_frames_.push_evicting(std::move(item), weight);
    }
    capture_signal_.notify_all();
    for (auto& gone : dropped) {
        ++audio_dropped_;
        audio_state_.free_item(gone, false);
    }
}

void input::handle_metadata_message(net::network_message* message) {
    const media_packet p = packet_view(message);
    const std::string_view text(reinterpret_cast<const char*>(p.payload),
                                static_cast<std::size_t>(p.payload_size));
    const bool for_application = status_.handle_text(text, owner_.is_redirected());
    if (status_.changed()) {
        std::lock_guard lock(capture_mutex_);
        capture_signal_.notify_all();
    }
    source_status::routing_target routing;
    if (status_.take_routing_change(routing))
        owner_.switch_routing(routing.name, routing.address_text);
    source_status::failover_target failover;
    if (status_.take_failover_change(failover))
        owner_.set_failover_target(failover.name, failover.address_text);
    multicast_announcement groups[3];
    if (status_.take_multicast_change(groups))
        owner_.switch_multicast(groups);
    if (!for_application)
        return;

    // The delivered buffer always ends in a NUL, whatever the sender wrote.
    const bool terminated = !text.empty() && text.back() == '\0';
    const std::size_t bytes = terminated ? text.size() - 1 : text.size();
    if (bytes + 1 > INT32_MAX)
        return;
    recv_metadata_frame frame(static_cast<int32_t>(bytes + 1),
                              metadata_timecode(p.extension, p.extension_size),
                              text_copy(text.data(), bytes));
    std::vector<recv_metadata_frame> dropped;
    {
        std::lock_guard lock(capture_mutex_);
        dropped = metadata_frames_.push_evicting(std::move(frame), bytes + 1);
    }
    capture_signal_.notify_all();
    for (auto& gone : dropped) {
        ++metadata_dropped_;
        free_metadata_frame(gone);
    }
}

void input::free_video_frame(const QIVlib_video_frame_v2_t& frame) {
    video_state_.free_frame(frame, false);
}

void input::free_metadata_frame(const recv_metadata_frame& frame) {
    text_free(frame.data);
}

void input::flush() {
    std::scoped_lock lock(capture_mutex_, video_mutex_, audio_mutex_);
    for (auto& frame : video_frames_.drain())
        free_video_frame(frame);
    for (auto& item : audio_frames_.drain())
        audio_state_.free_item(item, false);
    for (auto& frame : metadata_frames_.drain())
        free_metadata_frame(frame);
    video_packets_.drain();
    audio_packets_.drain();
    metadata_packets_.drain();
}

void input::notify_quality_changed() {
    {
        std::lock_guard lock(audio_mutex_);
        quality_changed_ = true;
    }
    audio_signal_.notify_all();
}

void input::set_codec_preferences(const decoder_preference& preference) {
    video_state_.set_preferences(preference);
}

void input::interrupt_capture() {
    {
        std::lock_guard lock(capture_mutex_);
        capture_interrupted_ = true;
    }
    capture_signal_.notify_all();
}

capture_result_kind input::capture_wait(QIVlib_video_frame_v2_t* video,
                                        recv_audio_queue_item* audio, recv_metadata_frame* metadata,
                                        uint32_t timeout_ms, bool planar_only) {
    const auto start = wall_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(capture_mutex_);
    auto finish = [&](capture_result_kind result) {
        capture_interrupted_ = false;
        return result;
    };
    if (capture_interrupted_)
        return finish(capture_none);
    for (;;) {
        if (status_.take_changed())
            return finish(capture_status_change);
        const std::size_t nv = video ? video_frames_.size() : 0;
        const std::size_t na = audio ? audio_frames_.size() : 0;
        const std::size_t nm = metadata ? metadata_frames_.size() : 0;
        const std::size_t target = std::max<std::size_t>({nv, na, nm, 1});
        if (video && nv >= target) {
            *video = *video_frames_.try_pop();
            return finish(capture_video);
        }
        bool skipped = false;
        if (audio && na >= target) {
            auto item = *audio_frames_.try_pop();
            if (!planar_only ||
                static_cast<uint32_t>(item.fourcc) == QIVlib_FourCC_audio_type_FLTp) {
                *audio = item;
                return finish(capture_audio);
            }
            audio_state_.free_item(item, false);
            skipped = true;
        }
        if (metadata && nm >= target) {
            *metadata = *metadata_frames_.try_pop();
            return finish(capture_metadata);
        }
        if (skipped)
            continue;  // look at the queues again before waiting
        if (timeout_ms == 0)
            return finish(capture_none);
        if (timeout_ms == 0xFFFFFFFFu) {
            capture_signal_.wait(lock);
        } else {
            if (wall_clock::now() >= deadline)
                return finish(capture_none);
            capture_signal_.wait_until(lock, deadline);
        }
        if (capture_interrupted_)
            return finish(capture_none);
    }
}

capture_result_kind input::capture_v2(QIVlib_video_frame_v2_t* video,
                                      QIVlib_audio_frame_v2_t* audio, recv_metadata_frame* metadata,
                                      uint32_t timeout_ms) {
    recv_audio_queue_item item;
    const capture_result_kind result =
        capture_wait(video, audio ? &item : nullptr, metadata, timeout_ms, true);
    if (result == capture_audio)
        copy_planar_audio(item, *audio);
    return result;
}

capture_result_kind input::capture_v3(QIVlib_video_frame_v2_t* video, recv_audio_queue_item* audio,
                                      recv_metadata_frame* metadata, uint32_t timeout_ms) {
    return capture_wait(video, audio, metadata, timeout_ms, false);
}

void input::get_queue(recv_queue_depths* depths) const {
    if (!depths)
        return;
    std::lock_guard lock(capture_mutex_);
    depths->video_frames = static_cast<int32_t>(video_frames_.size());
    depths->audio_frames = static_cast<int32_t>(audio_frames_.size());
    depths->metadata_frames = static_cast<int32_t>(metadata_frames_.size());
}

void input::get_performance(recv_frame_counters* total, recv_frame_counters* dropped) const {
    if (total) {
        total->video_frames = video_total_;
        total->audio_frames = audio_total_;
        total->metadata_frames = metadata_total_;
    }
    if (dropped) {
        dropped->video_frames = video_dropped_;
        dropped->audio_frames = audio_dropped_;
        dropped->metadata_frames = metadata_dropped_;
    }
}

}  // namespace qiv::reference::recv
