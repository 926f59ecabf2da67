// Client side of the discovery-server protocol: connections, queries and registrations.
#include "discovery/tdns_client.hpp"

#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "core/log.hpp"
#include "discovery/timing.hpp"
#include "discovery/xml_message.hpp"

namespace Processing::QIV::tDNS::client {
namespace {

// Free room offered to each read; a longer message arrives over several reads and gathers in the
// buffer.
constexpr size_t read_step = 1024;

void set_keepalive_options(asio::ip::tcp::socket& socket) {
    // Failures are ignored because these options only tune the connection, which works without
    // them.
    asio::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Both values are seconds: probing starts after 60 idle seconds and repeats every 10. A peer
    // that vanished without closing thus ends in a read error, which on_read turns into a
    // reconnect.
    int idle = 60, interval = 10;
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Runs a completion step; nothing a step raises may leave the I/O thread.
template <typename Step>
void guarded(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

}  // namespace

connection::connection(const asio::ip::tcp::endpoint& endpoint, std::string outgoing,
                       message_handler handler)
    : worker_(std::make_unique<QIV_multicast::details::device::instance>(1, 0)),
      socket_(worker_->context()),
      retry_timer_(worker_->context()),
      endpoint_(endpoint),
      outgoing_(std::move(outgoing)),
      handler_(std::move(handler)) {
    // The zero byte becomes part of the string's size, so the write sends it as the end mark:
    // "<query/>" goes out as 9 bytes.
    outgoing_.push_back('\0');
    // Posted last, because the I/O thread may run the step at once and needs the members set. From
    // here until the destructor has stopped the worker, the socket and timer are used on that
    // thread only.
    asio::post(worker_->context(), [this] { guarded([this] { connect(); }); });
}

connection::~connection() {
    // Joining the I/O thread first means no step runs during or after the teardown.
    worker_->stop();
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
}

void connection::connect() {
    asio::error_code error;
    // Opening a socket that is already open fails, so the previous attempt's socket is closed
    // first.
    if (socket_.is_open())
        socket_.close(error);
    socket_.open(endpoint_.protocol(), error);
    if (error) {
        retry_after(qiv::reference::mdns::current_discovery_timing().server_connect_retry);
        return;
    }
    socket_.async_connect(endpoint_, [this](const asio::error_code& result) {
        guarded([&] { on_connected(result); });
    });
}

void connection::on_connected(const asio::error_code& error) {
    if (error) {
        // One warning per outage: later failed attempts stay quiet until a successful connect
        // clears the flag.
        if (!unreachable_reported_) {
            unreachable_reported_ = true;
            using namespace Processing::QIV::Config;
            log_print(get_logger("qiv:discovery"), log_warning,
                      "discovery server %s:%u unreachable: %s; retrying",
                      endpoint_.address().to_string().c_str(),
                      static_cast<unsigned>(endpoint_.port()), error.message().c_str());
        }
        asio::error_code ignored;
        socket_.close(ignored);
        retry_after(qiv::reference::mdns::current_discovery_timing().server_connect_retry);
        return;
    }
    set_keepalive_options(socket_);
    unreachable_reported_ = false;
    // Bytes left from an earlier connection are dropped.
    held_ = 0;
    start_read();
    send_outgoing();
}

void connection::start_read() {
    // With 300 bytes of an unfinished message held, the buffer becomes 1324 bytes and the read
    // fills it from offset 300. Resizing may move the storage, so it must not happen while a read
    // is pending; on_read starts the next one only after the last has ended.
    buffer_.resize(held_ + read_step);
    socket_.async_read_some(asio::buffer(buffer_.data() + held_, read_step),
                            [this](const asio::error_code& error, size_t count) {
                                guarded([&] { on_read(error, count); });
                            });
}

void connection::on_read(const asio::error_code& error, size_t count) {
    // The server closing the connection arrives here as an error too, so an orderly end also leads
    // to a reconnect.
    if (error) {
        drop_connection();
        return;
    }
    held_ += count;
    size_t start = 0;
    for (;;) {
        const char* begin = buffer_.data() + start;
        // One read may hold several messages or part of one. For "<a/>", a zero byte and "<b", the
        // handler gets "<a/>", start becomes 5 and "<b" stays held for the next read.
        const void* zero = std::memchr(begin, 0, held_ - start);
        if (!zero)
            break;
        size_t length = static_cast<const char*>(zero) - begin;
        // A registration passes an empty handler: replies are then discarded, but reading goes on
        // because it is how a lost connection is noticed. The view given to a handler points into
        // buffer_ and is valid only during the call.
        if (handler_) {
            try {
                handler_(std::string_view(begin, length));
            } catch (...) {
                // A message that cannot be handled is dropped; the stream goes on.
            }
        }
        start += length + 1;
    }
    if (start != 0) {
        // Moves the unfinished tail to the front. The two ranges can overlap, hence memmove.
        std::memmove(buffer_.data(), buffer_.data() + start, held_ - start);
        held_ -= start;
    }
    // Checked after the complete messages are taken out, so only the unfinished one counts towards
    // the limit.
    if (held_ > qiv::reference::mdns::max_message_bytes) {
        // A message that never ends is dropped with its connection.
        drop_connection();
        return;
    }
    start_read();
}

void connection::drop_connection() {
    asio::error_code ignored;
    socket_.close(ignored);
    held_ = 0;
    retry_after(qiv::reference::mdns::current_discovery_timing().server_read_retry);
}

// The write refers to outgoing_ without copying it, so the string must stay unchanged while a
// write runs. It is not modified after the constructor, and each reconnect sends the same bytes.
void connection::send_outgoing() {
    // A failed write is left to the read side, which sees the connection go.
    asio::async_write(socket_, asio::buffer(outgoing_), [](const asio::error_code&, size_t) {});
}

void connection::retry_after(std::chrono::milliseconds delay) {
    // Setting a new expiry cancels a wait still pending; that wait's handler then gets an error
    // and does not connect, so at most one retry is scheduled.
    retry_timer_.expires_after(delay);
    retry_timer_.async_wait([this](const asio::error_code& error) {
        if (!error)
            guarded([this] { connect(); });
    });
}

query::query(const asio::ip::tcp::endpoint& endpoint, std::function<void()> change_callback)
    : endpoint_text_(endpoint.address().to_string() + ":" + std::to_string(endpoint.port())),
      change_callback_(std::move(change_callback)) {
    // Created last, since on_message may run on the I/O thread before this constructor returns and
    // uses the other members.
    connection_ = std::make_unique<connection>(endpoint, "<query/>",
                                               [this](std::string_view text) { on_message(text); });
}

query::~query() {
    connection_.reset();
}

const std::vector<source>& query::lock_sources() {
    // The caller must call unlock_sources on the same thread and not use the returned list
    // afterwards. Calling held_bytes in between would lock the mutex twice, and on_message waits
    // for as long as the lock is held.
    mutex_.lock();
    return sources_.entries();
}

void query::unlock_sources() {
    mutex_.unlock();
}

std::size_t query::held_bytes() {
    std::lock_guard lock(mutex_);
    return sources_.bytes();
}

void query::on_message(std::string_view text) {
    message_result result;
    bool refused = false;
    bool episode_starts = false;
    {
        std::lock_guard lock(mutex_);
        const std::size_t entries_before = sources_.size();
        const std::size_t bytes_before = sources_.bytes();
        result = apply_query_message(text, sources_, refused);
        // One line for each time the list reaches its bounds, not one per refused name:
        // the episode lasts until the list makes room.
        if (refused && !over_bound_)
            episode_starts = true;
        // Fewer entries or fewer bytes than before the message counts as room, so replacing an
        // entry with a shorter one ends the episode as well.
        const bool made_room = sources_.size() < entries_before || sources_.bytes() < bytes_before;
        // A refusal sets the flag and logs; more refusals while it is set do not. After a
        // remove_source shrinks the list the flag clears, and the next refusal logs again.
        over_bound_ = refused || (over_bound_ && !made_room);
    }
    if (episode_starts) {
        Processing::QIV::Config::log_print(
            Processing::QIV::Config::get_logger("qiv:discovery"),
            Processing::QIV::Config::log_warning,
            "discovery server %s lists more than %zu sources or %zu MiB: further names are "
            "dropped",
            endpoint_text_.c_str(), max_sources_per_server, max_source_bytes_per_server >> 20);
    }
    // Runs on the I/O thread after the mutex is released, so the callback may call lock_sources
    // itself. It runs for handled messages even when the list did not change.
    if (result == message_result::handled && change_callback_)
        change_callback_();
}

registration::registration(const asio::ip::tcp::endpoint& endpoint, source announced)
    : announced_(std::move(announced)) {
    // The element is written once here, so the same announcement is sent after every reconnect.
    connection_ = std::make_unique<connection>(endpoint, write_source_element(announced_),
                                               connection::message_handler());
}

}  // namespace Processing::QIV::tDNS::client
