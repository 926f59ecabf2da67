// The relay run: find the source, receive it and keep the encoder fed until shutdown or
// until the encoder ends.
#pragma once

#include <cstdint>

#include "args.hpp"

namespace tolvrane {

// The worker's whole relay run on the calling thread; returns the worker's exit status.
// Errors of the encoder command, the process start and the wait for the encoder leave
// as std::exception (after everything started has been stopped and released).
int run_qiv_native(const Args& args);

// The worker's exit status from the encoder's: 0, 130 and 143 read as 0, and so does 255
// when the worker itself interrupted the encoder (this encoder's status for that stop).
int worker_exit_status(std::int32_t encoder_status, bool interrupted_by_worker);

}  // namespace tolvrane
