// One writer thread per encoder pipe, so the capture loop never waits for the encoder.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "process_backend.hpp"

namespace tolvrane {

using ByteBuffer = std::vector<std::uint8_t>;
// A buffer that stays shared with its producer, so that a picture written again is not
// copied.
using SharedBuffer = std::shared_ptr<const ByteBuffer>;

// A picture queue bound for the video writer: about half a second of 1080p BGRA. Beyond
// it the encoder is not keeping up, and holding more only grows memory and latency.
inline constexpr std::size_t kVideoQueueLimitBytes = std::size_t{128} << 20;
// And never more pictures than two seconds at 60 a second, whatever their size: an encoder
// that falls behind then fills the queue within seconds, so the drops and their
// "queue-full" come that soon, and no picture waits longer than that (small pictures would
// otherwise queue by the hundred). Not less: after a network hold of a second the pictures
// the receiver lost are made up by repeats of the last one, which at 60 a second take 50
// places at once beside the live pictures that follow, and the encoder's own start, before
// it reads anything, takes that long on a loaded machine.
inline constexpr std::size_t kVideoQueuePictures = 120;

// The video writer's bound once the picture size is locked: room for two such pictures at
// least, so that a large picture size relays too.
inline std::size_t video_queue_limit_for(std::size_t picture_bytes) {
    if (picture_bytes > kVideoQueueLimitBytes / 2) {
        return 2 * picture_bytes;
    }
    // Never 0, which would mean no bound at all.
    return std::min(kVideoQueueLimitBytes,
                    kVideoQueuePictures * std::max<std::size_t>(picture_bytes, 1));
}

// The sound writer's bound: a few seconds of the encoder's sound layout, and never less
// than the pre-buffer handed over at the start. The encoder reads sound as it reads
// pictures; one that stops reading its sound input is stuck, and the queue must not grow
// with the sound's rate for as long as it stays so.
inline constexpr std::int64_t kSoundQueueSeconds = 4;
std::size_t sound_queue_limit_for(std::int32_t sample_rate, std::int32_t channels);

// Where buffers for the encoder go: a pipe writer, or what stands between it and a producer.
class BufferSink {
public:
    virtual ~BufferSink() = default;
    // Takes the buffer over; false when it was dropped.
    virtual bool push(ByteBuffer buffer) = 0;
    // Takes a shared buffer that the producer keeps too; false when it was dropped.
    virtual bool push_shared(SharedBuffer buffer) {
        return buffer != nullptr && push(ByteBuffer(*buffer));
    }
    // The bytes that may wait at once (0: no bound).
    virtual std::size_t queue_limit() const { return 0; }
    // The bytes waiting now.
    virtual std::size_t queued_bytes() const { return 0; }
    // Buffers the producer left out because this queue (or the other input's) was full:
    // they count as dropped, as if each had been pushed and refused.
    virtual void left_out(std::uint64_t /*buffers*/) {}
};

class AsyncPipeWriter : public BufferSink {
public:
    AsyncPipeWriter() = default;
    ~AsyncPipeWriter() override;
    AsyncPipeWriter(const AsyncPipeWriter&) = delete;
    AsyncPipeWriter& operator=(const AsyncPipeWriter&) = delete;

    // Starts the thread writing to the backend's audio or video pipe (not owned).
    void start(ProcessBackend* backend, bool is_audio);
    // Bounds the bytes waiting in the queue (0, the default: no bound). While a buffer
    // would take the queue past the bound it is dropped instead of queued, and so is a
    // single buffer larger than the bound, even into an empty queue. The first drop after
    // an accepted buffer is reported as "queue-full" when it is the first since the queue
    // was last empty, or kQueueFullReportPeriod after the last report: an encoder that
    // stays behind keeps the queue full, and drops then alternate with accepted buffers.
    static constexpr std::chrono::seconds kQueueFullReportPeriod{2};
    void set_queue_limit(std::size_t bytes);
    // Queues a buffer (moved in); false when it was dropped at the queue's bound.
    bool push(ByteBuffer buffer) override;
    // The same for a buffer the producer keeps: it is written as it is, never copied.
    bool push_shared(SharedBuffer buffer) override;
    // The bound set by set_queue_limit (0: none).
    std::size_t queue_limit() const override;
    std::size_t queued_bytes() const override;
    void left_out(std::uint64_t buffers) override;
    // Buffers dropped at the bound so far, and those the producer left out.
    std::uint64_t dropped() const;
    // A write failed while no shutdown had been requested: the encoder ended or closed its
    // input by itself. Any thread.
    bool pipe_broke() const { return pipe_broke_.load(); }
    // Writes what is queued (unless shutdown was requested), then ends the thread.
    void stop();

private:
    void run();

    ProcessBackend* backend_ = nullptr;
    bool is_audio_ = false;
    bool running_ = false;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<SharedBuffer> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t queue_limit_ = 0;
    std::uint64_t dropped_ = 0;
    bool dropping_ = false;  // the last push was dropped
    bool reported_since_empty_ = false;
    std::chrono::steady_clock::time_point last_report_{};
    std::atomic<bool> pipe_broke_{false};
};

}  // namespace tolvrane
