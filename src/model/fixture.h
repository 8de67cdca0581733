// Random-weight model files of any family, for tests, benchmarks and the
// parity goldens: the tensors are the ones the family itself binds (its own
// declarations, recorded by running its load), the metadata the keys it
// reads, the tokenizer copied from a vocabulary file. The same spec always
// gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tensor/types.h"
#include "util/result.h"

namespace quarn {

struct FixtureKey {
  std::string suffix;  // after "{arch}."
  enum class Kind { U32, F32, Str, I32Array, BoolArray, Bool } kind = Kind::U32;
  double number = 0;
  std::string text;
  std::vector<int32_t> ints;  // I32Array, BoolArray (0 / 1)
};

struct FixtureSpec {
  std::string arch = "llama";
  std::string vocab_path;             // GGUF whose tokenizer.* keys are copied
  TensorType type = TensorType::F32;  // projections, embeddings and output head
  uint32_t hidden = 64, layers = 2, heads = 4, kv_heads = 2, ffn = 128, ctx = 512;
  uint32_t head_dim = 0;   // 0: hidden / heads (key_length is written when set)
  uint32_t rot_dims = 0;   // 0: the head dimension
  double rope_base = 10000.0;
  double eps = 1e-5;
  uint64_t seed = 1;
  float peak = 5.0f;       // standard deviation of the logits
  bool tied = false;       // no output.weight (families that allow it)
  std::vector<std::string> optional;  // optional tensors to write (name substrings)
  std::vector<FixtureKey> keys;       // further metadata of the family
};

Status write_fixture_model(const FixtureSpec& spec, const std::string& path);

}  // namespace quarn
