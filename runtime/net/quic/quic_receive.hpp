#pragma once
// The QUIC receive endpoint. Every endpoint of the process shares one QUIC server (one
// listener on the first free port from 5960, reserved across processes by a lock file).
// A sender opens a stream to it and writes a 16-byte stream key, then messages, each
// behind a 4-byte little-endian length. The process's QUIC receiver reads the key of
// every new stream and hands the stream to the endpoint registered under it; the
// endpoint splits the stream into messages for its destination.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/unique_name.hpp"
#include "net/message_destination.hpp"
#include "net/quic/connection.hpp"
#include "net/quic/stream.hpp"

namespace wyq_quic::details {
class library_type;
class connection_manager_type;
}  // namespace wyq_quic::details

namespace QIV_quic {

using stream_key = std::array<uint8_t, 16>;

// The key a sender writes first on a stream for stream id `id`.
stream_key stream_value_scramble(uint32_t id);

// Splits a stream into length-prefixed messages for a destination. One read never goes
// beyond the current message or its length prefix.
class message_framer {
public:
    explicit message_framer(buffer_destination_type* destination) : destination_(destination) {}
    // Returns the bytes taken; `oversized` becomes true (and nothing is taken) when a
    // length prefix announces more than any message may hold.
    uint32_t read(const uint8_t* data, uint32_t length, bool& oversized);
    // The stream ended: a message in progress is abandoned.
    void stream_ended();

private:
    buffer_destination_type* destination_;
    uint32_t length_ = 0;
    uint32_t length_bytes_ = 0;
    bool accepted_ = false;
};

namespace details {

// The process's QUIC objects: the layer and its connection manager.
class device_impl_type {
public:
    device_impl_type();
    ~device_impl_type();
    bool failed() const { return !library_ || !manager_; }
    wyq_quic::details::library_type* library() const { return library_.get(); }
    wyq_quic::details::connection_manager_type* manager() const { return manager_.get(); }
    static std::shared_ptr<device_impl_type> get();

private:
    std::unique_ptr<wyq_quic::details::library_type> library_;
    std::shared_ptr<wyq_quic::details::connection_manager_type> manager_;
};

// The table of stream keys, and streams whose key has not arrived yet.
class receiver_impl_type : public std::enable_shared_from_this<receiver_impl_type> {
public:
    using take_stream_fn = std::function<void(wyq_quic::stream_type&)>;
    explicit receiver_impl_type(std::shared_ptr<device_impl_type> device);
    ~receiver_impl_type();
    bool failed() const { return device_->failed(); }
    // False when the key is registered already (the existing registration stays).
    bool register_key(const stream_key& key, take_stream_fn take);
    void unregister_key(const stream_key& key);
    static std::shared_ptr<receiver_impl_type> get();
    // For tests: runs first in the end of every receiver, on the thread that ends it;
    // null removes it.
    static void set_end_hook_for_testing(std::function<void()> hook);

private:
    struct incoming;
    void on_new_stream(wyq_quic::stream_type& stream);
    uint32_t read_key(const std::shared_ptr<incoming>& pending, const uint8_t* data,
                      uint32_t length);

    std::shared_ptr<device_impl_type> device_;
    // Names the manager's stream handler this receiver installed.
    uint64_t stream_handler_ = 0;
    std::mutex mutex_;
    std::map<stream_key, take_stream_fn> keys_;
    std::vector<std::shared_ptr<incoming>> pending_;
};

// One listener for the whole process, on the first free port from `first_port`.
class server_impl_type {
public:
    server_impl_type(std::shared_ptr<device_impl_type> device, uint32_t first_port = 5960);
    ~server_impl_type();
    bool failed() const;
    uint16_t port() const;
    static std::shared_ptr<server_impl_type> get();

private:
    std::unique_ptr<wyq_quic::listener_type> listener_;
    std::shared_ptr<device_impl_type> device_;
    Processing::QIV::Plugins::Lib::strings::unique_name name_;
};

}  // namespace details

class receive_type {
public:
    using buffer_destination_type = QIV_quic::buffer_destination_type;
    receive_type() = default;
    ~receive_type() { quic_receive_stop(); }
    receive_type(const receive_type&) = delete;
    receive_type& operator=(const receive_type&) = delete;

    void quic_receive_start(const stream_key& key, buffer_destination_type* destination);
    bool quic_receive_failed() const;
    uint16_t quic_receive_port() const { return port_; }
    void quic_receive_stop();

private:
    void take_stream(wyq_quic::stream_type& stream);
    uint32_t quic_stream_read(const uint8_t* data, uint32_t length);
    void quic_stream_closed();

    mutable std::mutex mutex_;
    bool failed_ = true;
    bool registered_ = false;
    buffer_destination_type* destination_ = nullptr;
    std::unique_ptr<wyq_quic::stream_type> stream_;
    std::shared_ptr<details::receiver_impl_type> receiver_;
    std::shared_ptr<details::server_impl_type> server_;
    stream_key key_{};
    uint16_t port_ = 0;
    // Touched only by the stream's callbacks.
    std::unique_ptr<message_framer> framer_;
};

}  // namespace QIV_quic
