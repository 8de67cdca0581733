// The decoder families, one file each in this folder; registry.cpp maps
// general.architecture names to them.
#pragma once

#include <memory>

#include "model/arch.h"

namespace quarn {

#define QUARN_FAMILIES(X) \
  X(llama)                \
  X(mistral3)             \
  X(phi2)                 \
  X(phi3)                 \
  X(qwen2)                \
  X(qwen3)                \
  X(qwen3moe)             \
  X(qwen35)               \
  X(qwen35moe)            \
  X(gemma)                \
  X(gemma2)               \
  X(gemma3)               \
  X(gemma4)               \
  X(falcon)               \
  X(bert)

#define QUARN_DECLARE_FAMILY(name) std::unique_ptr<Architecture> make_##name();
QUARN_FAMILIES(QUARN_DECLARE_FAMILY)
#undef QUARN_DECLARE_FAMILY
// Families whose name is not an identifier.
std::unique_ptr<Architecture> make_nomic_bert();

}  // namespace quarn
