// What a hostile source sends to push a receiver's memory: messages whose headers announce
// far more than they carry, large texts, and a stranger's endless message on a multi-TCP
// media port.
#pragma once

#include <cstdint>
#include <vector>

namespace qiv::test {

// Side of the pictures the oversized video messages announce.
constexpr int hostile_picture_side = 16384;

// A video message carrying `payload` (a real coded picture) under a header that announces
// a hostile_picture_side square picture of `frame_kind` (0 frame, 1 or 2 a lone field).
std::vector<uint8_t> oversized_picture_message(const std::vector<uint8_t>& payload, uint32_t fourcc,
                                               int frame_kind);

// An audio message of the runtime's own format, 49 bytes of payload, announcing 268,435,440
// samples of one channel whose scale is 0 (silence that needs no coded samples).
std::vector<uint8_t> endless_audio_message();

// An application text (not a control text) of the largest size a metadata message may have.
std::vector<uint8_t> largest_application_text();

struct flood_result {
    uint64_t sent = 0;    // bytes
    int connections = 0;  // made (a closed one is replaced)
    int closed_by_receiver = 0;
    bool stalled = false;  // a connection the receiver no longer read ended the flood
};

// Connects to a multi-TCP media port on loopback as a stranger and sends 16 KiB packets,
// counted from 0, none of which ends a message, `bytes` in all. A connection the receiver
// closes is replaced (the counter goes on), at most `max_connections` times; a connection
// the receiver stops reading ends the flood.
flood_result flood_multi_tcp(uint16_t port, uint64_t bytes, int max_connections = 100);

}  // namespace qiv::test
