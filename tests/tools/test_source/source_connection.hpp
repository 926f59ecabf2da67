// The control side of the test source: a TCP listener on a port that survives a restart
// of the source, one receiver connection at a time, the receiver's texts kept in order,
// and serialised messages sent back on the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qiv::test {

class source_connection {
public:
    // Listens on `address`:`port` (port 0: any free one). Throws std::runtime_error when
    // the port cannot be had.
    source_connection(const std::string& address, uint16_t port);
    ~source_connection();
    source_connection(const source_connection&) = delete;
    source_connection& operator=(const source_connection&) = delete;

    uint16_t port() const { return port_; }

    // Closes the listener and the connection, as a source that went away. Sends fail
    // and connections are refused until listen() is called again.
    void go_away();
    // Listens again on the same port; false when it cannot be had.
    bool listen_again();
    // Closes the current connection only: the receiver is expected to reconnect.
    void drop_connection();
    // Until `until`, every connection is accepted and closed at once, before anything is
    // sent on it; the current connection is closed too.
    void close_on_accept_until(std::chrono::steady_clock::time_point until);

    bool connected() const;
    // True once the current connection's receiver has sent its stream request.
    bool streams_requested() const;
    int connections_accepted() const;
    // Every text received so far, oldest first (across connections).
    std::vector<std::string> texts() const;

    // Sends bytes on the current connection; false when there is none or it failed.
    bool send(const std::vector<uint8_t>& bytes);

private:
    bool open_listener();
    void accept_loop();
    void read_loop(int fd);
    void close_client_locked();

    std::string address_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    bool streams_requested_ = false;
    int accepted_ = 0;
    std::chrono::steady_clock::time_point close_on_accept_until_{};
    std::vector<std::string> texts_;
    std::vector<std::thread> readers_;
    std::thread accept_thread_;
    std::mutex send_mutex_;
};

}  // namespace qiv::test
