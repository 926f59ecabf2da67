#pragma once
// The binary boundary between the runtime and transport plugins, which are shared libraries
// built outside the runtime. Every interface is a class of virtual operations without a
// virtual destructor: an object starts with a pointer to its table, the operations sit in the
// table in the order declared here, and the layouts of the records below are fixed
// (little-endian, natural alignment). Change nothing here without changing every plugin.
//
// A plugin exports
//     extern "C" bool qiv_plugin_v2(std::shared_ptr<QIV_plugin_interface_v2_ex>* out);
// which stores its interface (and the owner that keeps it alive) in *out and returns true.
// Both sides must use the same standard library's shared pointer. Exceptions never cross the
// boundary in either direction: every operation here is called as if it were noexcept.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Processing::QIV::Codecs {
struct video_frame_header;  // 80 bytes, the picture description a plugin passes
struct audio_frame_header;  // 48 bytes, the sound description
}  // namespace Processing::QIV::Codecs

class QIV_plugin_interface_v2_ex;
class QIV_recv_callbacks;

// Name of the entry point every plugin library exports.
inline constexpr const char* qiv_plugin_entry_name = "qiv_plugin_v2";
using qiv_plugin_entry_fn = bool (*)(std::shared_ptr<QIV_plugin_interface_v2_ex>* out);

// One source a plugin reports: laid out like QIVlib_source_t (name, then URL). Both texts are
// present and stay valid until the matching free_sources.
struct plugin_source_record {
    const char* name;
    const char* url;
};
static_assert(sizeof(plugin_source_record) == 16);

// What a receive interface's create is handed; built and zero-filled by the runtime.
struct plugin_recv_settings {
    const char* name = nullptr;
    const char* url = nullptr;
    QIV_recv_callbacks* callbacks = nullptr;  // required
    int32_t version = 1;                      // always 1
    uint8_t reserved[52] = {};
};
static_assert(sizeof(plugin_recv_settings) == 80);
static_assert(offsetof(plugin_recv_settings, callbacks) == 16);
static_assert(offsetof(plugin_recv_settings, version) == 24);

// The description that comes with a metadata text: its size in bytes and its timecode.
struct plugin_metadata_description {
    uint32_t header_size = 16;
    uint32_t data_size = 0;
    int64_t timecode = 0;
};
static_assert(sizeof(plugin_metadata_description) == 16);
static_assert(offsetof(plugin_metadata_description, data_size) == 4);
static_assert(offsetof(plugin_metadata_description, timecode) == 8);

// The header a plugin writes at the start of a compressed frame's buffer; the payload
// follows at offset 44, then the codec configuration ("extra data").
struct plugin_compressed_header {
    static constexpr uint32_t wire_size = 44;
    static constexpr uint32_t flag_key_frame = 1;
    // Byte offsets.
    static constexpr size_t header_size_at = 0;
    static constexpr size_t fourcc_at = 4;
    static constexpr size_t pts_at = 8;
    static constexpr size_t dts_at = 16;
    static constexpr size_t flags_at = 24;
    static constexpr size_t payload_size_at = 28;
    static constexpr size_t extra_size_at = 32;
};

class QIV_plugin_interface_v2 {
public:
    class find_interface {
    public:
        class find_changed_interface {
        public:
            // Slot 0: the sources the find interface reports may have changed.
            virtual void sources_changed() = 0;

        protected:
            ~find_changed_interface() = default;
        };

        // Slot 0 and 1: an observer stays valid, and may be called, until its removal
        // returns. The same observer may be added twice.
        virtual void add_observer(find_changed_interface* observer) = 0;
        virtual void remove_observer(find_changed_interface* observer) = 0;
        // Slot 2: the sources, or null when there is none; the count (when not null) is
        // written with the array. A non-null array stays valid until free_sources (slot 3),
        // which the caller makes once before it asks again.
        virtual const plugin_source_record* get_sources(uint32_t* count) = 0;
        virtual void free_sources() = 0;

    protected:
        ~find_interface() = default;
    };

    class recv_interface {
    public:
        // Slot 0: makes a plugin-side receiver and writes its handle; false when refused.
        virtual bool create(uint64_t* receiver, const plugin_recv_settings* settings) = 0;
        // Slot 1.
        virtual void destroy(uint64_t receiver) = 0;

    protected:
        ~recv_interface() = default;
    };

    // Sending is not part of this runtime: the slots exist so the table has its shape.
    class send_interface {
    public:
        virtual bool create(void** instance, const void* settings) = 0;
        virtual void release(void* instance) = 0;

    protected:
        ~send_interface() = default;
    };

    // Slots 0 to 4.
    virtual bool is_usable() = 0;
    virtual recv_interface* get_recv_interface() = 0;
    virtual send_interface* get_send_interface() = 0;
    virtual find_interface* get_find_interface() = 0;
    virtual int64_t query(int64_t value) = 0;

protected:
    ~QIV_plugin_interface_v2() = default;
};

class QIV_plugin_interface_v2_ex : public QIV_plugin_interface_v2 {
public:
    // Slots 5 and 6.
    virtual bool add_plugin(const char* name,
                            std::shared_ptr<QIV_plugin_interface_v2_ex> plugin) = 0;
    virtual int64_t query_plugin(const char* name, int64_t value) = 0;

protected:
    ~QIV_plugin_interface_v2_ex() = default;
};

// The first operation of a plugin-side receiver, whose handle is the receiver object's
// address: the control or metadata text to send to the source.
class plugin_side_receiver {
public:
    virtual void send_text(const char* text) = 0;

protected:
    ~plugin_side_receiver() = default;
};

// What the runtime's plugin receiver offers a plugin's receiver, in slot order. A hand-in
// takes the object its allocation returned and a discard flag (set: only release it).
class QIV_recv_callbacks {
public:
    using video_description = Processing::QIV::Codecs::video_frame_header;
    using audio_description = Processing::QIV::Codecs::audio_frame_header;

    // Slots 0 to 2: a frame object (or the text buffer) and, through the out arguments, the
    // layout the plugin must fill, its stride and where to write. A null data pointer means
    // the allocation failed; the object is still handed in (or discarded) normally.
    virtual void* allocate_video(const video_description* description, uint32_t* fourcc,
                                 int32_t* stride, uint8_t** data) = 0;
    virtual void* allocate_audio(const audio_description* description, uint32_t* fourcc,
                                 int32_t* stride, uint8_t** data) = 0;
    virtual char* allocate_metadata(const plugin_metadata_description* description,
                                    char** text) = 0;
    // Slots 3 to 5.
    virtual void video_in(void* frame, uint8_t discard, const video_description* description) = 0;
    virtual void audio_in(void* frame, uint8_t discard, const audio_description* description) = 0;
    virtual void metadata_in(char* text, uint8_t discard,
                             const plugin_metadata_description* description) = 0;
    // Slot 6.
    virtual void connection_changed(uint8_t connected) = 0;
    // Slot 7: does nothing.
    virtual void reserved() = 0;

protected:
    ~QIV_recv_callbacks() = default;
};
