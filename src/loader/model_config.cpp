/*
 * Turns a GGUF file's metadata, from either of two readers, into a MetadataMap of seven value
 * kinds, then derives a ModelConfig from that map. Each metadata_from overload converts every
 * entry through its own converter, so read_model_config and the meta_* getters never see which
 * reader was used. read_model_config picks the architecture from general.architecture and builds
 * every later key from that name as stored. It fills each field from the file or a default, then
 * builds the per-layer attention layout. config_lines, dual_rope_params and dual_rope_line only
 * format or re-read what the map and the configuration already hold.
 */
#include "loader/model_config.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "util/text.h"

namespace quarn {
namespace {

// Converts one value from the standard reader. Every integer of 32 bits or fewer lands in the
// uint32 alternative, so a signed -2 becomes 0xFFFFFFFE, and 64-bit integers of either sign go to
// the uint64 alternative, so -1 becomes all ones. Arrays always keep their length, and keep their
// elements as doubles only when the array is short enough and holds neither strings nor arrays.
MetaValue from_standard(const vantor::GgufValue& g) {
  using vantor::GgufType;
  MetaValue m;
  switch (g.type()) {
    case GgufType::UInt8: case GgufType::UInt16: case GgufType::UInt32:
    case GgufType::Int8: case GgufType::Int16: case GgufType::Int32:
      m.v.emplace<0>(static_cast<uint32_t>(*g.as_int()));
      break;
    case GgufType::UInt64: case GgufType::Int64: m.v.emplace<1>(*g.as_uint()); break;
    case GgufType::Float32: m.v.emplace<2>(std::get<6>(g.v)); break;
    case GgufType::Float64: m.v.emplace<3>(std::get<12>(g.v)); break;
    case GgufType::Bool: m.v.emplace<4>(std::get<7>(g.v)); break;
    case GgufType::Array: {
      const vantor::GgufArray& a = *g.as_array();
      ArrayLen len{a.items.size(), {}};
      // String and nested arrays are excluded up front. An array longer than kMaxArrayValues keeps
      // only its count, which meta_per_layer then reports as not an array of numbers.
      if (a.items.size() <= kMaxArrayValues && a.elem_type != GgufType::String && a.elem_type != GgufType::Array) {
        len.values.reserve(a.items.size());
        for (const vantor::GgufValue& x : a.items) {
          // Booleans count as 1 or 0. Any element without a double reading empties the whole list,
          // so values is either complete or empty, never partial.
          auto d = x.type() == GgufType::Bool ? std::optional<double>(*x.as_bool() ? 1.0 : 0.0) : x.as_double();
          if (!d) {
            len.values.clear();
            break;
          }
          len.values.push_back(*d);
        }
      }
      m.v.emplace<5>(std::move(len));
      break;
    }
    case GgufType::String: m.v.emplace<6>(*g.as_string()); break;
  }
  return m;
}

// Same conversion for the compatibility reader, whose kinds differ: 32-bit signed and unsigned
// values both go to uint32, and Int64 is read as unsigned. A FLOAT64 value reaches this reader as
// its Float32 kind, as the reader test shows.
MetaValue from_compat(const vantor::compat::GgufValue& g) {
  using K = vantor::compat::GgufValue::Kind;
  MetaValue m;
  switch (g.kind()) {
    case K::String: m.v.emplace<6>(*g.as_string()); break;
    case K::UInt32: case K::Int32: m.v.emplace<0>(static_cast<uint32_t>(*g.as_uint())); break;
    case K::Float32: m.v.emplace<2>(*g.as_float()); break;
    case K::Int64: m.v.emplace<1>(*g.as_uint()); break;
    case K::Bool: m.v.emplace<4>(*g.as_bool()); break;
    case K::Array: {
      const auto& items = *g.as_array();
      ArrayLen len{items.size(), {}};
      // There is no element-type filter here: a string element fails every conversion below and
      // empties the list, which gives the same result as the standard reader's check up front.
      if (items.size() <= kMaxArrayValues) {
        for (const auto& x : items) {
          std::optional<double> d;
          // The readings are tried in this order: bool, float, signed Int32, then unsigned. The
          // first one that yields a value is used.
          if (auto b = x.as_bool()) d = *b ? 1.0 : 0.0;
          else if (auto f = x.as_float()) d = *f;
          else if (x.kind() == K::Int32) d = static_cast<double>(*x.as_int());
          else if (auto u = x.as_uint()) d = static_cast<double>(*u);
          if (!d) {
            len.values.clear();
            break;
          }
          len.values.push_back(*d);
        }
      }
      m.v.emplace<5>(std::move(len));
      break;
    }
  }
  return m;
}

// Fallback rope base for when {arch}.rope.freq_base is absent. Gemma, Gemma4, Falcon and Unknown
// all take the default of 10000.
double default_rope_theta(ArchitectureKind a) {
  switch (a) {
    case ArchitectureKind::Llama: return 500000.0;
    case ArchitectureKind::Mistral: return 1000000.0;
    case ArchitectureKind::Phi3: return 10000.0;
    case ArchitectureKind::Phi4: return 10000.0;
    case ArchitectureKind::Qwen2: return 1000000.0;
    default: return 10000.0;
  }
}

// vocab_size: UInt32, UInt64 or ArrayLen of the key; tokenizer.ggml.tokens
// when the key is missing; 32000 otherwise.
uint64_t read_vocab_size(const MetadataMap& m, const std::string& key) {
  // A present key of another type does not fall back to the token array: vocab_size "5" beside 9
  // tokens gives 32000. The token array still works as a source because ArrayLen keeps n even for
  // string arrays.
  const MetaValue* v = m.find(key);
  if (v == nullptr) v = m.find("tokenizer.ggml.tokens");
  if (v == nullptr) return 32000;
  if (auto* a = std::get_if<0>(&v->v)) return *a;
  if (auto* b = std::get_if<1>(&v->v)) return *b;
  if (auto* c = std::get_if<5>(&v->v)) return c->n;
  return 32000;
}

// Text parsed as a decimal floating-point number, all of it.
std::optional<double> parse_double(const std::string& s) {
  if (s.empty()) return std::nullopt;
  const char* begin = s.data();
  const char* end = begin + s.size();
  // A leading plus is skipped only when more text follows and that text does not start with a
  // minus. So "+3e5" parses as 300000, while "+" and "+-1" stay unparsed.
  if (*begin == '+' && s.size() > 1 && s[1] != '-') ++begin;  // from_chars takes no plus sign
  double d = 0;
  auto r = std::from_chars(begin, end, d);
  // Rejects text with anything after the number, such as "1e6x", and anything from_chars reports
  // as an error, including values out of range.
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return d;
}

// Reads a rope base for the dual-rope parameters. It accepts floats the way meta_float does, plus
// a string holding a number; an integer value gives nullopt.
std::optional<double> theta_value(const MetadataMap& m, std::string_view key) {
  const MetaValue* v = m.find(key);
  if (v == nullptr) return std::nullopt;
  if (auto* d = std::get_if<3>(&v->v)) return *d;
  if (auto* f = std::get_if<2>(&v->v)) return static_cast<double>(*f);
  if (auto* s = std::get_if<6>(&v->v)) return parse_double(*s);
  return std::nullopt;
}

}  // namespace

// Each stored key is set in the reader's iteration order, converted by from_standard.
MetadataMap metadata_from(const vantor::GgufContent& content) {
  MetadataMap m;
  for (const auto& [key, value] : content.metadata) m.set(key, from_standard(value));
  return m;
}

MetadataMap metadata_from(const vantor::compat::GgufFile& file) {
  MetadataMap m;
  for (const auto& [key, value] : file.metadata) m.set(key, from_compat(value));
  return m;
}

std::optional<uint64_t> meta_uint(const MetadataMap& m, std::string_view key) {
  const MetaValue* v = m.find(key);
  if (v == nullptr) return std::nullopt;
  if (auto* a = std::get_if<0>(&v->v)) return *a;
  if (auto* b = std::get_if<1>(&v->v)) return *b;
  return std::nullopt;
}

std::optional<double> meta_float(const MetadataMap& m, std::string_view key) {
  const MetaValue* v = m.find(key);
  if (v == nullptr) return std::nullopt;
  if (auto* d = std::get_if<3>(&v->v)) return *d;
  if (auto* f = std::get_if<2>(&v->v)) return static_cast<double>(*f);
  return std::nullopt;
}

std::optional<std::string> meta_str(const MetadataMap& m, std::string_view key) {
  const MetaValue* v = m.find(key);
  if (v == nullptr) return std::nullopt;
  if (auto* s = std::get_if<6>(&v->v)) return *s;
  return std::nullopt;
}

Result<std::optional<std::vector<double>>> meta_per_layer(const MetadataMap& m, const std::string& key, uint64_t n) {
  const MetaValue* v = m.find(key);
  if (v == nullptr) return std::optional<std::vector<double>>{};
  if (const auto* a = std::get_if<5>(&v->v)) {
    if (a->n != n)
      return Error(key + " holds " + std::to_string(a->n) + " values for " + std::to_string(n) + " layers");
    if (a->values.size() != n) return Error(key + " is not an array of numbers");
    return std::optional<std::vector<double>>{a->values};
  }
  if (auto u = meta_uint(m, key)) return std::optional<std::vector<double>>{std::vector<double>(n, static_cast<double>(*u))};
  if (auto f = meta_float(m, key)) return std::optional<std::vector<double>>{std::vector<double>(n, *f)};
  if (const auto* b = std::get_if<4>(&v->v)) return std::optional<std::vector<double>>{std::vector<double>(n, *b ? 1.0 : 0.0)};
  return Error(key + " is neither a number nor an array of numbers");
}

// Each table is indexed by the enum's numeric value, so its entries must stay in the enum's
// declaration order.
std::string_view display_name(ArchitectureKind a) {
  static constexpr std::string_view kNames[] = {"Llama",   "Mistral", "Phi-3",  "Phi-4",  "Qwen2",
                                                "Qwen3.6", "Gemma",   "Gemma4", "Falcon", "Unknown"};
  return kNames[static_cast<size_t>(a)];
}

std::string_view display_name(NormKind n) {
  static constexpr std::string_view kNames[] = {"RMSNorm", "LayerNorm", "GemmaRMSNorm"};
  return kNames[static_cast<size_t>(n)];
}

std::string_view display_name(FfnKind f) {
  static constexpr std::string_view kNames[] = {"SwiGLU", "GeGLU", "DenseMLP", "SigmoidMoE",
                                                "SoftmaxMoE"};
  return kNames[static_cast<size_t>(f)];
}

// Matching is exact after lower-casing, with no trimming or prefix match, so "llama " and "phi2"
// give Unknown.
ArchitectureKind detect_architecture(std::string_view name) {
  std::string n = lower_for_match(name);
  if (n == "llama") return ArchitectureKind::Llama;
  if (n == "mistral") return ArchitectureKind::Mistral;
  if (n == "phi" || n == "phi3") return ArchitectureKind::Phi3;
  if (n == "phi4") return ArchitectureKind::Phi4;
  if (n == "qwen" || n == "qwen2") return ArchitectureKind::Qwen2;
  if (n == "qwen35" || n == "qwen35moe" || n == "qwen3_5" || n == "qwen3.5" || n == "qwen3_6" || n == "qwen3.6")
    return ArchitectureKind::Qwen36;
  if (n == "gemma" || n == "gemma2" || n == "gemma3") return ArchitectureKind::Gemma;
  if (n == "gemma4") return ArchitectureKind::Gemma4;
  if (n == "falcon" || n == "rw") return ArchitectureKind::Falcon;
  return ArchitectureKind::Unknown;
}

Result<ModelConfig> read_model_config(const MetadataMap& m) {
  ModelConfig c;
  auto arch_str = meta_str(m, "general.architecture");
  // A missing or non-string general.architecture falls back to "llama". arch_name keeps the stored
  // spelling, and every key below is built from it, e.g. "LLaMA.block_count", not
  // "llama.block_count".
  c.arch_name = arch_str.value_or("llama");
  c.architecture = detect_architecture(c.arch_name);
  const std::string& a = c.arch_name;
  auto key = [&](const char* suffix) { return a + suffix; };

  // Norm and FFN kinds follow the family. The layout switch further down may still change ffn_kind
  // to SoftmaxMoE.
  switch (c.architecture) {
    case ArchitectureKind::Gemma:
      c.norm_kind = NormKind::GemmaRMSNorm;
      c.ffn_kind = FfnKind::GeGLU;
      break;
    case ArchitectureKind::Gemma4:
      // Norm weights are used as stored; the FFN is GELU-gated (with
      // softmax-routed experts beside it in the MoE models).
      c.norm_kind = NormKind::RMSNorm;
      c.ffn_kind = FfnKind::GeGLU;
      break;
    case ArchitectureKind::Falcon:
      c.norm_kind = NormKind::LayerNorm;
      c.ffn_kind = FfnKind::DenseMLP;
      break;
    default:
      c.norm_kind = NormKind::RMSNorm;
      c.ffn_kind = FfnKind::SwiGLU;
      break;
  }

  c.sliding_window = meta_uint(m, key(".attention.sliding_window"));
  // The prefixed key is tried first. The bare attention.sliding_window is used only when the
  // prefixed one is missing or not an integer.
  if (!c.sliding_window) c.sliding_window = meta_uint(m, "attention.sliding_window");
  if (c.architecture == ArchitectureKind::Phi3)
    c.partial_rope = meta_float(m, key(".rope.partial_factor")).value_or(0.5);

  c.n_layers = meta_uint(m, key(".block_count")).value_or(32);
  c.n_heads = meta_uint(m, key(".attention.head_count")).value_or(32);
  // The KV head count defaults to whatever query head count was read or defaulted on the line
  // above.
  c.n_kv_heads = meta_uint(m, key(".attention.head_count_kv")).value_or(c.n_heads);
  c.hidden_size = meta_uint(m, key(".embedding_length")).value_or(4096);
  c.ffn_size = meta_uint(m, key(".feed_forward_length")).value_or(11008);
  c.vocab_size = read_vocab_size(m, key(".vocab_size"));
  c.rope_theta = meta_float(m, key(".rope.freq_base")).value_or(default_rope_theta(c.architecture));
  c.max_seq_len = meta_uint(m, key(".context_length")).value_or(4096);
  // Presence of the RMS key decides which key is read. If it exists but is not a float,
  // layer_norm_epsilon is not consulted and 1e-5 is used.
  if (m.contains(key(".attention.layer_norm_rms_epsilon")))
    c.norm_eps = meta_float(m, key(".attention.layer_norm_rms_epsilon")).value_or(1e-5);
  else
    c.norm_eps = meta_float(m, key(".attention.layer_norm_epsilon")).value_or(1e-5);
  // Without key_length the width is split across the heads: 4096 / 32 = 128. The max guards
  // against zero heads, so a width of 96 with 0 heads gives 96.
  uint64_t key_length = meta_uint(m, key(".attention.key_length"))
                            .value_or(c.hidden_size / std::max<uint64_t>(c.n_heads, 1));
  c.expert_count = meta_uint(m, key(".expert_count")).value_or(0);
  c.expert_used_count = meta_uint(m, key(".expert_used_count")).value_or(0);

  // Head geometry comes from the file for every architecture.
  c.head_dim = key_length == 0 ? 128 : key_length;
  c.rope_dim = meta_uint(m, key(".rope.dimension_count")).value_or(c.head_dim);

  // The layout holds one entry per layer; a layer count no model comes near
  // would only turn a corrupt file into a huge allocation.
  if (c.n_layers > kMaxLayers)
    return Error(key(".block_count") + " = " + std::to_string(c.n_layers) +
                 " is not a plausible layer count (at most " + std::to_string(kMaxLayers) + ")");
  // n has passed the kMaxLayers check above, so each layout below holds at most that many entries.
  const uint64_t n = c.n_layers;
  switch (c.architecture) {
    case ArchitectureKind::Qwen36: {
      // block_count counts the trunk and the draft (next-token prediction)
      // blocks after it; in the trunk every interval-th layer is attention,
      // the others gated DeltaNet. Draft blocks are attention layers.
      const uint64_t nextn = meta_uint(m, key(".nextn_predict_layers")).value_or(0);
      // A zero interval is clamped to 1, which makes every trunk layer an attention layer.
      const uint64_t interval = std::max<uint64_t>(meta_uint(m, key(".full_attention_interval")).value_or(4), 1);
      // If nextn is n or more there is no trunk, and every layer is full attention.
      const uint64_t trunk = nextn < n ? n - nextn : 0;
      c.attention_layout.reserve(n);
      for (uint64_t i = 0; i < n; ++i) {
        // Example: n=7, interval=3, nextn=1 gives a trunk of 6. Layers 2 and 5 have (i+1)%3==0 and
        // are attention, layers 0, 1, 3 and 4 are DeltaNet, and layer 6, a draft block, is
        // attention.
        bool linear = i < trunk && (i + 1) % interval != 0;
        c.attention_layout.push_back({linear ? AttentionKind::DeltaNet : AttentionKind::FullAttention, 0});
      }
      if (c.expert_count > 0) c.ffn_kind = FfnKind::SoftmaxMoE;
      break;
    }
    case ArchitectureKind::Gemma4: {
      if (n == 0) return Error("HybridAttentionRouter: layout must not be empty");
      // Sliding layers get the file's window, or 4096 when none was read.
      uint64_t window = c.sliding_window.value_or(4096);
      // attention.sliding_window_pattern: one bool per layer, true for a
      // sliding layer. Without a usable array (the family refuses such a
      // file at load) the last layer of every six is global.
      const MetaValue* pat = m.find(key(".attention.sliding_window_pattern"));
      const auto* arr = pat ? std::get_if<5>(&pat->v) : nullptr;
      // The pattern is used only when it is an array of exactly n numeric or boolean values;
      // otherwise the fallback below applies.
      const bool have = arr != nullptr && arr->n == n && arr->values.size() == n;
      c.attention_layout.reserve(n);
      for (uint64_t i = 0; i < n; ++i) {
        // A false (0) pattern entry marks a global layer. In the fallback, layers 5, 11, ... are
        // global and so is the last layer: 13 layers give globals at 5, 11 and 12, and a single
        // layer is global.
        const bool global = have ? arr->values[i] == 0 : (i == n - 1 || i % 6 == 5);
        if (global)
          c.attention_layout.push_back({AttentionKind::GlobalAttention, 0});
        else
          c.attention_layout.push_back({AttentionKind::SlidingWindow, window});
      }
      if (c.expert_count > 0) c.ffn_kind = FfnKind::SoftmaxMoE;
      // Head counts and feed-forward widths may be per layer: the
      // configuration keeps the largest (the family reads every layer's).
      auto largest = [&](const char* k, uint64_t& field) {
        if (const MetaValue* v = m.find(key(k)))
          if (const auto* a = std::get_if<5>(&v->v); a && !a->values.empty())
            field = static_cast<uint64_t>(*std::max_element(a->values.begin(), a->values.end()));
      };
      largest(".attention.head_count", c.n_heads);
      // Order matters here. Query heads are widened first, and with no KV key at all the KV count
      // copies that widened value; a KV array instead replaces it with its own largest entry.
      if (!m.contains(key(".attention.head_count_kv"))) c.n_kv_heads = c.n_heads;
      largest(".attention.head_count_kv", c.n_kv_heads);
      largest(".feed_forward_length", c.ffn_size);
      break;
    }
    default:
      // Every other architecture gets n plain full-attention layers. n = 0 gives an empty layout
      // without an error.
      c.attention_layout.assign(n, LayerAttention{AttentionKind::FullAttention, 0});
      break;
  }

  if (auto eos = meta_uint(m, key(".eos_token_id"))) {
    // Only the low 32 bits are kept: 2^32 + 5 becomes 5.
    c.eos_token_id = static_cast<uint32_t>(*eos);
    c.has_eos_token_id = true;
  }
  return c;
}

// Builds both lines. The second line carries a bracketed, comma-separated list of extras only when
// a sliding window or a partial rope factor is set.
std::string config_lines(const ModelConfig& c) {
  std::string s = "[Quarn] config: h=" + std::to_string(c.hidden_size) +
                  " heads=" + std::to_string(c.n_heads) + " kv_heads=" + std::to_string(c.n_kv_heads) +
                  " layers=" + std::to_string(c.n_layers) + " h_dim=" + std::to_string(c.head_dim) + "\n";
  s += "[Quarn] arch=";
  s += display_name(c.architecture);
  s += " norm=";
  s += display_name(c.norm_kind);
  s += " ffn=";
  s += display_name(c.ffn_kind);
  std::string extras;
  if (c.sliding_window) extras = "sliding_window=" + std::to_string(*c.sliding_window);
  if (c.partial_rope) {
    char buf[64];
    // Printed with two decimals, so a factor of 0.375 appears as 0.38.
    std::snprintf(buf, sizeof buf, "partial_rope=%.2f", *c.partial_rope);
    if (!extras.empty()) extras += ", ";
    extras += buf;
  }
  if (!extras.empty()) s += " [" + extras + "]";
  s += "\n";
  return s;
}

void print_config_lines(const ModelConfig& config) {
  std::string s = config_lines(config);
  std::fwrite(s.data(), 1, s.size(), stdout);
  // Flushed at once so the lines reach stdout before whatever the caller prints next.
  std::fflush(stdout);
}

std::optional<DualRopeParams> dual_rope_params(const MetadataMap& m, const ModelConfig& config) {
  auto arch = meta_str(m, "general.architecture");
  // Decided from general.architecture again rather than from config.architecture. Any family other
  // than Gemma4 gets no parameters.
  if (!arch || detect_architecture(*arch) != ArchitectureKind::Gemma4) return std::nullopt;
  DualRopeParams p;
  // Sliding layers rotate with rope.freq_base_swa, global ones with
  // rope.freq_base (both 10000 when missing).
  const std::string a = config.arch_name + ".";
  p.local_theta = theta_value(m, a + "rope.freq_base_swa").value_or(10000.0);
  p.global_theta = theta_value(m, a + "rope.freq_base").value_or(10000.0);
  // Uses the head_dim already derived in the configuration, which is 128 when the file gives no
  // key length.
  p.head_dim = config.head_dim;
  // Sliding layers have a head width of their own (key_length_swa).
  p.local_head_dim = meta_uint(m, a + "attention.key_length_swa").value_or(0);
  return p;
}

std::string dual_rope_line(const DualRopeParams& p) {
  // %.0f rounds to a whole number, so 5000.25 prints as 5000. snprintf truncates text longer than
  // the buffer.
  char buf[800];  // %.0f of a huge double is long
  std::snprintf(buf, sizeof buf,
                "[loader] DualRopeCache: local \xCE\xB8=%.0f, global \xCE\xB8=%.0f, head_dim=%llu",
                p.local_theta, p.global_theta, static_cast<unsigned long long>(p.head_dim));
  std::string line = buf;
  // The suffix appears only for a nonzero width that differs from head_dim: 256 beside 512 prints
  // " (sliding layers 256)".
  if (p.local_head_dim != 0 && p.local_head_dim != p.head_dim)
    line += " (sliding layers " + std::to_string(p.local_head_dim) + ")";
  return line + "\n";
}

}  // namespace quarn
