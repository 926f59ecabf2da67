// The instruction tier the decoder kernels run in, from the runtime's masked
// processor-flag word (core/cpu_features.hpp), shared with the colour library.
#pragma once

namespace qiv::quorvex {

enum class qvx_tier : int { automatic = -1, scalar = 0, sse41 = 1, avx = 2, avx2 = 3 };

struct qvx_kernel_table;

// The best tier this processor supports, whatever the mask: AVX only with the YMM state
// enabled by the operating system, AVX2 only with BMI2 as well (the AVX2 DC decoders use
// it).
qvx_tier qvx_detected_tier();

// Test hook: narrows the shared processor-flag mask to the flags of `tier` (scalar: none,
// so the reference kernels); `automatic` passes every flag again. Decoders set up after
// the call use that tier, and so does the colour library.
void qvx_force_tier(qvx_tier tier);

// The tier the processor-flag word allows now.
qvx_tier qvx_active_tier();

// The kernel table of a tier (scalar: the reference kernels).
const qvx_kernel_table& qvx_kernels_for(qvx_tier tier);

}  // namespace qiv::quorvex
