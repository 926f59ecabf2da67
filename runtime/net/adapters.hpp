#pragma once
// The machine's IPv4 interfaces, network lists ("10.0.0.0/8,192.168.1.5") and the
// tests and filters that the transports apply to them.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

namespace qiv::net {

struct network_adapter {
    asio::ip::address address;
    asio::ip::address netmask;
    std::vector<uint8_t> hardware_address;  // 6 bytes for Ethernet, else empty
    uint64_t rate_in = 125000000;
    uint64_t rate_out = 125000000;
    uint32_t kind = 2;
    uint32_t interface_index = 0;
};

struct network_entry {
    asio::ip::address address;
    asio::ip::address netmask;
};

// Same kind and bytes; for IPv6 also the same scope id.
bool same_address(const asio::ip::address& a, const asio::ip::address& b);

std::vector<network_adapter> enumerate_adapters();
network_adapter network_adapter_default();
// An adapter standing for every local address (0.0.0.0).
network_adapter network_adapter_any();

// Throws asio::bad_address_cast (std::bad_cast) for IPv6 addresses.
bool adapter_same_subnet(const network_adapter& adapter, const asio::ip::address& address);
bool adapters_share_hardware(const std::vector<network_adapter>& adapters);
bool address_in_adapters(const asio::ip::address& address,
                         const std::vector<network_adapter>& adapters);
std::vector<network_adapter> adapters_in_networks(const std::vector<network_adapter>& adapters,
                                                  const std::vector<network_entry>& networks);
std::vector<network_adapter> adapters_preferred(const std::vector<network_adapter>& adapters);

bool parse_ipv4_cidr(std::string_view text, asio::ip::address& address, asio::ip::address& netmask);
std::vector<network_entry> parse_network_list(std::string_view text);
std::vector<network_entry> filter_local_networks(const std::vector<network_entry>& networks);
// Network byte order, 127.0.0.1 always included once.
std::vector<uint32_t> list_ipv4_addresses();

// Process-wide network initialisation object (no work on this platform); lives
// while someone holds it.
class init_network {};
std::shared_ptr<init_network> init_network_get();

// False only for the segmentation-offload transports on a kernel without UDP_SEGMENT.
bool transport_supported(std::string_view configuration_key);

}  // namespace qiv::net
