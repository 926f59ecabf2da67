// Maps the masked processor-flag word to the decoder's instruction tier and kernel table.
#include "quorvex/cpu_tier.hpp"

#include <cstdint>

#include "core/cpu_features.hpp"
#include "quorvex/kernels/kernel_table.hpp"

namespace qiv::quorvex {
qvx_tier qvx_detected_tier() {
    const core::cpu_features& f = core::detected_cpu_features();
    if (f.avx2 && f.avx)
        return qvx_tier::avx2;
    if (f.avx)
        return qvx_tier::avx;
    if (f.sse41)
        return qvx_tier::sse41;
    return qvx_tier::scalar;
}

void qvx_force_tier(qvx_tier tier) {
    core::set_cpu_flags_mask(tier == qvx_tier::automatic
                                 ? core::cpu_flags_all
                                 : core::cpu_flags_up_to(static_cast<int>(tier)));
}

qvx_tier qvx_active_tier() {
    return static_cast<qvx_tier>(core::cpu_tier_level(core::cpu_flags()));
}

const qvx_kernel_table& qvx_kernels_for(qvx_tier tier) {
    switch (tier) {
        case qvx_tier::sse41:
            return tier_sse41::kernel_table;
        case qvx_tier::avx:
            return tier_avx::kernel_table;
        case qvx_tier::avx2:
            return tier_avx2::kernel_table;
        default:
            return scalar::kernel_table;
    }
}

}  // namespace qiv::quorvex
