#include "quorvex/pipeline.hpp"

#include <cstring>

#include "quorvex/drivers/mb_driver.hpp"

namespace qiv::quorvex {

bool qvx_format_has_driver(int format_code) {
    return format_code == qvx_format_422;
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
    switch (ctx.format_code) {
        case qvx_format_422:
            qvx_decode_mb_row_mode2(ctx);
            break;
        default:
            break;  // no driver for this format
    }
}

}  // namespace qiv::quorvex
