// Picks the instruction tier of the Quorvex decoder kernels from the processor.
#include "quorvex/cpu_tier.hpp"

#include <atomic>

#include "core/cpu_features.hpp"

namespace qiv::quorvex {
namespace {

// The processor's best tier is worked out once and kept; each query then weighs it against a
// forced tier that can change at any time.
qvx_tier detect() {
    const core::cpu_features& f = core::detected_cpu_features();
    if (f.avx2 && f.avx)
        return qvx_tier::avx2;
    if (f.avx)
        return qvx_tier::avx;
    if (f.sse41)
        return qvx_tier::sse41;
    return qvx_tier::scalar;
}

std::atomic<int> forced{static_cast<int>(qvx_tier::automatic)};

}  // namespace

qvx_tier qvx_detected_tier() {
    // Initialised on the first call only, even when threads race here.
    static const qvx_tier tier = detect();
    return tier;
}

void qvx_force_tier(qvx_tier tier) {
    forced.store(static_cast<int>(tier));
}

qvx_tier qvx_active_tier() {
    const int f = forced.load();
    const int detected = static_cast<int>(qvx_detected_tier());
    if (f == static_cast<int>(qvx_tier::automatic))
        return qvx_detected_tier();
    // The smaller value wins, so forcing avx2 where sse41 was detected yields sse41; this needs
    // enumerators that rise with capability.
    return static_cast<qvx_tier>(f < detected ? f : detected);
}

}  // namespace qiv::quorvex
