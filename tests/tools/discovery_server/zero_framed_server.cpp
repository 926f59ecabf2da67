// A loopback TCP test server that speaks zero-ended messages.
#include "zero_framed_server.hpp"

#include <future>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

namespace qiv::test {

// State of one connection. The pending handlers share ownership of it, so the socket and the read
// buffer outlive the entry in peers_ for as long as an operation uses them.
struct zero_framed_server::peer {
    explicit peer(asio::io_context& context, connection_id i) : socket(context), id(i) {}
    asio::ip::tcp::socket socket;
    connection_id id;
    std::vector<char> pending;  // bytes of an unfinished message
    char chunk[4096];
    bool open = true;
};

// Listens before the thread starts, so port() is final once the constructor returns and a failed
// bind throws to the caller. The work guard keeps run() going while no operation is pending; only
// stop() in shutdown ends it.
zero_framed_server::zero_framed_server(uint16_t port) : port_(port) {
    listen();
    thread_ = std::thread([this] {
        auto work = asio::make_work_guard(context_);
        context_.run();
    });
}

zero_framed_server::~zero_framed_server() {
    shutdown();
}

// Derived destructors call this while their members still exist, because closing a peer calls the
// virtual on_closed; the later call from the base destructor then returns at once.
void zero_framed_server::shutdown() {
    if (stopped_)
        return;
    stopped_ = true;
    asio::post(context_, [this] {
        std::lock_guard lock(lock_);
        asio::error_code ignored;
        if (acceptor_)
            acceptor_->close(ignored);
        for (auto& p : peers_)
            close_locked(p);
        peers_.clear();
        context_.stop();
    });
    if (thread_.joinable())
        thread_.join();
}

void zero_framed_server::listen() {
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(context_);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port_);
    acceptor_->open(endpoint.protocol());
    acceptor_->set_option(asio::socket_base::reuse_address(true));
    acceptor_->bind(endpoint);
    acceptor_->listen();
    // Keeps the port the system chose when 0 was asked for, so resume_accepting binds the same one
    // again.
    port_ = acceptor_->local_endpoint().port();
}

// Accepts one connection and then starts the next accept. The new peer gets its real id, counted
// from 1, only on success; closing the acceptor makes the handler fail and so ends the chain.
void zero_framed_server::accept() {
    auto p = std::make_shared<peer>(context_, 0);
    acceptor_->async_accept(p->socket, [this, p](const asio::error_code& error) {
        if (error)
            return;  // closed
        {
            std::lock_guard lock(lock_);
            p->id = ++accepted_;
            // Registered before the hook, so that on_connected can already send to this id.
            peers_.push_back(p);
            on_connected(p->id);
        }
        notify();
        read(p);
        accept();
    });
}

// TCP keeps no message borders, so bytes collect in pending until a zero byte comes: chunks
// "ab\0c" and "d\0" give the messages "ab" and "cd". Two zero bytes in a row give an empty
// message.
void zero_framed_server::read(std::shared_ptr<peer> p) {
    p->socket.async_read_some(
        asio::buffer(p->chunk), [this, p](const asio::error_code& error, size_t count) {
            {
                std::lock_guard lock(lock_);
                if (error) {
                    close_locked(p);
                } else {
                    for (size_t i = 0; i < count; ++i) {
                        if (p->chunk[i] != '\0') {
                            p->pending.push_back(p->chunk[i]);
                            continue;
                        }
                        std::string message(p->pending.begin(), p->pending.end());
                        p->pending.clear();
                        messages_.push_back(message);
                        on_message(p->id, message);
                    }
                }
            }
            notify();
            if (!error)
                read(p);
        });
}

// Runs on_closed once per connection, even when a cancelled read reports its error after
// close_all. The entry stays in peers_, so callers may loop over that list while closing.
void zero_framed_server::close_locked(const std::shared_ptr<peer>& p) {
    if (!p->open)
        return;
    // Cleared before the hook, so anything on_closed sends skips this socket.
    p->open = false;
    asio::error_code ignored;
    p->socket.shutdown(asio::socket_base::shutdown_both, ignored);
    p->socket.close(ignored);
    on_closed(p->id);
}

void zero_framed_server::notify() {
    changed_.notify_all();
}

// Sockets are touched only on the server's thread, which spares them a lock of their own. Waiting
// makes it fine to capture locals by reference. Calling this from a hook, or with lock_ held when
// the work takes it, would deadlock; it also needs a server not yet shut down.
void zero_framed_server::run_on_server_thread(const std::function<void()>& work) {
    std::promise<void> done;
    asio::post(context_, [&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

// Blocks until all bytes are written, so messages never interleave. A write error is dropped here;
// a broken connection is closed when its read fails. An unknown or closed id sends nothing.
void zero_framed_server::send_locked(connection_id id, std::string_view bytes) {
    for (auto& p : peers_) {
        if (p->id != id || !p->open)
            continue;
        asio::error_code ignored;
        asio::write(p->socket, asio::buffer(bytes.data(), bytes.size()), ignored);
    }
}

std::vector<zero_framed_server::connection_id> zero_framed_server::open_ids_locked() const {
    std::vector<connection_id> ids;
    for (auto& p : peers_)
        if (p->open)
            ids.push_back(p->id);
    return ids;
}

void zero_framed_server::send_raw_to_all(std::string_view bytes) {
    run_on_server_thread([&] {
        std::lock_guard lock(lock_);
        for (auto id : open_ids_locked())
            send_locked(id, bytes);
    });
}

void zero_framed_server::send_raw(connection_id id, std::string_view bytes) {
    run_on_server_thread([&] {
        std::lock_guard lock(lock_);
        send_locked(id, bytes);
    });
}

void zero_framed_server::close_all() {
    run_on_server_thread([&] {
        std::lock_guard lock(lock_);
        for (auto& p : peers_)
            close_locked(p);
    });
    notify();
}

// Only the acceptor closes; connections already open carry on.
void zero_framed_server::stop_accepting() {
    run_on_server_thread([&] {
        asio::error_code ignored;
        acceptor_->close(ignored);
    });
}

// Posted, so that the first accept is started on the server's thread as well.
void zero_framed_server::start_accepting() {
    asio::post(context_, [this] { accept(); });
}

void zero_framed_server::resume_accepting() {
    run_on_server_thread([&] {
        listen();
        accept();
    });
}

size_t zero_framed_server::open_connections() const {
    std::lock_guard lock(lock_);
    return open_ids_locked().size();
}

size_t zero_framed_server::accepted_connections() const {
    std::lock_guard lock(lock_);
    return accepted_;
}

std::vector<std::string> zero_framed_server::messages() const {
    std::lock_guard lock(lock_);
    return messages_;
}

// Tests the condition before the deadline, so it is checked at least once even with a zero limit.
// It runs unlocked because it may call accessors that take lock_.
bool zero_framed_server::wait_until(const std::function<bool()>& done,
                                    std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::unique_lock lock(lock_);
        // The short wait bounds the delay when a notification falls between the check and the
        // wait, or when the condition depends on something that never notifies.
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

}  // namespace qiv::test
