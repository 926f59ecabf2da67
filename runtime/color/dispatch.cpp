// Chooses the instruction tier of the row kernels once, from the processor's features.
#include "color/kernel_table.hpp"
#include "core/cpu_features.hpp"

namespace qiv::color {

const char* tier_name(tier t) {
    switch (t) {
        case tier::scalar:
            return "scalar";
        case tier::sse41:
            return "sse41";
        case tier::avx:
            return "avx";
        case tier::avx2:
            return "avx2";
    }
    return "unknown";
}

namespace {

tier highest_supported_tier() {
    const core::cpu_features& f = core::detected_cpu_features();
    if (f.avx2)
        return tier::avx2;
    if (f.avx)
        return tier::avx;
    if (f.sse41)
        return tier::sse41;
    return tier::scalar;
}

}  // namespace

tier active_tier() {
    static const tier chosen = highest_supported_tier();
    return chosen;
}

const kernel_table* kernels_for(tier t) {
    if (static_cast<int>(t) > static_cast<int>(active_tier()))
        return nullptr;
    switch (t) {
        case tier::scalar:
            return &scalar_kernels();
        case tier::sse41:
            return &tier_sse41::kernels();
        case tier::avx:
            return &tier_avx::kernels();
        case tier::avx2:
            return &tier_avx2::kernels();
    }
    return nullptr;
}

const kernel_table& active_kernels() {
    static const kernel_table& table = *kernels_for(active_tier());
    return table;
}

}  // namespace qiv::color
