// For tests only: the greedy-generation goldens under tests/golden/parity/
// (written by tools/make_parity_goldens.py) and the random-weight model each
// one describes in its "model" block.
#pragma once

#include <stdexcept>
#include <string>

#include "inference_step/golden_json.h"
#include "tensor/types.h"
#include "util/test_paths.h"
#include "model/fixture.h"
#include "vantor/random_model.h"

namespace quarn::testing {

// Parses the golden named name under the parity directory. A missing file or malformed JSON
// throws.
inline Json read_parity_golden(const std::string& name) {
  return JsonReader::parse_file(source_dir() + "/tests/golden/parity/" + name + ".json");
}

// Every key read here is required: operator[] throws on a missing one. tied is false unless the
// JSON value is the literal true. Vocabulary names resolve under the shared directory.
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
  // The seed passes through a double, so it is exact only up to 2^53.
  s.seed = static_cast<uint64_t>(m["seed"].num());
  s.tied = m["tied"].boolean;
  return s;
}

// The fixture a golden's "model" block describes (written from the family's
// own declarations). Vocabulary names are files under `vocab_dir`.
inline FixtureSpec fixture_spec(const Json& m, const std::string& vocab_dir) {
  // Unlike parity_model_spec, tied, head_dim and the other optional keys keep FixtureSpec's
  // defaults when absent.
  FixtureSpec s;
  s.arch = m["arch"].string;
  s.vocab_path = vocab_dir + "/" + m["vocab"].string;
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
  if (m.has("tied")) s.tied = m["tied"].boolean;
  if (m.has("head_dim")) s.head_dim = m["head_dim"].u32();
  if (m.has("rot_dims")) s.rot_dims = m["rot_dims"].u32();
  if (m.has("rope_base")) s.rope_base = m["rope_base"].num();
  if (m.has("eps")) s.eps = m["eps"].num();
  if (m.has("peak")) s.peak = static_cast<float>(m["peak"].num());
  if (m.has("optional"))
    for (const Json& o : m["optional"].array) s.optional.push_back(o.string);
  if (m.has("keys"))
    for (const auto& member : m["keys"].object) {
      const Json& v = member.value;
      FixtureKey k;
      k.suffix = member.key;
      if (v.has("u32")) k.kind = FixtureKey::Kind::U32, k.number = v["u32"].num();
      else if (v.has("f32")) k.kind = FixtureKey::Kind::F32, k.number = v["f32"].num();
      else if (v.has("bool")) k.kind = FixtureKey::Kind::Bool, k.number = v["bool"].boolean ? 1 : 0;
      else if (v.has("i32s")) {
        k.kind = FixtureKey::Kind::I32Array;
        for (const Json& x : v["i32s"].array) k.ints.push_back(static_cast<int32_t>(x.num()));
      } else if (v.has("bools")) {
        k.kind = FixtureKey::Kind::BoolArray;
        // Booleans are stored as 1 or 0 in ints, the same field the i32 arrays use.
        for (const Json& x : v["bools"].array) k.ints.push_back(x.boolean ? 1 : 0);
      }
      else k.kind = FixtureKey::Kind::Str, k.text = v["str"].string;
      s.keys.push_back(std::move(k));
    }
  return s;
}

}  // namespace quarn::testing
