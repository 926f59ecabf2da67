#pragma once
// One local receive point of a native receiver for one kind of media on one transport:
// it owns the transport receiver and is its message destination, rebuilding every
// message it delivers and handing it to the receiver.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/adapters.hpp"
#include "net/message_destination.hpp"
#include "net/network_message.hpp"

namespace QIV_multicast {
class receive;
}
namespace QIV_tcp {
class receive;
}
namespace QIV_quic {
class receive_type;
}

namespace qiv::reference::recv {

// Transport kinds; 0 is the control connection itself.
enum transport_kind : uint32_t {
    transport_control = 0,
    transport_unicast_udp = 1,
    transport_multicast_udp = 2,
    transport_multi_tcp = 3,
    transport_quic = 4,
};

const char* transport_text(uint32_t kind);

class tcp_udp_stream final : public QIV_multicast::buffer_destination_t,
                             public QIV_quic::buffer_destination_type {
public:
    // Receives each whole message with its transport kind; the stream keeps its own
    // reference. `announce` is called once, on the first message that begins.
    using deliver_fn = std::function<void(net::network_message*, uint32_t kind)>;
    using announce_fn = std::function<void(uint32_t kind)>;

    ~tcp_udp_stream() override;

    // Unicast UDP (kind 1, with a decimal stream id), multi-TCP (kind 3) or QUIC (kind 4,
    // with a decimal stream id whose low 32 bits make the stream key); null when no port
    // could be opened or the id is not a number.
    static std::unique_ptr<tcp_udp_stream> create(uint32_t kind, const std::string& id_text,
                                                  const std::vector<net::network_entry>& networks,
                                                  uint32_t extra_capacity, deliver_fn deliver,
                                                  announce_fn announce);
    // Multicast UDP for a group the source announced.
    static std::unique_ptr<tcp_udp_stream> create_multicast(const std::string& address_text,
                                                            const std::string& id_text,
                                                            uint32_t extra_capacity,
                                                            deliver_fn deliver,
                                                            announce_fn announce);

    // An endpoint without a transport, fed through its destination calls directly (tests
    // and fuzzing of the message rebuilding).
    static std::unique_ptr<tcp_udp_stream> create_detached(uint32_t kind, uint32_t extra_capacity,
                                                           deliver_fn deliver);

    // Sets the next port that `create` tries for a kind (unicast UDP or multi-TCP), so tests
    // reach the wrap of the counter without opening 65535 ports.
    static void set_next_port_for_testing(uint32_t kind, int32_t port);

    uint32_t port() const { return port_; }
    uint32_t kind() const { return kind_; }

    bool begin(uint64_t total) override;
    uint64_t write(const uint8_t* data, uint64_t length) override;
    void end() override { end(true); }
    void end(bool complete) override;

private:
    static std::unique_ptr<tcp_udp_stream> create_quic(const std::string& id_text,
                                                       uint32_t extra_capacity, deliver_fn deliver,
                                                       announce_fn announce);
    tcp_udp_stream(uint32_t kind, uint32_t extra_capacity, deliver_fn deliver,
                   announce_fn announce);

    deliver_fn deliver_;
    announce_fn announce_;
    std::atomic<bool> announced_{false};
    uint32_t kind_;
    std::unique_ptr<QIV_multicast::receive> udp_;
    std::unique_ptr<QIV_tcp::receive> tcp_;
    std::unique_ptr<QIV_quic::receive_type> quic_;
    uint32_t port_ = 0;
    net::message_ref current_;
    bool discarding_ = false;
    uint32_t extra_capacity_;
    uint64_t received_ = 0;
    uint64_t expected_ = 0;
    uint8_t header_[net::message_header_size_bytes] = {};
};

}  // namespace qiv::reference::recv
