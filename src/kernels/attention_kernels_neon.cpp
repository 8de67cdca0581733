// The attention inner loops for aarch64 NEON.
#include "kernels/attention_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "tensor/half.h"

#if defined(__aarch64__)

#include <arm_neon.h>

namespace quarn::kernels::attn_neon {
constexpr size_t kScoreRows = 4, kAccRows = 4, kAccVecs = 1;
typedef float V16h __attribute__((vector_size(64)));
static inline V16h load_half16(const uint8_t* p) {
  float32x4_t q[4];
  for (int i = 0; i < 4; ++i) q[i] = vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(reinterpret_cast<const uint16_t*>(p) + 4 * i)));
  V16h v;
  std::memcpy(&v, q, 64);
  return v;
}
#include "kernels/attention_body.inc"
}  // namespace quarn::kernels::attn_neon

namespace quarn::kernels::detail {
const AttnKernels* attn_kernels_neon() {
  static const AttnKernels t = attn_neon::make_table();
  return &t;
}
}  // namespace quarn::kernels::detail

#else

namespace quarn::kernels::detail {
const AttnKernels* attn_kernels_neon() { return nullptr; }
}  // namespace quarn::kernels::detail

#endif
