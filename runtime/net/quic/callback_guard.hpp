#pragma once
// The one guard around every callback of the QUIC layer: ngtcp2's callbacks into the layer
// and the layer's calls of its users' callbacks. An exception must neither unwind through
// ngtcp2's frames nor stop the layer halfway through ending a stream or a connection. The
// guard of ngtcp2's callbacks also counts those running on each thread: ngtcp2 forbids
// reading a packet, writing one and deleting the connection inside them, so that work is
// posted, and what the tests run (built with QIV_QUIC_CALLBACK_CHECK) ends the process when
// such a call is made inside one anyway. That check is a unit of its own, built both ways:
// the library that is installed never has it.

#include <ngtcp2/ngtcp2.h>

#include <utility>

#include "core/api_guard.hpp"

namespace wyq_quic::details {

// Runs `body` through the runtime's one exception guard; false when it threw, and the
// exception is dropped.
template <class Body>
bool guarded(Body&& body) noexcept {
    return qiv::core::call_or(false, [&] {
        std::forward<Body>(body)();
        return true;
    });
}

// ngtcp2 callbacks running on the calling thread.
int ngtcp2_callback_depth() noexcept;
bool inside_ngtcp2_callback() noexcept;

class ngtcp2_callback_scope {
public:
    ngtcp2_callback_scope() noexcept;
    ~ngtcp2_callback_scope();
    ngtcp2_callback_scope(const ngtcp2_callback_scope&) = delete;
    ngtcp2_callback_scope& operator=(const ngtcp2_callback_scope&) = delete;
};

// The body of an ngtcp2 callback: counted, and an exception from a caller's callback
// becomes a callback failure, with which the connection fails with an internal error.
template <class Body>
int ngtcp2_callback(Body&& body) noexcept {
    ngtcp2_callback_scope inside;
    int result = NGTCP2_ERR_CALLBACK_FAILURE;
    guarded([&] { result = body(); });
    return result;
}

// Before every ngtcp2 call that must not run inside its callbacks; `call` names it.
void expect_outside_ngtcp2_callback(const char* call) noexcept;

// What happens when such a call is made inside one: the process ends where the check is
// built in (callback_check.cpp), nothing happens elsewhere.
void ngtcp2_called_inside_callback(const char* call) noexcept;

}  // namespace wyq_quic::details
