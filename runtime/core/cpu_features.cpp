// Reads the processor's SIMD features once, checking what the operating system saves.
#include "core/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace qiv::core {

namespace {

// Turns raw CPUID and XCR0 readings into the sse41, avx and avx2 flags in two steps: read_cpuid
// gathers the registers, and cpu_features_from decides from those values alone.
// detected_cpu_features joins the two and keeps the result in a function-local static, while
// cpu_is_supported repeats both steps. On other architectures the readings stay zero, so no flag
// is set.
constexpr uint32_t leaf1_ecx_sse41 = 1u << 19;
constexpr uint32_t leaf1_ecx_osxsave = 1u << 27;
constexpr uint32_t leaf1_ecx_avx = 1u << 28;
constexpr uint32_t leaf7_ebx_bmi1 = 1u << 3;
constexpr uint32_t leaf7_ebx_avx2 = 1u << 5;
constexpr uint32_t leaf7_ebx_bmi2 = 1u << 8;
// XCR0: the OS saves the SSE (bit 1) and the upper YMM halves (bit 2).
constexpr uint64_t xcr0_sse_ymm = 0x6;

#if defined(__x86_64__) || defined(__i386__)
uint64_t read_xcr0() {
    uint32_t eax = 0;
    uint32_t edx = 0;
    // XGETBV raises an invalid-opcode fault unless OSXSAVE is set, so the caller tests that bit
    // first.
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}
#endif

}  // namespace

cpu_features cpu_features_from(const cpuid_readings& r) {
    cpu_features f;
    if (r.max_leaf <= 0)
        return f;
    f.sse41 = (r.leaf1_ecx & leaf1_ecx_sse41) != 0;
    // Both state bits must be set: an xcr0 of 0x2 masks to 0x2, not 0x6, and avx stays false.
    const bool os_ymm =
        (r.leaf1_ecx & leaf1_ecx_osxsave) != 0 && (r.xcr0 & xcr0_sse_ymm) == xcr0_sse_ymm;
    f.avx = os_ymm && (r.leaf1_ecx & leaf1_ecx_avx) != 0;
    if (r.max_leaf >= 7) {
        const uint32_t need = leaf7_ebx_avx2 | leaf7_ebx_bmi1 | leaf7_ebx_bmi2;
        // Building on f.avx carries the YMM check over to AVX2.
        f.avx2 = f.avx && (r.leaf7_ebx & need) == need;
    }
    return f;
}

cpuid_readings read_cpuid() {
    cpuid_readings r;
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, eax, ebx, ecx, edx);
    r.max_leaf = static_cast<int32_t>(eax);
    if (r.max_leaf <= 0)
        return r;
    __cpuid(1, eax, ebx, ecx, edx);
    r.leaf1_ecx = ecx;
    if (r.max_leaf >= 7) {
        // Leaf 7 has sub-leaves, so ECX must be given as 0.
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        r.leaf7_ebx = ebx;
    }
    if ((r.leaf1_ecx & leaf1_ecx_osxsave) != 0)
        r.xcr0 = read_xcr0();
#endif
    return r;
}

const cpu_features& detected_cpu_features() {
    static const cpu_features features = cpu_features_from(read_cpuid());
    return features;
}

bool cpu_is_supported() {
    return cpu_features_from(read_cpuid()).sse41;
}

namespace {
// Read once while the library loads, before any decoder exists.
[[maybe_unused]] const bool features_read_at_load = (detected_cpu_features(), true);
}  // namespace

}  // namespace qiv::core
