// The one entry into the macroblock pipeline: called once per macroblock row.
#pragma once

#include "quorvex/slice_context.hpp"

namespace qiv::quorvex {

// True when a driver decodes this format code; the others decode nothing.
bool qvx_format_has_driver(int format_code);

// Installs the kernel slots of the context's format, tier, output kind, DC precision, alpha
// plane and row height (`rows` below 16 or not). False for a format code without a driver
// or an output kind no kernel serves; rows are then not decoded.
bool qvx_install_kernels(qvx_slice_context& ctx);

// Resets the row's predictors and hands the row to the driver of ctx.format_code. Format
// codes without a driver decode nothing and leave the position unchanged.
void qvx_decode_mb_row(qvx_slice_context& ctx);

}  // namespace qiv::quorvex
