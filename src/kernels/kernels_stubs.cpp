// Kernel tables for instruction sets this build does not contain.
#include "kernels/impl.h"

namespace quarn::kernels::detail {
#if !defined(__x86_64__)
const IsaKernels* avx2_kernels() { return nullptr; }
const IsaKernels* avx512_kernels() { return nullptr; }
#endif
#if !defined(__aarch64__)
const IsaKernels* neon_kernels() { return nullptr; }
const IsaKernels* neondot_kernels() { return nullptr; }
#endif
}  // namespace quarn::kernels::detail
