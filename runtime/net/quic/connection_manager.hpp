#pragma once
// Keeps the QUIC connections of one process in one list and shares them. The sending
// side asks for a stream to a remote end: a live connection with the same settings is
// reused, or one is opened and waited for; a connection whose last stream is gone is
// shut down. The receiving side gives it every connection its listener accepts and
// installs one handler for every stream a peer opens.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "net/quic/connection.hpp"
#include "net/quic/stream.hpp"

namespace wyq_quic::details {

class library_type;
class stream_impl;

class connection_manager_type : public std::enable_shared_from_this<connection_manager_type> {
public:
    struct managed_connection_type {
        connection_type connection;
        std::mutex state_mutex;
        std::condition_variable state_signal;
        uint32_t state = 0;  // 0 pending, 1 connected, 2 closed
        uint32_t uses = 0;   // guarded by the manager's list mutex
    };
    using stream_handler = std::function<void(stream_type&)>;

    static std::shared_ptr<connection_manager_type> create(library_type* library);
    // Closes every connection; not on a worker thread.
    ~connection_manager_type();
    // What the destructor does, for an owner whose share may not be the last: no handler
    // runs after it returns and every connection it held has ended.
    void close_all();

    // Returns what names this handler to clear_stream_handler.
    uint64_t set_stream_handler(stream_handler handler);
    void clear_stream_handler();
    // Clears the handler only while it is the one `set_stream_handler` named so: an owner
    // that ends must not clear the handler of the one that came after it.
    void clear_stream_handler(uint64_t installed);
    // A stream (not yet opened) on a connected connection to info.remote, or null.
    std::shared_ptr<stream_impl> open_stream(const connection_type::info_type& info);
    void on_new_connection(connection_type& connection);
    size_t connection_count();

private:
    explicit connection_manager_type(library_type& library) : library_(library) {}
    using entry = std::shared_ptr<managed_connection_type>;
    // Moves the handler out (when `installed` names it, or always without one).
    stream_handler take_stream_handler(std::optional<uint64_t> installed);
    static void set_state(const entry& e, uint32_t state);
    void remove(const entry& e);
    void on_closed(const entry& e);
    void on_new_stream(const entry& e, stream_type& stream);
    void release(const entry& e);
    bool matches(const entry& e, const connection_type::info_type& wanted) const;

    library_type& library_;
    std::recursive_mutex handler_lock_;
    stream_handler handler_;
    uint64_t handler_number_ = 0;
    std::mutex list_mutex_;
    std::list<entry> list_;
};

}  // namespace wyq_quic::details
