// Owning wrappers of the runtime's lifetime, finder and receiver handles, and of the
// frames a capture lends out, so every path releases what it took.
#pragma once

#include <qivlib.h>

#include <utility>

namespace tolvrane {

// One QIVlib_initialize, undone by QIVlib_destroy.
class RuntimeLifetime {
public:
    RuntimeLifetime() = default;
    ~RuntimeLifetime() { release(); }
    RuntimeLifetime(const RuntimeLifetime&) = delete;
    RuntimeLifetime& operator=(const RuntimeLifetime&) = delete;

    bool initialize() {
        initialized_ = QIVlib_initialize();
        return initialized_;
    }
    void release() {
        if (initialized_) {
            initialized_ = false;
            QIVlib_destroy();
        }
    }

private:
    bool initialized_ = false;
};

// A finder or receiver handle, released by the matching destroy call.
template <void (*Destroy)(void*)>
class RuntimeHandle {
public:
    RuntimeHandle() = default;
    explicit RuntimeHandle(void* handle) : handle_(handle) {}
    ~RuntimeHandle() { release(); }
    RuntimeHandle(const RuntimeHandle&) = delete;
    RuntimeHandle& operator=(const RuntimeHandle&) = delete;

    void* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void release() {
        if (void* handle = std::exchange(handle_, nullptr)) {
            Destroy(handle);
        }
    }

private:
    void* handle_ = nullptr;
};

using FinderHandle = RuntimeHandle<QIVlib_find_destroy>;
using ReceiverHandle = RuntimeHandle<QIVlib_recv_destroy>;

// Gives a captured picture or sound frame back to its receiver when the scope ends.
template <typename Frame, void (*Free)(receiver_handle, const Frame*)>
class CapturedFrame {
public:
    CapturedFrame(receiver_handle receiver, const Frame& frame)
        : receiver_(receiver), frame_(frame) {}
    ~CapturedFrame() { Free(receiver_, &frame_); }
    CapturedFrame(const CapturedFrame&) = delete;
    CapturedFrame& operator=(const CapturedFrame&) = delete;

private:
    receiver_handle receiver_;
    const Frame& frame_;
};

using CapturedVideo = CapturedFrame<QIVlib_video_frame_v2_t, QIVlib_recv_free_video_v2>;
using CapturedAudio = CapturedFrame<QIVlib_audio_frame_v2_t, QIVlib_recv_free_audio_v2>;

}  // namespace tolvrane
