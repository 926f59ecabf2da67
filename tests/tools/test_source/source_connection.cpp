// The control side of the test source: listener, receiver connection and texts.
#include "source_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "net/network_message.hpp"
#include "net/scrambler.hpp"

namespace qiv::test {
namespace {

bool read_exact(int fd, uint8_t* data, std::size_t size) {
    while (size > 0) {
        // recv may return fewer bytes than asked, so the loop goes on until all have come. A
        // closed peer (0) and an error (-1) both end it, which is also how a shutdown in
        // close_client_locked reaches read_loop.
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The text of a metadata message from the receiver, or false for anything else.
bool read_text_message(int fd, bool& is_text, std::string& text) {
    // The return value says whether a whole message was read; false ends read_loop. A message of
    // another kind returns true with is_text false, and is still read to its end so that the next
    // header is found in its place.
    uint8_t header_bytes[12];
    if (!read_exact(fd, header_bytes, sizeof header_bytes))
        return false;
    net::network_message_header header;
    std::memcpy(&header, header_bytes, sizeof header);
    // The limits are checked before the sizes in the header are used to read the extension and
    // grow the payload.
    if (!net::header_within_limits(header))
        return false;
    net::message_ref message(net::message_from_header(header_bytes, 0));
    if (!message)
        return false;
    if (!read_exact(fd, net::message_extension(message.get()), header.extension_size))
        return false;
    if (header.payload_size > 0 &&
        !read_exact(fd, net::message_grow_payload(message.get(), header.payload_size),
                    header.payload_size)) {
        return false;
    }
    // The type is looked at only after unscrambling. A message that cannot be unscrambled is no
    // text, but the connection goes on.
    is_text = net::unscramble_message(message.get()) &&
              net::network_message_header_of(message.get())->type == net::message_metadata;
    if (is_text) {
        const auto* payload =
            reinterpret_cast<const char*>(net::message_payload_chunk(message.get(), 0));
        text.assign(payload, strnlen(payload, net::message_payload_chunk_size(message.get(), 0)));
    }
    return true;
}

}  // namespace

source_connection::source_connection(const std::string& address, uint16_t port)
    : address_(address), port_(port) {
    if (!open_listener())
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    // Started in the body, when all members exist, including send_mutex_, which is declared after
    // the thread. A failed listen has thrown before this, leaving no thread to join.
    accept_thread_ = std::thread([this] { accept_loop(); });
}

source_connection::~source_connection() {
    stopping_ = true;
    go_away();
    // accept_loop adds to readers_, so it must end before they are collected. They are joined
    // without mutex_, because read_loop takes it on its way out.
    accept_thread_.join();
    std::vector<std::thread> readers;
    {
        std::lock_guard lock(mutex_);
        readers.swap(readers_);
    }
    for (auto& reader : readers)
        reader.join();
}

bool source_connection::open_listener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port_);
    socklen_t length = sizeof local;
    if (::inet_pton(AF_INET, address_.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(fd);
        return false;
    }
    std::lock_guard lock(mutex_);
    // For port 0 this is the port the system chose, so listen_again binds the same one.
    port_ = ntohs(local.sin_port);
    listen_fd_ = fd;
    return true;
}

bool source_connection::listen_again() {
    {
        std::lock_guard lock(mutex_);
        if (listen_fd_ >= 0)
            return true;
    }
    // The lock is released by now; open_listener takes the same non-recursive mutex.
    return open_listener();
}

void source_connection::go_away() {
    std::lock_guard lock(mutex_);
    if (listen_fd_ >= 0) {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    close_client_locked();
}

void source_connection::drop_connection() {
    std::lock_guard lock(mutex_);
    close_client_locked();
}

void source_connection::close_on_accept_until(std::chrono::steady_clock::time_point until) {
    std::lock_guard lock(mutex_);
    close_on_accept_until_ = until;
    close_client_locked();
}

// The caller holds mutex_. client_fd_ keeps its value until read_loop ends, so connected() may
// stay true for a moment.
void source_connection::close_client_locked() {
    // The reader closes the descriptor; shutting it down ends the reader and any send.
    if (client_fd_ >= 0)
        ::shutdown(client_fd_, SHUT_RDWR);
}

void source_connection::accept_loop() {
    while (!stopping_) {
        int listen_fd;
        {
            std::lock_guard lock(mutex_);
            listen_fd = listen_fd_;
        }
        if (listen_fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd p{listen_fd, POLLIN, 0};
        // Waits without mutex_ and at most 50 ms, so that stopping_ is noticed soon.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        std::lock_guard lock(mutex_);
        if (listen_fd_ != listen_fd)
            continue;  // closed meanwhile
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (std::chrono::steady_clock::now() < close_on_accept_until_) {
            ++accepted_;
            ::close(fd);
            continue;
        }
        close_client_locked();  // one receiver at a time: the newest wins
        // With client_fd_ replaced, the old read_loop sees that the connection is no longer its
        // own and leaves the new one's state alone.
        client_fd_ = fd;
        streams_requested_ = false;
        ++accepted_;
        readers_.emplace_back([this, fd] { read_loop(fd); });
        changed_.notify_all();
    }
}

void source_connection::read_loop(int fd) {
    bool is_text = false;
    std::string text;
    while (read_text_message(fd, is_text, text)) {
        if (!is_text)
            continue;
        std::lock_guard lock(mutex_);
        // A late text from a replaced connection is kept, but must not mark the new one as having
        // requested streams.
        if (client_fd_ == fd && text.rfind("<qiv_enabled_streams", 0) == 0)
            streams_requested_ = true;
        texts_.push_back(text);
    }
    // send() takes the two mutexes in this same order; the reverse could deadlock.
    std::lock_guard send_lock(send_mutex_);  // no send is using fd while it closes
    std::lock_guard lock(mutex_);
    if (client_fd_ == fd) {
        client_fd_ = -1;
        streams_requested_ = false;
    }
    ::close(fd);
    changed_.notify_all();
}

bool source_connection::connected() const {
    std::lock_guard lock(mutex_);
    return client_fd_ >= 0;
}

bool source_connection::streams_requested() const {
    std::lock_guard lock(mutex_);
    return streams_requested_;
}

int source_connection::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::vector<std::string> source_connection::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

bool source_connection::send(const std::vector<uint8_t>& bytes) {
    // Held for the whole message, so that messages from two threads do not mix. mutex_ is held
    // just to copy the descriptor, which lets drop_connection shut the socket down while a send
    // blocks.
    std::lock_guard send_lock(send_mutex_);
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = client_fd_;
    }
    if (fd < 0)
        return false;
    const uint8_t* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        // MSG_NOSIGNAL makes a broken connection an error instead of a SIGPIPE. Part of the
        // message may have gone out before a failure.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace qiv::test
