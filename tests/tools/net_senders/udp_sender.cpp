// The UDP test sender, with parity datagrams.
#include "udp_sender.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "net/address.hpp"
#include "net/scrambler.hpp"
#include "net/udp_datagram.hpp"

namespace qiv::test {

udp_sender::udp_sender(uint16_t port, uint32_t id, const std::string& address)
    : stream_id(id), fd_(net::socket_open(AF_INET, SOCK_DGRAM, 0)), port_(port), address_(address) {
    // Multicast datagrams leave through the loopback interface; unicast sends are not affected by
    // this option.
    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    const int size = 4 * 1024 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

udp_sender::~udp_sender() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The XOR covers whole data datagrams, headers included, and starts after the parity's own header.
// Shorter ones count as padded with zeros up to the longest. XORing the parity with fourteen of
// the fifteen therefore gives back the missing one, and the payload sum at the end, less the known
// lengths, gives its length. Each input must hold at least a full header, or the sum wraps.
datagram udp_sender::parity_for(const std::vector<datagram>& data, uint16_t sequence, uint8_t type,
                                uint32_t id) {
    size_t longest = 0;
    uint32_t sum = 0;
    for (const auto& d : data) {
        longest = std::max(longest, d.size());
        sum += static_cast<uint32_t>(d.size() - net::datagram_header_size);
    }
    datagram parity(net::datagram_header_size + longest + 4, 0);
    net::write_datagram_header(parity.data(), sequence, type, id);
    for (const auto& d : data)
        net::xor_into(parity.data() + net::datagram_header_size, d.data(), d.size());
    std::memcpy(parity.data() + net::datagram_header_size + longest, &sum, 4);
    return parity;
}

// Each group has fifteen data slots, and slots past the end of the message become bare headers.
// With 1440-byte payloads, 50000 bytes need three groups of up to 21600; the last carries 6800
// bytes as four full slots, one of 1040 and ten empty ones. That makes 48 datagrams with parity.
// An empty message still yields one group, and payload_size must not be zero because per_group is
// a divisor.
std::vector<datagram> udp_sender::datagrams_for(const std::vector<uint8_t>& message,
                                                size_t payload_size) {
    payload_size = std::min(payload_size, net::max_datagram_payload);
    const size_t per_group = 15 * payload_size;
    const size_t groups = std::max<size_t>(1, (message.size() + per_group - 1) / per_group);
    std::vector<datagram> out;
    size_t at = 0;
    for (size_t g = 0; g < groups; ++g) {
        uint8_t type = 0;
        if (g == 0)
            type |= net::datagram_starts_message;
        if (g + 1 == groups)
            type |= net::datagram_ends_message;
        std::vector<datagram> data;
        for (unsigned slot = 0; slot < 15; ++slot) {
            const size_t n = std::min(payload_size, message.size() - at);
            datagram d(net::datagram_header_size + n);
            net::write_datagram_header(d.data(), static_cast<uint16_t>(next_sequence + slot), type,
                                       stream_id);
            if (n > 0)
                std::memcpy(d.data() + net::datagram_header_size, message.data() + at, n);
            at += n;
            data.push_back(std::move(d));
        }
        // Parity takes the sixteenth number of the group and has to be computed before the data
        // datagrams are moved out below.
        datagram parity =
            parity_for(data, static_cast<uint16_t>(next_sequence + 15), type, stream_id);
        for (auto& d : data)
            out.push_back(std::move(d));
        out.push_back(std::move(parity));
        next_sequence = static_cast<uint16_t>(next_sequence + 16);
    }
    return out;
}

// Only the sequence bytes change, so the rest of each parity stays valid and just the XOR of the
// fifteen data sequences is replaced. Starting at 16, the data gets 16 to 30, whose XOR is 31 in
// the low byte and 0 in the high one. A tail shorter than sixteen datagrams is left alone.
void udp_sender::renumber(std::vector<datagram>& datagrams) {
    for (size_t group = 0; group + 16 <= datagrams.size(); group += 16) {
        uint8_t parity_sequence[2] = {0, 0};
        for (unsigned slot = 0; slot < 16; ++slot) {
            datagram& d = datagrams[group + slot];
            const uint16_t sequence = static_cast<uint16_t>(next_sequence + slot);
            d[0] = static_cast<uint8_t>(sequence);
            d[1] = static_cast<uint8_t>(sequence >> 8);
            if (slot < 15) {
                parity_sequence[0] ^= d[0];
                parity_sequence[1] ^= d[1];
            }
        }
        // The parity payload begins with the XOR of the data headers, so its first two bytes match
        // their sequence fields.
        datagram& parity = datagrams[group + 15];
        parity[net::datagram_header_size] = parity_sequence[0];
        parity[net::datagram_header_size + 1] = parity_sequence[1];
        next_sequence = static_cast<uint16_t>(next_sequence + 16);
    }
}

bool udp_sender::send(const datagram& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    inet_pton(AF_INET, address_.c_str(), &to.sin_addr);
    return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
}

bool udp_sender::send_all(const std::vector<datagram>& datagrams) {
    for (const auto& d : datagrams)
        if (!send(d))
            return false;
    return true;
}

datagram udp_sender::probe_request() const {
    datagram request(net::datagram_header_size);
    net::write_datagram_header(request.data(), 0, net::datagram_probe, stream_id);
    return request;
}

bool udp_sender::wait_until_received(int limit_ms) {
    constexpr int reprobe_ms = 250;
    datagram reply(2048);
    // Without this drain, a late reply to an earlier probe would pass for an answer to the new
    // one, since replies are not inspected.
    while (::recv(fd_, reply.data(), reply.size(), MSG_DONTWAIT) >= 0) {
    }
    const datagram request = probe_request();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // The deadline is checked before each probe, so the last wait can overrun it by up to 250 ms.
    // A limit of zero sends no probe and returns false.
    while (std::chrono::steady_clock::now() < deadline) {
        if (!send(request))
            return false;
        pollfd readable{fd_, POLLIN, 0};
        if (poll(&readable, 1, reprobe_ms) > 0 &&
            ::recv(fd_, reply.data(), reply.size(), MSG_DONTWAIT) >= 0)
            return true;
    }
    return false;
}

// With 40 datagrams and a batch of 32, it waits after the 32nd and again at the end. The final
// wait also covers an incomplete last batch. batch must not be zero, as it is a divisor.
bool udp_sender::send_acknowledged(const std::vector<datagram>& datagrams, size_t batch) {
    for (size_t i = 0; i < datagrams.size(); ++i) {
        if (!send(datagrams[i]))
            return false;
        if ((i + 1) % batch == 0 && !wait_until_received())
            return false;
    }
    return wait_until_received();
}

// wait_ms applies to each reply, not to the whole collection, so the call can last up to
// expected_replies times as long. Fewer replies come back when one wait runs out.
std::vector<datagram> udp_sender::probe(int wait_ms, size_t expected_replies) {
    send(probe_request());
    std::vector<datagram> replies;
    while (replies.size() < expected_replies) {
        pollfd readable{fd_, POLLIN, 0};
        if (poll(&readable, 1, wait_ms) <= 0)
            break;
        datagram reply(2048);
        const ssize_t n = ::recv(fd_, reply.data(), reply.size(), 0);
        if (n < 0)
            break;
        // Cuts the 2048-byte buffer down to the bytes that arrived, so the size of each entry is
        // the length of its reply.
        reply.resize(static_cast<size_t>(n));
        replies.push_back(std::move(reply));
    }
    return replies;
}

uint16_t udp_sender::local_port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

}  // namespace qiv::test
