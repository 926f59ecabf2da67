// Chooses the instruction tier of the row kernels from the masked processor-flag word.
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

// The cast relies on core::cpu_tier_level numbering its levels as the tier enum does, from 0 for
// scalar to 3 for avx2.
tier active_tier() {
    return static_cast<tier>(core::cpu_tier_level(core::cpu_flags()));
}

const kernel_table* kernels_for(tier t) {
    // Tiers compare by enum order: with sse41 (1) active, a request for avx (2) yields nullptr, so
    // callers must test the result.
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
    // The dereference relies on kernels_for accepting the active tier itself.
    return *kernels_for(active_tier());
}

}  // namespace qiv::color
