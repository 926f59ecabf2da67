// The QUIC receive endpoint with the process's QUIC device, receiver and server.
#include "net/quic/quic_receive.hpp"

#include <cstring>
#include <shared_mutex>

#include "net/network_message.hpp"
#include "net/quic/connection_manager.hpp"
#include "net/quic/library.hpp"

namespace QIV_quic {
namespace {

constexpr uint32_t stream_key_mask = 0x5A17C3E9u;
constexpr uint8_t stream_key_constant[12] = {0x51, 0x49, 0x56, 0x2D, 0x71, 0x75,
                                             0x69, 0x63, 0x2D, 0x6B, 0x65, 0x79};
constexpr uint32_t consumed_everything = 0xFFFFFFFFu;
// Streams that have not yet sent their whole key. A peer may open thousands of streams with
// a byte each; beyond this many the oldest waiting stream is closed, as a receiver has only
// a few of its own endpoints waiting for a stream at any time.
constexpr size_t max_streams_awaiting_key = 64;

// Finds the live object a weak slot still yields, or makes one, under the slot's lock.
template <class Object, class Make>
std::shared_ptr<Object> get_or_create(std::shared_mutex& lock, std::weak_ptr<Object>& slot,
                                      Make make) {
    std::unique_lock guard(lock);
    if (auto live = slot.lock())
        return live;
    auto made = make();
    slot = made;
    return made;
}

}  // namespace

stream_key stream_value_scramble(uint32_t id) {
    stream_key key{};
    const uint32_t masked = id ^ stream_key_mask;
    for (int i = 0; i < 4; ++i)
        key[static_cast<size_t>(i)] = static_cast<uint8_t>(masked >> (8 * i));
    std::memcpy(key.data() + 4, stream_key_constant, sizeof stream_key_constant);
    return key;
}

namespace details {

device_impl_type::device_impl_type() {
    library_ = wyq_quic::details::library_type::create(
        wyq_quic::details::quic_alpn_list(wyq_quic::details::media_protocol), 4);
    if (library_)
        manager_ = wyq_quic::details::connection_manager_type::create(library_.get());
}

device_impl_type::~device_impl_type() {
    // The manager's connections end before the threads they run on, and here: a callback
    // running on a worker thread now may hold the manager a moment longer and would
    // otherwise close them there, waiting for threads that are stopping.
    if (manager_)
        manager_->close_all();
    manager_.reset();
    library_.reset();
}

std::shared_ptr<device_impl_type> device_impl_type::get() {
    static std::shared_mutex lock;
    static std::weak_ptr<device_impl_type> slot;
    return get_or_create(lock, slot, [] { return std::make_shared<device_impl_type>(); });
}

struct receiver_impl_type::incoming {
    wyq_quic::stream_type stream;
    stream_key key{};
    uint32_t received = 0;
};

receiver_impl_type::receiver_impl_type(std::shared_ptr<device_impl_type> device)
    : device_(std::move(device)) {}

namespace {

struct end_hook {
    std::mutex mutex;
    std::function<void()> hook;
};

end_hook& receiver_end_hook() {
    static end_hook hook;
    return hook;
}

}  // namespace

void receiver_impl_type::set_end_hook_for_testing(std::function<void()> hook) {
    auto& at = receiver_end_hook();
    std::lock_guard lock(at.mutex);
    at.hook = std::move(hook);
}

receiver_impl_type::~receiver_impl_type() {
    std::function<void()> hook;
    {
        auto& at = receiver_end_hook();
        std::lock_guard lock(at.mutex);
        hook = at.hook;
    }
    if (hook)
        hook();
    // The process's next receiver may have installed its handler since this one's last
    // holder let go: only this receiver's own is cleared.
    if (!device_->failed())
        device_->manager()->clear_stream_handler(stream_handler_);
    std::vector<std::shared_ptr<incoming>> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(pending_);
        keys_.clear();
    }
    for (auto& stream : pending)
        stream->stream.close();
}

std::shared_ptr<receiver_impl_type> receiver_impl_type::get() {
    static std::shared_mutex lock;
    static std::weak_ptr<receiver_impl_type> slot;
    return get_or_create(lock, slot, [] {
        auto receiver = std::make_shared<receiver_impl_type>(device_impl_type::get());
        if (!receiver->failed()) {
            std::weak_ptr<receiver_impl_type> weak = receiver;
            receiver->stream_handler_ = receiver->device_->manager()->set_stream_handler(
                [weak](wyq_quic::stream_type& stream) {
                    if (auto self = weak.lock())
                        self->on_new_stream(stream);
                });
        }
        return receiver;
    });
}

bool receiver_impl_type::register_key(const stream_key& key, take_stream_fn take) {
    std::lock_guard lock(mutex_);
    return keys_.emplace(key, std::move(take)).second;
}

void receiver_impl_type::unregister_key(const stream_key& key) {
    take_stream_fn old;
    {
        std::lock_guard lock(mutex_);
        const auto found = keys_.find(key);
        if (found == keys_.end())
            return;
        old = std::move(found->second);
        keys_.erase(found);
    }
}

void receiver_impl_type::on_new_stream(wyq_quic::stream_type& stream) {
    auto pending = std::make_shared<incoming>();
    pending->stream = std::move(stream);
    std::shared_ptr<incoming> evicted;
    {
        std::lock_guard lock(mutex_);
        if (pending_.size() >= max_streams_awaiting_key) {
            evicted = std::move(pending_.front());
            pending_.erase(pending_.begin());
        }
        pending_.push_back(pending);
    }
    // Closed outside the lock: its close callback takes the lock.
    if (evicted)
        evicted->stream.close();
    std::weak_ptr<receiver_impl_type> weak = weak_from_this();
    std::weak_ptr<incoming> weak_pending = pending;
    pending->stream.open(
        [weak, weak_pending] {
            auto self = weak.lock();
            auto closed = weak_pending.lock();
            if (!self || !closed)
                return;
            std::lock_guard lock(self->mutex_);
            std::erase(self->pending_, closed);
        },
        [weak, pending](const uint8_t* data, uint32_t length) -> uint32_t {
            auto self = weak.lock();
            if (!self)
                return consumed_everything;
            return self->read_key(pending, data, length);
        });
}

uint32_t receiver_impl_type::read_key(const std::shared_ptr<incoming>& pending, const uint8_t* data,
                                      uint32_t length) {
    const uint32_t copied =
        std::min<uint32_t>(length, static_cast<uint32_t>(pending->key.size()) - pending->received);
    if (copied != 0)  // a zero-length buffer that only carries the end has no pointer to copy from
        std::memcpy(pending->key.data() + pending->received, data, copied);
    pending->received += copied;
    if (pending->received < pending->key.size())
        return copied;
    std::unique_lock lock(mutex_);
    const auto found = keys_.find(pending->key);
    const auto waiting = std::find(pending_.begin(), pending_.end(), pending);
    if (found == keys_.end()) {
        lock.unlock();
        // An unknown key, or one whose registration served a stream already.
        pending->stream.close();
        return consumed_everything;
    }
    // A registration serves one stream, even one that is no longer waiting for it.
    take_stream_fn take = std::move(found->second);
    keys_.erase(found);
    if (waiting == pending_.end()) {
        lock.unlock();
        take = nullptr;
        pending->stream.close();
        return consumed_everything;
    }
    pending_.erase(waiting);
    take(pending->stream);
    const bool taken = !pending->stream.valid();
    lock.unlock();
    if (!taken) {
        pending->stream.close();
        return consumed_everything;
    }
    return copied;
}

server_impl_type::server_impl_type(std::shared_ptr<device_impl_type> device, uint32_t first_port)
    : device_(std::move(device)) {
    if (device_->failed())
        return;
    using Processing::QIV::Plugins::Lib::strings::unique_name;
    for (uint32_t port = first_port; port <= 65535; ++port) {
        char key[64];
        std::snprintf(key, sizeof key, "WYQ_QIV_QUIC_SERVER_V5_%u", port);
        unique_name name = unique_name::acquire_key(key);
        if (!name.acquired()) {
            if (name.held_elsewhere())
                continue;
            return;
        }
        wyq_quic::listener_type::config_type config;
        wyq_quic::quic_address_set_port(config.address, static_cast<uint16_t>(port));
        // Accepted connections skip 1-RTT encryption.
        config.encrypted = false;
        auto listener = std::make_unique<wyq_quic::listener_type>(device_->library(), config);
        bool in_use = false;
        if (listener->valid() && listener->start(*device_->manager(), &in_use)) {
            listener_ = std::move(listener);
            name_ = std::move(name);
            return;
        }
        if (!in_use) {
            name_ = std::move(name);
            return;
        }
    }
}

server_impl_type::~server_impl_type() {
    if (listener_ && !device_->failed())
        listener_->stop();
    listener_.reset();
    name_.release();
}

bool server_impl_type::failed() const {
    return device_->failed() || !listener_;
}

uint16_t server_impl_type::port() const {
    return listener_ ? wyq_quic::quic_address_port(listener_->config().address) : 0;
}

std::shared_ptr<server_impl_type> server_impl_type::get() {
    static std::shared_mutex lock;
    // Once made, the server and its port last until the process exits.
    static std::shared_ptr<server_impl_type> server;
    std::unique_lock guard(lock);
    if (!server)
        server = std::make_shared<server_impl_type>(device_impl_type::get());
    return server;
}

}  // namespace details

void receive_type::quic_receive_start(const stream_key& key, buffer_destination_type* destination) {
    auto receiver = details::receiver_impl_type::get();
    auto server = details::server_impl_type::get();
    {
        std::lock_guard lock(mutex_);
        failed_ = true;
        destination_ = destination;
        stream_.reset();
        receiver_ = receiver;
        server_ = server;
        framer_ = std::make_unique<message_framer>(destination);
        key_ = key;
        if (receiver->failed() || server->failed())
            return;
        port_ = server->port();
    }
    // Registered outside the endpoint's lock: the key reader takes the receiver's lock
    // first and this endpoint's second. A key registered twice would hand its stream to
    // the wrong endpoint, so a duplicate fails this start.
    if (!receiver->register_key(key,
                                [this](wyq_quic::stream_type& stream) { take_stream(stream); }))
        return;
    std::lock_guard lock(mutex_);
    registered_ = true;
    failed_ = false;
}

bool receive_type::quic_receive_failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void receive_type::take_stream(wyq_quic::stream_type& stream) {
    std::lock_guard lock(mutex_);
    if (stream_)
        return;
    stream_ = std::make_unique<wyq_quic::stream_type>(std::move(stream));
    stream_->open(
        [this] { quic_stream_closed(); },
        [this](const uint8_t* data, uint32_t length) { return quic_stream_read(data, length); });
}

uint32_t message_framer::read(const uint8_t* data, uint32_t length, bool& oversized) {
    oversized = false;
    if (length_bytes_ < 4) {
        if (length == 0)
            return 0;
        const uint32_t copied = std::min<uint32_t>(4 - length_bytes_, length);
        for (uint32_t i = 0; i < copied; ++i)
            length_ |= uint32_t{data[i]} << (8 * (length_bytes_ + i));
        length_bytes_ += copied;
        if (length_bytes_ == 4) {
            if (length_ > qiv::net::max_message_total) {
                // Nothing a sender may send is this large: refused before anything begins.
                oversized = true;
                length_bytes_ = 0;
                length_ = 0;
                return 0;
            }
            accepted_ = destination_->begin(length_);
            if (length_ == 0) {
                if (accepted_)
                    destination_->end(true);
                accepted_ = false;
                length_bytes_ = 0;
            }
        }
        return copied;
    }
    const uint32_t taken = std::min(length_, length);
    if (accepted_ && taken > 0 && !qiv::net::offer_all(*destination_, data, taken))
        accepted_ = false;
    length_ -= taken;
    if (length_ > 0)
        return taken;
    if (accepted_)
        destination_->end(true);
    length_bytes_ = 0;
    accepted_ = false;
    return taken;
}

void message_framer::stream_ended() {
    if (accepted_)
        destination_->end(false);
    length_bytes_ = 0;
    length_ = 0;
    accepted_ = false;
}

uint32_t receive_type::quic_stream_read(const uint8_t* data, uint32_t length) {
    bool oversized = false;
    const uint32_t taken = framer_->read(data, length, oversized);
    if (!oversized)
        return taken;
    std::lock_guard lock(mutex_);
    failed_ = true;
    if (stream_)
        stream_->close();
    return consumed_everything;
}

void receive_type::quic_stream_closed() {
    {
        std::lock_guard lock(mutex_);
        failed_ = true;
    }
    framer_->stream_ended();
}

void receive_type::quic_receive_stop() {
    std::shared_ptr<details::receiver_impl_type> receiver;
    bool registered;
    {
        std::lock_guard lock(mutex_);
        receiver = receiver_;
        registered = registered_;
        registered_ = false;
    }
    if (receiver && registered)
        receiver->unregister_key(key_);
    // No stream can be taken any more; one taken before is ours to close.
    std::unique_ptr<wyq_quic::stream_type> stream;
    std::shared_ptr<details::server_impl_type> server;
    {
        std::lock_guard lock(mutex_);
        stream = std::move(stream_);
        receiver_.reset();
        server = std::move(server_);
    }
    if (stream)
        stream->close();
    server.reset();
    receiver.reset();
    stream.reset();
}

}  // namespace QIV_quic
