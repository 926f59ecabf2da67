// Per-machine source lists: a TCP client per listed machine's service-list server.
#include "discovery/discovery_client.hpp"

#include <cstring>
#include <shared_mutex>
#include <thread>

#include <arpa/inet.h>

#include <asio/executor_work_guard.hpp>

#include "core/config.hpp"
#include "core/text.hpp"
#include "discovery/service_list.hpp"
#include "discovery/timing.hpp"
#include "discovery/xml_message.hpp"
#include "net/address.hpp"

namespace qiv::reference::mdns {
namespace {

// Keeps each client in a cycle of connecting, reading zero-terminated messages and, after a
// failure, waiting before it connects again. The steps are asio handlers that hold state_mutex_
// and are counted in pending_, which lets the destructor wait until none is left. A message that
// parses replaces sources_ under the separate list_mutex_, and the update target hears of it only
// when the list differs. A lost connection empties the list.
constexpr uint16_t default_list_port = 5960;
constexpr size_t read_step = 8192;

}  // namespace

// The event loop that every client of the process shares, with its two threads.
class discovery_client::io_service {
public:
    io_service() : work_(asio::make_work_guard(context_)) {
        try {
            for (int i = 0; i < 2; ++i)
                threads_.emplace_back([this] { run(); });
        } catch (...) {
            // A thread that could not start: stop the one that did before reporting it.
            work_.reset();
            context_.stop();
            // The destructor does not run for an object whose constructor throws, and destroying a
            // thread that is still joinable ends the process, so the join has to happen here.
            for (auto& thread : threads_)
                thread.join();
            throw;
        }
    }
    // Without the work guard, run() returns once the remaining handlers are done. The last holder
    // must not let go on one of these two threads, since a thread cannot join itself.
    ~io_service() {
        work_.reset();
        for (auto& thread : threads_)
            thread.join();
    }
    asio::io_context& context() { return context_; }

    // The process's loop while some client holds it, else a new one.
    static std::shared_ptr<io_service> get() {
        static std::shared_mutex lock;
        // A weak pointer lets the loop end with its last client. The lock makes the look-up and
        // the creation one step, so two clients made at once share a loop.
        static std::weak_ptr<io_service> current;
        std::unique_lock guard(lock);
        std::shared_ptr<io_service> service = current.lock();
        if (!service) {
            service = std::make_shared<io_service>();
            current = service;
        }
        return service;
    }

private:
    void run() {
        for (;;) {
            try {
                context_.run();
                return;
            } catch (...) {
                // Handlers catch their own failures; keep the loop alive regardless.
            }
        }
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

discovery_client::discovery_client(i_discovery_update& update_target,
                                   const asio::ip::tcp::endpoint& endpoint, bool filter_groups,
                                   group_list groups)
    : service_(io_service::get()),
      update_target_(update_target),
      endpoint_(endpoint),
      groups_(std::move(groups)),
      filter_groups_(filter_groups),
      pending_(0),
      connect_timer_(service_->context()),
      reconnect_timer_(service_->context()) {
    // A loop thread may complete the connect before connect() has armed the timer; the lock makes
    // that handler wait.
    std::lock_guard lock(state_mutex_);
    connect();
}

discovery_client::~discovery_client() {
    {
        std::lock_guard lock(state_mutex_);
        // Handlers that run from here on see the flag and start nothing new. Closing the socket
        // and cancelling the timers makes the waiting ones complete now rather than at their
        // time-outs.
        stopping_ = true;
        if (socket_) {
            asio::error_code ignored;
            socket_->shutdown(asio::socket_base::shutdown_both, ignored);
            socket_->close(ignored);
        }
        connect_timer_.cancel();
        reconnect_timer_.cancel();
    }
    // The lock is released by now because the handlers being waited for need it to finish.
    pending_.wait(0);
}

void discovery_client::append_sources(source_list& list) {
    std::lock_guard lock(list_mutex_);
    list.insert(list.end(), sources_.begin(), sources_.end());
}

std::vector<asio::ip::tcp::endpoint> discovery_client::parse_endpoints(std::string_view text) {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const std::string& piece : qiv::core::split_on_char(text, ',')) {
        if (piece.empty())
            continue;
        asio::ip::udp::endpoint parsed = qiv::net::parse_socket_address(piece, default_list_port);
        if (parsed.address().is_unspecified() || parsed.port() == 0)
            continue;
        endpoints.emplace_back(parsed.address(), parsed.port());
    }
    return endpoints;
}

// Every step below runs with the state mutex held.

void discovery_client::connect() {
    asio::error_code error;
    socket_ = std::make_unique<asio::ip::tcp::socket>(service_->context());
    socket_->open(endpoint_.protocol(), error);
    if (error) {
        socket_.reset();
        connected_ = false;
        schedule_reconnect();
        return;
    }
    pending_.add();
    socket_->async_connect(endpoint_, [this](const asio::error_code& result) {
        // Declared before the lock and so destroyed after it: the mutex is free again before the
        // count drops and the destructor may go on to destroy it.
        qiv::net::counting_event_guard done(pending_);
        std::lock_guard lock(state_mutex_);
        try {
            on_connected(result);
        } catch (...) {
        }
    });
    pending_.add();
    connect_timer_.expires_after(current_discovery_timing().list_connect_timeout);
    connect_timer_.async_wait([this](const asio::error_code& result) {
        qiv::net::counting_event_guard done(pending_);
        std::lock_guard lock(state_mutex_);
        on_connect_timeout(result);
    });
}

void discovery_client::on_connect_timeout(const asio::error_code& error) {
    // Cancelling does not reach a timer handler that is already queued; connected_ and the empty
    // socket_ catch one that arrives after the connect has finished.
    if (error || stopping_ || connected_ || !socket_)
        return;
    // The pending connect then completes with an error and schedules the retry.
    asio::error_code ignored;
    socket_->close(ignored);
}

void discovery_client::on_connected(const asio::error_code& error) {
    if (stopping_)
        return;
    // The connect can succeed just as the time-out closes the socket, so a result without an error
    // still needs the is_open() check.
    if (error || !socket_ || !socket_->is_open()) {
        if (socket_) {
            asio::error_code ignored;
            socket_->close(ignored);
            socket_.reset();
        }
        connected_ = false;
        schedule_reconnect();
        return;
    }
    connected_ = true;
    attempts_ = 0;
    connect_timer_.cancel();
    held_ = 0;
    start_read();
}

void discovery_client::schedule_reconnect() {
    const auto& delays = current_discovery_timing().list_reconnect;
    // The last delay repeats: with three delays, attempts 0, 1, 2, 3 use entries 0, 1, 2, 2. The
    // table must not be empty, or size() - 1 would wrap round.
    auto delay = delays[std::min<size_t>(attempts_, delays.size() - 1)];
    ++attempts_;
    pending_.add();
    reconnect_timer_.expires_after(delay);
    reconnect_timer_.async_wait([this](const asio::error_code& result) {
        qiv::net::counting_event_guard done(pending_);
        std::lock_guard lock(state_mutex_);
        try {
            on_reconnect_timer(result);
        } catch (...) {
        }
    });
}

void discovery_client::on_reconnect_timer(const asio::error_code& error) {
    if (error || stopping_)
        return;
    connect();
}

void discovery_client::start_read() {
    // Resizing may move the buffer, which is allowed only because no read is in progress: the next
    // one starts after on_read is done with the data.
    buffer_.resize(held_ + read_step);
    pending_.add();
    socket_->async_read_some(asio::buffer(buffer_.data() + held_, read_step),
                             [this](const asio::error_code& result, size_t count) {
                                 qiv::net::counting_event_guard done(pending_);
                                 std::lock_guard lock(state_mutex_);
                                 try {
                                     on_read(result, count);
                                 } catch (...) {
                                     // The exception may have come before the next read was
                                     // started, and then nothing would wake this client again;
                                     // dropping the connection puts it back in the cycle.
                                     if (!stopping_)
                                         connection_lost();
                                 }
                             });
}

void discovery_client::on_read(const asio::error_code& error, size_t count) {
    if (stopping_)
        return;
    if (error || !socket_) {
        connection_lost();
        return;
    }
    // With 3 bytes held and 5 new ones, of which the second is zero, end is 8 and the zero is
    // found at 4: bytes 0 to 3 are one message, start becomes 5, and the 3 bytes left move to the
    // front as the new held_.
    size_t end = held_ + count;
    size_t start = 0;
    // Only the new bytes can hold the zero byte that ends the message begun earlier.
    for (size_t scan = held_; scan < end;) {
        const void* zero = std::memchr(buffer_.data() + scan, 0, end - scan);
        if (!zero)
            break;
        size_t at = static_cast<const char*>(zero) - buffer_.data();
        handle_message(std::string_view(buffer_.data() + start, at - start));
        start = scan = at + 1;
    }
    if (start != 0)
        std::memmove(buffer_.data(), buffer_.data() + start, end - start);
    held_ = end - start;
    if (held_ > max_message_bytes) {
        connection_lost();
        return;
    }
    start_read();
}

void discovery_client::connection_lost() {
    if (socket_) {
        asio::error_code ignored;
        socket_->close(ignored);
        socket_.reset();
    }
    connected_ = false;
    held_ = 0;
    replace_sources({});
    if (!stopping_)
        schedule_reconnect();
}

void discovery_client::handle_message(std::string_view text) {
    // A source record holds an IPv4 address only.
    if (!endpoint_.address().is_v4())
        return;
    uint32_t ipv4 = htonl(endpoint_.address().to_v4().to_uint());
    std::optional<source_list> list = parse_service_list(text, ipv4, filter_groups_, groups_);
    // No result leaves the current sources in place, while an empty list clears them.
    if (list)
        replace_sources(std::move(*list));
}

void discovery_client::replace_sources(source_list list) {
    bool changed = false;
    {
        std::lock_guard lock(list_mutex_);
        // The size test comes first because std::equal would otherwise read past the end of a
        // shorter sources_. Records are compared by position, so a mere reordering counts as a
        // change.
        changed = list.size() != sources_.size() ||
                  !std::equal(list.begin(), list.end(), sources_.begin(), source_record_equal);
        if (changed)
            sources_ = std::move(list);
    }
    // Called after list_mutex_ is released: the finder holds its change_mutex_ while it calls
    // append_sources(), and its notice takes change_mutex_, so notifying under list_mutex_ could
    // deadlock.
    if (changed)
        update_target_.discovery_updated(this);
}

std::vector<std::unique_ptr<discovery_client>> discovery_client_from_config(
    i_discovery_update& update_target, const qiv::core::config_store* store,
    std::string_view extra_addresses, bool filter_groups, const group_list& groups) {
    // The extra addresses replace the configured ones rather than adding to them.
    std::string text(extra_addresses.empty() ? config_get_string(store, "qiv.networks.ips")
                                             : extra_addresses);
    std::vector<std::unique_ptr<discovery_client>> clients;
    for (const auto& endpoint : discovery_client::parse_endpoints(text))
        clients.push_back(
            std::make_unique<discovery_client>(update_target, endpoint, filter_groups, groups));
    return clients;
}

}  // namespace qiv::reference::mdns
