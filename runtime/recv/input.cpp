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

// Takes a receiver's messages from arrival to the capture calls. route_message() puts them into
// packet queues for video, audio and metadata; the video thread decodes the first, the audio
// thread works through the other two and also carries out multicast switches. Results go into
// frames_, from which the capture calls take them. Full queues drop their oldest entry, except
// where video pictures depend on earlier ones: there new data is refused and a key frame is
// requested. audio_mutex_ guards the audio and metadata packets and the quality flag.
const net::network_message_header& header_of(net::network_message* message) {
    return *net::network_message_header_of(message);
}

// Runs a thread body so that nothing it throws leaves the thread.
template <typename Body>
void guarded(Body&& body) {
    // An exception leaving a thread's function would end the process. The loops also wrap each
    // piece of work, so a packet that throws costs that packet and not the thread.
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

}  // namespace

std::size_t input::video_frame_bytes(const output_settings& settings) {
    constexpr uint64_t pictures = 4, bytes_per_pixel = 4;
    // The cap keeps the product at or below 2^44, however large the setting. A limit of 1920 *
    // 1080 pixels gives 4 * 4 * 2073600 = 33177600 bytes.
    const uint64_t pixels = std::min<uint64_t>(settings.max_picture_pixels, uint64_t{1} << 40);
    return static_cast<std::size_t>(pictures * bytes_per_pixel * pixels);
}

// The result points into the message and takes no reference, so the caller must keep the message
// alive while using it. Just the first payload chunk is looked at.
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
      frames_({video_frame_limit, video_frame_bytes(settings)}, {audio_limit, audio_frame_bytes},
              {audio_limit, metadata_bytes}) {
    // The threads start in the body, when all members are built, because the loops use queues,
    // decoders and status at once.
    audio_thread_ = std::thread([this] { guarded([this] { audio_loop(); }); });
    video_thread_ = std::thread([this] { guarded([this] { video_loop(); }); });
}

input::~input() {
    // Set before the wake-ups below, so a thread that wakes sees it and leaves its loop.
    stopping_ = true;
    flush();
    video_packets_.close();
    {
        // The audio thread tests stopping_ and begins to wait under this mutex. Taking it here
        // keeps the notification from falling between the two, where it would be lost and the join
        // would hang.
        std::lock_guard lock(audio_mutex_);
        audio_signal_.notify_all();
    }
    video_thread_.join();
    audio_thread_.join();
    // A thread may have queued one more result after the first flush; with both joined, nothing
    // can be added any more.
    flush();
}

// Keeps the caller's reference untouched, since the queues take their own. False means a null
// message or a refused video packet; ignored types and media skipped during a redirection return
// true.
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
        // Metadata is queued even while redirected, because it can carry routing changes.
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
    // Declared outside the lock's block so that the evicted messages are released after the mutex
    // is free.
    std::vector<net::message_ref> gone;
    std::size_t waiting = 0;
    {
        std::lock_guard lock(audio_mutex_);
        // Read before the push, so the trace shows the depth that led to the eviction.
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
    // Key frames matter just for streams whose pictures build on earlier ones, so the payload is
    // not examined for others.
    const bool key = long_gop && compressed_key_frame(p.payload, p.payload_size);
    bool request = false;
    {
        // The gate's test, the push and the gate's update form one step under this lock; otherwise
        // another packet could slip in between and be judged by an outdated state.
        std::lock_guard lock(video_mutex_);
        if (video_packet_gate_.may_pass(long_gop, key)) {
            net::message_add_ref(message);
            net::message_ref ref(message);
            // A full queue refuses the new packet instead of evicting an old one, which queued
            // packets may need for decoding.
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
    // Sent after the lock is released, so the owner's send does not hold up other users of
    // video_mutex_.
    if (request)
        request_keyframe();
    return false;
}

// Reached from route_video() and, on the video thread, from decode_video(), so the owner must
// accept calls from different threads.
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
        // An empty reference carries no message to decode.
        if (!*packet)
            continue;
        guarded([&] { decode_video(packet->get()); });
    }
}

// One packet may yield several pictures: decode() gives the first and next_output() the rest.
// However many are lost, at most one key frame request goes out per packet.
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
    video_dropped_ += video_state_.take_dropped_pictures();
    if (drop_seen)
        request_keyframe();
}

// Takes over the frame's buffer: it ends up in the capture queue or is freed here. drop_seen is
// set on a loss and never cleared, so it adds up over a packet's pictures.
void input::push_video_frame(QIVlib_video_frame_v2_t& frame, bool& drop_seen) {
    // Done before any drop, so lost frames still pass through the timestamp sequence.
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
        // The visible bytes of a row without the stride's padding: at width 1920, 7680 for the RGB
        // kinds and 3840 otherwise.
        const int64_t row_bytes = int64_t{frame.width} * (rgb ? 4 : 2);
        vertical_blend_deinterlace(frame.data, frame.bytes_per_row, row_bytes, frame.height);
        if (fourcc == fcc::UYVA) {
            // The alpha plane starts after the picture rows, at half their stride and one byte per
            // pixel. For 1920x1080 with stride 3840 that is offset 4147200, with rows 1920 bytes
            // apart.
            vertical_blend_deinterlace(frame.data + int64_t{frame.bytes_per_row} * frame.height,
                                       frame.bytes_per_row / 2, frame.width, frame.height);
        }
        frame.frame_format = QIVlib_frame_format_type_progressive;
    }
    if (!compressed_long_gop) {
        // Weighed before the frame is moved into the queue.
        const std::size_t weight = buffer_weight(frame);
        const auto dropped = frames_.change([&](capture_queues::queues& q) {
            // A frame that needs no predecessor ends any wait for a key frame.
            video_frame_key_wait_ = false;
            return q.video.push_evicting(std::move(frame), weight);
        });
        for (const auto& gone : dropped) {
            ++video_dropped_;
            free_frame(gone);
        }
        return;
    }
    // For compressed frames bytes_per_row holds the size of the data, not a row length.
    const bool key = compressed_key_frame(frame.data, static_cast<uint64_t>(frame.bytes_per_row));
    const bool queued = frames_.change([&](capture_queues::queues& q) {
        // Evicting here would take away pictures that queued ones may refer to, so the new frame
        // is lost instead, even a key frame, and the wait begins.
        if (q.video.size() >= video_frame_limit) {
            video_frame_key_wait_ = true;
            return false;
        }
        // After a loss, dependent frames are refused even when there is room again. Full queue,
        // frame lost; room, dependent frame lost; room, key frame queued and the wait is over.
        if (video_frame_key_wait_ && !key)
            return false;
        // Refused over the byte bound: as over the count.
        video_frame_key_wait_ = !q.video.try_push(std::move(frame), buffer_weight(frame));
        return !video_frame_key_wait_;
    });
    if (queued)
        return;
    ++video_dropped_;
    free_frame(frame);
    // Makes decode_video() request the key frame that ends the wait.
    drop_seen = true;
}

// Serves one item per pass in a fixed order: multicast switch, audio, metadata. Metadata therefore
// waits until no audio packet is left. The mutex is held for the tests and given up during the
// work, so routing is not blocked by decoding.
void input::audio_loop() {
    core::set_thread_name("qivr:audio");
    std::unique_lock lock(audio_mutex_);
    while (!stopping_) {
        if (quality_changed_) {
            // Cleared before the lock is released, so a change announced during the switch causes
            // another pass.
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
            // Drops the message reference before the mutex is taken again.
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
        // All sources were found empty under the same mutex, so no notification can be missed; a
        // spurious wake-up just runs the tests again.
        audio_signal_.wait(lock);
    }
}

void input::decode_audio(net::network_message* message) {
    recv_audio_queue_item item(48000, 2, 0, INT64_MAX, QIVlib_FourCC_audio_type_FLTp);
    // A packet that gives no sound ends here without counting as dropped.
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
    const std::size_t weight = buffer_weight(item);
    const auto dropped = frames_.change(
        [&](capture_queues::queues& q) { return q.audio.push_evicting(std::move(item), weight); });
    for (const auto& gone : dropped) {
        // The same counter also takes packets evicted in route_message(), so it covers losses
        // before and after decoding.
        ++audio_dropped_;
        free_frame(gone);
    }
}

// Runs on the audio thread. Status and connection changes are applied first, then the text is
// queued if it is meant for the application.
void input::handle_metadata_message(net::network_message* message) {
    const media_packet p = packet_view(message);
    const std::string_view text(reinterpret_cast<const char*>(p.payload),
                                static_cast<std::size_t>(p.payload_size));
    const bool for_application = status_.handle_text(text, owner_.is_redirected());
    // Wakes waiting capture calls, which are given status_ and can then look at the change.
    if (status_.changed())
        frames_.wake();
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
    // One trailing NUL is left out of the count and added back in the length. "abc" with or
    // without it gives 3 bytes and length 4; an empty text gives length 1.
    const std::size_t bytes = terminated ? text.size() - 1 : text.size();
    // The frame's length is a 32-bit signed value that includes the NUL.
    if (bytes + 1 > INT32_MAX)
        return;
    // The text is copied because the message may be gone before the application captures the
    // frame; free_frame() releases the copy with text_free().
    recv_metadata_frame frame(static_cast<int32_t>(bytes + 1),
                              metadata_timecode(p.extension, p.extension_size),
                              text_copy(text.data(), bytes));
    const auto dropped = frames_.change([&](capture_queues::queues& q) {
        return q.metadata.push_evicting(std::move(frame), bytes + 1);
    });
    for (const auto& gone : dropped) {
        ++metadata_dropped_;
        free_frame(gone);
    }
}

void input::free_frame(const QIVlib_video_frame_v2_t& frame) {
    video_state_.free_frame(frame, false);
}

void input::free_frame(const recv_audio_queue_item& item) {
    audio_state_.free_item(item, false);
}

// Metadata text comes from text_copy() and not from an allocator registry, hence its own way of
// freeing.
void input::free_frame(const recv_metadata_frame& frame) {
    text_free(frame.data);
}

// Empties the queues but does not stop the threads: a packet already being decoded can still add
// its result afterwards.
void input::flush() {
    // The packet locks before the capture lock: nothing takes them the other way round.
    std::scoped_lock lock(video_mutex_, audio_mutex_);
    frames_.clear([this](const auto& frame) { free_frame(frame); });
    video_packets_.drain();
    audio_packets_.drain();
    metadata_packets_.drain();
}

// Just raises a flag; the audio thread performs the switch. Several calls before it wakes merge
// into one.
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
    frames_.interrupt();
}

capture_result_kind input::capture_v2(QIVlib_video_frame_v2_t* video,
                                      QIVlib_audio_frame_v2_t* audio, recv_metadata_frame* metadata,
                                      uint32_t timeout_ms) {
    return frames_.capture_planar(video, audio, metadata, timeout_ms, status_,
                                  [this](const auto& item) { free_frame(item); });
}

capture_result_kind input::capture_v3(QIVlib_video_frame_v2_t* video, recv_audio_queue_item* audio,
                                      recv_metadata_frame* metadata, uint32_t timeout_ms) {
    return frames_.capture(video, audio, metadata, timeout_ms, false, status_,
                           [this](const auto& item) { free_frame(item); });
}

void input::get_queue(recv_queue_depths* depths) const {
    frames_.depths(depths);
}

// Either pointer may be null. Totals count packets accepted for decoding, while drops count lost
// packets and lost decoded frames: one packet whose two pictures are both evicted shows total 1
// and dropped 2. The counters are read one by one, so they need not match a single moment.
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
