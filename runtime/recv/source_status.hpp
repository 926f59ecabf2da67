#pragma once
// What a source announces about itself through its control texts, and the reading of
// those texts (capabilities, recording state, text version, routing and failover
// targets, multicast groups).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace rapidxml {
template <class Ch>
class xml_node;
}

namespace qiv::reference::recv {

// The kinds of stream a source announces in its multicast text.
enum class multicast_slot { low_video = 0, high_video = 1, audio = 2 };

// One multicast group as the source wrote it; `stream_id_valid` is false when its id
// was not a decimal number (the group then counts as having no address).
struct multicast_announcement {
    std::string address_text;
    std::string id_text;
    bool operator==(const multicast_announcement&) const = default;
};

struct recording_state {
    bool ptz_supported = false;
    bool recording_supported = false;
    bool recording = false;
    bool kvm_supported = false;
    std::string recording_filename;
    std::string recording_error;
    std::string web_control;
    int64_t start_timecode = 0;
    int64_t last_timecode = 0;
    int64_t frame_count = 0;
};

// How the recording and capabilities texts are read. A native receiver matches their root
// names exactly and a start only sets the recording flag; a plugin receiver matches them
// without regard to case, and a start also keeps the file name and clears the last error.
enum class status_reading { native, plugin };

class source_status {
public:
    explicit source_status(int routing_depth, status_reading reading = status_reading::native)
        : routing_depth_(routing_depth), reading_(reading) {}

    // Text version the source announced in its version text (1 until then).
    uint32_t text_version() const;
    void reset_text_version();

    recording_state state() const;

    // The status-change flag that a capture reports once as result 100.
    bool changed() const { return changed_; }
    bool take_changed();

    struct routing_target {
        std::string name;
        std::string address_text;
        uint32_t ipv4 = 0;  // network byte order
        uint16_t port = 0;
    };
    struct failover_target {
        std::string name;
        std::string address_text;
    };
    // Copy-outs that clear their change flags; false when nothing changed.
    bool take_routing_change(routing_target& out);
    bool take_failover_change(failover_target& out);
    bool take_multicast_change(multicast_announcement out[3]);
    // The groups as last announced, without touching the change flag.
    void multicast_groups(multicast_announcement out[3]) const;

    // Reads one control text (the payload of a metadata message) and updates the
    // status. Returns true when the text is meant for the application. The text is
    // bounded by `text.size()`; nothing past it is read.
    bool handle_text(std::string_view text, bool redirected);

private:
    void on_capabilities(const rapidxml::xml_node<char>* root);
    void on_version(const rapidxml::xml_node<char>* root);
    void on_recording(const rapidxml::xml_node<char>* root);
    void on_multicast(const rapidxml::xml_node<char>* root);
    void on_routing(std::string_view text);
    void on_failover(std::string_view text);

    int routing_depth_;
    status_reading reading_;
    // Written and copied out on the audio thread only.
    bool routing_changed_ = false;
    routing_target routing_;
    bool failover_changed_ = false;
    failover_target failover_;
    bool multicast_changed_ = false;
    multicast_announcement multicast_[3];
    // Set on the audio thread, tested and cleared by capturing threads under the
    // input's capture lock.
    std::atomic<bool> changed_{false};

    mutable std::mutex mutex_;  // guards the version and the recording state
    uint32_t text_version_ = 1;
    recording_state recording_;
};

// True for the protocol's own texts, which the application never sees.
bool metadata_is_internal_recv(std::string_view text);

}  // namespace qiv::reference::recv
