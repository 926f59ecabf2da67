#include "color/cpu_tier.hpp"

#include "core/cpu_features.hpp"

namespace qiv::color {

tier highest_supported_tier() {
    const core::cpu_features& f = core::detected_cpu_features();
    if (f.avx2) return tier::avx2;
    if (f.avx) return tier::avx;
    if (f.sse41) return tier::sse41;
    return tier::scalar;
}

}  // namespace qiv::color
