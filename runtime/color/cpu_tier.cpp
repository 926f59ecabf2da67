#include "color/cpu_tier.hpp"

namespace qiv::color {

tier highest_supported_tier() {
    // The compiler's feature test includes the operating system's support for the AVX
    // register state.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) return tier::avx2;
    if (__builtin_cpu_supports("avx")) return tier::avx;
    if (__builtin_cpu_supports("sse4.1")) return tier::sse41;
    return tier::scalar;
}

}  // namespace qiv::color
