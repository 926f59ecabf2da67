// libavcodec and libavutil, loaded at run time by file name. The code is compiled against
// the installed FFmpeg headers (declarations and structure layouts only, nothing linked), so
// only the library pair whose major versions match those headers is loaded, and the versions
// the libraries report are checked after loading. A missing or mismatched pair leaves FFmpeg
// unavailable: the FFmpeg codecs then refuse every frame.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace Processing::QIV::Codecs::details {

// The entry points the codecs call, resolved once per process.
struct ffmpeg_entry_points {
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
    decltype(&::avcodec_find_decoder) avcodec_find_decoder = nullptr;
    decltype(&::avcodec_find_decoder_by_name) avcodec_find_decoder_by_name = nullptr;
    decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
    decltype(&::avcodec_open2) avcodec_open2 = nullptr;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;
    decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;
    decltype(&::avcodec_parameters_alloc) avcodec_parameters_alloc = nullptr;
    decltype(&::avcodec_parameters_free) avcodec_parameters_free = nullptr;
    decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context = nullptr;
    decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
    decltype(&::av_packet_free) av_packet_free = nullptr;
    decltype(&::avcodec_version) avcodec_version = nullptr;
    decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
    decltype(&::av_frame_free) av_frame_free = nullptr;
    decltype(&::av_channel_layout_default) av_channel_layout_default = nullptr;
    decltype(&::avutil_version) avutil_version = nullptr;

    bool avcodec_ready = false;  // every libavcodec entry point found, version matches
    bool avutil_ready = false;   // the same for libavutil
    std::string avcodec_path;    // the file names that loaded, empty when none did
    std::string avutil_path;

    bool ready() const { return avcodec_ready && avutil_ready; }
};

struct ffmpeg_library_names {
    std::vector<std::string> avcodec;
    std::vector<std::string> avutil;
};

// The empty second base of both FFmpeg codecs: constructing one loads FFmpeg once.
class ffmpeg_dynamic_loading {
public:
    // Runs the load exactly once per process; concurrent first callers wait for it.
    static void load_once();
    // The same with the given name lists in place of the defaults; only the first load of
    // the process has an effect (embedders and tests choose the libraries this way).
    static void load_once(const ffmpeg_library_names& names);
    // The process-wide table; all null and not ready until load_once has run.
    static const ffmpeg_entry_points& entry_points();

    // The file names tried, newest first, for the majors of the headers in use.
    static ffmpeg_library_names default_names();
    // Loads from the given name lists into a new table (the libraries stay open for the life
    // of the process). The process-wide load uses default_names().
    static ffmpeg_entry_points load(const ffmpeg_library_names& names);

protected:
    ffmpeg_dynamic_loading() { load_once(); }
};

inline bool ffmpeg_avcodec_ready() {
    return ffmpeg_dynamic_loading::entry_points().avcodec_ready;
}
inline bool ffmpeg_avutil_ready() {
    return ffmpeg_dynamic_loading::entry_points().avutil_ready;
}

}  // namespace Processing::QIV::Codecs::details
