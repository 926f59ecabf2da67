#pragma once
// Finds this process's UDP sockets by port, so that a test can look at (or tune) the
// sockets a receiving endpoint opened.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qiv::test {

// This process's IPv4 UDP sockets bound to `port`.
inline std::vector<int> udp_sockets_on(uint16_t port) {
    std::vector<int> found;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds)
        return found;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        int type = 0;
        socklen_t type_length = sizeof type;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 && type == SOCK_DGRAM &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == port)
            found.push_back(fd);
    }
    closedir(fds);
    return found;
}

}  // namespace qiv::test
