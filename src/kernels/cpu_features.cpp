/*
 * Detects processor features once, turns them into the kernel families this build can run, and
 * picks the family to use. cpu_features() caches a single detect() result. isa_supported() checks
 * that result against each family's requirements for the compiled architecture. best_isa() caches
 * the highest supported family, which QUARN_ISA may only lower. amx_usable() combines the AMX
 * feature bits with an AVX-512 check and, on Linux, a one-time permission request to the kernel.
 * Every result is a function-local static, so it is fixed for the life of the process.
 */
#include "kernels/cpu_features.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif
#if defined(__x86_64__) && defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace quarn::kernels {
namespace {

#if defined(__x86_64__)
// xgetbv with ECX = 0 reads XCR0, the register of the register states the OS has enabled. It runs
// only after OSXSAVE is confirmed, because the instruction needs that bit.
uint64_t read_xcr0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}
#endif

CpuFeatures detect() {
  CpuFeatures f;
#if defined(__x86_64__)
  unsigned a, b, c, d;
  // If leaf 1 cannot be read, every feature stays false.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool osxsave = (c >> 27) & 1;
  const bool avx = (c >> 28) & 1;
  f.fma = (c >> 12) & 1;
  f.f16c = (c >> 29) & 1;
  // Returning a fresh struct also drops the fma and f16c bits set above, so no AVX-era feature is
  // reported without OS support.
  if (!osxsave || !avx) return CpuFeatures{};
  const uint64_t xcr0 = read_xcr0();
  const bool ymm_os = (xcr0 & 0x6) == 0x6;
  // Every bit of the mask must be set, not just one; this gates only the AVX-512 flags, not AVX2.
  const bool zmm_os = (xcr0 & 0xE6) == 0xE6;
  if (!ymm_os) return CpuFeatures{};
  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  // Leaf 7 is queried only when the CPU reports it; otherwise AVX2, AVX-512 and AMX stay false.
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    f.avx2 = (b >> 5) & 1;
    if (zmm_os) {
      f.avx512f = (b >> 16) & 1;
      f.avx512dq = (b >> 17) & 1;
      f.avx512bw = (b >> 30) & 1;
      f.avx512vl = (b >> 31) & 1;
      f.avx512vnni = (c >> 11) & 1;
    }
    // AMX-TILE (EDX 24) and AMX-INT8 (EDX 25), with the tile
    // configuration and data states (XCR0 bits 17, 18) enabled.
    f.amx_int8 = ((d >> 24) & 1) && ((d >> 25) & 1) && (xcr0 & 0x60000) == 0x60000;
    f.amx_bf16 = f.amx_int8 && ((d >> 22) & 1);  // AMX-BF16 (EDX 22)
    // Subleaf 1 of leaf 7 holds the AVX-VNNI flag.
    __cpuid_count(7, 1, a, b, c, d);
    f.avx_vnni = (a >> 4) & 1;
  }
#elif defined(__aarch64__)
  // NEON is assumed on every aarch64 build. The dot-product flag is read only on Linux, so
  // elsewhere NeonDot is never supported.
  f.neon = true;
#if defined(__linux__)
  unsigned long hw = getauxval(AT_HWCAP);
  f.dotprod = (hw >> 20) & 1;  // HWCAP_ASIMDDP
#endif
#endif
  return f;
}

// Names must match exactly, in lower case. An unknown name sets *ok to false and returns
// Reference, which the caller then ignores.
Isa parse_isa(const char* s, bool* ok) {
  *ok = true;
  if (!std::strcmp(s, "reference")) return Isa::Reference;
  if (!std::strcmp(s, "avx2")) return Isa::Avx2;
  if (!std::strcmp(s, "avx512")) return Isa::Avx512;
  if (!std::strcmp(s, "neon")) return Isa::Neon;
  if (!std::strcmp(s, "neondot")) return Isa::NeonDot;
  *ok = false;
  return Isa::Reference;
}

Isa detect_best() {
  Isa best = Isa::Reference;
  // The loop keeps the last supported family in list order. On x86 that ranks Avx512 above Avx2;
  // on aarch64 it ranks NeonDot above Neon.
  for (Isa i : {Isa::Avx2, Isa::Avx512, Isa::Neon, Isa::NeonDot})
    if (isa_supported(i)) best = i;
  // An unset or empty QUARN_ISA leaves the detected choice alone.
  if (const char* e = std::getenv("QUARN_ISA"); e && *e) {
    bool ok;
    Isa want = parse_isa(e, &ok);
    // The request is taken only if it is valid, supported and not above the detected family by
    // enum order. For example, with Avx512 detected, "avx2" gives Avx2; with Avx2 detected,
    // "avx512" is ignored.
    if (ok && isa_supported(want) && static_cast<int>(want) <= static_cast<int>(best)) best = want;
  }
  return best;
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures f = detect();
  return f;
}

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::Reference: return "reference";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
    case Isa::Neon: return "neon";
    case Isa::NeonDot: return "neondot";
  }
  // Reached only for a value outside the enum.
  return "?";
}

bool isa_supported(Isa isa) {
  const CpuFeatures& f = cpu_features();
  switch (isa) {
    case Isa::Reference: return true;
#if defined(__x86_64__)
    case Isa::Avx2: return f.avx2 && f.fma && f.f16c;
    case Isa::Avx512:
      // VNNI is required as well, so a CPU with AVX-512 F/BW/VL/DQ but no VNNI runs the Avx2
      // family.
      return f.avx2 && f.fma && f.f16c && f.avx512f && f.avx512bw && f.avx512vl && f.avx512dq &&
             f.avx512vnni;
#endif
#if defined(__aarch64__)
    case Isa::Neon: return f.neon;
    case Isa::NeonDot: return f.neon && f.dotprod;
#endif
    // Covers the families of the other architecture, which this build does not contain.
    default: return false;
  }
}

Isa best_isa() {
  static const Isa b = detect_best();
  return b;
}

bool amx_usable() {
  // The lambda runs only on the first call, so setting QUARN_AMX later has no effect.
  static const bool ok = [] {
    // Only the exact value "0" turns AMX off; any other value leaves detection in charge.
    if (const char* e = std::getenv("QUARN_AMX"); e && !std::strcmp(e, "0")) return false;
    if (!cpu_features().amx_int8 || !isa_supported(Isa::Avx512)) return false;
#if defined(__x86_64__) && defined(__linux__)
    // Linux hands the tile data state to a process that asks for it
    // (ARCH_REQ_XCOMP_PERM, feature 18); it refuses when a thread's
    // signal stack is too small for the larger state, and then the
    // kernels keep to VNNI.
    constexpr long kReqXcompPerm = 0x1023, kXfeatureXtiledata = 18;
    // The call returns 0 when the kernel grants tile data to the process. Any failure gives false.
    return syscall(SYS_arch_prctl, kReqXcompPerm, kXfeatureXtiledata) == 0;
#else
    return false;
#endif
  }();
  return ok;
}

}  // namespace quarn::kernels
