// Parsing, printing and comparing the QUIC layer's socket addresses.
#include "net/quic/quic_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>

namespace wyq_quic {
namespace {

// Converts socket addresses between text and the quic_addr union and compares them.
// quic_address_parse picks the IPv4 or IPv6 parser by the shape of the text; host names go through
// quic_address_resolve instead. Code that replaces an address saves the port first and puts it
// back, and clears the whole union, because comparisons look at all of its bytes. The target is
// written only on success.
bool parse_ipv4(const std::string& text, quic_addr& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    const uint16_t port = quic_address_port(address);
    address = quic_addr{};
    address.ipv4.sin_family = AF_INET;
    address.ipv4.sin_addr = parsed;
    quic_address_set_port(address, port);
    return true;
}

// Takes a bare address: a scope suffix such as "%eth0" is rejected, and the scope ID stays zero.
bool parse_ipv6(const std::string& text, quic_addr& address) {
    in6_addr parsed{};
    if (inet_pton(AF_INET6, text.c_str(), &parsed) != 1)
        return false;
    const uint16_t port = quic_address_port(address);
    address = quic_addr{};
    address.ipv6.sin6_family = AF_INET6;
    address.ipv6.sin6_addr = parsed;
    quic_address_set_port(address, port);
    return true;
}

uint16_t parse_port(const std::string& text) {
    return static_cast<uint16_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

uint16_t quic_address_port(const quic_addr& address) {
    return ntohs(address.ipv4.sin_port);  // same offset in both families
}

void quic_address_set_port(quic_addr& address, uint16_t port) {
    address.ipv4.sin_port = htons(port);
}

// Every family other than AF_INET, the unspecified one included, gets the full IPv6 length.
socklen_t quic_address_length(const quic_addr& address) {
    return quic_address_is_ipv4(address) ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

bool quic_address_parse(quic_addr& address, const std::string& text) {
    // The family stays AF_UNSPEC, which quic_address_is_any accepts; only the port survives.
    if (text == "*") {
        const uint16_t port = quic_address_port(address);
        address = quic_addr{};
        quic_address_set_port(address, port);
        return true;
    }
    if (text.empty() || text[0] != '[') {
        const auto colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos &&
            colon <= 15) {
            quic_addr parsed = address;
            if (parse_ipv4(text.substr(0, colon), parsed)) {
                quic_address_set_port(parsed, parse_port(text.substr(colon + 1)));
                address = parsed;
                return true;
            }
        } else if (colon == std::string::npos && parse_ipv4(text, address)) {
            return true;
        }
        // Whatever did not parse as IPv4 ends up here, the empty text too, and fails unless it is
        // a plain IPv6 address such as "::1".
        return parse_ipv6(text, address);
    }
    // In "[::1]:443" the bracket closes at index 4, so the host is the three characters from index
    // 1 and the port starts at index 6. Brackets without a port are refused. The text begins with
    // "[", so close is at least 1 and close - 1 cannot wrap.
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':' ||
        close - 1 >= 64) {
        return false;
    }
    quic_addr parsed = address;
    if (!parse_ipv6(text.substr(1, close - 1), parsed))
        return false;
    quic_address_set_port(parsed, parse_port(text.substr(close + 2)));
    address = parsed;
    return true;
}

// The port plays no part: a wildcard address with a port set is still "any".
bool quic_address_is_any(const quic_addr& address) {
    static const uint8_t zeros[16] = {};
    if (address.base.sa_family == AF_UNSPEC)
        return true;
    if (quic_address_is_ipv4(address))
        return address.ipv4.sin_addr.s_addr == 0;
    return std::memcmp(&address.ipv6.sin6_addr, zeros, sizeof zeros) == 0;
}

bool quic_address_same_host(const quic_addr& a, const quic_addr& b) {
    if (a.base.sa_family != b.base.sa_family)
        return false;
    // The port is made equal in a copy, and then the whole union is compared. For IPv6 the flow
    // information and scope ID count as well; for IPv4 the bytes behind the shorter structure must
    // match, which holds when both were cleared before being filled.
    quic_addr copy = b;
    copy.ipv4.sin_port = a.ipv4.sin_port;
    return std::memcmp(&copy, &a, sizeof a) == 0;
}

bool quic_address_equal(const quic_addr& a, const quic_addr& b) {
    return a.ipv4.sin_port == b.ipv4.sin_port && quic_address_same_host(a, b);
}

// An unspecified address is printed through the IPv6 branch, so a cleared one reads "::". The
// buffer exceeds the longest IPv6 text.
std::string quic_address_host_text(const quic_addr& address) {
    char text[64] = {};
    const bool ok =
        quic_address_is_ipv4(address)
            ? inet_ntop(AF_INET, &address.ipv4.sin_addr, text, sizeof text) != nullptr
            : inet_ntop(AF_INET6, &address.ipv6.sin6_addr, text, sizeof text) != nullptr;
    return ok ? std::string(text) : std::string();
}

std::string quic_address_text(const quic_addr& address) {
    const std::string host = quic_address_host_text(address);
    const uint16_t port = quic_address_port(address);
    // Port 0 counts as not set and is left out, and the brackets with it: "::1", but "[::1]:443"
    // with a port.
    if (port == 0)
        return host;
    if (quic_address_is_ipv4(address))
        return host + ":" + std::to_string(port);
    if (quic_address_is_ipv6(address))
        return "[" + host + "]:" + std::to_string(port);
    return host;
}

// Blocks while the system resolves the name, and uses the first result only, whichever family it
// has.
bool quic_address_resolve(quic_addr& address, const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    const uint16_t port = quic_address_port(address);
    quic_addr resolved{};
    // Copied before the list is freed. An IPv4 result fills 16 of the 28 bytes and the rest stays
    // zero, as the comparisons need.
    std::memcpy(&resolved, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof resolved));
    freeaddrinfo(found);
    quic_address_set_port(resolved, port);
    address = resolved;
    return true;
}

quic_addr quic_address_with_port(const quic_addr& address, uint16_t port) {
    quic_addr copy = address;
    quic_address_set_port(copy, port);
    return copy;
}

void quic_address_copy_keep_port(quic_addr& destination, const quic_addr& source) {
    // Read before the assignment overwrites it.
    const uint16_t port = quic_address_port(destination);
    destination = source;
    quic_address_set_port(destination, port);
}

}  // namespace wyq_quic
