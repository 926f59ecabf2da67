// The instruction tier the decoder kernels run in, read once from the processor.
#pragma once

namespace qiv::quorvex {

enum class qvx_tier : int { automatic = -1, scalar = 0, sse41 = 1, avx = 2, avx2 = 3 };

// The best tier this processor supports, from the runtime's processor features: AVX only
// with the YMM state enabled by the operating system, AVX2 only with BMI2 as well (the
// AVX2 DC decoders use it).
qvx_tier qvx_detected_tier();

// Test hook: decode every later slice with the kernels of `tier` (scalar: the reference
// kernels); `automatic` restores the detected tier. A tier above the detected one is
// clamped to it.
void qvx_force_tier(qvx_tier tier);

// The tier slices use now.
qvx_tier qvx_active_tier();

}  // namespace qiv::quorvex
