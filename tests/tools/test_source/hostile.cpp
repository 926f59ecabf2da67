// The hostile source's messages and its stranger on a multi-TCP media port.
#include "hostile.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "codecs/codec_interface.hpp"
#include "net/network_message.hpp"
#include "net/tcp_stream.hpp"
#include "tcp_sender.hpp"
#include "test_sender.hpp"

namespace qiv::test {
namespace fcc = Processing::QIV::Codecs::fourcc;

// The payload goes in unchanged, so the lie is in the announced size alone: 16384 x 16384 is
// 268,435,456 pixels.
std::vector<uint8_t> oversized_picture_message(const std::vector<uint8_t>& payload, uint32_t fourcc,
                                               int frame_kind) {
    video_frame_spec spec(fourcc);
    spec.width = hostile_picture_side;
    spec.height = hostile_picture_side;
    spec.aspect = 1.0f;
    spec.frame_kind = frame_kind;
    return serialize_message(net::message_video, spec.version, video_extension(spec), payload,
                             true);
}

std::vector<uint8_t> endless_audio_message() {
    audio_frame_spec spec(fcc::fowt);
    // 16 short of 2^28. As 32-bit floats the samples would fill 1,073,741,760 bytes, 64 short of 1
    // GiB.
    spec.samples = 268'435'440;
    spec.channels = 1;
    std::vector<uint8_t> payload(49, 0);  // scale 0.0f, then bytes nobody reads
    return serialize_message(net::message_audio, spec.version, audio_extension(spec), payload,
                             true);
}

std::vector<uint8_t> largest_application_text() {
    const std::string open = "<hostile_application_text>";
    std::vector<uint8_t> payload(net::max_metadata_payload, 'x');
    // Copies the tag without its terminator, so the text runs straight on into the filler.
    std::memcpy(payload.data(), open.data(), open.size());
    // The terminator takes the last byte of the allowed size instead of adding one beyond it.
    payload.back() = 0;
    return serialize_message(net::message_metadata, 3, std::vector<uint8_t>(8, 0), payload, true);
}

namespace {

// A connection to 127.0.0.1:port that has read the receiver's opening packet; -1 otherwise.
int connect_as_stranger(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Two seconds for each blocking call. Without the send limit, a peer that stops reading would
    // block send_all for good and "stalled" could not be reported.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t opening[sizeof net::tcp_opening_packet];
    // MSG_WAITALL asks for the whole opening packet; an early close or a timeout gives a shorter
    // count or -1, and the connection is given up.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::recv(fd, opening, sizeof opening, MSG_WAITALL) != static_cast<ssize_t>(sizeof opening)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class sent_outcome { all, closed, stalled };

// Repeats send from the first unsent byte, since one call may take only part of the packet.
sent_outcome send_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // On this blocking socket, EAGAIN means the send limit ran out.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return sent_outcome::stalled;
        if (n <= 0)
            return sent_outcome::closed;
        done += static_cast<size_t>(n);
    }
    return sent_outcome::all;
}

}  // namespace

flood_result flood_multi_tcp(uint16_t port, uint64_t bytes, int max_connections) {
    flood_result result;
    // Leaves room for the header, so header and chunk make 16384 bytes and 64 packets make 1 MiB.
    const std::vector<uint8_t> chunk(16384 - net::tcp_packet_header_size, 0x5A);
    uint16_t counter = 0;
    int fd = -1;
    while (result.sent < bytes && result.connections < max_connections) {
        if (fd < 0) {
            fd = connect_as_stranger(port);
            // Failed attempts count too, which ends the loop when nobody listens on the port.
            ++result.connections;
            if (fd < 0)
                continue;
        }
        const auto packet = multi_tcp_sender::packet(counter, 0, chunk.data(), chunk.size());
        const sent_outcome outcome = send_all(fd, packet);
        if (outcome == sent_outcome::stalled) {
            result.stalled = true;  // the receiver stopped reading: nothing more to gain
            break;
        }
        if (outcome == sent_outcome::closed) {
            ++result.closed_by_receiver;
            ::close(fd);
            fd = -1;
            continue;
        }
        // Advances after a complete send only, so a packet cut off by a close is repeated under
        // the same number on the next connection. Wraps to 0 after 65535.
        ++counter;
        // Counts whole packets, so the total may pass `bytes` by less than one packet.
        result.sent += packet.size();
    }
    if (fd >= 0)
        ::close(fd);
    return result;
}

}  // namespace qiv::test
