// The machine's IPv4 interfaces and the network lists and filters applied to them.
#include "net/adapters.hpp"

#include "core/library_context.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/text.hpp"
#include "net/address.hpp"

namespace qiv::net {

namespace {

// Owns one IPv4 datagram socket, which serves only as a handle for the interface ioctls and the
// getsockopt probe; no packet goes through it. Copying is deleted because two holders of one
// descriptor would close it twice.
class socket_holder {
public:
    // A failed open leaves a negative fd_, so users test fd() before any ioctl, and the destructor
    // skips the close.
    socket_holder() : fd_(socket_open(AF_INET, SOCK_DGRAM, 0)) {}
    ~socket_holder() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    socket_holder(const socket_holder&) = delete;
    socket_holder& operator=(const socket_holder&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Interface names from SIOCGIFCONF and then if_nameindex; a name may repeat.
std::vector<std::string> interface_names(int fd) {
    std::vector<std::string> names;
    ifconf conf{};
    // With a null buffer Linux only reports the needed size in ifc_len. The second call then fills
    // storage of that size.
    if (ioctl(fd, SIOCGIFCONF, &conf) == 0 && conf.ifc_len > 0) {
        std::vector<char> storage(static_cast<size_t>(conf.ifc_len));
        conf.ifc_buf = storage.data();
        if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
            // The second call sets ifc_len to the bytes it really filled, so the count comes from
            // that and not from the storage size. With a 40-byte ifreq, 80 bytes mean two entries.
            const size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
            for (size_t i = 0; i < count; ++i)
                names.emplace_back(conf.ifc_req[i].ifr_name,
                                   strnlen(conf.ifc_req[i].ifr_name, IFNAMSIZ));
        }
    }
    // SIOCGIFCONF covers only interfaces that have an address, while this list also names the
    // others. It ends at an entry with a null if_name and must be released with if_freenameindex
    // once the names are copied.
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (auto* item = list; item->if_name != nullptr; ++item)
            names.emplace_back(item->if_name);
        if_freenameindex(list);
    }
    return names;
}

// Copies at most IFNAMSIZ - 1 bytes into a zeroed request, so the name stays terminated. Callers
// build a new request for each ioctl because the answers share one union and overwrite each other.
ifreq request_for(const std::string& name) {
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), std::min<size_t>(name.size(), IFNAMSIZ - 1));
    return request;
}

// The kernel stores the address in network byte order, while the address_v4 constructor takes host
// order.
asio::ip::address_v4 ipv4_of(const sockaddr& address) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(address);
    return asio::ip::address_v4(ntohl(sin.sin_addr.s_addr));
}

// Succeeds only for an interface that is up and has an IPv4 address; address is left untouched on
// failure.
bool interface_up_address(int fd, const std::string& name, asio::ip::address_v4& address) {
    ifreq request = request_for(name);
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0 || !(request.ifr_flags & IFF_UP))
        return false;
    request = request_for(name);
    if (ioctl(fd, SIOCGIFADDR, &request) != 0 || request.ifr_addr.sa_family != AF_INET)
        return false;
    address = ipv4_of(request.ifr_addr);
    return true;
}

// Keeps the first of each group of equal items and the order of the rest. The inner loop runs from
// the back, so an erase moves only items already checked: {5,7,5,5} loses index 3, then index 2,
// and ends as {5,7}.
template <class T, class Key>
void erase_later_duplicates(std::vector<T>& items, Key key) {
    for (size_t i = 0; i < items.size(); ++i) {
        for (size_t j = items.size(); j-- > i + 1;)
            if (key(items[j], items[i]))
                items.erase(items.begin() + static_cast<long>(j));
    }
}

bool is_loopback(const asio::ip::address& a) {
    if (a.is_v4())
        return (a.to_v4().to_uint() >> 24) == 127;
    return a.to_v6() == asio::ip::address_v6::loopback();
}

// The division is done in double, so a zero rate_out gives infinity or NaN instead of a trap; both
// fail the range test in adapters_preferred.
double rate_ratio(const network_adapter& a) {
    return static_cast<double>(a.rate_in) / static_cast<double>(a.rate_out);
}

template <class Predicate>
std::vector<network_adapter> select(const std::vector<network_adapter>& from, Predicate keep) {
    std::vector<network_adapter> chosen;
    for (const auto& a : from)
        if (keep(a))
            chosen.push_back(a);
    return chosen;
}

}  // namespace

bool same_address(const asio::ip::address& a, const asio::ip::address& b) {
    // The kinds must match before the conversions below, since to_v4 and to_v6 throw on the other
    // kind.
    if (a.is_v4() != b.is_v4())
        return false;
    if (a.is_v4())
        return a.to_v4() == b.to_v4();
    const auto a6 = a.to_v6(), b6 = b.to_v6();
    return a6.to_bytes() == b6.to_bytes() && a6.scope_id() == b6.scope_id();
}

// Queries every name by separate ioctls. An interface without flags, address or netmask is
// dropped, while a missing hardware address or index just leaves the default. The rates and kind
// are not queried and keep their defaults from the header. Without a socket the list is empty.
std::vector<network_adapter> enumerate_adapters() {
    std::vector<network_adapter> adapters;
    socket_holder socket;
    if (socket.fd() < 0)
        return adapters;
    const int fd = socket.fd();
    for (const auto& name : interface_names(fd)) {
        asio::ip::address_v4 address;
        if (!interface_up_address(fd, name, address))
            continue;
        if (address == asio::ip::address_v4::loopback())
            continue;
        ifreq request = request_for(name);
        if (ioctl(fd, SIOCGIFNETMASK, &request) != 0)
            continue;
        network_adapter adapter;
        adapter.address = address;
        adapter.netmask = ipv4_of(request.ifr_netmask);
        request = request_for(name);
        // sa_data holds a six-byte address for the Ethernet type; for other types hardware_address
        // stays empty.
        if (ioctl(fd, SIOCGIFHWADDR, &request) == 0 &&
            request.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
            const auto* mac = reinterpret_cast<const uint8_t*>(request.ifr_hwaddr.sa_data);
            adapter.hardware_address.assign(mac, mac + 6);
        }
        request = request_for(name);
        if (ioctl(fd, SIOCGIFINDEX, &request) == 0)
            adapter.interface_index = static_cast<uint32_t>(request.ifr_ifindex);
        adapters.push_back(std::move(adapter));
    }
    // interface_names can give the same interface from both of its sources, so duplicates are
    // normal here. Two interfaces with one address also shrink to the first one found.
    erase_later_duplicates(adapters, [](const network_adapter& a, const network_adapter& b) {
        return same_address(a.address, b.address);
    });
    return adapters;
}

network_adapter network_adapter_default() {
    network_adapter adapter;
    adapter.address = asio::ip::address_v4::loopback();
    adapter.netmask = asio::ip::make_address_v4("255.0.0.0");
    return adapter;
}

// The zero netmask makes adapter_same_subnet true for any IPv4 address, and the unspecified
// address makes address_in_adapters true for any address at all.
network_adapter network_adapter_any() {
    network_adapter adapter;
    adapter.address = asio::ip::address_v4::any();
    adapter.netmask = asio::ip::address_v4::any();
    return adapter;
}

bool adapter_same_subnet(const network_adapter& adapter, const asio::ip::address& address) {
    const uint32_t mask = adapter.netmask.to_v4().to_uint();
    return (address.to_v4().to_uint() & mask) == (adapter.address.to_v4().to_uint() & mask);
}

// Compares each adapter that is not loopback with all those before it, so a list of fewer than two
// gives false. The vectors are compared by content, so two empty ones are equal as well.
bool adapters_share_hardware(const std::vector<network_adapter>& adapters) {
    for (size_t i = 1; i < adapters.size(); ++i) {
        if (is_loopback(adapters[i].address))
            continue;
        for (size_t j = 0; j < i; ++j)
            if (adapters[j].hardware_address == adapters[i].hardware_address)
                return true;
    }
    return false;
}

bool address_in_adapters(const asio::ip::address& address,
                         const std::vector<network_adapter>& adapters) {
    for (const auto& adapter : adapters)
        if (adapter.address.is_unspecified() || same_address(adapter.address, address))
            return true;
    return false;
}

std::vector<network_adapter> adapters_in_networks(const std::vector<network_adapter>& adapters,
                                                  const std::vector<network_entry>& networks) {
    return select(adapters, [&networks](const network_adapter& adapter) {
        const uint32_t a = adapter.address.to_v4().to_uint();
        for (const auto& entry : networks)
            if (((entry.address.to_v4().to_uint() ^ a) & entry.netmask.to_v4().to_uint()) == 0)
                return true;
        return false;
    });
}

// A filter that selects nothing leaves the previous selection in place, so a non-empty input never
// gives an empty result.
std::vector<network_adapter> adapters_preferred(const std::vector<network_adapter>& adapters) {
    std::vector<network_adapter> selection = adapters;
    // Accepts in and out rates less than a factor of four apart. 1000000000 in and 125000000 out
    // give 8 and are refused.
    auto balanced = [](const network_adapter& a) {
        const double r = rate_ratio(a);
        return r > 0.25 && r < 4.0;
    };
    if (auto chosen = select(selection, balanced); !chosen.empty())
        selection = std::move(chosen);
    auto not_kind_one = [](const network_adapter& a) { return a.kind != 1; };
    if (auto chosen = select(adapters, not_kind_one); !chosen.empty())
        selection = std::move(chosen);
    uint64_t cap = 0;
    for (const auto& a : selection)
        cap = std::max({cap, a.rate_in, a.rate_out});
    cap = std::min<uint64_t>(cap, 10000000000ull);
    auto fast = [cap](const network_adapter& a) {
        const uint64_t rate = std::max(a.rate_in, a.rate_out);
        return rate > cap && rate * 11 >= cap;
    };
    if (auto chosen = select(adapters, fast); !chosen.empty())
        selection = std::move(chosen);
    return selection;
}

bool parse_ipv4_cidr(std::string_view text, asio::ip::address& address,
                     asio::ip::address& netmask) {
    const size_t slash = text.find('/');
    const std::string host(text.substr(0, slash));
    in_addr raw{};
    if (inet_pton(AF_INET, host.c_str(), &raw) != 1)
        return false;
    uint32_t mask = 0xffffffffu;
    if (slash != std::string_view::npos) {
        const std::string bits_text(text.substr(slash + 1));
        const char* p = bits_text.c_str();
        while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            ++p;
        if (*p < '0' || *p > '9')
            return false;  // stoul needs a number (a sign is refused too)
        const unsigned long bits = std::strtoul(p, nullptr, 10);
        if (bits == 0)
            mask = 0;
        else if (bits <= 31)
            mask = ~uint32_t{0} << (32 - bits);
    }
    address = asio::ip::address_v4(ntohl(raw.s_addr));
    netmask = asio::ip::address_v4(mask);
    return true;
}

std::vector<network_entry> parse_network_list(std::string_view text) {
    std::vector<network_entry> entries;
    for (const auto& item : qiv::core::split_on_char(text, ',')) {
        network_entry entry;
        if (parse_ipv4_cidr(item, entry.address, entry.netmask))
            entries.push_back(entry);
    }
    return entries;
}

std::vector<network_entry> filter_local_networks(const std::vector<network_entry>& networks) {
    const auto adapters = enumerate_adapters();
    std::vector<network_entry> local;
    for (const auto& entry : networks)
        if (address_in_adapters(entry.address, adapters))
            local.push_back(entry);
    return local;
}

// Unlike enumerate_adapters, this needs no netmask and does not skip loopback. If the socket
// cannot be opened, the result is just 127.0.0.1.
std::vector<uint32_t> list_ipv4_addresses() {
    std::vector<uint32_t> addresses;
    {
        socket_holder socket;
        if (socket.fd() >= 0) {
            for (const auto& name : interface_names(socket.fd())) {
                asio::ip::address_v4 address;
                if (interface_up_address(socket.fd(), name, address))
                    addresses.push_back(htonl(address.to_uint()));
            }
        }
    }
    // Added before the duplicates are removed, so an entry already found on the loopback interface
    // keeps its earlier place.
    addresses.push_back(htonl(INADDR_LOOPBACK));
    erase_later_duplicates(addresses, [](uint32_t a, uint32_t b) { return a == b; });
    return addresses;
}

// The slot is weak, so only the callers keep the object alive; after the last one lets go, the
// next call creates a new object.
std::shared_ptr<init_network> init_network_get() {
    static std::shared_mutex lock;
    static std::weak_ptr<init_network> slot;
    // The lock is held from the lookup to the store, otherwise two threads could both find the
    // slot empty and create two objects.
    std::unique_lock guard(lock);
    if (auto existing = slot.lock())
        return existing;
    auto created = std::make_shared<init_network>();
    slot = created;
    return created;
}

namespace {
// The library context (core) holds the network object for as long as it lives; core cannot
// name the network layer, so the network layer tells it at load how to get the object.
[[maybe_unused]] const bool network_provider_registered =
    (qiv::core::set_network_init_provider(
         []() -> std::shared_ptr<void> { return init_network_get(); }),
     true);
}  // namespace

// Keys other than these two return true without opening a socket. For the two, reading the option
// is the probe: a kernel that does not know it returns an error. A failed socket open also counts
// as unsupported.
bool transport_supported(std::string_view configuration_key) {
    if (configuration_key != "qiv.rudp.send.enable" && configuration_key != "qiv.rudp.recv.enable")
        return true;
    socket_holder socket;
    if (socket.fd() < 0)
        return false;
    int value = 0;
    socklen_t length = sizeof value;
    return getsockopt(socket.fd(), IPPROTO_UDP, 103 /* UDP_SEGMENT */, &value, &length) == 0;
}

}  // namespace qiv::net
