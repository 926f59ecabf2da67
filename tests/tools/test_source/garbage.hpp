// Malformed input a broken or hostile source might send: well-framed messages whose
// contents lie (sizes, counts, texts), datagrams and byte streams thrown at the media
// ports a receiver offered, and raw bytes that are not messages at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qiv::test {

// Serialised messages that frame correctly but carry nonsense.
std::vector<std::vector<uint8_t>> lying_messages(const std::vector<uint8_t>& real_picture,
                                                 uint32_t picture_fourcc, int width, int height);

// Bytes that do not start a valid message header.
std::vector<uint8_t> raw_garbage(size_t size, uint32_t seed);

// The unicast UDP and TCP media ports named in a stream request text (attribute values of
// "*_unicast_port_v2" and "*_tcp_port_v1"); `udp` and `tcp` get the ports in text order.
void offered_media_ports(const std::string& request, std::vector<uint16_t>& udp,
                         std::vector<uint16_t>& tcp);

// Throws random datagrams at 127.0.0.1:port / connects and writes random bytes to it.
// Returns how many sends went out.
int garbage_datagrams(uint16_t port, uint32_t seed);
int garbage_stream(uint16_t port, uint32_t seed);

}  // namespace qiv::test
