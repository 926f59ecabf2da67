/*
 * Callbacks record what happens on each end under a mutex, and tests block on that record instead
 * of sleeping. The server listens on a loopback port, the client is constructed with that port,
 * and both use a waiter for the hand-over: callbacks write through change(), tests read through
 * wait(). A byte generator supplies payloads that a test can recompute for comparison. Teardown
 * order matters at both ends, since the callbacks capture the object that owns the state.
 */
#pragma once
// Both ends of a QUIC connection on loopback for the layer's tests: a server that takes
// every connection and stream and keeps what arrives, and a client connection.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/quic/connection.hpp"
#include "net/quic/library.hpp"
#include "net/quic/stream.hpp"

namespace qiv::test {

using wyq_quic::connection_type;
using wyq_quic::listener_type;
using wyq_quic::quic_address_parse;
using wyq_quic::quic_address_port;
using wyq_quic::stream_type;
using wyq_quic::details::library_type;

// Waits (without a fixed sleep) until a predicate over shared state holds.
struct waiter {
    std::mutex mutex;
    std::condition_variable signal;
    template <class Predicate>
    bool wait(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping and after each wake-up, so a change made before
        // the call is not missed. The result is false if it still fails at the limit. It runs with
        // the mutex held, so it must not call wait() or change() on the same waiter.
        return signal.wait_for(lock, limit, predicate);
    }
    // Notifies under the lock: the waiter may be destroyed as soon as it can lock.
    template <class Change>
    void change(Change change) {
        std::lock_guard lock(mutex);
        change();
        signal.notify_all();
    }
};

// A server that takes every connection and every stream and keeps what arrives.
struct recording_server {
    // Declared first so that it is destroyed last, after the listener and connections created from
    // it.
    std::unique_ptr<library_type> library;
    listener_type listener;
    waiter state;
    std::vector<connection_type> connections;
    std::vector<std::unique_ptr<stream_type>> streams;
    // Bytes of all streams in the order their callbacks ran; with several streams sending at once,
    // their chunks can interleave.
    std::vector<uint8_t> received;
    int streams_ended = 0;
    int connections_closed = 0;
    std::string protocol;
    // Runs inside a stream's receive callback after the bytes were kept.
    using bytes_hook = std::function<void(stream_type&, uint32_t length)>;
    // Const and set before the listener starts, so callbacks read it without the lock.
    const bytes_hook on_bytes;

    explicit recording_server(bool take_streams = true, uint32_t max_connections = 1024,
                              bytes_hook hook = nullptr,
                              const wyq_quic::details::peer_bounds& bounds = {})
        : library(library_type::create({wyq_quic::details::media_protocol}, 2, bounds)),
          on_bytes(std::move(hook)) {
        listener_type::config_type config;
        quic_address_parse(config.address, "127.0.0.1:0");
        config.max_connections = max_connections;
        listener = listener_type(library.get(), config);
        EXPECT_TRUE(listener.start([this, take_streams](connection_type& incoming) {
            connection_type taken(incoming.release());
            auto* raw = taken.impl().get();
            taken.open([this, raw] { (void)raw; },
                       [this](const connection_type::closed_reason_type&) {
                           state.change([this] { ++connections_closed; });
                       },
                       [this, take_streams](stream_type& stream) {
                           // Returning here leaves the stream with the caller: it is neither
                           // opened nor kept, and nothing it carries is recorded.
                           if (!take_streams)
                               return;
                           auto kept = std::make_unique<stream_type>(std::move(stream));
                           // Moving the unique_ptr into the vector later leaves the stream object
                           // where it is, so this pointer stays valid for the hook.
                           stream_type* raw_stream = kept.get();
                           kept->open([this] { state.change([this] { ++streams_ended; }); },
                                      [this, raw_stream](const uint8_t* data, uint32_t length) {
                                          state.change([&] {
                                              received.insert(received.end(), data, data + length);
                                          });
                                          // Called after the lock is released, so the hook may
                                          // itself use the state.
                                          if (on_bytes)
                                              on_bytes(*raw_stream, length);
                                          return length;
                                      });
                           state.change([&] { streams.push_back(std::move(kept)); });
                       });
            state.change([&] { connections.push_back(std::move(taken)); });
        }));
    }
    ~recording_server() {
        // Moved out under the lock but destroyed outside it: a callback that runs during teardown
        // takes the same mutex in change(). Streams go before the connections that carry them.
        std::vector<std::unique_ptr<stream_type>> s;
        std::vector<connection_type> c;
        state.change([&] {
            s = std::move(streams);
            c = std::move(connections);
        });
        s.clear();
        c.clear();
        listener.stop();
    }
    // The constructor binds to port 0, which lets the system choose, so clients have to ask here.
    uint16_t port() const { return quic_address_port(listener.config().address); }
};

struct client_side {
    std::unique_ptr<library_type> library =
        library_type::create({wyq_quic::details::media_protocol});
    connection_type connection;
    waiter state;
    bool connected = false;
    bool closed = false;
    std::chrono::steady_clock::time_point closed_at;
    connection_type::closed_reason_type reason;

    explicit client_side(uint16_t port) {
        connection_type::info_type info;
        quic_address_parse(info.remote, "127.0.0.1:" + std::to_string(port));
        connection = connection_type(library.get(), info);
        EXPECT_TRUE(connection.open([this] { state.change([this] { connected = true; }); },
                                    [this](const connection_type::closed_reason_type& r) {
                                        state.change([&] {
                                            // All three fields change under one lock, so a test
                                            // that has waited for closed also finds the time and
                                            // reason filled in.
                                            closed = true;
                                            closed_at = std::chrono::steady_clock::now();
                                            reason = r;
                                        });
                                    },
                                    nullptr));
    }
    // The connection's callbacks use the state below it: the connection ends first.
    ~client_side() { connection.close(); }
};

inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    // The shifted term keeps the bytes from repeating every 256: with seed 1, bytes 0 and 256 are
    // both 7, but byte 512 is 8. Misplaced blocks are thus easier to detect. Seeds that differ by
    // 256 give the same bytes.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return bytes;
}

}  // namespace qiv::test
