// The entry into the macroblock pipeline, called once per macroblock row.
#include "quorvex/pipeline.hpp"

#include <cstring>

#include "quorvex/drivers/mb_driver.hpp"

namespace qiv::quorvex {

bool qvx_format_has_driver(int format_code) {
    return qvx_layout_for_format(format_code) != nullptr;
}

void qvx_decode_mb_row(qvx_slice_context& ctx) {
    // DC prediction restarts at mid grey on every row, so rows decode independently.
    if (ctx.eight_bit_dc()) {
        for (int16_t& p : ctx.dc_pred)
            p = 128;
        ctx.dequant[0] = 128;
    } else {
        for (int16_t& p : ctx.dc_pred)
            p = 1024;
    }
    std::memset(ctx.alpha_rowpred, 0xFF, sizeof ctx.alpha_rowpred);
    if (const qvx_mb_layout* layout = qvx_layout_for_format(ctx.format_code))
        qvx_decode_mb_row_generic(ctx, *layout);
}

}  // namespace qiv::quorvex
