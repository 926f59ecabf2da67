// The receiver front behind a receiver handle: source resolution and the current receiver.
#include "recv/receiver_wrapper.hpp"

#include <strings.h>

#include <chrono>
#include <cstdarg>
#include <utility>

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

// Comparing the lengths first makes this a whole-name match: "Cam" does not match "Camera",
// although the first three letters agree.
bool equal_nocase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string text_or_empty(const char* text) {
    return text ? text : "";
}

using find_changed_interface = QIV_plugin_interface_v2::find_interface::find_changed_interface;

// What "qivr:wrap" hears from the plugins: only that their sources changed.
class qiv_plugin_finder final : public find_changed_interface {
public:
    void sources_changed() override {
        {
            // The flag changes under the mutex, so a waiter that has just tested it and is about
            // to sleep cannot miss the change.
            std::lock_guard lock(mutex_);
            changed_ = true;
        }
        signal_.notify_all();
    }
    // Waits until a change came or the deadline passed; true (and the flag cleared) for a
    // change.
    bool wait_until(wall_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // The predicate ends the wait at once for a change that came before the call, and sends a
        // spurious wakeup back to sleep.
        signal_.wait_until(lock, deadline, [this] { return changed_; });
        // Reading and clearing happen under one lock. Several changes since the last call count as
        // one, and a change that comes later is kept for the next call.
        return std::exchange(changed_, false);
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool changed_ = false;
};

// Keeps an observer registered with the plugins' find interface for its own lifetime.
class plugin_observation {
public:
    // Both pointers are borrowed: the finder and the observer must outlive this object, because
    // the destructor uses them to unregister.
    plugin_observation(QIV_plugin_interface_v2::find_interface* find,
                       find_changed_interface* observer)
        : find_(find), observer_(observer) {
        find_->add_observer(observer_);
    }
    ~plugin_observation() { find_->remove_observer(observer_); }
    plugin_observation(const plugin_observation&) = delete;
    plugin_observation& operator=(const plugin_observation&) = delete;

private:
    QIV_plugin_interface_v2::find_interface* find_;
    find_changed_interface* observer_;
};

// The plugins' sources of a name (ignoring case), copied so that the host's list is given back
// before anything is done with them.
std::vector<std::string> plugin_urls_named(QIV_plugin_interface_v2::find_interface* find,
                                           const std::string& name) {
    std::vector<std::string> urls;
    uint32_t count = 0;
    // A null list returns at once, without a call to free_sources; a list that was handed out is
    // given back on both ways out below.
    const plugin_source_record* records = find->get_sources(&count);
    if (!records)
        return urls;
    // Growing the vector can throw, and the host's list has to be given back in that case too.
    try {
        for (uint32_t i = 0; i < count; ++i)
            if (records[i].name && records[i].url && equal_nocase(records[i].name, name))
                urls.emplace_back(records[i].url);
    } catch (...) {
        find->free_sources();
        throw;
    }
    find->free_sources();
    return urls;
}

}  // namespace

// owned_context_ is declared before context_ in the class, so it already exists when its pointer
// is taken. parent_ and routing_depth_ keep their defaults: no parent, and max_routing_depth.
receiver_wrapper::receiver_wrapper(const char* source_name, const char* source_url,
                                   const char* receiver_name, const char* settings_json,
                                   bool metadata_only, bool audio_only, bool lowest_bandwidth,
                                   const output_settings& settings,
                                   std::unique_ptr<source_directory> directory)
    : library_context_(core::library_context_get()),
      settings_(settings),
      owned_context_(std::make_unique<front_context>()),
      context_(owned_context_.get()) {
    // The configuration comes first because the instance name, the logger, the directory and the
    // machine name below are all read from it.
    context_->config = core::config_store_from_json(settings_json);
    context_->metadata_only = metadata_only;
    context_->audio_only = audio_only;
    context_->lowest_bandwidth = lowest_bandwidth;
    // Only a front that takes video prepares a quality text. The counter moves on after use, so a
    // later text built the same way gets a higher number.
    if (!metadata_only && !audio_only) {
        context_->quality_text = quality_text(lowest_bandwidth, context_->quality_timestamp++);
    }
    // Audio-only wins when both flags are set: the suffix is then " A", not " M".
    const char* suffix = audio_only ? " A" : metadata_only ? " M" : nullptr;
    instance_name_ =
        strings::make_recv_instance_name(context_->config.get(), receiver_name, suffix);
    // Without an instance name the object's own address goes into the logger name, which keeps
    // fronts that exist at the same time apart.
    context_->logger = Processing::QIV::Config::get_logger(
        instance_name_.value().empty() ? core::string_printf("qivr|%p", static_cast<void*>(this))
                                       : "qivr|" + instance_name_.value());
    context_->directory =
        directory ? std::move(directory) : make_finder_directory(context_->config.get());
    const std::string machine = core::config_machine_name(context_->config.get());
    // Builds the names that resolve_app_url compares with: machine "STUDIO" and an app named
    // "Player" give "STUDIO (Player)". Entries with no name or an empty one are skipped.
    for (const auto& app :
         core::config_get_object_list(context_->config.get(), "qiv.networks.apps")) {
        const auto name = app.find("name");
        if (name != app.end() && !name->second.empty()) {
            context_->app_names.push_back(
                core::string_printf("%s (%s)", machine.c_str(), name->second.c_str()));
        }
    }
    std::string host = core::host_name_upper();
    // At most 64 bytes of the host name are kept, so a name of 70 loses its last 6.
    if (host.size() > 64)
        host.resize(64);
    // The full name stays empty unless both parts are known. create_native passes it on either
    // way.
    if (!host.empty() && !instance_name_.value().empty()) {
        full_name_ = host + " (" + instance_name_.value() + ")";
    }
    // Opening comes last: it may create a receiver or start the wait thread, and both use the
    // context and names filled in above.
    open(source_name, source_url);
}

// owned_context_ stays null here and context_ points at the shared context, so this front uses the
// same logger, directory and app names as the top-level one.
receiver_wrapper::receiver_wrapper(const char* source_name, const char* source_url,
                                   const output_settings& settings, receiver* parent,
                                   int routing_depth, front_context& context,
                                   const stream_selection& selection)
    : library_context_(core::library_context_get()),
      settings_(settings),
      parent_(parent),
      routing_depth_(routing_depth),
      context_(&context),
      selection_(selection) {
    open(source_name, source_url);
}

receiver_wrapper::~receiver_wrapper() {
    // A destructor must not throw (the exported destroy would end the process): a close
    // that fails half-way leaves the rest to the members' own destructors.
    try {
        // With both texts null, open stops and joins the wait thread, closes the current receiver
        // and returns before it resolves anything.
        open(nullptr, nullptr);
    } catch (...) {
    }
    // Does nothing for a nested front, whose context belongs to the top-level front.
    owned_context_.reset();
}

void receiver_wrapper::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Processing::QIV::Config::log_vprint(context_->logger, 2, format, args);
    va_end(args);
}

// Runs in a fixed order: stop the old wait, close the old receiver, then resolve the new source
// under receiver_lock_. Calls that need the current receiver block on that lock until the choice
// is made.
void receiver_wrapper::open(const char* name, const char* url) {
    stop_waiting_ = true;
    opening_ = true;
    // Captures wait while this is set: it ends however the open ends, a throw included.
    struct opening_end {
        std::atomic<bool>& opening;
        ~opening_end() { opening = false; }
    } end{opening_};
    // Joined before receiver_lock_ is taken, since the wait thread takes that lock to install a
    // receiver and would deadlock with a join made under it. Afterwards no old wait can change
    // source_url_.
    if (wait_thread_.joinable())
        wait_thread_.join();
    // Cleared only after the join: earlier, the old thread could miss the stop; left set, the next
    // wait would end before its first lookup.
    stop_waiting_ = false;
    // close takes receiver_lock_ itself and the lock is not recursive, so this has to come before
    // the lock below. It also drops a receiver that the old wait installed just before it ended.
    close();
    std::unique_lock lock(receiver_lock_);
    const std::string new_name = text_or_empty(name);
    const std::string new_url = text_or_empty(url);
    // Nothing to open: the front is left without a receiver, and source_name_ and source_url_ keep
    // their earlier values.
    if (new_name.empty() && new_url.empty())
        return;
    source_name_ = new_name;
    source_url_ = new_url;
    log("opening receiver to %s @ %s", source_name_.c_str(),
        source_url_.empty() ? "?" : source_url_.c_str());
    // A direct native address wins, then a plugin that lists the name; otherwise the source is
    // looked for in the background, so open returns without waiting for it to appear.
    if (!try_native() && !create_plugin(true)) {
        // An application URL becomes its name, and the source is waited for by name.
        resolve_app_url();
        // The thread may start looking while open still holds receiver_lock_, but it cannot
        // install a receiver until open has released it.
        wait_thread_ = std::thread([this] {
            // An exception that left the thread function would end the process. Swallowing it ends
            // this wait instead, and the front has no receiver until the next open.
            try {
                wait_for_source();
            } catch (...) {
            }
        });
    }
}

// Decides from the URL text alone whether a native receiver can connect directly. Expects
// receiver_lock_ to be held for writing, as create_native replaces the current receiver.
bool receiver_wrapper::try_native() {
    if (source_url_.rfind("qiv://", 0) == 0) {
        create_native(source_url_);
        return true;
    }
    // Another scheme, or a colon followed by two backslashes, is not a native address and is left
    // to the plugins or the wait.
    if (source_url_.find("://") != std::string::npos ||
        source_url_.find(":\\\\") != std::string::npos) {
        return false;
    }
    asio::ip::address_v4 address;
    uint16_t port = 0;
    // What remains must parse as an IPv4 host and port. The parsed values serve only as a check;
    // the receiver is given the original text.
    if (source_url_.empty() || !net::parse_ipv4_host_port(source_url_, address, port)) {
        return false;
    }
    create_native(source_url_);
    return true;
}

// Turns a source that belongs to one of the configured apps into a search by name. A name given by
// the caller is used first; the path of a "qiv-app:" URL counts only when there is none.
void receiver_wrapper::resolve_app_url() {
    std::string name = source_name_;
    if (name.empty() && source_url_.rfind("qiv-app:", 0) == 0) {
        Processing::QIV::Plugins::Lib::URL::parser url(source_url_);
        try {
            url.parse();
            name = url.path();
        } catch (const std::exception&) {
            // A URL that does not parse yields no name, so source_name_ and source_url_ stay as
            // they were.
            name.clear();
        }
    }
    if (name.empty())
        return;
    for (const auto& app : context_->app_names) {
        // Compares only as many characters as the wanted name has, ignoring case: "studio (play"
        // matches the app "STUDIO (Player)".
        if (app.size() >= name.size() && strncasecmp(app.c_str(), name.c_str(), name.size()) == 0) {
            if (source_name_.empty())
                source_name_ = name;
            // The URL is dropped on a match even when the caller also gave a name; the wait fills
            // in the URL of the source it finds.
            source_url_.clear();
            return;
        }
    }
}

// Called with receiver_lock_ held for writing, which keeps set_tally and add_connection_metadata
// out until the new receiver has the stored state.
void receiver_wrapper::create_native(const std::string& url) {
    // Moving both pointers out leaves the members null before the new receiver is built, which
    // keeps at most one of them set even if construction throws.
    destroy_receivers(std::move(native_), std::move(plugin_));
    native_ = std::make_unique<receiver>(*context_, source_name_, url, settings_, full_name_,
                                         parent_, routing_depth_, get_stream_selection());
    log("native receiver created to %s",
        source_name_.empty() ? "Unknown Name" : source_name_.c_str());
    // The tally first: a connection already open then hears both in announce order.
    native_->set_tally(on_program_, on_preview_);
    std::shared_lock lock(connection_metadata_lock_);
    for (const auto& text : connection_metadata_)
        native_->add_connection_metadata(text);
}

// Also called with receiver_lock_ held for writing. False means that the front now has no
// receiver, since the current one is dropped before the checks.
bool receiver_wrapper::create_plugin(bool check_list) {
    destroy_receivers(std::move(native_), std::move(plugin_));
    // Colour format 300 (pass-through level 1) never uses a plugin.
    if (settings_.passthrough_kind == 1 || source_url_.empty())
        return false;
    // Checked when opening, where the URL came from the caller. The wait passes false because it
    // took the URL from the plugins' list itself.
    if (check_list && plugin_urls_named(plugins_.get_find_interface(), source_name_).empty())
        return false;
    // Kept in a local until the plugin is known to have made its receiver, so plugin_ never points
    // at an empty shell.
    auto made = std::make_unique<receiver_plugin>(*context_, source_name_, source_url_, settings_,
                                                  parent_, get_stream_selection());
    if (!made->has_plugin_receiver()) {
        destroy_receivers(nullptr, std::move(made));
        return false;
    }
    plugin_ = std::move(made);
    log("plugin receiver created to %s",
        source_name_.empty() ? "Unknown Name" : source_name_.c_str());
    {
        std::shared_lock lock(connection_metadata_lock_);
        for (const auto& text : connection_metadata_)
            plugin_->add_connection_metadata(text);
    }
    plugin_->set_tally(on_program_, on_preview_);
    return true;
}

// Takes ownership by value, so the caller's pointers are already empty. Each log line is written
// once the receiver's destructor has finished.
void receiver_wrapper::destroy_receivers(std::unique_ptr<receiver> native,
                                         std::unique_ptr<receiver_plugin> plugin) {
    if (native) {
        native.reset();
        log("native receiver closed to %s", source_name_.c_str());
    }
    if (plugin) {
        plugin.reset();
        log("plugin receiver closed to %s", source_name_.c_str());
    }
}

// Swaps the receiver out under the lock and destroys it after releasing it, so threads that need
// receiver_lock_ can finish meanwhile. It does not end a running wait for a source; open does that
// first.
void receiver_wrapper::close() {
    std::unique_ptr<receiver> native;
    std::unique_ptr<receiver_plugin> plugin;
    {
        std::unique_lock lock(receiver_lock_);
        native = std::move(native_);
        plugin = std::move(plugin_);
    }
    destroy_receivers(std::move(native), std::move(plugin));
}

bool receiver_wrapper::try_listed_plugin_sources() {
    for (const auto& url : plugin_urls_named(plugins_.get_find_interface(), source_name_)) {
        // Taken anew for each URL and released after a failed try, so other calls get a turn
        // between attempts.
        std::unique_lock lock(receiver_lock_);
        // create_plugin reads the URL from this member, so it is set before the call; after a
        // failure it holds the last URL tried.
        source_url_ = url;
        if (create_plugin(false)) {
            // Released first because the replay climbs to the parent and takes locks that come
            // before this one in the lock order.
            lock.unlock();
            // A connection the plugin reported inside create reaches the parent now.
            if (parent_)
                parent_->run_deferred_replay();
            std::lock_guard ready(receiver_ready_mutex_);
            receiver_ready_.notify_all();
            return true;
        }
    }
    return false;
}

// Body of wait_thread_: look in the directory, then in the plugins' list, then sleep until one of
// them changes. Ends once a receiver is installed or stop_waiting_ is set.
void receiver_wrapper::wait_for_source() {
    core::set_thread_name("qivr:wrap");
    source_directory* directory = context_->directory.get();
    qiv_plugin_finder plugin_changes;
    // Registered before the first lookup, so a change between a lookup and the wait still sets the
    // flag. Declared after plugin_changes, it is destroyed first and unregisters the observer
    // while that still exists.
    const plugin_observation observation(plugins_.get_find_interface(), &plugin_changes);
    while (!stop_waiting_) {
        if (directory) {
            for (const auto& record : directory->sources()) {
                if (!equal_nocase(record.name, source_name_))
                    continue;
                std::unique_lock lock(receiver_lock_);
                source_url_ = record.url;
                create_native(source_url_);
                // Wakes captures that found no receiver and are waiting in forward_capture.
                std::lock_guard ready(receiver_ready_mutex_);
                receiver_ready_.notify_all();
                return;
            }
        }
        if (try_listed_plugin_sources())
            return;
        // Wait for the finder's or the plugins' list to change, noticing a stop within
        // about two seconds.
        while (!stop_waiting_) {
            // A change leaves the inner loop and repeats both lookups. Without a directory, only
            // the plugin wait below paces the loop.
            if (directory && directory->wait_for_change(1000))
                break;
            // Checked again between the two waits so a stop does not have to sit through the
            // second one.
            if (stop_waiting_)
                break;
            // A plugin change that came during the directory wait is still flagged, so this
            // returns at once.
            if (plugin_changes.wait_until(wall_clock::now() + std::chrono::seconds(1)))
                break;
        }
    }
}

template <typename Native, typename Plugin>
capture_result_kind receiver_wrapper::forward_capture(uint32_t timeout_ms, Native&& to_native,
                                                      Plugin&& to_plugin) {
    // Held for reading during the receiver's whole capture: captures can run side by side, and
    // close cannot take the receiver away until they return.
    std::shared_lock lock(receiver_lock_);
    if (native_)
        return to_native(*native_);
    if (plugin_)
        return to_plugin(*plugin_);
    // Released before sleeping; otherwise the wait thread could not get the lock it needs to
    // install a receiver.
    lock.unlock();
    std::unique_lock ready(receiver_ready_mutex_);
    // The largest 32-bit value means no time limit; another value, such as 40, gives a deadline 40
    // ms from now.
    if (timeout_ms == 0xFFFFFFFFu) {
        receiver_ready_.wait(ready);
    } else {
        receiver_ready_.wait_until(ready,
                                   wall_clock::now() + std::chrono::milliseconds(timeout_ms));
    }
    // Returned even when a receiver has just arrived: the caller's next capture is the one that
    // reaches it.
    return capture_none;
}

capture_result_kind receiver_wrapper::capture(QIVlib_video_frame_v2_t* video,
                                              QIVlib_audio_frame_v2_t* audio,
                                              recv_metadata_frame* metadata, uint32_t timeout_ms) {
    // A generic lambda, so the same object serves both the native and the plugin receiver.
    auto capture = [&](auto& r) { return r.capture(video, audio, metadata, timeout_ms); };
    return forward_capture(timeout_ms, capture, capture);
}

capture_result_kind receiver_wrapper::capture_v3(QIVlib_video_frame_v2_t* video,
                                                 recv_audio_queue_item* audio,
                                                 recv_metadata_frame* metadata,
                                                 uint32_t timeout_ms) {
    auto capture = [&](auto& r) { return r.capture_v3(video, audio, metadata, timeout_ms); };
    return forward_capture(timeout_ms, capture, capture);
}

// keep_buffer spares only the picture data; the metadata text is freed either way.
void receiver_wrapper::free_video(const QIVlib_video_frame_v2_t& frame, bool keep_buffer) {
    text_free(frame.metadata);
    if (!keep_buffer && frame.data)
        context_->video_allocators.free(frame);
}

void receiver_wrapper::free_video_v1(const recv_video_frame_v1& v1) {
    // The older frame has no metadata, so it is rebuilt as a v2 frame with a null text and
    // released by the common path.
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
    // Rebuilt as a queue item so that one function handles the audio frees. The metadata pointer
    // goes along and is freed there with the item.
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
    // Zeroed before the lookup, so a caller gets zeros rather than leftovers when there is no
    // receiver. Either pointer may be null here.
    if (total)
        *total = recv_frame_counters{0, 0, 0};
    if (dropped)
        *dropped = recv_frame_counters{0, 0, 0};
    std::shared_lock lock(receiver_lock_);
    if (native_)
        native_->get_performance(total, dropped);
    else if (plugin_)
        plugin_->get_performance(total, dropped);
}

void receiver_wrapper::get_queue(recv_queue_depths* depths) {
    if (depths)
        *depths = recv_queue_depths{0, 0, 0};
    std::shared_lock lock(receiver_lock_);
    if (native_)
        native_->get_queue(depths);
    else if (plugin_)
        plugin_->get_queue(depths);
}

// A plugin receiver gets the text alone; timecode and force_version_1 reach only a native one.
// False when there is no receiver.
bool receiver_wrapper::send_metadata(const char* text, int64_t timecode, bool force_version_1) {
    std::shared_lock lock(receiver_lock_);
    if (plugin_)
        return plugin_->send_metadata(text);
    return native_ && text && native_->send_metadata(text, timecode, force_version_1);
}

bool receiver_wrapper::set_tally(bool on_program, bool on_preview) {
    std::shared_lock lock(receiver_lock_);
    // Stored even without a receiver, for the next one to start with. The fields are atomic
    // because callers that share the lock may write them at the same time.
    on_preview_ = on_preview;
    on_program_ = on_program;
    if (plugin_)
        return plugin_->set_tally(on_program, on_preview);
    return native_ && native_->set_tally(on_program, on_preview);
}

void receiver_wrapper::add_connection_metadata(const char* text) {
    if (!text || !*text)
        return;
    // Held across both steps so a native receiver being made takes the text either from
    // the list or from this call, never from both.
    std::shared_lock lock(receiver_lock_);
    {
        // Needs its own exclusive lock, since several callers can hold receiver_lock_ for reading
        // at once.
        std::unique_lock list(connection_metadata_lock_);
        connection_metadata_.emplace_back(text);
    }
    if (native_)
        native_->add_connection_metadata(text);
    else if (plugin_)
        plugin_->add_connection_metadata(text);
}

// Empties the stored list as well as the current receiver's, so a receiver made later does not
// bring the old texts back.
void receiver_wrapper::clear_connection_metadata() {
    std::shared_lock lock(receiver_lock_);
    {
        std::unique_lock list(connection_metadata_lock_);
        connection_metadata_.clear();
    }
    if (native_)
        native_->clear_connection_metadata();
    else if (plugin_)
        plugin_->clear_connection_metadata();
}

// A plugin receiver counts as one connection or none; a native one reports its own number.
int receiver_wrapper::connection_count() {
    std::shared_lock lock(receiver_lock_);
    if (plugin_)
        return plugin_->is_connected() ? 1 : 0;
    return native_ ? static_cast<int>(native_->connection_count()) : 0;
}

bool receiver_wrapper::wait_routing_switch() {
    std::shared_lock lock(receiver_lock_);
    return native_ && native_->wait_routing_switch();
}

void receiver_wrapper::interrupt_capture() {
    // A reading lock is enough and is required: a waiting capture holds the same lock for reading,
    // so a writer would wait for the very capture it wants to end.
    std::shared_lock lock(receiver_lock_);
    if (native_)
        native_->interrupt_capture();
}

stream_selection receiver_wrapper::get_stream_selection() {
    std::lock_guard lock(selection_mutex_);
    return selection_;
}

bool receiver_wrapper::set_stream_selection(const stream_selection& selection) {
    {
        // Released before receiver_lock_ is taken. Creating a receiver reads the selection while
        // holding receiver_lock_, so nesting the two the other way round could deadlock.
        std::lock_guard lock(selection_mutex_);
        selection_ = selection;
    }
    // Since the selection is already stored, a receiver made before this lock is granted may start
    // with it and then simply be asked again.
    std::shared_lock lock(receiver_lock_);
    if (plugin_)
        return plugin_->request_streams(selection, true, false);
    return native_ && native_->request_streams(selection);
}

uint16_t receiver_wrapper::control_port() {
    std::shared_lock lock(receiver_lock_);
    return native_ ? native_->control_port() : 0;
}

}  // namespace qiv::reference::recv
