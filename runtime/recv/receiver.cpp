// The native receiver of one source: connection, input, endpoints and reconnection.
#include "recv/receiver.hpp"

#include <arpa/inet.h>
#include <strings.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "core/clock.hpp"
#include "core/thread_util.hpp"
#include "core/url.hpp"
#include "net/address.hpp"
#include "recv/receiver_wrapper.hpp"
#include "recv/source_texts.hpp"

namespace qiv::reference::recv {
namespace {

// Keeps a control connection to one source on the thread "qivr:reconn" and passes what arrives
// there and on the media endpoints to the input. A pass of that thread writes one queued text, or
// clears up and connects again; an empty item in the send queue only wakes it. While the source is
// routed elsewhere or failed over, a nested front in redirect_ serves captures, texts and stream
// requests. routing_lock_ guards that choice, text_order_mutex_ the order of texts, stream_mutex_
// the endpoints. Endpoints leave their slots under the lock but are destroyed after its release,
// since their threads call in.
constexpr uint32_t loopback_ipv4 = 0x0100007Fu;  // 127.0.0.1 in network byte order
constexpr auto reconnect_pause = std::chrono::milliseconds(500);
// While a failover source serves the caller the own source is tried again soon.
constexpr auto failover_reconnect_pause = std::chrono::milliseconds(5);
// Fifteen seconds in nanoseconds, the unit local_adapters() compares in.
constexpr int64_t adapter_cache_ns = 15'000'000'000;

// substr() clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

uint32_t to_network(const asio::ip::address_v4& address) {
    return htonl(address.to_uint());
}

std::string address_text(uint32_t ipv4, uint16_t port) {
    char buffer[INET_ADDRSTRLEN] = {};
    in_addr addr{ipv4};
    inet_ntop(AF_INET, &addr, buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(port);
}

// The host and port of a URL; the host must be an IPv4 literal.
bool parse_url_host_port(const std::string& text, uint32_t& ipv4, uint16_t& port) {
    Processing::QIV::Plugins::Lib::URL::parser url(text);
    try {
        url.parse();
    } catch (const std::exception&) {
        return false;
    }
    in_addr addr{};
    if (inet_pton(AF_INET, url.host().c_str(), &addr) != 1)
        return false;
    const std::string& port_text = url.port();
    // One to five digits and nothing else, so std::stoul below cannot throw. "99999" gets past
    // this and is refused by the range check; "+80" is refused here.
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(port_text);
    if (value == 0 || value > 65535)
        return false;
    // Written only after every check has passed, so a failure leaves the caller's values as they
    // were.
    ipv4 = addr.s_addr;
    port = static_cast<uint16_t>(value);
    return true;
}

// The hooks tests set; `installed` lets the message path skip the lock when none is.
struct test_hook {
    std::mutex mutex;
    std::function<void()> hook;
    std::atomic<bool> installed{false};
};

test_hook test_hooks[4];  // one per receiver::test_point

// The enumerator's value is the index, so a test point with a value of 4 or more would need a
// larger array.
test_hook& hook_at(receiver::test_point point) {
    return test_hooks[static_cast<std::size_t>(point)];
}

void run_test_hook(receiver::test_point point) {
    test_hook& at = hook_at(point);
    if (!at.installed.load(std::memory_order_acquire))
        return;
    // Copied under the lock and run without it, so a hook may block or replace itself. The copy
    // can be empty when the hook was cleared after the flag was read.
    std::function<void()> hook;
    {
        std::lock_guard lock(at.mutex);
        hook = at.hook;
    }
    if (hook)
        hook();
}

// Moves an endpoint out of its slot into the list, leaving the slot null; an empty slot adds
// nothing. Whoever owns the list decides when the endpoint is destroyed.
template <typename Stream>
void take(std::unique_ptr<Stream>& slot, std::vector<std::unique_ptr<Stream>>& out) {
    if (slot)
        out.push_back(std::move(slot));
}

}  // namespace

// Settles configuration, stream ids, address, tally and wanted streams, and starts the reconnect
// thread last because that thread reads all of them at once. Connecting happens on that thread, so
// a source that does not answer does not hold up the constructor.
receiver::receiver(front_context& front, std::string source_name, const std::string& address,
                   const output_settings& settings, std::string receiver_name, receiver* parent,
                   int routing_depth, const stream_selection& selection)
    : front_(front),
      source_name_(std::move(source_name)),
      receiver_name_(std::move(receiver_name)),
      settings_(settings),
      parent_(parent),
      routing_depth_(std::min(routing_depth, 8)) {
    const core::config_store* store = front_.config.get();
    unicast_enabled_ = core::config_get_bool(store, "qiv.unicast.recv.enable");
    unicast_loopback_ = core::config_get_bool(store, "qiv.unicast.recv.loopback");
    tcp_enabled_ = core::config_get_bool(store, "qiv.tcp.recv.enable");
    tcp_loopback_ = core::config_get_bool(store, "qiv.tcp.recv.loopback");
    // QUIC is offered only where the kernel has UDP segmentation offload.
    quic_enabled_ = core::config_get_bool(store, "qiv.rudp.recv.enable") &&
                    net::transport_supported("qiv.rudp.recv.enable");
    quic_loopback_ = core::config_get_bool(store, "qiv.rudp.recv.loopback");
    const int max_pixels = core::config_get_int(store, "qiv.recv.max_picture_pixels");
    // Zero or a negative number keeps the limit that came with the settings. This has to precede
    // the input, which is handed settings_ when it is built.
    if (max_pixels > 0)
        settings_.max_picture_pixels = static_cast<uint64_t>(max_pixels);
    version_text_ = version_text();
    input_ = std::make_unique<input>(*this, &front_.video_allocators, &front_.audio_allocators,
                                     settings_, routing_depth_);
    std::random_device device;
    // The remainder lies between 0 and 2147483646, and 0 is replaced by 1, so the seed is never
    // zero.
    uint32_t seed = device() % 2147483647u;
    random_.seed(seed == 0 ? 1 : seed);
    // Eight bytes that tell this receiver apart from the others of the process.
    const uint64_t instance = reinterpret_cast<uintptr_t>(this);
    // Stores two ids as decimal text, kind 0 for video and kind 1 for audio. It runs separately
    // for unicast and QUIC, so each enabled transport gets a pair of its own.
    auto draw_ids = [&](std::string& video_id, std::string& audio_id) {
        for (uint16_t kind : {0, 1}) {
            const uint32_t id = net::make_stream_id(random_, source_name_, receiver_name_, kind, 2,
                                                    &instance, sizeof instance);
            (kind == 0 ? video_id : audio_id) = std::to_string(id);
        }
    };
    if (unicast_enabled_)
        draw_ids(unicast_video_id_, unicast_audio_id_);
    if (quic_enabled_)
        draw_ids(quic_video_id_, quic_audio_id_);
    {
        std::shared_lock lock(front_.lock);
        selected_low_ = front_.lowest_bandwidth;
    }
    allowed_networks_ = net::filter_local_networks(
        net::parse_network_list(core::config_get_string(store, "qiv.adapters.allowed")));
    // The result can be ignored: an address that does not parse is stored as 0, and
    // reconnect_pass() then makes no attempt until the finder supplies one.
    parse_source_address(address);
    // set_tally() builds a text whenever there is none yet, so this call gives
    // announce_connection() a tally to send even if the caller never sets one.
    set_tally(false, false);
    {
        endpoint_list closed;
        // Only notes the selection, since `send` is false; the endpoints are opened by
        // announce_connection() once there is a connection.
        request_streams(selection, false, closed);
    }
    reconnect_thread_ = std::thread([this] { reconnect_loop(); });
}

// The flag goes first, then an empty item wakes the reconnect thread from its wait; the thread
// finds the flag set at the start of its next pass, takes out the endpoints and ends. Draining
// first keeps that item from queuing behind texts.
receiver::~receiver() {
    stopping_ = true;
    send_queue_.drain();
    send_queue_.try_push(net::message_ref());
    reconnect_thread_.join();
    // A message that arrived during the thread's last pass may have retired endpoints after that
    // pass released the earlier ones.
    release_retired_endpoints();
    // The input's threads make routing switches; none runs once it is gone.
    input_.reset();
    std::unique_ptr<receiver_wrapper> nested;
    {
        std::unique_lock routing(routing_lock_);
        // With redirect_ gone, send_routed() would turn to the own connection; this flag makes it
        // return false instead.
        sends_suspended_ = true;
        nested = std::move(redirect_);
        redirected_ = false;
    }
    // Its threads call back into this receiver (the connection replay), which refuses
    // them from now on.
    nested.reset();
}

void receiver::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Processing::QIV::Config::log_vprint(front_.logger, 2, format, args);
    va_end(args);
}

capture_result_kind receiver::capture(QIVlib_video_frame_v2_t* video,
                                      QIVlib_audio_frame_v2_t* audio, recv_metadata_frame* metadata,
                                      uint32_t timeout_ms) {
    // A nested front is held for the capture (a switch interrupts it first); the own
    // input lives as long as the receiver, so its wait holds no lock that would keep a
    // stream request or a switch waiting.
    std::shared_lock routing(routing_lock_);
    if (redirect_)
        return redirect_->capture(video, audio, metadata, timeout_ms);
    routing.unlock();
    return input_->capture_v2(video, audio, metadata, timeout_ms);
}

capture_result_kind receiver::capture_v3(QIVlib_video_frame_v2_t* video,
                                         recv_audio_queue_item* audio,
                                         recv_metadata_frame* metadata, uint32_t timeout_ms) {
    std::shared_lock routing(routing_lock_);
    if (redirect_)
        return redirect_->capture_v3(video, audio, metadata, timeout_ms);
    routing.unlock();
    return input_->capture_v3(video, audio, metadata, timeout_ms);
}

// Reports whichever side serves the caller now. The own and nested counts are not added up, so a
// routing switch can make the numbers go down.
void receiver::get_performance(recv_frame_counters* total, recv_frame_counters* dropped) const {
    std::shared_lock routing(routing_lock_);
    if (redirect_) {
        redirect_->get_performance(total, dropped);
        return;
    }
    input_->get_performance(total, dropped);
}

void receiver::get_queue(recv_queue_depths* depths) const {
    std::shared_lock routing(routing_lock_);
    if (redirect_) {
        redirect_->get_queue(depths);
        return;
    }
    input_->get_queue(depths);
}

// The own control connection counts as 1 even while a routed source serves the caller, and the
// nested front is not added to it. Its count matters only when the own connection is down, as
// during a failover.
uint32_t receiver::connection_count() const {
    if (connected_)
        return 1;
    std::shared_lock routing(routing_lock_);
    return redirect_ ? static_cast<uint32_t>(redirect_->connection_count()) : 0;
}

// Takes the lock shared because a capture in the nested front holds it shared for its whole wait;
// an exclusive lock here would wait for the very capture it is meant to end.
void receiver::interrupt_capture() {
    std::shared_lock routing(routing_lock_);
    if (redirect_) {
        redirect_->interrupt_capture();
        return;
    }
    input_->interrupt_capture();
}

// True when a switch was under way here or further down the chain of nested fronts and has been
// waited for; false when there was nothing to wait for.
bool receiver::wait_routing_switch() {
    bool waited = false;
    {
        std::unique_lock lock(switch_mutex_);
        if (switching_) {
            switch_signal_.wait(lock, [this] { return !switching_; });
            waited = true;
        }
    }
    // switch_mutex_ must be released by now: make_routing_switch() takes it while holding
    // routing_lock_, so nesting the two the other way round here could deadlock.
    std::shared_lock routing(routing_lock_);
    if (redirect_ && redirect_->wait_routing_switch())
        waited = true;
    return waited;
}

bool receiver::request_streams(const stream_selection& selection) {
    // Outlives the locks taken inside the call, so endpoints that drop out are destroyed with none
    // of them held.
    endpoint_list closed;
    return request_streams(selection, true, closed);
}

// An empty function switches the point off again. A thread that has already copied the old hook
// may still run it after this returns.
void receiver::set_hook_for_testing(test_point point, std::function<void()> hook) {
    test_hook& at = hook_at(point);
    std::lock_guard lock(at.mutex);
    at.installed.store(static_cast<bool>(hook), std::memory_order_release);
    at.hook = std::move(hook);
}

// Waits while announce_connection() is queuing its texts, so a caller's text cannot land among
// them. Methods here that already hold the mutex call send_routed() directly.
bool receiver::send_metadata(std::string_view text, int64_t timecode, bool force_version_1) {
    std::lock_guard lock(text_order_mutex_);
    return send_routed(text, timecode, force_version_1);
}

bool receiver::send_routed(std::string_view text, int64_t timecode, bool force_version_1) {
    std::shared_lock routing(routing_lock_);
    if (redirect_) {
        // A string_view need not end in a NUL, while the nested front takes a C string.
        const std::string copy(text);
        return redirect_->send_metadata(copy.c_str(), timecode, force_version_1);
    }
    if (sends_suspended_)
        return false;
    // Between the loss of a connection and the end of the next announcement texts are refused, not
    // kept, so none can overtake the version text. Only connection metadata and the tally survive
    // that gap, because they are stored and replayed.
    return texts_open_ && send_text(text, timecode, force_version_1);
}

// A nested receiver introduces itself to its source by the name of the outermost receiver, the one
// the caller created.
const std::string& receiver::announced_name() const {
    const receiver* top = this;
    while (top->parent_)
        top = top->parent_;
    return top->receiver_name_;
}

// Queues a text for the own source, after picking out those that concern this side. True means
// queued, not written; the reconnect thread writes it later. Empty texts, and all texts while
// stopping or disconnected, are refused.
bool receiver::send_text(std::string_view text, int64_t timecode, bool force_version_1) {
    if (text.empty() || stopping_ || !connected_)
        return false;
    // A decoder preference is applied to the input and never reaches the source.
    if (is_decoder_preference(text)) {
        const auto preference = parse_decoder_preference(text);
        if (!preference)
            return false;
        input_->set_codec_preferences(*preference);
        return true;
    }
    // The input needs to hear of a new quality only where multicast is allowed, and only there is
    // an unparsable video text refused. Otherwise the text goes on to the source as it is. The
    // flag is copied so that the input is called with stream_mutex_ free.
    if (starts_with(text, "<qiv_video ")) {
        bool allowed;
        {
            std::lock_guard lock(stream_mutex_);
            allowed = multicast_allowed_;
        }
        if (allowed) {
            const auto info = inspect_video_text(text);
            if (!info.parsed)
                return false;
            if (info.has_quality)
                input_->notify_quality_changed();
        }
    }
    // The extra byte is the closing NUL, which counts toward the payload limit.
    if (text.size() + 1 > net::max_metadata_payload)
        return false;
    const uint16_t version = text_header_version(force_version_1, input_->text_version());
    // The 8-byte extension carries the timecode in the machine's byte order. The payload is the
    // text and its NUL, appended separately because the view may have none: a text of 10
    // characters declares 11 bytes.
    net::message_ref message(net::message_create(net::message_metadata, version, 8,
                                                 static_cast<uint32_t>(text.size() + 1), 0));
    std::memcpy(net::message_extension(message.get()), &timecode, sizeof timecode);
    net::message_append_payload(message.get(), text.data(), text.size());
    const char nul = '\0';
    net::message_append_payload(message.get(), &nul, 1);
    return send_queue_.try_push(std::move(message));
}

// Queues what a new connection must hear, in a fixed order: version, name, quality, stream
// request, then tally and connection metadata. connected_ must be set beforehand, or send_text()
// refuses each of them.
void receiver::announce_connection(endpoint_list& closed) {
    std::string quality;
    {
        std::shared_lock lock(front_.lock);
        quality = front_.quality_text;
    }
    {
        std::lock_guard lock(text_order_mutex_);
        send_text(version_text_, 0, true);
        const std::string& name = announced_name();
        if (!name.empty())
            send_text(identify_text(name), 0, false);
        if (!quality.empty())
            send_text(quality, 0, false);
        // No selection means the wanted streams stay as they are and both media count as changed,
        // so endpoints closed with the last connection are opened again and their ports announced.
        request_streams(std::nullopt, true, closed);
        if (!parent_) {
            send_text(tally_text_, 0, false);
            for (const auto& text : connection_metadata_)
                send_text(text, 0, false);
        }
        // Set under the same lock as the announcement, so a caller's text that waited for the
        // mutex goes out after it.
        texts_open_ = true;
    }
    // A nested receiver's source hears the top-level receiver's tally and connection
    // metadata, sent down through the chain of nested fronts; no lock of this receiver is
    // held on the way up.
    if (parent_)
        parent_->replay_connection_state(true);
}

void receiver::replay_connection_state(bool connected) {
    if (parent_) {
        parent_->replay_connection_state(connected);
        return;
    }
    if (!connected)
        return;
    // Only the top-level receiver gets here. send_routed() passes its texts to the nested front if
    // there is one, and so on down to the receiver that has just connected.
    std::lock_guard lock(text_order_mutex_);
    send_routed(tally_text_, 0, false);
    for (const auto& text : connection_metadata_)
        send_routed(text, 0, false);
}

// The exchange clears the mark while reading it, so one mark leads to one replay. Call it with
// routing_lock_ released, since send_routed() takes that lock.
void receiver::run_deferred_replay() {
    if (replay_deferred_.exchange(false))
        replay_connection_state(true);
}

// Sends only on a change, but returns true even when nothing could be sent: the text is kept and
// goes out with the next announcement.
bool receiver::set_tally(bool on_program, bool on_preview) {
    std::lock_guard lock(text_order_mutex_);
    if (tally_text_.empty() || on_program != on_program_ || on_preview != on_preview_) {
        tally_text_ = tally_text(on_program, on_preview);
        send_routed(tally_text_, 0, false);
    }
    on_program_ = on_program;
    on_preview_ = on_preview;
    return true;
}

void receiver::add_connection_metadata(const std::string& text) {
    // The receiver sends these two itself on each connection, from the front's quality and its own
    // stream flags. A stored copy would be replayed after them and could contradict them.
    if (starts_with(text, "<qiv_video ") || starts_with(text, "<qiv_enabled_streams "))
        return;
    // Kept and sent under one lock: a connection being opened replays it exactly once.
    std::lock_guard lock(text_order_mutex_);
    connection_metadata_.push_back(text);
    send_routed(text, 0, false);
}

// Affects later connections only; texts already sent are not taken back.
void receiver::clear_connection_metadata() {
    std::lock_guard lock(text_order_mutex_);
    connection_metadata_.clear();
}

std::unique_ptr<tcp_udp_stream> receiver::make_stream(uint32_t kind, const std::string& id_text,
                                                      uint32_t capacity) {
    // Called under `stream_mutex_`: once stopping has begun, "qivr:reconn" takes every
    // endpoint out under that lock, and none may open after it, to outlive the input.
    if (stopping_)
        return nullptr;
    // A transport that cannot be opened is no error for the receiver: the slot stays null, and
    // request_streams_locked() leaves its port and id out of the request.
    try {
        return tcp_udp_stream::create(
            kind, id_text, allowed_networks_, capacity,
            [this](net::network_message* m, uint32_t k) { on_message(m, k); },
            [this](uint32_t k) {
                log("%s receiving via %s", receiver_name_.c_str(), transport_text(k));
            });
    } catch (...) {
        return nullptr;
    }
}

// An empty address text means that no group is known. The slot then stays empty until
// switch_multicast() brings a group.
std::unique_ptr<tcp_udp_stream> receiver::make_multicast(const multicast_announcement& group,
                                                         uint32_t capacity) {
    if (group.address_text.empty() || stopping_)  // under `stream_mutex_`, as `make_stream`
        return nullptr;
    try {
        return tcp_udp_stream::create_multicast(
            group.address_text, group.id_text, capacity,
            [this](net::network_message* m, uint32_t k) { on_message(m, k); },
            [this](uint32_t k) {
                log("%s receiving via %s", receiver_name_.c_str(), transport_text(k));
            });
    } catch (...) {
        return nullptr;
    }
}

// For callers that do not hold routing_lock_; make_routing_switch() holds it already and uses the
// other form.
bool receiver::request_streams(const std::optional<stream_selection>& selection, bool send,
                               endpoint_list& closed) {
    std::unique_lock routing(routing_lock_);
    return request_streams_locked(selection, send, closed);
}

// Brings the endpoints in line with the wanted streams and tells the source where to send. The
// caller holds routing_lock_ exclusively and destroys `closed` after releasing its locks. Without
// a selection the present one is requested afresh, as after connecting. False means that nothing
// had to change, or, while redirected, that the nested front said so.
bool receiver::request_streams_locked(const std::optional<stream_selection>& selection, bool send,
                                      endpoint_list& closed) {
    bool video_changed = true, audio_changed = true;
    // The nested front remembers the new selection and make_routing_switch() reads it back when
    // the redirect ends, so the own flags may be out of date until then.
    if (selection && redirect_)
        return redirect_->set_stream_selection(*selection);
    if (selection) {
        bool metadata_only, audio_only;
        {
            std::shared_lock lock(front_.lock);
            metadata_only = front_.metadata_only;
            audio_only = front_.audio_only;
        }
        // The front's restrictions are applied before the comparison: with audio_only set, a
        // request for all three streams leaves audio and text, and asking again changes nothing.
        const bool video = selection->video && !metadata_only && !audio_only;
        const bool audio = selection->audio && !metadata_only;
        video_changed = video != video_enabled_;
        audio_changed = audio != audio_enabled_;
        const bool text_changed = selection->text != text_enabled_;
        // An empty request text marks a selection that was noted but not yet requested, so an
        // equal one is skipped only when the text is there.
        if (!video_changed && !audio_changed && !text_changed && !stream_request_text_.empty()) {
            return false;
        }
        video_enabled_ = video;
        audio_enabled_ = audio;
        text_enabled_ = selection->text;
        stream_request_text_.clear();
        // While disconnected the flags are enough: announce_connection() turns them into endpoints
        // and a request later.
        if (!send || !connected_)
            return video_changed || audio_changed || text_changed;
    }
    stream_request_text_.clear();
    auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
    std::vector<std::pair<std::string, std::string>> attributes{{"video", flag(video_enabled_)},
                                                                {"audio", flag(audio_enabled_)},
                                                                {"text", flag(text_enabled_)}};
    if (settings_.passthrough_kind == 0) {
        attributes.emplace_back("qvx_skip_block", "true");
        attributes.emplace_back("qvx_short_dc", "true");
    }
    {
        // The locks nest as routing_lock_, then stream_mutex_, then address_mutex_; taking them in
        // another order elsewhere could deadlock.
        std::lock_guard streams(stream_mutex_);
        bool loopback;
        {
            std::lock_guard lock(address_mutex_);
            loopback = source_ipv4_ == loopback_ipv4;
        }
        // For a source on this machine a transport needs its loopback setting as well. If only TCP
        // has it, only a TCP port is offered.
        const bool use_unicast = unicast_enabled_ && (!loopback || unicast_loopback_);
        const bool use_tcp = tcp_enabled_ && (!loopback || tcp_loopback_);
        const bool use_quic = quic_enabled_ && (!loopback || quic_loopback_);
        // The references lead to the receiver's own slots, so the loop below opens and closes them
        // in place.
        struct media {
            const char* name;
            bool enabled, changed;
            uint32_t capacity;
            std::unique_ptr<tcp_udp_stream>& unicast;
            std::unique_ptr<tcp_udp_stream>& tcp;
            const std::string& unicast_id;
            std::unique_ptr<tcp_udp_stream>& quic;
            const std::string& quic_id;
        };
        media kinds[2] = {
            {"video", video_enabled_, video_changed, 32, unicast_video_, tcp_video_,
             unicast_video_id_, quic_video_, quic_video_id_},
            {"audio", audio_enabled_, audio_changed, 0, unicast_audio_, tcp_audio_,
             unicast_audio_id_, quic_audio_, quic_audio_id_},
        };
        for (auto& m : kinds) {
            const std::string name = m.name;
            const bool is_video = name == "video";
            // A medium that is off gives up its endpoints on every transport, and the request
            // carries only its "false" flag.
            if (!m.enabled) {
                if (is_video) {
                    take(multicast_video_high_, closed);
                    take(multicast_video_low_, closed);
                } else {
                    take(multicast_audio_, closed);
                }
                take(m.unicast, closed);
                take(m.tcp, closed);
                take(m.quic, closed);
                continue;
            }
            // An enabled medium that did not change keeps its endpoints, and its ports are not
            // repeated: turning only text off sends three flags and no ports.
            if (!m.changed)
                continue;
            // The attribute tells the source that multicast can be received here. A group known
            // already is opened now, any other when the source announces it.
            if (multicast_allowed_) {
                attributes.emplace_back(name + "_multicast_v2", "true");
                open_multicast(is_video, !is_video, closed);
            } else if (is_video) {
                take(multicast_video_high_, closed);
                take(multicast_video_low_, closed);
            } else {
                take(multicast_audio_, closed);
            }
            if (use_unicast) {
                // An endpoint that is still open is kept and announced again with the same port.
                if (!m.unicast)
                    m.unicast = make_stream(transport_unicast_udp, m.unicast_id, m.capacity);
                if (m.unicast) {
                    attributes.emplace_back(name + "_unicast_port_v2",
                                            std::to_string(m.unicast->port()));
                    attributes.emplace_back(name + "_unicast_id_v2", m.unicast_id);
                }
            } else {
                take(m.unicast, closed);
            }
            if (use_tcp) {
                if (!m.tcp)
                    m.tcp = make_stream(transport_multi_tcp, "", m.capacity);
                // TCP is announced by its port alone; its streams are made with an empty id.
                if (m.tcp)
                    attributes.emplace_back(name + "_tcp_port_v1", std::to_string(m.tcp->port()));
            } else {
                take(m.tcp, closed);
            }
            if (use_quic) {
                if (!m.quic)
                    m.quic = make_stream(transport_quic, m.quic_id, m.capacity);
                if (m.quic) {
                    attributes.emplace_back(name + "_quic_port_v1", std::to_string(m.quic->port()));
                    attributes.emplace_back(name + "_quic_id_v1", m.quic_id);
                }
            } else {
                take(m.quic, closed);
            }
        }
    }
    stream_request_text_ = element_text("qiv_enabled_streams", attributes);
    // Calls send_text() directly, because send_routed() would take routing_lock_, which is held
    // here, and would refuse the request in mid-announcement while texts_open_ is still false.
    send_text(stream_request_text_, 0, false);
    return true;
}

// Opens the groups at index 0 for low video, 1 for high video and 2 for audio, under the caller's
// stream_mutex_. A slot in use is left alone, so one whose group has changed must be emptied
// first.
void receiver::open_multicast(bool video, bool audio, endpoint_list& closed) {
    (void)closed;
    if (video) {
        auto& slot = selected_low_ ? multicast_video_low_ : multicast_video_high_;
        const auto& group = multicast_groups_[selected_low_ ? 0 : 1];
        if (!slot)
            slot = make_multicast(group, 32);
    }
    if (audio && !multicast_audio_)
        multicast_audio_ = make_multicast(multicast_groups_[2], 0);
}

void receiver::switch_multicast(const multicast_announcement (&groups)[3]) {
    bool lowest;
    {
        std::shared_lock lock(front_.lock);
        lowest = front_.lowest_bandwidth;
    }
    bool video, audio;
    {
        // The flags are copied and the lock released, so routing_lock_ is not held while groups
        // are closed and opened.
        std::shared_lock lock(routing_lock_);
        video = video_enabled_;
        audio = audio_enabled_;
    }
    endpoint_list closed;
    {
        std::lock_guard streams(stream_mutex_);
        std::unique_ptr<tcp_udp_stream>* slots[3] = {&multicast_video_low_, &multicast_video_high_,
                                                     &multicast_audio_};
        // Only a group that differs loses its endpoint; the others go on receiving without a
        // break.
        for (int i : {1, 0, 2}) {
            if (!(groups[i] == multicast_groups_[i])) {
                multicast_groups_[i] = groups[i];
                take(*slots[i], closed);
            }
        }
        // The old quality's endpoint is taken out before the flag changes, since the flag says
        // which slot it is in.
        if (lowest != selected_low_) {
            take(selected_low_ ? multicast_video_low_ : multicast_video_high_, closed);
            selected_low_ = lowest;
        }
        if (multicast_allowed_)
            open_multicast(video, audio, closed);
    }
}

// The groups and the multicast permission belong to the connection that ended, so they are
// forgotten too. The caller holds stream_mutex_ and destroys the list after releasing it.
void receiver::take_all_endpoints(endpoint_list& out) {
    take(unicast_video_, out);
    take(unicast_audio_, out);
    take(tcp_video_, out);
    take(tcp_audio_, out);
    take(quic_video_, out);
    take(quic_audio_, out);
    take(multicast_video_high_, out);
    take(multicast_video_low_, out);
    take(multicast_audio_, out);
    for (auto& group : multicast_groups_)
        group = multicast_announcement{};
    multicast_allowed_ = false;
}

// Closes the video endpoints of every transport but the one that delivered. After a packet over
// multi-TCP, multicast, unicast and QUIC go; after one on the control connection all four go.
void receiver::take_video_endpoints(endpoint_list& out, uint32_t keep) {
    if (keep != transport_multicast_udp) {
        take(multicast_video_high_, out);
        take(multicast_video_low_, out);
    }
    if (keep != transport_unicast_udp)
        take(unicast_video_, out);
    if (keep != transport_multi_tcp)
        take(tcp_video_, out);
    if (keep != transport_quic)
        take(quic_video_, out);
}

// Decided apart from video, so sound and picture may end up on different transports.
void receiver::take_audio_endpoints(endpoint_list& out, uint32_t keep) {
    if (keep != transport_multicast_udp)
        take(multicast_audio_, out);
    if (keep != transport_unicast_udp)
        take(unicast_audio_, out);
    if (keep != transport_multi_tcp)
        take(tcp_audio_, out);
    if (keep != transport_quic)
        take(quic_audio_, out);
}

// Runs on the receiving threads of the control connection and of the endpoints, for every message.
// A null message reports that the control connection is lost.
void receiver::on_message(net::network_message* message, uint32_t kind) {
    if (!message) {
        // The control connection is gone: wake "qivr:reconn", which reconnects.
        send_queue_.drain();
        send_queue_.try_push(net::message_ref());
        return;
    }
    const uint16_t type = net::network_message_header_of(message)->type;
    const bool media = type == net::message_video || type == net::message_audio;
    if (kind == transport_control && media && !single_tcp_logged_.exchange(true)) {
        log("%s receiving via single-TCP", receiver_name_.c_str());
    }
    endpoint_list removed;
    // Only tried, so that receiving never waits for a stream request that is opening endpoints. If
    // the lock is busy, the next media message makes the same choice.
    if (media && stream_mutex_.try_lock()) {
        // The first transport that delivers a kind of media wins it.
        if (type == net::message_video) {
            take_video_endpoints(removed, kind);
        } else {
            take_audio_endpoints(removed, kind);
        }
        stream_mutex_.unlock();
    }
    retire_endpoints(removed);
    input_->route_message(message);
}

// Hands endpoints to the reconnect thread instead of destroying them on the thread that receives.
// The empty item ends its wait, and the next pass begins by releasing them.
void receiver::retire_endpoints(endpoint_list& endpoints) {
    if (endpoints.empty())
        return;
    {
        std::lock_guard lock(retired_mutex_);
        for (auto& endpoint : endpoints)
            retired_.push_back(std::move(endpoint));
    }
    endpoints.clear();
    send_queue_.try_push(net::message_ref());  // wakes "qivr:reconn"
}

// The swap keeps the lock short, and the endpoints are destroyed at the end of the function
// without it: one of their threads may be waiting for this mutex in retire_endpoints().
void receiver::release_retired_endpoints() {
    endpoint_list retired;
    {
        std::lock_guard lock(retired_mutex_);
        retired.swap(retired_);
    }
}

std::vector<net::network_adapter> receiver::local_adapters() {
    std::lock_guard lock(adapter_mutex_);
    const int64_t now = core::time_100ns_now() * 100;
    // A time of 0 means never filled, and an age of exactly 15 seconds already counts as stale. A
    // failed enumeration is cached as an empty list for the same time.
    if (adapter_cache_time_ == 0 || now - adapter_cache_time_ > adapter_cache_ns - 1) {
        try {
            adapter_cache_ = net::enumerate_adapters();
        } catch (...) {
            adapter_cache_.clear();
        }
        adapter_cache_time_ = now;
    }
    return adapter_cache_;
}

// Accepts a URL or a plain host and port, and tries the second form when the first does not parse.
// The announced groups are dropped because they belong to the previous address. On failure address
// and port become 0, which keeps reconnect_pass() from connecting.
bool receiver::parse_source_address(const std::string& text) {
    {
        std::lock_guard streams(stream_mutex_);
        for (auto& group : multicast_groups_)
            group = multicast_announcement{};
    }
    uint32_t ipv4 = 0;
    uint16_t port = 0;
    bool parsed = false;
    if (text.find("://") != std::string::npos)
        parsed = parse_url_host_port(text, ipv4, port);
    if (!parsed) {
        asio::ip::address_v4 address;
        if (!text.empty() && net::parse_ipv4_host_port(text, address, port)) {
            ipv4 = to_network(address);
            parsed = true;
        }
    }
    std::lock_guard lock(address_mutex_);
    if (!parsed || ipv4 == 0) {
        source_ipv4_ = 0;
        source_port_ = 0;
        source_address_text_.clear();
        return false;
    }
    // An address of this machine is stored as loopback, so that the loopback settings apply and
    // is_own_source() compares like with like.
    if (net::is_local_ipv4_address(ipv4, local_adapters()))
        ipv4 = loopback_ipv4;
    source_ipv4_ = ipv4;
    source_port_ = port;
    source_address_text_ = address_text(ipv4, port);
    return true;
}

// Multicast is for a source on another machine that shares a subnet with an IPv4 adapter or lies
// in a configured subnet. The source address comes in network byte order.
bool multicast_eligible(uint32_t source_ipv4, const std::vector<net::network_adapter>& adapters,
                        const std::vector<net::network_entry>& subnets) {
    if ((ntohl(source_ipv4) >> 24) == 127)
        return false;
    const asio::ip::address source(asio::ip::address_v4(ntohl(source_ipv4)));
    // All adapters are checked for the source's own address before any subnet is: this machine's
    // address also lies in its adapter's subnet and would otherwise match there.
    for (const auto& adapter : adapters) {
        if (adapter.address == source)
            return false;
    }
    for (const auto& adapter : adapters) {
        if (adapter.address.is_v4() && adapter.netmask.is_v4() &&
            net::adapter_same_subnet(adapter, source)) {
            return true;
        }
    }
    for (const auto& entry : subnets) {
        if (!entry.address.is_v4() || !entry.netmask.is_v4())
            continue;
        const uint32_t mask = entry.netmask.to_v4().to_uint();
        if ((entry.address.to_v4().to_uint() & mask) == (ntohl(source_ipv4) & mask))
            return true;
    }
    return false;
}

bool receiver::compute_multicast_allowed() {
    if (!core::config_get_bool(front_.config.get(), "qiv.multicast.recv.enable"))
        return false;
    uint32_t ipv4;
    {
        std::lock_guard lock(address_mutex_);
        ipv4 = source_ipv4_;
    }
    return multicast_eligible(ipv4, local_adapters(),
                              net::parse_network_list(core::config_get_string(
                                  front_.config.get(), "qiv.multicast.recv.subnets")));
}

void receiver::reconnect_loop() {
    core::set_thread_name("qivr:reconn");
    // Declared outside the loop so that the pacing, and the note that a failure was reported,
    // survive a pass that throws.
    reconnect_state state;
    for (;;) {
        try {
            if (!reconnect_pass(state))
                return;
        } catch (const std::exception& failure) {
            recover_from_failed_pass(failure.what());
        } catch (...) {
            recover_from_failed_pass("unknown error");
        }
    }
}

void receiver::recover_from_failed_pass(const char* what) noexcept {
    // No thread, no memory: the pass ends like a lost connection and the next one, after a
    // pause, starts over. Nothing here may throw again.
    try {
        Processing::QIV::Config::log_print(front_.logger, Processing::QIV::Config::log_warning,
                                           "connection to %s failed: %s; retrying",
                                           source_name_.c_str(), what);
    } catch (...) {
    }
    // Closed but kept: the next pass finds it disconnected and does the full clearing up.
    if (connection_)
        connection_->close();
    // A sleep that an incoming item cuts short. The item itself may be lost, since the next pass
    // looks at stopping_ first and otherwise drains the queue.
    if (!stopping_)
        send_queue_.pop_for(reconnect_pause);
}

// One step of the thread's work: shut down, write one text, or make one attempt to connect. False
// ends the thread; true asks for another pass.
bool receiver::reconnect_pass(reconnect_state& state) {
    release_retired_endpoints();
    if (stopping_) {
        // Requests made from here on (a routing switch the input's thread still handles)
        // find the receiver disconnected, and open no endpoint (see `make_stream`).
        connected_ = false;
        endpoint_list closed;
        {
            std::lock_guard streams(stream_mutex_);
            take_all_endpoints(closed);
        }
        closed.clear();
        if (connection_)
            connection_->close();
        connection_.reset();
        return false;
    }
    if (connection_ && connection_->is_connected()) {
        // Blocks until there is something to do. An empty item carries no text: a stop, a lost
        // connection or retired endpoints are dealt with at the start of the next pass.
        auto item = send_queue_.pop();
        if (!item || !*item)
            return true;
        run_test_hook(test_point::writing_text);
        connection_->send_message(item->get());
        return true;
    }

    {
        // Waits for a sender that is under way, then shuts callers' texts out until the next
        // announcement is complete.
        std::lock_guard lock(text_order_mutex_);
        texts_open_ = false;
    }
    connected_ = false;
    input_->flush();
    // send_text() picks the header version by this value, so it must not carry over to the next
    // connection.
    input_->reset_text_version();
    {
        endpoint_list closed;
        {
            std::lock_guard streams(stream_mutex_);
            take_all_endpoints(closed);
        }
    }
    const bool has_finder = front_.directory != nullptr && !source_name_.empty();
    bool pause_after_loss = false;
    if (connection_) {
        log("disconnected from %s", source_name_.c_str());
        // Asked before the connection is discarded, because the answer depends on whether it ever
        // received a message.
        pause_after_loss = retry_pacing::should_pause_after_loss(connection_->received_message());
        connection_->close();
        connection_.reset();
        control_port_ = 0;
    }
    // These items were meant for the old connection, and any left over would end the pause below
    // at once.
    send_queue_.drain();
    if (pause_after_loss && !stopping_)
        send_queue_.pop_for(reconnect_pause);

    // Looked up on every attempt, so a source that moved is found at its new address;
    // one the finder does not list keeps the address it was given.
    if (has_finder) {
        std::string found;
        if (front_.directory->find_address(source_name_, found))
            parse_source_address(found);
    }
    uint32_t ipv4;
    uint16_t port;
    {
        std::lock_guard lock(address_mutex_);
        ipv4 = source_ipv4_;
        port = source_port_;
    }
    bool connected = false, timed_out = false;
    if (ipv4 != 0 && port != 0) {
        uint32_t bind = 0;
        // Picks one allowed local network at random to bind to; with no list, or an entry that is
        // not IPv4, the address stays 0.
        if (!allowed_networks_.empty()) {
            const auto& entry = allowed_networks_[random_() % allowed_networks_.size()];
            if (entry.address.is_v4())
                bind = to_network(entry.address.to_v4());
        }
        connection_ = std::make_unique<connection>(
            [this](net::network_message* m) {
                if (m)
                    run_test_hook(test_point::control_message);
                on_message(m, transport_control);
            },
            ipv4, port, bind);
        connected = connection_->connect(timed_out);
        if (connected) {
            // Runs while connected_ is still false, so the switch back only notes the wanted
            // streams; announce_connection() then opens their endpoints and requests them.
            end_failover();
            control_port_ = connection_->local_port();
            const bool multicast = compute_multicast_allowed();
            {
                // Stored before connected_ is set: from then on another thread's stream request
                // goes through and reads this flag.
                std::lock_guard streams(stream_mutex_);
                multicast_allowed_ = multicast;
            }
            connected_ = true;
            std::string where;
            {
                std::lock_guard lock(address_mutex_);
                where = source_address_text_;
            }
            log("connected to %s @ %s", source_name_.c_str(), where.c_str());
            state.connect_failure_reported = false;
            run_test_hook(test_point::connected);
            endpoint_list closed;
            announce_connection(closed);
        } else if (!state.connect_failure_reported && !stopping_) {
            // One warning for a run of failed attempts; the next success allows a new one.
            state.connect_failure_reported = true;
            std::string where;
            {
                std::lock_guard lock(address_mutex_);
                where = source_address_text_;
            }
            Processing::QIV::Config::log_print(front_.logger, Processing::QIV::Config::log_warning,
                                               "cannot connect to %s @ %s: %s; retrying",
                                               source_name_.c_str(), where.c_str(),
                                               timed_out ? "no answer" : "refused or unreachable");
        }
    }
    // The pacing hears the outcome of each attempt that gets here, successes included.
    const bool pause = state.pacing.should_pause(ipv4 != 0 && port != 0, connected, timed_out);
    if (connected)
        return true;
    // Without this the next pass would report a disconnection from a source that was never
    // reached.
    connection_.reset();
    const bool redirected = !stopping_ && try_failover();
    if (pause && !stopping_)
        send_queue_.pop_for(redirected ? failover_reconnect_pause : reconnect_pause);
    return true;
}

// Routing and failover.

bool receiver::is_own_source(const std::string& name, const std::string& address) {
    // Names are compared without regard to case, and only at equal length, so a mere prefix does
    // not match.
    if (!name.empty() && name.size() == source_name_.size() &&
        strncasecmp(name.c_str(), source_name_.c_str(), name.size()) == 0) {
        return true;
    }
    asio::ip::address_v4 parsed;
    uint16_t port = 0;
    if (address.empty() || !net::parse_ipv4_host_port(address, parsed, port))
        return false;
    // The same mapping to loopback as in parse_source_address(); without it a local address would
    // not equal the stored one.
    uint32_t ipv4 = to_network(parsed);
    if (net::is_local_ipv4_address(ipv4, local_adapters()))
        ipv4 = loopback_ipv4;
    std::lock_guard lock(address_mutex_);
    return ipv4 == source_ipv4_ && port == source_port_;
}

std::unique_ptr<receiver_wrapper> receiver::make_nested(const std::string& name,
                                                        const std::string& address,
                                                        const stream_selection& selection) {
    // Callers make nested fronts only while the depth is above 0, so every chain (a
    // source routing to itself under another name, two sources routing to each other)
    // ends after `receiver_wrapper::max_routing_depth` levels.
    const int depth = routing_depth_ - 1;
    if (depth == 0) {
        log("routing from %s to %s @ %s is at the routing depth: that receiver follows no "
            "routing or failover of its own",
            source_name_.c_str(), name.c_str(), address.c_str());
    }
    // An empty text is passed as null. The nested receiver gets this one as its parent and replays
    // through it, so it must be destroyed while this receiver still exists.
    return std::make_unique<receiver_wrapper>(name.empty() ? nullptr : name.c_str(),
                                              address.empty() ? nullptr : address.c_str(),
                                              settings_, this, depth, front_, selection);
}

// Only stores the target; try_failover() uses it after a failed attempt to connect. The mutex
// keeps name and address a matching pair.
void receiver::set_failover_target(const std::string& name, const std::string& address) {
    std::lock_guard lock(failover_mutex_);
    failover_name_ = name;
    failover_address_ = address;
}

// True as long as a failover front serves the caller, so later failed passes get the short pause
// too. At depth 0 no failover starts.
bool receiver::try_failover() {
    if (redirected_by_failover_ || routing_depth_ <= 0)
        return redirected_by_failover_;
    std::string name, address;
    {
        std::lock_guard lock(failover_mutex_);
        name = failover_name_;
        address = failover_address_;
    }
    if (name.empty() && address.empty())
        return false;
    if (is_own_source(name, address)) {
        if (!own_failover_logged_) {
            log("failover of %s to its own source ignored", source_name_.c_str());
            own_failover_logged_ = true;
        }
        return false;
    }
    std::unique_lock routing(routing_lock_);
    // The source may have been routed elsewhere meanwhile. That front stays, and the flag tells
    // whether it came from a failover.
    if (redirect_)
        return redirected_by_failover_;
    stream_selection selection{video_enabled_, audio_enabled_, text_enabled_};
    redirect_ = make_nested(name, address, selection);
    log("failing over from %s to %s @ %s", source_name_.c_str(), name.c_str(), address.c_str());
    redirected_ = true;
    redirected_by_failover_ = true;
    routing.unlock();
    run_deferred_replay();
    return true;
}

void receiver::end_failover() {
    if (!redirected_by_failover_)
        return;
    log("%s is back: failover ended", source_name_.c_str());
    switch_routing("", "");
    // The switch returns early when no redirect is left, so the flag is cleared here as well.
    redirected_by_failover_ = false;
}

void receiver::switch_routing(const std::string& name, const std::string& address) {
    run_test_hook(test_point::routing_switch);
    make_routing_switch(name, address);
    run_test_hook(test_point::routing_switch);
}

// Moves the caller to another source, or home when both texts are empty: it ends waiting captures,
// removes the old nested front, turns the own streams off, and then builds the new front or
// restores the own streams.
void receiver::make_routing_switch(const std::string& name, const std::string& address) {
    bool to_target = !name.empty() || !address.empty();
    if (to_target && is_own_source(name, address)) {
        // Named back to itself while routed elsewhere: the way home, as a clear is.
        if (!redirected_) {
            log("routing of %s to itself ignored", source_name_.c_str());
            return;
        }
        to_target = false;
    }
    {
        std::lock_guard lock(switch_mutex_);
        switching_ = true;
    }
    // Captures waiting for the switch are let go however it ends, and before the deferred
    // replay: that goes down through the new front's locks, which a waiting capture may
    // hold for reading.
    struct switch_end {
        receiver& self;
        bool done = false;
        void finish() {
            // Lets finish() run both explicitly and from the destructor, which covers early
            // returns and exceptions, while the work is done once.
            if (std::exchange(done, true))
                return;
            {
                std::lock_guard lock(self.switch_mutex_);
                self.switching_ = false;
            }
            self.switch_signal_.notify_all();
        }
        ~switch_end() { finish(); }
    } end{*this};
    // A capture in the nested front holds routing_lock_ shared, and the exclusive lock below would
    // otherwise wait until it timed out. switching_ is already set, so a caller let go here can
    // wait in wait_routing_switch().
    interrupt_capture();
    endpoint_list closed;
    std::unique_ptr<receiver_wrapper> previous;
    std::unique_lock routing(routing_lock_);
    // Nothing to clear: the own streams go on untouched.
    if (!to_target && !redirect_)
        return;
    stream_selection saved{video_enabled_, audio_enabled_, text_enabled_};
    if (redirect_) {
        // The own flags are off while routed, so the caller's present wish is known only to the
        // nested front.
        saved = redirect_->get_stream_selection();
        // redirect_ is null while the lock is released below; without this flag a text meant for
        // the routed source would go to the own one.
        sends_suspended_ = true;
        previous = std::move(redirect_);
        redirected_ = false;
        // Whatever took the redirect away, a failover is over with it: the next lost
        // connection may fail over again.
        redirected_by_failover_ = false;
        // The nested front's threads take this lock (the connection replay, captures of
        // other callers), so it goes with the lock released.
        routing.unlock();
        previous.reset();
        routing.lock();
        sends_suspended_ = false;
    }
    const stream_selection all_off{false, false, false};
    // Stops the own source's media while routed. On the way home it also makes the saved streams
    // count as changed, so the second request opens their endpoints.
    request_streams_locked(all_off, true, closed);
    if (to_target) {
        log("routing %s to %s @ %s", source_name_.c_str(), name.c_str(), address.c_str());
        redirect_ = make_nested(name, address, saved);
        redirected_ = true;
    } else {
        log("routing of %s cleared", source_name_.c_str());
        request_streams_locked(saved, true, closed);
    }
    end.finish();
    routing.unlock();
    closed.clear();  // endpoints go with no lock held: their threads call in
    run_deferred_replay();
}

}  // namespace qiv::reference::recv
