#include "quorvex/cpu_tier.hpp"

#include <cpuid.h>

#include <atomic>
#include <cstdint>

namespace qiv::quorvex {
namespace {

uint64_t read_xcr0() {
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}

qvx_tier detect() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return qvx_tier::scalar;
    if (!(c & bit_SSE4_1)) return qvx_tier::scalar;
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    const bool avx = (c & bit_AVX) != 0 && osxsave && (read_xcr0() & 6) == 6;
    if (!avx) return qvx_tier::sse41;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2) && (b & bit_BMI2)) {
        return qvx_tier::avx2;
    }
    return qvx_tier::avx;
}

std::atomic<int> forced{static_cast<int>(qvx_tier::automatic)};

}  // namespace

qvx_tier qvx_detected_tier() {
    static const qvx_tier tier = detect();
    return tier;
}

void qvx_force_tier(qvx_tier tier) { forced.store(static_cast<int>(tier)); }

qvx_tier qvx_active_tier() {
    const int f = forced.load();
    const int detected = static_cast<int>(qvx_detected_tier());
    if (f == static_cast<int>(qvx_tier::automatic)) return qvx_detected_tier();
    return static_cast<qvx_tier>(f < detected ? f : detected);
}

}  // namespace qiv::quorvex
