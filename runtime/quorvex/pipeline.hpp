// The one entry into the macroblock pipeline: called once per macroblock row.
#pragma once

#include "quorvex/slice_context.hpp"

namespace qiv::quorvex {

// Resets the row's predictors and hands the row to the driver of ctx.format_code. Format
// codes without a driver decode nothing and leave the position unchanged.
void qvx_decode_mb_row(qvx_slice_context& ctx);

}  // namespace qiv::quorvex
