// Random-weight models in the real tensor layout of an architecture, with
// the tokenizer of a real vocabulary file: fixtures for tests and
// benchmarks. The same spec always gives the same bytes.
#pragma once

#include <cstdint>
#include <string>

#include "tensor/types.h"
#include "util/result.h"

namespace quarn::vantor {

struct RandomModelSpec {
  std::string arch = "llama";  // llama | qwen2
  std::string vocab_path;      // GGUF whose tokenizer.* keys are copied
  TensorType type = TensorType::F32;  // projections, embeddings and output head
  uint32_t hidden = 64, layers = 2, heads = 4, kv_heads = 2, ffn = 128, ctx = 512;
  double rope_base = 0;  // 0: the architecture's usual base
  double rms_eps = 0;    // 0: the architecture's usual epsilon
  uint64_t seed = 1;
  // Standard deviation of the logits; larger values separate the top choice.
  float peak = 5.0f;
  bool tied = false;  // no output.weight: the embedding table is the head
  // tokenizer.chat_template when not empty (in place of the vocabulary's).
  std::string chat_template;
};

Status write_random_model(const RandomModelSpec& spec, const std::string& path);

}  // namespace quarn::vantor
