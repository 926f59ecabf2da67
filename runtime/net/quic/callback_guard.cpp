// The per-thread count of ngtcp2 callbacks, and the check of ngtcp2's calls against it.
#include "net/quic/callback_guard.hpp"

namespace wyq_quic::details {
namespace {

thread_local int callback_depth = 0;

}  // namespace

int ngtcp2_callback_depth() noexcept {
    return callback_depth;
}

bool inside_ngtcp2_callback() noexcept {
    return callback_depth > 0;
}

ngtcp2_callback_scope::ngtcp2_callback_scope() noexcept {
    ++callback_depth;
}

ngtcp2_callback_scope::~ngtcp2_callback_scope() {
    --callback_depth;
}

void expect_outside_ngtcp2_callback(const char* call) noexcept {
    if (callback_depth > 0)
        ngtcp2_called_inside_callback(call);
}

}  // namespace wyq_quic::details
