// For tests only: the greedy-generation goldens under tests/golden/parity/
// (written by tools/make_parity_goldens.py) and the random-weight model each
// one describes in its "model" block.
#pragma once

#include <stdexcept>
#include <string>

#include "inference_step/golden_json.h"
#include "tensor/types.h"
#include "util/test_paths.h"
#include "vantor/random_model.h"

namespace quarn::testing {

inline Json read_parity_golden(const std::string& name) {
  return JsonReader::parse_file(source_dir() + "/tests/golden/parity/" + name + ".json");
}

inline vantor::RandomModelSpec parity_model_spec(const Json& m) {
  vantor::RandomModelSpec s;
  s.arch = m["arch"].string;
  s.vocab_path = shared_dir() + "/vocab/" + m["vocab"].string;
  auto t = type_from_name(m["type"].string);
  if (!t) throw std::runtime_error("golden names an unknown type " + m["type"].string);
  s.type = *t;
  s.hidden = m["hidden"].u32();
  s.layers = m["layers"].u32();
  s.heads = m["heads"].u32();
  s.kv_heads = m["kv_heads"].u32();
  s.ffn = m["ffn"].u32();
  s.ctx = m["ctx"].u32();
  s.seed = static_cast<uint64_t>(m["seed"].num());
  s.tied = m["tied"].boolean;
  return s;
}

}  // namespace quarn::testing
