// The attention inner loops for aarch64 NEON.
#include "kernels/attention_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "tensor/half.h"

#if defined(__aarch64__)

#include <arm_neon.h>

namespace quarn::kernels::attn_neon {
// Row and vector counts read by the shared body included below; the NEON table uses the same
// counts as AVX2.
constexpr size_t kScoreRows = 2, kAccRows = 4, kAccVecs = 1;
// A 16-float (64-byte) vector-extension type, so the shared body handles one key tile row as a
// single value.
typedef float V16h __attribute__((vector_size(64)));
// Converts 16 halves as four groups of 4, with lanes in memory order, then copies the four
// registers into one 16-lane value.
static inline V16h load_half16(const uint8_t* p) {
  float32x4_t q[4];
  for (int i = 0; i < 4; ++i) q[i] = vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(reinterpret_cast<const uint16_t*>(p) + 4 * i)));
  V16h v;
  std::memcpy(&v, q, 64);
  return v;
}
// Puts the 16-bit pattern in every lane, converts it, and keeps lane 0.
static inline float load_half1(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return vgetq_lane_f32(vcvt_f32_f16(vreinterpret_f16_u16(vdup_n_u16(h))), 0);
}
// Widens int8 to int16 to int32, then converts to float in four groups of four; bytes 0 to 3
// become lanes 0 to 3, and so on.
static inline V16h load_i8x16(const int8_t* p) {
  const int8x16_t b = vld1q_s8(p);
  const int16x8_t lo = vmovl_s8(vget_low_s8(b)), hi = vmovl_s8(vget_high_s8(b));
  float32x4_t q[4] = {vcvtq_f32_s32(vmovl_s16(vget_low_s16(lo))), vcvtq_f32_s32(vmovl_s16(vget_high_s16(lo))),
                      vcvtq_f32_s32(vmovl_s16(vget_low_s16(hi))), vcvtq_f32_s32(vmovl_s16(vget_high_s16(hi)))};
  V16h v;
  std::memcpy(&v, q, 64);
  return v;
}
#include "kernels/attention_body.inc"
}  // namespace quarn::kernels::attn_neon

namespace quarn::kernels::detail {
// The table is built on the first call and then returned by address every time.
const AttnKernels* attn_kernels_neon() {
  static const AttnKernels t = attn_neon::make_table();
  return &t;
}
}  // namespace quarn::kernels::detail

#else

namespace quarn::kernels::detail {
// On builds for other architectures, callers get null.
const AttnKernels* attn_kernels_neon() { return nullptr; }
}  // namespace quarn::kernels::detail

#endif
