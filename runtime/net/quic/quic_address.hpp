#pragma once
// Socket addresses of the QUIC layer: one 28-byte union of the IPv4 and IPv6 socket
// addresses, with parsing, text forms, port access and comparisons.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace wyq_quic {

union quic_addr {
    sockaddr base;
    sockaddr_in ipv4;
    sockaddr_in6 ipv6;
};
static_assert(sizeof(quic_addr) == 28);

inline quic_addr quic_address_any() {
    quic_addr address{};
    return address;
}

// "*", "a.b.c.d[:port]", an IPv6 text without port, or "[v6]:port". A port already in the
// address stays unless the text gives one.
bool quic_address_parse(quic_addr& address, const std::string& text);
uint16_t quic_address_port(const quic_addr& address);
void quic_address_set_port(quic_addr& address, uint16_t port);
inline bool quic_address_is_ipv4(const quic_addr& a) {
    return a.base.sa_family == AF_INET;
}
inline bool quic_address_is_ipv6(const quic_addr& a) {
    return a.base.sa_family == AF_INET6;
}
inline bool quic_address_family_valid(const quic_addr& a) {
    return a.base.sa_family == AF_UNSPEC || a.base.sa_family == AF_INET ||
           a.base.sa_family == AF_INET6;
}
bool quic_address_is_any(const quic_addr& address);
bool quic_address_same_host(const quic_addr& a, const quic_addr& b);
bool quic_address_equal(const quic_addr& a, const quic_addr& b);
std::string quic_address_host_text(const quic_addr& address);
std::string quic_address_text(const quic_addr& address);
bool quic_address_resolve(quic_addr& address, const std::string& host);
quic_addr quic_address_with_port(const quic_addr& address, uint16_t port);
// All fields of `source` except the destination's port.
void quic_address_copy_keep_port(quic_addr& destination, const quic_addr& source);
socklen_t quic_address_length(const quic_addr& address);

}  // namespace wyq_quic
