// Shares QUIC connections between streams and gathers accepted connections.
#include "net/quic/connection_manager.hpp"

#include "net/quic/connection_impl.hpp"

namespace wyq_quic::details {

// Streams to one remote end share a connection through counted entries. Opening a stream takes a
// use of a matching entry, or opens a new connection, then waits for its state to settle; the
// stream's release gives the use back. Accepted connections join the same list already connected.
// Connection callbacks set the state, drop closed entries and pass peer streams to the one
// handler. The list and the handler have separate locks, and each entry has one for its state. The
// manager must be owned by a shared_ptr, as the callbacks are built from shared_from_this.
std::shared_ptr<connection_manager_type> connection_manager_type::create(library_type* library) {
    if (library == nullptr)
        return nullptr;
    return std::shared_ptr<connection_manager_type>(new connection_manager_type(*library));
}

connection_manager_type::~connection_manager_type() {
    close_all();
}

void connection_manager_type::close_all() {
    clear_stream_handler();
    std::list<entry> entries;
    {
        std::lock_guard lock(list_mutex_);
        entries = std::move(list_);
        list_.clear();
    }
    // Closed without list_mutex_ held: a closed callback may call remove, which takes that same
    // non-recursive mutex.
    for (auto& e : entries)
        e->connection.close();
}

uint64_t connection_manager_type::set_stream_handler(stream_handler handler) {
    std::lock_guard lock(handler_lock_);
    handler_ = std::move(handler);
    // The number grows with each install: if two calls returned 1 and 2, clear_stream_handler(1)
    // leaves the second handler in place.
    return ++handler_number_;
}

void connection_manager_type::clear_stream_handler() {
    // Destroyed here, after the lock was let go.
    const stream_handler old = take_stream_handler(std::nullopt);
}

void connection_manager_type::clear_stream_handler(uint64_t installed) {
    const stream_handler old = take_stream_handler(installed);
}

connection_manager_type::stream_handler connection_manager_type::take_stream_handler(
    std::optional<uint64_t> installed) {
    // on_new_stream holds this lock while the handler runs, so clearing from another thread waits
    // until that call is over.
    std::lock_guard lock(handler_lock_);
    if (installed && *installed != handler_number_)
        return nullptr;
    stream_handler old = std::move(handler_);
    handler_ = nullptr;
    return old;
}

size_t connection_manager_type::connection_count() {
    std::lock_guard lock(list_mutex_);
    return list_.size();
}

bool connection_manager_type::matches(const entry& e,
                                      const connection_type::info_type& wanted) const {
    const auto have = e->connection.info();
    if (have.encrypted != wanted.encrypted || have.send_buffering != wanted.send_buffering ||
        have.stream_scheduling != wanted.stream_scheduling) {
        return false;
    }
    // An unspecified local address on either side fits any other. The remote host must be the
    // same, and a wanted port of 0 accepts whatever port the connection has.
    const bool local_ok = quic_address_is_any(wanted.local) || quic_address_is_any(have.local) ||
                          quic_address_same_host(wanted.local, have.local);
    const bool remote_ok = quic_address_same_host(wanted.remote, have.remote) &&
                           (quic_address_port(wanted.remote) == 0 ||
                            quic_address_port(wanted.remote) == quic_address_port(have.remote));
    return local_ok && remote_ok;
}

std::shared_ptr<stream_impl> connection_manager_type::open_stream(
    const connection_type::info_type& wanted) {
    entry chosen;
    bool opened_here = false;
    {
        std::lock_guard lock(list_mutex_);
        for (auto& e : list_) {
            // An entry without uses is being shut down but stays listed until it closes, so it
            // must not be taken again. A pending one may be taken; its new user waits below.
            if (e->uses != 0 && matches(e, wanted)) {
                chosen = e;
                ++e->uses;
                break;
            }
        }
        if (!chosen) {
            // Port 0 can find a listed connection but gives no port to open a new one to.
            if (quic_address_port(wanted.remote) == 0)
                return nullptr;
            chosen = std::make_shared<managed_connection_type>();
            chosen->connection = connection_type(&library_, wanted);
            chosen->uses = 1;
            list_.push_back(chosen);
            opened_here = true;
        }
    }
    if (opened_here) {
        // The connection's callbacks must not keep the manager alive: destroying the
        // manager is what closes its connections.
        std::weak_ptr<connection_manager_type> weak = shared_from_this();
        const bool opened =
            chosen->connection.open([chosen] { set_state(chosen, 1); },
                                    [weak, chosen](const connection_type::closed_reason_type&) {
                                        set_state(chosen, 2);
                                        if (auto self = weak.lock())
                                            self->remove(chosen);
                                    },
                                    [weak, chosen](stream_type& stream) {
                                        if (auto self = weak.lock())
                                            self->on_new_stream(chosen, stream);
                                    });
        // State 2 also wakes callers that picked this entry while it was pending; the wait below
        // then returns at once.
        if (!opened)
            on_closed(chosen);
    }
    uint32_t state;
    {
        std::unique_lock lock(chosen->state_mutex);
        // There is no time limit, so the caller must not be on the thread that has to deliver the
        // connected or closed callback.
        chosen->state_signal.wait(lock, [&] { return chosen->state != 0; });
        state = chosen->state;
    }
    if (state != 1) {
        release(chosen);
        return nullptr;
    }
    auto stream = std::make_shared<stream_impl>(chosen->connection.impl(), -1, nullptr);
    std::weak_ptr<connection_manager_type> weak = shared_from_this();
    stream->set_released([weak, chosen] {
        if (auto self = weak.lock())
            self->release(chosen);
    });
    return stream;
}

void connection_manager_type::release(const entry& e) {
    bool last = false;
    {
        std::lock_guard lock(list_mutex_);
        // Only the step from 1 to 0 shuts the connection down, and that happens after the lock is
        // let go. The entry leaves the list later, when it closes.
        if (e->uses > 0 && --e->uses == 0)
            last = true;
    }
    if (last)
        e->connection.shutdown();
}

void connection_manager_type::set_state(const entry& e, uint32_t state) {
    std::lock_guard lock(e->state_mutex);
    e->state = state;
    e->state_signal.notify_all();
}

void connection_manager_type::remove(const entry& e) {
    std::lock_guard lock(list_mutex_);
    // Compares pointers, so an entry already gone, for example after close_all, is simply not
    // found.
    list_.remove(e);
}

void connection_manager_type::on_closed(const entry& e) {
    set_state(e, 2);
    remove(e);
}

void connection_manager_type::on_new_stream(const entry&, stream_type& stream) {
    std::lock_guard lock(handler_lock_);
    if (handler_)
        handler_(stream);
}

void connection_manager_type::on_new_connection(connection_type& connection) {
    auto e = std::make_shared<managed_connection_type>();
    e->connection = connection_type(connection.release());
    e->state = 1;
    // No stream gives this use back, so open_stream can borrow an accepted connection (1 to 2 and
    // back to 1) without its release shutting it down.
    e->uses = 1;
    {
        std::lock_guard lock(list_mutex_);
        // Listed before open, so that a close reported during open finds the entry to remove.
        list_.push_back(e);
    }
    std::weak_ptr<connection_manager_type> weak = shared_from_this();
    e->connection.open(
        nullptr,
        [weak, e](const connection_type::closed_reason_type&) {
            if (auto self = weak.lock())
                self->on_closed(e);
        },
        [weak, e](stream_type& stream) {
            if (auto self = weak.lock())
                self->on_new_stream(e, stream);
        });
}

}  // namespace wyq_quic::details
