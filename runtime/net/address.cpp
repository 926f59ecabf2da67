// Parses and prints address texts, socket addresses and stream identifiers.
#include "net/address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/text.hpp"
#include "net/adapters.hpp"

namespace qiv::net {

namespace {

// Longest host part accepted before the '%'. Valid IPv6 text needs at most 45 characters, so this
// turns away only text that could not parse.
constexpr size_t max_ipv6_text = 63;

// Matches fe80::/10 and multicast whose scope nibble is 2. The mask 0xc0 keeps the top two bits of
// the second byte, so febf:: matches and fec0:: does not; ff02:: and ff12:: both match.
bool is_link_local(const asio::ip::address_v6& a) {
    const auto b = a.to_bytes();
    return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && (b[1] & 0x0f) == 2);
}

// "v6[%scope]" as the endpoint texts write it; the scope is an interface name for
// link-local addresses, otherwise (or when no such interface exists) a number.
bool parse_ipv6_with_scope(const std::string& text, asio::ip::address_v6& out) {
    const size_t percent = text.find('%');
    const std::string host = text.substr(0, percent);
    if (host.size() > max_ipv6_text)
        return false;
    in6_addr raw{};
    if (inet_pton(AF_INET6, host.c_str(), &raw) != 1)
        return false;
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &raw, bytes.size());
    asio::ip::address_v6 address(bytes);
    // An interface name is tried first for link-local addresses, and 0 means that no such
    // interface exists. "fe80::1%3" thus falls through to the number 3 unless an interface is
    // called "3". A scope that is neither a known name nor a number ends as 0, meaning no scope.
    if (percent != std::string::npos) {
        const std::string scope = text.substr(percent + 1);
        unsigned long id = 0;
        if (is_link_local(address))
            id = if_nametoindex(scope.c_str());
        if (id == 0)
            id = std::strtoul(scope.c_str(), nullptr, 10);
        address.scope_id(static_cast<asio::ip::scope_id_type>(id));
    }
    out = address;
    return true;
}

// Accepts only dotted decimal text and never asks the resolver; out is unchanged on failure.
bool parse_ipv4_literal(const std::string& text, asio::ip::address_v4& out) {
    in_addr raw{};
    if (inet_pton(AF_INET, text.c_str(), &raw) != 1)
        return false;
    out = asio::ip::address_v4(ntohl(raw.s_addr));
    return true;
}

// Takes the first result only. The AF_INET hint is what makes the cast to sockaddr_in valid, and
// the address is copied out before the list is freed. The lookup can block on name service.
bool resolve_ipv4(const std::string& host, asio::ip::address_v4& out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* results = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr)
        return false;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(results->ai_addr);
    out = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    freeaddrinfo(results);
    return true;
}

// Decimal port as strtol reads it; nullopt-like -1 when it lies outside 0..65535.
long parse_port_strtol(const std::string& text) {
    // strtol reports overflow through errno but never clears it, so an old ERANGE would be taken
    // for a failure. Text without digits gives 0, which the callers handle differently:
    // parse_ipv4_host_port refuses it, text_to_address keeps it.
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < 0 || value > 65535)
        return -1;
    return value;
}

}  // namespace

// The close-on-exec flag is set in the same call, so no other thread can fork and exec between the
// creation of the socket and the flag. Returns -1 on failure, as socket does.
int socket_open(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

bool is_loopback_address(const asio::ip::address& address) {
    if (address.is_v4())
        return (address.to_v4().to_uint() >> 24) == 127;
    return address.to_v6() == asio::ip::address_v6::loopback();
}

// Loopback is local even with an empty adapter list. Unlike in address_in_adapters, an adapter
// with the unspecified address does not match everything here.
bool is_local_address(const asio::ip::address& address,
                      const std::vector<network_adapter>& adapters) {
    if (is_loopback_address(address))
        return true;
    for (const auto& adapter : adapters)
        if (same_address(adapter.address, address))
            return true;
    return false;
}

bool is_local_ipv4_address(uint32_t ipv4_network_order,
                           const std::vector<network_adapter>& adapters) {
    return is_local_address(asio::ip::address_v4(ntohl(ipv4_network_order)), adapters);
}

// The port is checked before the host, so a bad port costs no name lookup, and the resolver runs
// only when the host is not a literal. Port 0 is refused. Both outputs stay unchanged on failure.
bool parse_ipv4_host_port(std::string_view text, asio::ip::address_v4& address, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    const long value = parse_port_strtol(std::string(text.substr(colon + 1)));
    if (value < 1)
        return false;
    const std::string host(text.substr(0, colon));
    if (!parse_ipv4_literal(host, address) && !resolve_ipv4(host, address))
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

std::string address_to_text(const asio::ip::address& address, uint32_t port) {
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 16];
    if (address.is_v4()) {
        const in_addr raw{htonl(address.to_v4().to_uint())};
        if (!inet_ntop(AF_INET, &raw, text, sizeof text))
            throw std::system_error(EINVAL, std::generic_category());
        return std::string(text) + ":" + std::to_string(static_cast<int>(port));
    }
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    in6_addr raw;
    std::memcpy(&raw, bytes.data(), bytes.size());
    if (!inet_ntop(AF_INET6, &raw, text, sizeof text))
        throw std::system_error(EINVAL, std::generic_category());
    std::string result = "[" + std::string(text);
    // Scope 0 means none and is not printed. A link-local scope is shown by interface name, or by
    // number when the interface no longer exists.
    if (v6.scope_id() != 0) {
        char name[IF_NAMESIZE];
        if (is_link_local(v6) && if_indextoname(v6.scope_id(), name))
            result += "%" + std::string(name);
        else
            result += "%" + std::to_string(v6.scope_id());
    }
    return result + "]:" + std::to_string(static_cast<int>(port));
}

stream_endpoint text_to_address(const char* text, size_t length, uint32_t stream_id) {
    std::string copy(text, text ? length : 0);
    copy.resize(std::strlen(copy.c_str()));  // the text ends at its first NUL
    long port = 0;
    // The last colon separates the port, so "::1:80" gives host "::1" and port 80.
    const size_t colon = copy.rfind(':');
    if (colon != std::string::npos) {
        port = parse_port_strtol(copy.substr(colon + 1));
        if (port < 0)
            port = 0;
        copy.resize(colon);
    }
    stream_endpoint endpoint;
    asio::ip::address_v6 v6;
    asio::ip::address_v4 v4;
    if (parse_ipv6_with_scope(copy, v6))
        endpoint.address = v6;
    else if (parse_ipv4_literal(copy, v4))
        endpoint.address = v4;
    else
        endpoint.address = asio::ip::address_v4::any();
    endpoint.port = static_cast<uint32_t>(port);
    endpoint.stream_id = stream_id;
    endpoint.text = address_to_text(endpoint.address, endpoint.port);
    endpoint.id_text = std::to_string(stream_id);
    return endpoint;
}

asio::ip::udp::endpoint parse_socket_address(std::string_view text, uint16_t default_port) {
    const asio::ip::udp::endpoint empty(asio::ip::address_v4::any(), 0);
    if (text.empty())
        return empty;
    std::string host(text);
    uint16_t port = default_port;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        // Read as a signed int the way stoi does: leading blanks, a sign, digits.
        const std::string port_text = host.substr(colon + 1);
        const char* p = port_text.c_str();
        while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            ++p;
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(p, &end, 10);
        const bool number = end != p && errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
        if (number) {
            if (value < 1 || value > 65535)
                return empty;
            port = static_cast<uint16_t>(value);
        }
        host.resize(colon);
    }
    asio::ip::address_v6 v6;
    asio::ip::address_v4 v4;
    // Literals are tried before the resolver, so numeric addresses need no lookup.
    if (parse_ipv6_with_scope(host, v6))
        return {v6, port};
    if (parse_ipv4_literal(host, v4) || resolve_ipv4(host, v4))
        return {v4, port};
    return empty;
}

// Hashes the arguments together with a fresh draw, so repeated calls with equal arguments normally
// give different ids. The call advances the engine, which the caller must not share between
// threads without a lock. The result has 32 bits, so equal ids remain possible.
uint32_t make_stream_id(std::minstd_rand& engine, std::string_view first, std::string_view second,
                        uint16_t number16, uint32_t number32, const void* extra,
                        size_t extra_length) {
    const uint32_t drawn = std::uniform_int_distribution<uint32_t>(0, 0xffffffffu)(engine);
    std::string bytes;
    // Appends the low bytes first on any host: 0x1234 with count 2 becomes 34 12. The hash depends
    // on these bytes and their order.
    auto put = [&bytes](uint64_t value, int count) {
        for (int i = 0; i < count; ++i)
            bytes.push_back(static_cast<char>(value >> (8 * i)));
    };
    put(number16, 2);
    put(number32, 4);
    put(drawn, 4);
    bytes.append(first);
    bytes.append(second);
    if (extra != nullptr && extra_length != 0)
        bytes.append(static_cast<const char*>(extra), extra_length);
    // Pads with zero bytes to a multiple of four: 13 bytes become 16, and 12 stay 12.
    bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
    return qiv::core::fnv1a32(bytes.data(), bytes.size(), qiv::core::fnv1a32_offset_basis);
}

}  // namespace qiv::net
