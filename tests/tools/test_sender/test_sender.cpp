// A loopback test sender for receiver tests: control texts, video, audio and metadata.
#include "test_sender.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "codecs/codec_interface.hpp"
#include "message_builder.hpp"
#include "net/network_message.hpp"
#include "net/scrambler.hpp"

namespace qiv::test {
namespace {

// Writes a value at a fixed byte offset in the machine's own byte order. The buffer grows just far
// enough to hold it and new bytes start as zero, so a skipped offset reads as 0. The callers name
// T outright because it sets the field's width on the wire.
template <typename T>
void put(std::vector<uint8_t>& bytes, std::size_t offset, T value) {
    if (bytes.size() < offset + sizeof value)
        bytes.resize(offset + sizeof value);
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// A stream socket may take only part of the data, so the loop goes on from where the last send
// stopped. On false, part of the message may already be out, and the receiver can no longer find
// the next header. MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
bool write_all(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Returns true only with the full size read. A peer that closes halfway gives 0 from recv and so
// false, which read_loop takes as the end of the connection.
bool read_all(int fd, uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The extension size is taken from the vector itself, so header and content agree here even when a
// caller passes an extension of the wrong length on purpose.
std::vector<uint8_t> serialize_message(uint16_t type, uint16_t version,
                                       const std::vector<uint8_t>& extension,
                                       const std::vector<uint8_t>& payload, bool scramble) {
    message_spec spec;
    spec.type = type;
    spec.version = version;
    spec.extension_size = static_cast<uint32_t>(extension.size());
    spec.extension = extension;
    spec.payload = payload;
    spec.scrambled = scramble;
    return build_message(spec);
}

std::vector<uint8_t> video_extension(const video_frame_spec& s) {
    std::vector<uint8_t> ext;
    put<uint32_t>(ext, 0, s.fourcc);
    put<int32_t>(ext, 4, s.width);
    put<int32_t>(ext, 8, s.height);
    put<int32_t>(ext, 12, s.rate_numerator);
    put<int32_t>(ext, 16, s.rate_denominator);
    put<float>(ext, 20, s.aspect);
    put<int32_t>(ext, 24, s.frame_kind);
    put<int32_t>(ext, 28, s.wire_flag);
    put<int64_t>(ext, 32, 0);
    put<int64_t>(ext, 40, s.timecode);
    // The first 48 bytes are the same for all versions. From version 3 the timestamp fills bytes
    // 48 to 55, and the metadata follows from 56 with a closing zero byte, so empty metadata gives
    // 48 + 8 + 1 = 57 bytes.
    if (s.version >= 3) {
        put<int64_t>(ext, 48, s.timestamp);
        ext.insert(ext.end(), s.metadata.begin(), s.metadata.end());
        ext.push_back(0);
    }
    if (ext.size() < 57 && s.version >= 3)
        ext.resize(57);
    return ext;
}

std::vector<uint8_t> audio_extension(const audio_frame_spec& s) {
    std::vector<uint8_t> ext;
    put<uint32_t>(ext, 0, s.fourcc);
    put<int32_t>(ext, 4, s.samples);
    put<int32_t>(ext, 8, s.channels);
    put<int32_t>(ext, 12, s.sample_rate);
    put<int64_t>(ext, 16, s.timecode);
    // Version 1 ends after the timecode at 24 bytes. Later ones add the timestamp and
    // zero-terminated metadata, which makes 33 bytes when the metadata is empty.
    if (s.version >= 2) {
        put<int64_t>(ext, 24, s.timestamp);
        ext.insert(ext.end(), s.metadata.begin(), s.metadata.end());
        ext.push_back(0);
    }
    return ext;
}

std::vector<uint8_t> compressed_frame(const std::vector<uint8_t>& body, bool key_frame,
                                      uint16_t sequence) {
    Processing::QIV::Codecs::compressed_frame_header header;
    header.sequence = sequence;
    header.header_size = Processing::QIV::Codecs::compressed_frame_header::wire_size;
    header.flags = key_frame ? 1 : 0;
    // Counts the body alone. The header's own length travels in header_size, so the finished frame
    // is the sum of the two.
    header.payload_size = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> frame(header.header_size);
    header.write(frame.data());
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Uses the steady clock, so a change of the system time cannot stretch or cut the wait. The check
// after the loop catches a condition that came true during the last sleep, and makes a timeout of
// 0 test it exactly once.
bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// The listener is opened before the thread starts, because accept_loop returns as soon as it finds
// no listening descriptor. The port is also known by the time the constructor returns.
test_sender::test_sender(const std::string& bind_ipv4) : bind_ipv4_(bind_ipv4) {
    open_listener();
    accept_thread_ = std::thread([this] { accept_loop(); });
}

// On the first call port_ is 0 and the system picks a free port, which getsockname then reads back
// into port_. Later calls find that number there and bind to it again, which is how
// resume_listening keeps the address stable.
bool test_sender::open_listener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Address reuse lets the same port be bound again while connections from the earlier listener
    // are still open or winding down.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    ::inet_pton(AF_INET, bind_ipv4_.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::lock_guard lock(mutex_);
    port_ = ntohs(address.sin_port);
    listen_fd_ = fd;
    return true;
}

bool test_sender::resume_listening() {
    stop_listening();
    // The join has to come before the new listener and thread: the old loop must not pick up the
    // new descriptor, and assigning to a std::thread that is still joinable ends the program.
    accept_thread_.join();  // it ends once it sees no listener
    if (!open_listener())
        return false;
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
}

namespace {

// Empty parts are left out rather than sent as empty attributes, so two empty strings give a bare
// "<qiv_routing/>", the text clear_routing relies on.
std::string steering_text(const char* element, const std::string& name,
                          const std::string& address) {
    std::string text = std::string("<") + element;
    if (!name.empty())
        text += " name=\"" + name + "\"";
    if (!address.empty())
        text += " ip=\"" + address + "\"";
    return text + "/>";
}

}  // namespace

std::string routing_text(const std::string& name, const std::string& address) {
    return steering_text("qiv_routing", name, address);
}

std::string failover_text(const std::string& name, const std::string& address) {
    return steering_text("qiv_failover", name, address);
}

// The extension is just the eight timecode bytes, and the closing zero byte is part of the payload
// size. Texts are sent scrambled, as read_loop expects of those coming the other way.
std::vector<uint8_t> text_message(const std::string& text, uint16_t version, int64_t timecode) {
    std::vector<uint8_t> ext(8);
    std::memcpy(ext.data(), &timecode, sizeof timecode);
    std::vector<uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    return serialize_message(net::message_metadata, version, ext, payload, true);
}

// The space in front of the name keeps it from matching the tail of a longer one: "port" does not
// match inside "video_port". The name goes into the pattern unescaped, so it must hold no regex
// characters. A missing attribute and an empty one both give an empty string.
std::string xml_attribute(const std::string& text, const std::string& name) {
    std::smatch match;
    if (std::regex_search(text, match, std::regex(" " + name + "=\"([^\"]*)\"")))
        return match[1];
    return {};
}

bool test_sender::send_routing(const std::string& name, const std::string& address) {
    return send_text(routing_text(name, address));
}

bool test_sender::clear_routing() {
    return send_text(routing_text("", ""));
}

bool test_sender::send_failover(const std::string& name, const std::string& address) {
    return send_text(failover_text(name, address));
}

test_sender::~test_sender() {
    stopping_ = true;
    stop_listening();
    {
        std::lock_guard lock(mutex_);
        // Shutdown wakes the readers blocked in recv, and each then closes its own descriptor.
        // Closing here instead could free a number that a reader still uses.
        for (int fd : open_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    // accept_loop is what appends to readers_, so it must have ended before the vector is walked
    // without the lock.
    accept_thread_.join();
    for (auto& reader : readers_)
        reader.join();
}

// The -1 marks the listener as gone, which makes a second call harmless and tells accept_loop to
// return. Connections already accepted go on.
void test_sender::stop_listening() {
    std::lock_guard lock(mutex_);
    if (listen_fd_ >= 0) {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

void test_sender::accept_loop() {
    while (!stopping_) {
        int listen_fd;
        {
            std::lock_guard lock(mutex_);
            listen_fd = listen_fd_;
        }
        if (listen_fd < 0)
            return;
        // The 50 ms limit makes the loop come back to check stopping_ and the listener even when
        // nobody connects.
        pollfd p{listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(mutex_);
        if (client_fd_ >= 0 && replace_connections_)
            ::shutdown(client_fd_, SHUT_RDWR);
        // The new descriptor replaces the old one under the same lock that covers the shutdown
        // above. When the old reader ends, it finds client_fd_ differs from its own and leaves the
        // new connection in place.
        client_fd_ = fd;
        open_fds_.push_back(fd);
        peer_port_ = ntohs(peer.sin_port);
        ++accepted_;
        // Each connection gets its own reader thread, and it stays in readers_ after the
        // connection ends, until the destructor joins it.
        readers_.emplace_back([this, fd] { read_loop(fd); });
        changed_.notify_all();
    }
}

// Reads whole messages until the stream ends or a header cannot be accepted, and records the texts
// among them. A break gives up the connection, because the position of the next header is then
// unknown; a continue drops just one message.
void test_sender::read_loop(int fd) {
    for (;;) {
        uint8_t header_bytes[12];
        if (!read_all(fd, header_bytes, sizeof header_bytes))
            break;
        net::network_message_header header;
        std::memcpy(&header, header_bytes, sizeof header);
        // The sizes in the header come from the peer, so they are checked before memory is set
        // aside or bytes are read on their word.
        if (!net::header_within_limits(header))
            break;
        net::message_ref message(net::message_from_header(header_bytes, 0));
        if (!message)
            break;
        if (!read_all(fd, net::message_extension(message.get()), header.extension_size))
            break;
        if (header.payload_size > 0 &&
            !read_all(fd, net::message_grow_payload(message.get(), header.payload_size),
                      header.payload_size)) {
            break;
        }
        // The extension and payload have been read in full by now, so skipping the message leaves
        // the stream at the next header.
        if (!net::unscramble_message(message.get()))
            continue;  // a receiver always scrambles
        const auto* h = net::network_message_header_of(message.get());
        if (h->type != net::message_metadata)
            continue;
        received_text text;
        text.version = h->version & net::message_version_mask;
        std::memcpy(&text.timecode, net::message_extension(message.get()), sizeof text.timecode);
        const auto* payload =
            reinterpret_cast<const char*>(net::message_payload_chunk(message.get(), 0));
        const std::size_t size = net::message_payload_chunk_size(message.get(), 0);
        // strnlen stops at the closing zero byte, or at the chunk's end if there is none, so an
        // unterminated text cannot lead the read past the payload.
        text.text.assign(payload, strnlen(payload, size));
        std::string route;
        {
            std::lock_guard lock(mutex_);
            // rfind with position 0 can match only at the start, which makes it a prefix test. It
            // has to run before the text is moved into texts_.
            if (text.text.rfind("<qiv_version ", 0) == 0)
                route = route_every_connection_to_;
            texts_.push_back(std::move(text));
            changed_.notify_all();
        }
        // The reply goes out after mutex_ is released, since send_mutex_ may not be taken while
        // mutex_ is held. It is written to this connection's own descriptor, as client_fd_ may
        // already belong to a newer one.
        if (!route.empty()) {
            const auto routing = text_message(routing_text("", route));
            std::lock_guard lock(send_mutex_);
            write_all(fd, routing.data(), routing.size());
        }
    }
    // A sender may be writing on this descriptor; closing it under the send lock keeps its
    // number from being reused under that writer's feet.
    std::lock_guard send_lock(send_mutex_);
    std::lock_guard lock(mutex_);
    if (client_fd_ == fd)
        client_fd_ = -1;
    // The number leaves open_fds_ before it is closed, all under mutex_, so the destructor cannot
    // shut down an unrelated descriptor that has been given the same number.
    std::erase(open_fds_, fd);
    ::close(fd);
    changed_.notify_all();
}

bool test_sender::wait_connected(int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return client_fd_ >= 0; });
}

int test_sender::open_connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(open_fds_.size());
}

void test_sender::keep_earlier_connections() {
    std::lock_guard lock(mutex_);
    replace_connections_ = false;
}

// Takes effect when a connection's version text arrives, so a receiver that has already announced
// itself is not routed. An empty address turns it off.
void test_sender::route_every_connection(const std::string& address) {
    std::lock_guard lock(mutex_);
    route_every_connection_to_ = address;
}

bool test_sender::connected() const {
    std::lock_guard lock(mutex_);
    return client_fd_ >= 0;
}

uint16_t test_sender::peer_port() const {
    std::lock_guard lock(mutex_);
    return peer_port_;
}

int test_sender::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

// Only shuts the socket down. The reader notices, closes it and clears client_fd_, so connected()
// may still be true for a moment after this returns.
void test_sender::drop_connection() {
    std::lock_guard lock(mutex_);
    if (client_fd_ >= 0)
        ::shutdown(client_fd_, SHUT_RDWR);
}

std::vector<received_text> test_sender::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

void test_sender::clear_texts() {
    std::lock_guard lock(mutex_);
    texts_.clear();
}

std::string test_sender::latest_text(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    for (auto t = texts_.rbegin(); t != texts_.rend(); ++t) {
        if (t->text.rfind(prefix, 0) == 0)
            return t->text;
    }
    return {};
}

// Counts the texts already stored as well as new ones, so it returns at once if enough are there.
// Call clear_texts first to wait for a fresh one.
bool test_sender::wait_for_text(const std::string& prefix, int timeout_ms, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        std::size_t n = 0;
        for (const auto& t : texts_)
            n += t.text.rfind(prefix, 0) == 0 ? 1 : 0;
        return n >= count;
    });
}

bool test_sender::send_raw(const std::vector<uint8_t>& bytes) {
    // The send lock is held from picking the descriptor to the last byte: the reader closes
    // a connection only under it.
    std::lock_guard send_lock(send_mutex_);
    // mutex_ is held just long enough to copy the descriptor, so a slow write does not keep the
    // readers from storing texts.
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = client_fd_;
    }
    if (fd < 0)
        return false;
    return write_all(fd, bytes.data(), bytes.size());
}

bool test_sender::send_message(uint16_t type, uint16_t version,
                               const std::vector<uint8_t>& extension,
                               const std::vector<uint8_t>& payload, bool scramble) {
    return send_raw(serialize_message(type, version, extension, payload, scramble));
}

bool test_sender::send_text(const std::string& text, uint16_t version, int64_t timecode) {
    return send_raw(text_message(text, version, timecode));
}

bool test_sender::send_video(const video_frame_spec& spec, const std::vector<uint8_t>& payload) {
    return send_message(net::message_video, spec.version, video_extension(spec), payload);
}

bool test_sender::send_audio(const audio_frame_spec& spec, const std::vector<uint8_t>& payload) {
    return send_message(net::message_audio, spec.version, audio_extension(spec), payload);
}

}  // namespace qiv::test
