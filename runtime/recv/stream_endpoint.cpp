// One local receive point for one kind of media on one transport.
#include "recv/stream_endpoint.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "net/address.hpp"
#include "net/quic/quic_receive.hpp"
#include "net/scrambler.hpp"
#include "net/tcp_receive.hpp"
#include "net/udp_receive.hpp"
#include "recv/connection.hpp"

namespace qiv::reference::recv {
namespace {

// The next port to try, shared by every stream in the process. Being atomic, each counter gives
// concurrent `create` calls different values.
std::atomic<int32_t> unicast_udp_port_counter{6960};
std::atomic<int32_t> multi_tcp_port_counter{6960};

bool parse_id(const std::string& text, uint32_t& id) {
    // Leading digits are enough, so "12abc" gives 12. Empty text, a sign or a value beyond 32 bits
    // fails.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    return ec == std::errc() && end != text.data();
}

}  // namespace

const char* transport_text(uint32_t kind) {
    switch (kind) {
        case transport_unicast_udp:
            return "UDP unicast";
        case transport_multicast_udp:
            return "UDP multicast";
        case transport_multi_tcp:
            return "multi-TCP";
        case transport_quic:
            return "QUIC";
        default:
            return "single-TCP";
    }
}

tcp_udp_stream::tcp_udp_stream(uint32_t kind, uint32_t extra_capacity, deliver_fn deliver,
                               announce_fn announce)
    : deliver_(std::move(deliver)),
      announce_(std::move(announce)),
      kind_(kind),
      extra_capacity_(extra_capacity) {}

tcp_udp_stream::~tcp_udp_stream() {
    // The transport holds a raw pointer to this object as its destination, so it is closed here,
    // while the members its calls use still exist.
    if (udp_) {
        udp_->close();
        udp_.reset();
        // Hands the port back so that the next `create` tries it first. A multicast stream also
        // uses `udp_`, but its port belongs to the group and must not move this counter.
        if (port_ != 0 && kind_ == transport_unicast_udp) {
            unicast_udp_port_counter.store(static_cast<int32_t>(port_));
        }
    }
    if (tcp_) {
        tcp_->close();
        tcp_.reset();
        if (port_ != 0)
            multi_tcp_port_counter.store(static_cast<int32_t>(port_));
    }
    if (quic_) {
        quic_->quic_receive_stop();
        quic_.reset();
    }
}

// Any kind other than unicast UDP sets the multi-TCP counter.
void tcp_udp_stream::set_next_port_for_testing(uint32_t kind, int32_t port) {
    (kind == transport_unicast_udp ? unicast_udp_port_counter : multi_tcp_port_counter).store(port);
}

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::create(
    uint32_t kind, const std::string& id_text, const std::vector<net::network_entry>& networks,
    uint32_t extra_capacity, deliver_fn deliver, announce_fn announce) {
    if (kind == transport_quic)
        return create_quic(id_text, extra_capacity, std::move(deliver), std::move(announce));
    if (kind != transport_unicast_udp && kind != transport_multi_tcp)
        return nullptr;
    uint32_t id = 0;
    // Only unicast UDP needs the id; multi-TCP ignores the text.
    if (kind == transport_unicast_udp && !parse_id(id_text, id))
        return nullptr;
    std::unique_ptr<tcp_udp_stream> stream(
        new tcp_udp_stream(kind, extra_capacity, std::move(deliver), std::move(announce)));
    auto& counter =
        kind == transport_unicast_udp ? unicast_udp_port_counter : multi_tcp_port_counter;
    // 65535 attempts make one full round of the modulo below, as long as no other call moves the
    // counter.
    for (int attempt = 0; attempt < 65535; ++attempt) {
        // The unsigned cast keeps the result in 0 to 65534 even after the counter has wrapped to
        // negative. A counter of 65535 gives 0, which is skipped, and 65536 gives 1.
        const auto port =
            static_cast<uint16_t>(static_cast<uint32_t>(counter.fetch_add(1)) % 65535);
        // Binding to port 0 would let the system choose, and `port_` would not name the real port.
        if (port == 0)
            continue;
        if (kind == transport_unicast_udp) {
            auto udp = std::make_unique<QIV_multicast::receive>(port, id, networks, stream.get());
            if (udp->failed()) {
                udp->close();
                continue;
            }
            stream->udp_ = std::move(udp);
        } else {
            auto tcp = net::tcp_receive_start(port, networks, stream.get());
            if (net::tcp_receive_failed(*tcp)) {
                net::tcp_receive_close(*tcp);
                continue;
            }
            stream->tcp_ = std::move(tcp);
        }
        // Set only once a transport is open, so the destructor never hands back a port that
        // failed.
        stream->port_ = port;
        return stream;
    }
    return nullptr;
}

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::create_quic(const std::string& id_text,
                                                            uint32_t extra_capacity,
                                                            deliver_fn deliver,
                                                            announce_fn announce) {
    // Parsed as 64 bits, so larger ids are accepted, then cut to the low 32 for the key:
    // 4294967301 becomes 5.
    uint64_t id = 0;
    const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    if (ec != std::errc() || end == id_text.data())
        return nullptr;
    std::unique_ptr<tcp_udp_stream> stream(new tcp_udp_stream(
        transport_quic, extra_capacity, std::move(deliver), std::move(announce)));
    stream->quic_ = std::make_unique<QIV_quic::receive_type>();
    stream->quic_->quic_receive_start(QIV_quic::stream_value_scramble(static_cast<uint32_t>(id)),
                                      stream.get());
    // The receiver already belongs to the stream, so returning here stops it through the
    // destructor.
    if (stream->quic_->quic_receive_failed())
        return nullptr;
    // The QUIC receiver reports its own port; the shared counters play no part.
    stream->port_ = stream->quic_->quic_receive_port();
    return stream;
}

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::create_multicast(const std::string& address_text,
                                                                 const std::string& id_text,
                                                                 uint32_t extra_capacity,
                                                                 deliver_fn deliver,
                                                                 announce_fn announce) {
    uint32_t id = 0;
    if (id_text.empty() || !parse_id(id_text, id))
        return nullptr;
    const auto endpoint = net::text_to_address(address_text.data(), address_text.size(), id);
    // The range is checked before the cast to 16 bits below, which would turn 65536 into 0.
    if (endpoint.port == 0 || endpoint.port > 65535 || endpoint.address.is_unspecified()) {
        return nullptr;
    }
    std::unique_ptr<tcp_udp_stream> stream(new tcp_udp_stream(
        transport_multicast_udp, extra_capacity, std::move(deliver), std::move(announce)));
    auto udp = std::make_unique<QIV_multicast::receive>(
        endpoint.address, static_cast<uint16_t>(endpoint.port), id, stream.get());
    if (udp->failed()) {
        udp->close();
        return nullptr;
    }
    // `port_` stays 0 for multicast, so `port()` reports 0 and the destructor leaves the counter
    // alone.
    stream->udp_ = std::move(udp);
    return stream;
}

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::create_detached(uint32_t kind,
                                                                uint32_t extra_capacity,
                                                                deliver_fn deliver) {
    return std::unique_ptr<tcp_udp_stream>(
        new tcp_udp_stream(kind, extra_capacity, std::move(deliver), nullptr));
}

bool tcp_udp_stream::begin(uint64_t total) {
    // The exchange lets one call through even if several begin at once. It comes before the size
    // check, so a message that is refused as too short still announces the transport.
    if (!announced_.exchange(true) && announce_)
        announce_(kind_);
    if (total < net::message_header_size_bytes)
        return false;
    current_ = net::message_ref();
    discarding_ = false;
    std::memset(header_, 0, sizeof header_);
    received_ = 0;
    expected_ = total;
    return true;
}

// Takes bytes only up to the end of the current part (header, extension or payload) and returns
// how many it took; the caller offers the rest again. With a 100-byte extension still to fill, a
// write of 150 returns 100, and the next call puts the other 50 into the payload.
uint64_t tcp_udp_stream::write(const uint8_t* data, uint64_t length) {
    if (length == 0)
        return 0;
    if (received_ < sizeof header_) {
        const uint64_t n = std::min<uint64_t>(length, sizeof header_ - received_);
        std::memcpy(header_ + received_, data, n);
        received_ += n;
        return n;
    }
    // Runs once per message, on the first bytes after the full header: afterwards either
    // `current_` or `discarding_` is set.
    if (!current_ && !discarding_) {
        net::network_message_header header;
        std::memcpy(&header, header_, sizeof header);
        const uint64_t announced =
            sizeof header_ + uint64_t{header.extension_size} + header.payload_size;
        if (expected_ != announced) {
            // The size the transport delivered wins over the one the sender wrote.
            const uint64_t prefix = sizeof header_ + uint64_t{header.extension_size};
            // With a 100-byte extension and 1000 bytes delivered after the header, the payload
            // becomes 900, whatever the sender wrote. With only 60 bytes after the header it
            // becomes 0 instead of wrapping below zero.
            const uint64_t payload = expected_ > prefix ? expected_ - prefix : 0;
            header.payload_size =
                payload > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(payload);
            // Written back because the allocation and every later write read the sizes from
            // `header_`.
            std::memcpy(header_, &header, sizeof header);
        }
        // The control reader's limits hold here too, checked before anything is allocated.
        if (connection::header_acceptable(header)) {
            current_ = net::message_ref(net::message_from_header(header_, extra_capacity_));
        }
        if (!current_)
            discarding_ = true;
    }
    // Discarded bytes are still reported as taken, so the transport can run through the message to
    // its end.
    if (discarding_) {
        received_ += length;
        return length;
    }
    auto* message = current_.get();
    net::network_message_header header;
    std::memcpy(&header, header_, sizeof header);
    // Summed in 64 bits, since two 32-bit sizes could overflow a 32-bit sum.
    const uint64_t extension_end = sizeof header_ + uint64_t{header.extension_size};
    const uint64_t message_end = extension_end + header.payload_size;
    uint64_t n;
    if (received_ < extension_end) {
        n = std::min<uint64_t>(length, extension_end - received_);
        std::memcpy(net::message_extension(message) + (received_ - sizeof header_), data, n);
    } else if (received_ < message_end) {
        n = std::min<uint64_t>(length, message_end - received_);
        // Room is requested for the bytes in hand, not for the whole announced payload. If it is
        // refused, the partial message is released and the rest discarded.
        uint8_t* target = net::message_grow_payload(message, static_cast<std::size_t>(n));
        if (!target) {
            current_ = net::message_ref();
            discarding_ = true;
            received_ += length;
            return length;
        }
        std::memcpy(target, data, n);
    } else {
        // Bytes beyond what the header announces are not part of the message.
        n = length;
    }
    received_ += n;
    return n;
}

void tcp_udp_stream::end(bool complete) {
    // Moved out first, so the stream's reference is dropped on return whether or not the message
    // is delivered.
    net::message_ref message = std::move(current_);
    current_ = net::message_ref();
    if (message && complete && !discarding_) {
        // Runs for multicast too, since its result is what tells scrambled messages from plain
        // ones.
        const bool was_scrambled = net::unscramble_message(message.get());
        // Plain media are taken only from multicast; the unicast transports carry
        // scrambled messages.
        if (was_scrambled || kind_ == transport_multicast_udp) {
            try {
                deliver_(message.get(), kind_);
            } catch (...) {
                // Nothing a message causes may leave the transport's thread.
            }
        }
    }
    // `header_` keeps its old bytes here; `begin` clears it for the next message.
    discarding_ = false;
    received_ = 0;
    expected_ = 0;
}

}  // namespace qiv::reference::recv
