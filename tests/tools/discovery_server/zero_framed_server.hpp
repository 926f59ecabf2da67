// A loopback TCP server for tests that speaks zero-ended messages: it accepts any number
// of connections, hands every complete message to its owner, and can send raw bytes,
// close connections and report what it saw.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace qiv::test {

class zero_framed_server {
public:
    using connection_id = uint64_t;

    // Listens on 127.0.0.1 at `port` (0: a free port of the system's choice).
    explicit zero_framed_server(uint16_t port = 0);
    virtual ~zero_framed_server();
    zero_framed_server(const zero_framed_server&) = delete;
    zero_framed_server& operator=(const zero_framed_server&) = delete;

    uint16_t port() const { return port_; }

    // Raw bytes to every open connection, or to one; "\0" is not added.
    void send_raw_to_all(std::string_view bytes);
    void send_raw(connection_id id, std::string_view bytes);
    // Closes every open connection (the clients see the server go away).
    void close_all();
    // Stops accepting: new connects are refused until resume_accepting.
    void stop_accepting();
    void resume_accepting();

    size_t open_connections() const;
    size_t accepted_connections() const;
    std::vector<std::string> messages() const;  // every message received, in order

    // Waits until `done` holds or the limit passes; `done` runs without the server's lock.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

protected:
    // Both run on the server's thread with the server's lock held.
    virtual void on_connected(connection_id) {}
    virtual void on_message(connection_id, std::string_view) {}
    virtual void on_closed(connection_id) {}
    // For use from the hooks above (lock already held).
    void send_locked(connection_id id, std::string_view bytes);
    std::vector<connection_id> open_ids_locked() const;
    // Runs `work` on the server's thread and waits for it.
    void run_on_server_thread(const std::function<void()>& work);
    // Call at the end of a derived constructor: connections are taken only from then on,
    // so that no hook runs on a half-built server.
    void start_accepting();
    // Call at the end of a derived destructor, before its own state goes.
    void shutdown();

    mutable std::mutex lock_;

private:
    struct peer;
    void listen();
    void accept();
    void read(std::shared_ptr<peer> p);
    void close_locked(const std::shared_ptr<peer>& p);
    void notify();

    asio::io_context context_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    uint16_t port_ = 0;
    std::vector<std::shared_ptr<peer>> peers_;
    size_t accepted_ = 0;
    std::vector<std::string> messages_;
    std::condition_variable changed_;
    std::thread thread_;
    bool stopped_ = false;
};

}  // namespace qiv::test
