// The relay run: find the source, receive it and keep the encoder fed until shutdown or
// until the encoder ends.
#pragma once

#include "args.hpp"

namespace tolvrane {

// The worker's whole relay run on the calling thread; returns the worker's exit status.
// Errors of the encoder command, the process start and the wait for the encoder leave
// as std::exception (after everything started has been stopped and released).
int run_qiv_native(const Args& args);

}  // namespace tolvrane
