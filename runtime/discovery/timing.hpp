// Retry delays and time-outs of the discovery clients. Peers expect the defaults; tests
// shorten them so that reconnect cycles run in milliseconds.
#pragma once

#include <array>
#include <chrono>

namespace qiv::reference::mdns {

struct discovery_timing {
    using ms = std::chrono::milliseconds;
    // Discovery-server connection: after a failed connect, after a lost connection.
    ms server_connect_retry{60000};
    ms server_read_retry{30000};
    // Per-machine source lists: connect time-out and the reconnect delay table.
    ms list_connect_timeout{2000};
    std::array<ms, 5> list_reconnect{ms{500}, ms{500}, ms{1000}, ms{5000}, ms{10000}};
};

// The delays in force; clients read them when they schedule a retry.
discovery_timing current_discovery_timing();
void set_discovery_timing(const discovery_timing& timing);

}  // namespace qiv::reference::mdns
