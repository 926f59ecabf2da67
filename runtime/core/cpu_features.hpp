// Processor features, read once when the runtime is loaded. The SIMD dispatchers of the
// colour and decoder libraries pick their tier from these flags; the AVX and AVX2 tiers
// are only offered when the operating system saves the YMM registers, so a processor that
// has AVX but runs without OS support gets the baseline tier instead of an illegal
// instruction.
#pragma once

#include <cstdint>

namespace qiv::core {

// Raw processor identification readings.
struct cpuid_readings {
    int32_t max_leaf = 0;    // leaf 0, EAX
    uint32_t leaf1_ecx = 0;  // leaf 1, ECX
    uint32_t leaf7_ebx = 0;  // leaf 7 sub-leaf 0, EBX (0 when max_leaf < 7)
    uint64_t xcr0 = 0;       // XGETBV(0) when OSXSAVE is set, else 0
};

struct cpu_features {
    bool sse41 = false;
    bool avx = false;   // AVX with OS support for the YMM state
    bool avx2 = false;  // AVX2, BMI1 and BMI2, with OS support for the YMM state
};

// The features that readings describe (pure; used by the detection and by tests).
cpu_features cpu_features_from(const cpuid_readings& readings);

// Reads the processor of this machine.
cpuid_readings read_cpuid();

// The features of this machine, detected once at load.
const cpu_features& detected_cpu_features();

inline bool cpu_has_sse41() {
    return detected_cpu_features().sse41;
}
inline bool cpu_has_avx() {
    return detected_cpu_features().avx;
}
inline bool cpu_has_avx2() {
    return detected_cpu_features().avx2;
}

// The processor-flag word the SIMD dispatchers of colour and Quorvex choose their tier
// from: the detected features, as bits, with a mask applied. Tests narrow the mask to run
// a lower tier (or none: the scalar reference); the default mask passes every flag.
enum cpu_flag : uint32_t {
    cpu_flag_sse41 = 1u << 0,
    cpu_flag_avx = 1u << 1,
    cpu_flag_avx2 = 1u << 2,
};
inline constexpr uint32_t cpu_flags_all = ~uint32_t{0};
uint32_t cpu_flags();
void set_cpu_flags_mask(uint32_t mask);

// SIMD tiers as levels: 0 none (scalar), 1 SSE4.1, 2 AVX, 3 AVX2. A tier needs the flags
// of the tiers below it as well.
int cpu_tier_level(uint32_t flags);
// The flags a mask needs to allow up to `level`.
uint32_t cpu_flags_up_to(int level);

// The runtime's supported-processor check: SSE4.1 present. Reads the processor on every
// call.
bool cpu_is_supported();

}  // namespace qiv::core
