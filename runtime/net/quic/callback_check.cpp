// The tests' check of ngtcp2's contract: a call it forbids inside its callbacks ends the
// process. Built with QIV_QUIC_CALLBACK_CHECK into what the tests run, and without it into
// the library that is installed, where such a call is left to ngtcp2.
#include <cstdio>
#include <cstdlib>

#include "net/quic/callback_guard.hpp"

namespace wyq_quic::details {

void ngtcp2_called_inside_callback([[maybe_unused]] const char* call) noexcept {
#ifdef QIV_QUIC_CALLBACK_CHECK
    std::fprintf(stderr, "QUIC: %s called inside an ngtcp2 callback\n", call);
    std::abort();
#endif
}

}  // namespace wyq_quic::details
