#pragma once
// Address texts, socket addresses and stream identifiers. Parsing never throws:
// a text that does not parse gives the documented empty value.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

namespace qiv::net {

struct network_adapter;

// One received stream's address: address, port, stream id and their texts.
struct stream_endpoint {
    asio::ip::address address;
    uint32_t port = 0;
    uint32_t stream_id = 0;
    std::string text;     // address_to_text(address, port)
    std::string id_text;  // stream id in decimal
};

// socket() with close-on-exec, so a started child process never inherits it.
int socket_open(int family, int type, int protocol);

bool is_loopback_address(const asio::ip::address& address);
bool is_local_address(const asio::ip::address& address,
                      const std::vector<network_adapter>& adapters);
bool is_local_ipv4_address(uint32_t ipv4_network_order,
                           const std::vector<network_adapter>& adapters);

// "host:port" with an IPv4 literal or a name resolved to IPv4. Ports outside
// 1..65535 are refused.
bool parse_ipv4_host_port(std::string_view text, asio::ip::address_v4& address, uint16_t& port);

// "a.b.c.d:port" or "[v6%scope]:port".
std::string address_to_text(const asio::ip::address& address, uint32_t port);

// "address[%scope]:port" without brackets; an unparsable address is 0.0.0.0 and a
// port outside 0..65535 counts as no port (0).
stream_endpoint text_to_address(const char* text, size_t length, uint32_t stream_id);

// "host[:port]"; empty text or a failed lookup gives 0.0.0.0:0; a numeric port
// outside 1..65535 gives 0.0.0.0:0; a port that is no number gives the default.
asio::ip::udp::endpoint parse_socket_address(std::string_view text, uint16_t default_port);

// Stream id: FNV-1a over (number16, number32, a value drawn from the engine, the two
// texts, the extra bytes), zero-padded to a multiple of four bytes.
uint32_t make_stream_id(std::minstd_rand& engine, std::string_view first, std::string_view second,
                        uint16_t number16, uint32_t number32, const void* extra = nullptr,
                        size_t extra_length = 0);

}  // namespace qiv::net
