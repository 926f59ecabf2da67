// The receiver front behind a receiver handle: source resolution and the current receiver.
#include "recv/receiver_wrapper.hpp"

#include <strings.h>

#include <chrono>
#include <cstdarg>

#include "core/process.hpp"
#include "core/text.hpp"
#include "core/thread_util.hpp"
#include "core/url.hpp"
#include "net/address.hpp"
#include "recv/finder_directory.hpp"
#include "recv/owned_text.hpp"

namespace qiv::reference::recv {
namespace {

using wall_clock = std::chrono::system_clock;
namespace strings = Processing::QIV::Plugins::Lib::strings;

bool equal_nocase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string text_or_empty(const char* text) {
    return text ? text : "";
}

}  // namespace

receiver_wrapper::receiver_wrapper(const char* source_name, const char* source_url,
                                   const char* receiver_name, const char* settings_json,
                                   bool metadata_only, bool audio_only, bool lowest_bandwidth,
                                   const output_settings& settings,
                                   std::unique_ptr<source_directory> directory)
    : library_context_(core::library_context_get()), settings_(settings) {
    context_ = std::make_unique<front_context>();
    context_->config = core::config_store_from_json(settings_json);
    context_->metadata_only = metadata_only;
    context_->audio_only = audio_only;
    context_->lowest_bandwidth = lowest_bandwidth;
    if (!metadata_only && !audio_only) {
        context_->quality_text = quality_text(lowest_bandwidth, context_->quality_timestamp++);
    }
    const char* suffix = audio_only ? " A" : metadata_only ? " M" : nullptr;
    instance_name_ =
        strings::make_recv_instance_name(context_->config.get(), receiver_name, suffix);
    context_->logger = Processing::QIV::Config::get_logger(
        instance_name_.value().empty() ? core::string_printf("qivr|%p", static_cast<void*>(this))
                                       : "qivr|" + instance_name_.value());
    context_->directory =
        directory ? std::move(directory) : make_finder_directory(context_->config.get());
    const std::string machine = core::config_machine_name(context_->config.get());
    for (const auto& app :
         core::config_get_object_list(context_->config.get(), "qiv.networks.apps")) {
        const auto name = app.find("name");
        if (name != app.end() && !name->second.empty()) {
            app_names_.push_back(
                core::string_printf("%s (%s)", machine.c_str(), name->second.c_str()));
        }
    }
    std::string host = core::host_name_upper();
    if (host.size() > 64)
        host.resize(64);
    if (!host.empty() && !instance_name_.value().empty()) {
        full_name_ = host + " (" + instance_name_.value() + ")";
    }
    open(source_name, source_url);
}

receiver_wrapper::~receiver_wrapper() {
    open(nullptr, nullptr);
    context_.reset();
}

void receiver_wrapper::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Processing::QIV::Config::log_vprint(context_->logger, 2, format, args);
    va_end(args);
}

void receiver_wrapper::open(const char* name, const char* url) {
    stop_waiting_ = true;
    opening_ = true;
    if (wait_thread_.joinable())
        wait_thread_.join();
    stop_waiting_ = false;
    close();
    std::unique_lock lock(receiver_lock_);
    const std::string new_name = text_or_empty(name);
    const std::string new_url = text_or_empty(url);
    if (new_name.empty() && new_url.empty()) {
        opening_ = false;
        return;
    }
    source_name_ = new_name;
    source_url_ = new_url;
    log("opening receiver to %s @ %s", source_name_.c_str(),
        source_url_.empty() ? "?" : source_url_.c_str());
    if (!try_native()) {
        // Transport plugins are not served here; an application URL becomes its name,
        // and the source is waited for by name.
        resolve_app_url();
        wait_thread_ = std::thread([this] {
            try {
                wait_for_source();
            } catch (...) {
            }
        });
    }
    lock.unlock();
    opening_ = false;
}

bool receiver_wrapper::try_native() {
    if (source_url_.rfind("qiv://", 0) == 0) {
        create_native(source_url_);
        return true;
    }
    if (source_url_.find("://") != std::string::npos ||
        source_url_.find(":\\\\") != std::string::npos) {
        return false;
    }
    asio::ip::address_v4 address;
    uint16_t port = 0;
    if (source_url_.empty() || !net::parse_ipv4_host_port(source_url_, address, port)) {
        return false;
    }
    create_native(source_url_);
    return true;
}

void receiver_wrapper::resolve_app_url() {
    std::string name = source_name_;
    if (name.empty() && source_url_.rfind("qiv-app:", 0) == 0) {
        Processing::QIV::Plugins::Lib::URL::parser url(source_url_);
        try {
            url.parse();
            name = url.path();
        } catch (const std::exception&) {
            name.clear();
        }
    }
    if (name.empty())
        return;
    for (const auto& app : app_names_) {
        if (app.size() >= name.size() && strncasecmp(app.c_str(), name.c_str(), name.size()) == 0) {
            if (source_name_.empty())
                source_name_ = name;
            source_url_.clear();
            return;
        }
    }
}

void receiver_wrapper::create_native(const std::string& url) {
    destroy_receiver(std::move(native_));
    native_ = std::make_unique<receiver>(*context_, source_name_, url, settings_, full_name_, 8,
                                         selection_);
    log("native receiver created to %s",
        source_name_.empty() ? "Unknown Name" : source_name_.c_str());
    // The tally first: a connection already open then hears both in announce order.
    native_->set_tally(on_program_, on_preview_);
    std::shared_lock lock(connection_metadata_lock_);
    for (const auto& text : connection_metadata_)
        native_->add_connection_metadata(text);
}

void receiver_wrapper::destroy_receiver(std::unique_ptr<receiver> native) {
    if (!native)
        return;
    native.reset();
    log("native receiver closed to %s", source_name_.c_str());
}

void receiver_wrapper::close() {
    std::unique_ptr<receiver> native;
    {
        std::unique_lock lock(receiver_lock_);
        native = std::move(native_);
    }
    destroy_receiver(std::move(native));
}

void receiver_wrapper::wait_for_source() {
    core::set_thread_name("qivr:wrap");
    source_directory* directory = context_->directory.get();
    while (!stop_waiting_) {
        if (directory) {
            for (const auto& record : directory->sources()) {
                if (!equal_nocase(record.name, source_name_))
                    continue;
                std::unique_lock lock(receiver_lock_);
                source_url_ = record.url;
                create_native(source_url_);
                std::lock_guard ready(receiver_ready_mutex_);
                receiver_ready_.notify_all();
                return;
            }
        }
        // Wait for the finder's list to change, noticing a stop within a second.
        while (!stop_waiting_) {
            if (directory ? directory->wait_for_change(1000) : false)
                break;
            if (!directory)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

template <typename Capture>
capture_result_kind receiver_wrapper::forward_capture(uint32_t timeout_ms, Capture&& capture) {
    std::shared_lock lock(receiver_lock_);
    if (native_)
        return capture(*native_);
    lock.unlock();
    std::unique_lock ready(receiver_ready_mutex_);
    if (timeout_ms == 0xFFFFFFFFu) {
        receiver_ready_.wait(ready);
    } else {
        receiver_ready_.wait_until(ready,
                                   wall_clock::now() + std::chrono::milliseconds(timeout_ms));
    }
    return capture_none;
}

capture_result_kind receiver_wrapper::capture(QIVlib_video_frame_v2_t* video,
                                              QIVlib_audio_frame_v2_t* audio,
                                              recv_metadata_frame* metadata, uint32_t timeout_ms) {
    return forward_capture(
        timeout_ms, [&](receiver& r) { return r.capture(video, audio, metadata, timeout_ms); });
}

capture_result_kind receiver_wrapper::capture_v3(QIVlib_video_frame_v2_t* video,
                                                 recv_audio_queue_item* audio,
                                                 recv_metadata_frame* metadata,
                                                 uint32_t timeout_ms) {
    return forward_capture(
        timeout_ms, [&](receiver& r) { return r.capture_v3(video, audio, metadata, timeout_ms); });
}

void receiver_wrapper::free_video(const QIVlib_video_frame_v2_t& frame, bool keep_buffer) {
    text_free(frame.metadata);
    if (!keep_buffer && frame.data)
        context_->video_allocators.free(frame);
}

void receiver_wrapper::free_video_v1(const recv_video_frame_v1& v1) {
    QIVlib_video_frame_v2_t frame(v1.width, v1.height, v1.fourcc, v1.frame_rate_numerator,
                                  v1.frame_rate_denominator, v1.aspect_ratio, v1.frame_format,
                                  v1.timecode, v1.data, v1.bytes_per_row, nullptr, 0);
    free_video(frame, false);
}

void receiver_wrapper::free_audio_v3(const recv_audio_queue_item& item, bool keep_buffer) {
    text_free(item.metadata);
    if (!keep_buffer && item.data)
        context_->audio_allocators.free(item);
}

void receiver_wrapper::free_audio(const QIVlib_audio_frame_v2_t& frame, bool keep_buffer) {
    recv_audio_queue_item item(frame.sample_rate, frame.channel_count, frame.sample_count,
                               frame.timecode, QIVlib_FourCC_audio_type_FLTp,
                               reinterpret_cast<uint8_t*>(frame.data), frame.bytes_per_channel,
                               frame.metadata, 0);
    free_audio_v3(item, keep_buffer);
}

void receiver_wrapper::free_audio_v1(const recv_audio_frame_v1& v1) {
    recv_audio_queue_item item(v1.sample_rate, v1.channel_count, v1.sample_count, v1.timecode,
                               QIVlib_FourCC_audio_type_FLTp, reinterpret_cast<uint8_t*>(v1.data),
                               v1.bytes_per_channel, nullptr, 0);
    free_audio_v3(item, false);
}

void receiver_wrapper::free_metadata(const recv_metadata_frame& frame) {
    text_free(frame.data);
}

void receiver_wrapper::free_string(const char* text) {
    text_free(text);
}

void receiver_wrapper::get_performance(recv_frame_counters* total, recv_frame_counters* dropped) {
    if (total)
        *total = recv_frame_counters{0, 0, 0};
    if (dropped)
        *dropped = recv_frame_counters{0, 0, 0};
    std::shared_lock lock(receiver_lock_);
    if (native_)
        native_->get_performance(total, dropped);
}

void receiver_wrapper::get_queue(recv_queue_depths* depths) {
    if (depths)
        *depths = recv_queue_depths{0, 0, 0};
    std::shared_lock lock(receiver_lock_);
    if (native_)
        native_->get_queue(depths);
}

bool receiver_wrapper::send_metadata(const char* text, int64_t timecode, bool force_version_1) {
    std::shared_lock lock(receiver_lock_);
    return native_ && text && native_->send_metadata(text, timecode, force_version_1);
}

bool receiver_wrapper::set_tally(bool on_program, bool on_preview) {
    std::shared_lock lock(receiver_lock_);
    on_preview_ = on_preview;
    on_program_ = on_program;
    return native_ && native_->set_tally(on_program, on_preview);
}

void receiver_wrapper::add_connection_metadata(const char* text) {
    if (!text || !*text)
        return;
    // Held across both steps so a native receiver being made takes the text either from
    // the list or from this call, never from both.
    std::shared_lock lock(receiver_lock_);
    {
        std::unique_lock list(connection_metadata_lock_);
        connection_metadata_.emplace_back(text);
    }
    if (native_)
        native_->add_connection_metadata(text);
}

void receiver_wrapper::clear_connection_metadata() {
    std::shared_lock lock(receiver_lock_);
    {
        std::unique_lock list(connection_metadata_lock_);
        connection_metadata_.clear();
    }
    if (native_)
        native_->clear_connection_metadata();
}

int receiver_wrapper::connection_count() {
    std::shared_lock lock(receiver_lock_);
    return native_ ? static_cast<int>(native_->connection_count()) : 0;
}

uint16_t receiver_wrapper::control_port() {
    std::shared_lock lock(receiver_lock_);
    return native_ ? native_->control_port() : 0;
}

}  // namespace qiv::reference::recv
