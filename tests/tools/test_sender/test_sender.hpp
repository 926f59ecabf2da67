#pragma once
// A test sender for receiver tests: listens on loopback for the control connection,
// records the texts the receiver sends, and sends control texts, video, audio and
// metadata messages back, scrambled with the runtime's own message and scrambler code.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qiv::test {

struct received_text {
    uint16_t version;  // header version, scrambled flag cleared
    int64_t timecode;
    std::string text;
};

struct video_frame_spec {
    video_frame_spec(uint32_t fourcc_) : fourcc(fourcc_) {}
    uint32_t fourcc;
    int32_t width = 64;
    int32_t height = 32;
    int32_t rate_numerator = 30000;
    int32_t rate_denominator = 1001;
    float aspect = 2.0f;
    int32_t frame_kind = 0;
    int32_t wire_flag = 1;
    int64_t timecode = 0;
    int64_t timestamp = 0;
    std::string metadata;
    uint16_t version = 6;
};

struct audio_frame_spec {
    audio_frame_spec(uint32_t fourcc_) : fourcc(fourcc_) {}
    uint32_t fourcc;
    int32_t samples = 960;
    int32_t channels = 2;
    int32_t sample_rate = 48000;
    int64_t timecode = 0;
    int64_t timestamp = 0;
    std::string metadata;
    uint16_t version = 4;
};

// The serialised form of one message, as a transport carries it.
std::vector<uint8_t> serialize_message(uint16_t type, uint16_t version,
                                       const std::vector<uint8_t>& extension,
                                       const std::vector<uint8_t>& payload, bool scramble);
std::vector<uint8_t> video_extension(const video_frame_spec& spec);
std::vector<uint8_t> audio_extension(const audio_frame_spec& spec);
// A compressed frame header (44 bytes) in front of `body`; key frames set flag bit 0.
// Frames of one stream count their sequence up by one.
std::vector<uint8_t> compressed_frame(const std::vector<uint8_t>& body, bool key_frame,
                                      uint16_t sequence = 0);

// The serialised metadata message that carries one control text.
std::vector<uint8_t> text_message(const std::string& text, uint16_t version = 3,
                                  int64_t timecode = 0);
// The texts that steer a receiver to other sources: routing to a target (name and
// "host:port", either may be empty; both empty routes it back to its own source) and
// the failover source.
std::string routing_text(const std::string& name, const std::string& address);
std::string failover_text(const std::string& name, const std::string& address);
// The value of the attribute `name` in a control text, or an empty text when it has none.
std::string xml_attribute(const std::string& text, const std::string& name);

// Polls `condition` every few milliseconds until it holds or the time runs out; returns
// its last value.
bool wait_until(const std::function<bool()>& condition, int timeout_ms);

class test_sender {
public:
    // Listens on `bind_ipv4` (loopback by default), any port.
    explicit test_sender(const std::string& bind_ipv4 = "127.0.0.1");
    ~test_sender();
    test_sender(const test_sender&) = delete;
    test_sender& operator=(const test_sender&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return bind_ipv4_ + ":" + std::to_string(port_); }

    // Waits for a receiver to connect; false on time-out.
    bool wait_connected(int timeout_ms);
    bool connected() const;
    // The receiver's local port of the current or last connection.
    uint16_t peer_port() const;
    int connections_accepted() const;
    // Connections open now (more than one only after keep_earlier_connections).
    int open_connections() const;
    // A new connection no longer drops the one before; texts go to the newest.
    void keep_earlier_connections();
    // Routes every receiver that announces itself on a connection to `address`.
    void route_every_connection(const std::string& address);
    // Drops the current connection (the listener stays).
    void drop_connection();
    // Stops accepting: new connections are refused at once.
    void stop_listening();
    // Listens again on the same address and port after stop_listening.
    bool resume_listening();

    // Texts received so far on every connection, in order.
    std::vector<received_text> texts() const;
    void clear_texts();
    // Waits until `count` texts starting with `prefix` arrived.
    bool wait_for_text(const std::string& prefix, int timeout_ms, std::size_t count = 1);
    // The newest text starting with `prefix`, or an empty text when none came.
    std::string latest_text(const std::string& prefix) const;

    bool send_text(const std::string& text, uint16_t version = 3, int64_t timecode = 0);
    // Routes the receiver to another source (name and "host:port", either may be empty),
    // or back to this one.
    bool send_routing(const std::string& name, const std::string& address);
    bool clear_routing();
    // Announces the source the receiver falls over to while this one is unreachable.
    bool send_failover(const std::string& name, const std::string& address);
    bool send_video(const video_frame_spec& spec, const std::vector<uint8_t>& payload);
    bool send_audio(const audio_frame_spec& spec, const std::vector<uint8_t>& payload);
    bool send_message(uint16_t type, uint16_t version, const std::vector<uint8_t>& extension,
                      const std::vector<uint8_t>& payload, bool scramble = true);
    bool send_raw(const std::vector<uint8_t>& bytes);

private:
    void accept_loop();
    bool open_listener();
    void read_loop(int fd);

    std::string bind_ipv4_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int client_fd_ = -1;
    uint16_t peer_port_ = 0;
    int accepted_ = 0;
    bool replace_connections_ = true;
    std::string route_every_connection_to_;
    std::vector<int> open_fds_;
    std::vector<received_text> texts_;
    std::thread accept_thread_;
    std::vector<std::thread> readers_;
    std::mutex send_mutex_;  // taken before mutex_ when both are held
};

}  // namespace qiv::test
