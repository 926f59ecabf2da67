// Finds and loads a matching libavcodec/libavutil pair at run time and binds its calls.
#include "codecs/ffmpeg/ffmpeg_dynamic_loading.hpp"

#include <atomic>
#include <mutex>

#include "core/process.hpp"

namespace Processing::QIV::Codecs::details {
namespace {

// Two steps are needed because # does not expand its operand: used directly it would give the text
// LIBAVCODEC_VERSION_MAJOR, while the outer macro expands it to the number first.
#define QIV_STRINGIFY2(x) #x
#define QIV_STRINGIFY(x) QIV_STRINGIFY2(x)

// Only load_once writes this table. Reading it takes no lock, so a reader must have gone through
// load_once first.
ffmpeg_entry_points& process_table() {
    static ffmpeg_entry_points table;
    return table;
}

// The pointers borrow from names, which outlives the call. An empty name is passed on as a null
// path.
qiv::core::dynamic_library open_first(const std::vector<std::string>& names) {
    std::vector<const char*> paths;
    for (const auto& name : names)
        paths.push_back(name.empty() ? nullptr : name.c_str());
    qiv::core::dynamic_library library;
    qiv::core::dynamic_library_open_first(library, paths.data(), paths.size());
    return library;
}

// Fn is deduced from the slot, so the compiler cannot notice a name that belongs to another
// function; the string and the field must be kept in step. A failed lookup leaves the slot null.
template <class Fn>
bool resolve(const qiv::core::dynamic_library& library, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(qiv::core::dynamic_library_symbol(library, name));
    return slot != nullptr;
}

}  // namespace

// For major 61 the codec list is libavcodec-qiv.so.61, then libavcodec.so.61.
ffmpeg_library_names ffmpeg_dynamic_loading::default_names() {
    const std::string codec_major = QIV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
    const std::string util_major = QIV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
    return {{"libavcodec-qiv.so." + codec_major, "libavcodec.so." + codec_major},
            {"libavutil-qiv.so." + util_major, "libavutil.so." + util_major}};
}

ffmpeg_entry_points ffmpeg_dynamic_loading::load(const ffmpeg_library_names& names) {
    ffmpeg_entry_points t;
    const auto codec = open_first(names.avcodec);
    const auto util = open_first(names.avutil);
    t.avcodec_path = codec.path;
    t.avutil_path = util.path;

    bool codec_ok = true;
    // &= does not short-circuit, so the remaining slots are still looked up after one is missing.
    codec_ok &= resolve(codec, "avcodec_alloc_context3", t.avcodec_alloc_context3);
    codec_ok &= resolve(codec, "avcodec_find_decoder", t.avcodec_find_decoder);
    codec_ok &= resolve(codec, "avcodec_find_decoder_by_name", t.avcodec_find_decoder_by_name);
    codec_ok &= resolve(codec, "avcodec_free_context", t.avcodec_free_context);
    codec_ok &= resolve(codec, "avcodec_open2", t.avcodec_open2);
    codec_ok &= resolve(codec, "avcodec_receive_frame", t.avcodec_receive_frame);
    codec_ok &= resolve(codec, "avcodec_send_packet", t.avcodec_send_packet);
    codec_ok &= resolve(codec, "avcodec_parameters_alloc", t.avcodec_parameters_alloc);
    codec_ok &= resolve(codec, "avcodec_parameters_free", t.avcodec_parameters_free);
    codec_ok &= resolve(codec, "avcodec_parameters_to_context", t.avcodec_parameters_to_context);
    // The packet calls come from libavcodec, the frame calls below from libavutil, despite the
    // shared av_ prefix.
    codec_ok &= resolve(codec, "av_packet_alloc", t.av_packet_alloc);
    codec_ok &= resolve(codec, "av_packet_free", t.av_packet_free);
    codec_ok &= resolve(codec, "avcodec_version", t.avcodec_version);

    bool util_ok = true;
    util_ok &= resolve(util, "av_frame_alloc", t.av_frame_alloc);
    util_ok &= resolve(util, "av_frame_free", t.av_frame_free);
    util_ok &= resolve(util, "av_channel_layout_default", t.av_channel_layout_default);
    util_ok &= resolve(util, "avutil_version", t.avutil_version);

    // The structures are used in the layout of the headers we were compiled with: a library
    // of another major version is not usable even when every symbol is there.
    t.avcodec_ready = codec_ok && (t.avcodec_version() >> 16) == LIBAVCODEC_VERSION_MAJOR;
    // The && keeps a missing avutil_version from being called through null. The major sits above
    // bit 16: 59.8.100 is 3868772, and shifting gives 59.
    t.avutil_ready = util_ok && (t.avutil_version() >> 16) == LIBAVUTIL_VERSION_MAJOR;
    return t;
}

void ffmpeg_dynamic_loading::load_once(const ffmpeg_library_names& names) {
    static std::once_flag once;
    // If load throws, the flag stays unset and the next caller tries again.
    std::call_once(once, [&names] { process_table() = load(names); });
}

void ffmpeg_dynamic_loading::load_once() {
    // Checked first so that later calls do not build the name lists again.
    static std::atomic<bool> done{false};
    if (done.load(std::memory_order_acquire))
        return;
    load_once(default_names());
    // Stored only after the load, so a thread that reads true also sees the filled table.
    done.store(true, std::memory_order_release);
}

const ffmpeg_entry_points& ffmpeg_dynamic_loading::entry_points() {
    return process_table();
}

}  // namespace Processing::QIV::Codecs::details
