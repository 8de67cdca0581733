// What the processor we run on can do, detected once at run time, and the
// instruction-set level the kernels use. The default build targets the
// baseline ISA; faster code paths are compiled per function and chosen here.
#pragma once

#include <string_view>

namespace quarn::kernels {

struct CpuFeatures {
  // x86-64
  bool avx2 = false, fma = false, f16c = false;
  bool avx512f = false, avx512bw = false, avx512vl = false, avx512dq = false;
  bool avx512vnni = false, avx_vnni = false;
  bool amx_int8 = false;  // AMX tiles with int8 products, enabled by the OS
  bool amx_bf16 = false;  // and with bf16 products
  // aarch64
  bool neon = false, dotprod = false;
};

const CpuFeatures& cpu_features();

// Kernel families, from the portable reference code up.
enum class Isa {
  Reference,  // plain C++, any machine
  Avx2,       // AVX2 + FMA + F16C
  Avx512,     // AVX-512 F/BW/VL/DQ + VNNI
  Neon,       // aarch64 NEON (baseline)
  NeonDot,    // NEON with the dot-product extension
};

std::string_view isa_name(Isa isa);

// True when this build contains the code for `isa` and the CPU runs it.
bool isa_supported(Isa isa);

// The fastest supported family. The environment variable QUARN_ISA
// ("reference", "avx2", "avx512", "neon", "neondot") lowers it, for
// comparisons; an unsupported or unknown value is ignored.
Isa best_isa();

// Whether the AVX-512 prompt kernels may use the AMX tile unit: the CPU has
// it, the OS saves its state, and this process was granted it (asked once,
// here). QUARN_AMX=0 turns it off, for comparisons.
bool amx_usable();

}  // namespace quarn::kernels
