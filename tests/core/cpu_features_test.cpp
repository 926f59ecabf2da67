// Tests of the processor feature tiers.
#include <gtest/gtest.h>

#include "core/cpu_features.hpp"

using qiv::core::cpu_features_from;
using qiv::core::cpuid_readings;

namespace {
// Positions in two registers of the CPUID instruction: the first line is ECX of leaf 1, the second
// EBX of leaf 7.
constexpr uint32_t sse41 = 1u << 19, osxsave = 1u << 27, avx = 1u << 28;
constexpr uint32_t bmi1 = 1u << 3, avx2 = 1u << 5, bmi2 = 1u << 8;
}  // namespace

// Each tier builds on the one before. AVX also needs OSXSAVE and an operating system that saves
// the YMM registers; AVX2 also needs leaf 7 to exist and BMI2 to be present.
TEST(CpuFeatures, TiersFollowProcessorAndOperatingSystemSupport) {
    struct row {
        const char* what;
        // In order: highest standard leaf, leaf 1 ECX, leaf 7 EBX, and the register states the
        // system saves. There, bit 1 is SSE and bit 2 YMM, so 7 allows AVX and 3 does not.
        cpuid_readings r;
        bool sse41, avx, avx2;
    };
    const row rows[] = {
        {"no standard leaves",
         {0, sse41 | avx | osxsave, avx2 | bmi1 | bmi2, 6},
         false,
         false,
         false},
        {"baseline only", {7, sse41, 0, 0}, true, false, false},
        {"AVX2 machine", {13, sse41 | osxsave | avx, avx2 | bmi1 | bmi2, 7}, true, true, true},
        {"AVX present but the OS does not save YMM",
         {13, sse41 | osxsave | avx, avx2 | bmi1 | bmi2, 3},
         true,
         false,
         false},
        {"AVX present without OSXSAVE",
         {13, sse41 | avx, avx2 | bmi1 | bmi2, 7},
         true,
         false,
         false},
        {"AVX2 reported but highest leaf below 7",
         {6, sse41 | osxsave | avx, avx2 | bmi1 | bmi2, 7},
         true,
         true,
         false},
        {"AVX without AVX2", {13, sse41 | osxsave | avx, bmi1 | bmi2, 7}, true, true, false},
        {"AVX2 without BMI2", {13, sse41 | osxsave | avx, avx2 | bmi1, 7}, true, true, false},
    };
    for (const auto& row : rows) {
        const auto f = cpu_features_from(row.r);
        EXPECT_EQ(f.sse41, row.sse41) << row.what;
        EXPECT_EQ(f.avx, row.avx) << row.what;
        EXPECT_EQ(f.avx2, row.avx2) << row.what;
    }
}

TEST(CpuFeatures, ThisMachineIsConsistent) {
    const auto& f = qiv::core::detected_cpu_features();
    EXPECT_TRUE(!f.avx2 || f.avx);
    EXPECT_EQ(f.sse41, qiv::core::cpu_is_supported());
    // Comparing addresses shows that both calls return the same object.
    EXPECT_EQ(&f, &qiv::core::detected_cpu_features()) << "read once";
}
