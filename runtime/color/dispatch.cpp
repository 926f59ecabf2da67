// Chooses the instruction tier of the row kernels once, from the processor's features.
#include "color/cpu_tier.hpp"
#include "color/kernel_table.hpp"

namespace qiv::color {

const char* tier_name(tier t) {
    switch (t) {
        case tier::scalar: return "scalar";
        case tier::sse41: return "sse41";
        case tier::avx: return "avx";
        case tier::avx2: return "avx2";
    }
    return "unknown";
}

tier active_tier() {
    static const tier chosen = highest_supported_tier();
    return chosen;
}

const kernel_table* kernels_for(tier t) {
    if (static_cast<int>(t) > static_cast<int>(active_tier())) return nullptr;
    switch (t) {
        case tier::scalar: return &scalar_kernels();
        case tier::sse41: return &tier_sse41::kernels();
        case tier::avx: return &tier_avx::kernels();
        case tier::avx2: return &tier_avx2::kernels();
    }
    return nullptr;
}

const kernel_table& active_kernels() {
    static const kernel_table& table = *kernels_for(active_tier());
    return table;
}

}  // namespace qiv::color
