// The model's hyper-parameters, derived once from the file's metadata and
// shared read-only by every layer, the KV cache and the generation loop.
//
// Metadata arrives as a MetadataMap filled from whichever GGUF reader read
// the file. Missing or mistyped keys never fail: every field has a default.
// New architectures add optional fields here; the readers stay untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"
#include "vantor/gguf.h"
#include "vantor/ordered_map.h"

namespace quarn {

// ---- metadata as the configuration sees it ----

struct ArrayLen {
  uint64_t n = 0;
  // The elements of a numeric or boolean array of at most kMaxArrayValues
  // elements (per-layer values), as doubles (true = 1); empty otherwise.
  std::vector<double> values;
  bool operator==(const ArrayLen&) const = default;
};
inline constexpr uint64_t kMaxArrayValues = 65536;

// Seven variants: integers of 32 bits or fewer become UInt32 (signed ones
// keep their 32-bit two's-complement pattern), UINT64/INT64 become UInt64,
// arrays keep their element count (and the values of short numeric ones).
struct MetaValue {
  enum class Kind : uint8_t { UInt32 = 0, UInt64, Float32, Float64, Bool, ArrayLen, Str };
  std::variant<uint32_t, uint64_t, float, double, bool, ArrayLen, std::string> v;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool operator==(const MetaValue&) const = default;
};

using MetadataMap = vantor::OrderedMap<MetaValue>;

MetadataMap metadata_from(const vantor::GgufContent& content);
MetadataMap metadata_from(const vantor::compat::GgufFile& file);

// Reading rules shared by every field.
// Integer read: UInt32 or UInt64; nullopt for a missing key or other variant.
std::optional<uint64_t> meta_uint(const MetadataMap& m, std::string_view key);
// Float read: Float64, or Float32 widened; nullopt otherwise.
std::optional<double> meta_float(const MetadataMap& m, std::string_view key);
std::optional<std::string> meta_str(const MetadataMap& m, std::string_view key);
// Per-layer read: a scalar repeated n times, or an array of exactly n
// numbers; nullopt for a missing key. An array of another length, or of
// non-numeric elements, is an error naming the key.
Result<std::optional<std::vector<double>>> meta_per_layer(const MetadataMap& m, const std::string& key, uint64_t n);

// ---- kinds ----

enum class ArchitectureKind : uint8_t {
  Llama = 0, Mistral, Phi3, Phi4, Qwen2, Qwen36, Gemma, Gemma4, Falcon, Unknown,
};
enum class NormKind : uint8_t { RMSNorm = 0, LayerNorm, GemmaRMSNorm };
enum class FfnKind : uint8_t { SwiGLU = 0, GeGLU, DenseMLP, SigmoidMoE, SoftmaxMoE };

// "Llama", "Mistral", "Phi-3", "Phi-4", "Qwen2", "Qwen3.6", "Gemma", "Gemma4", "Falcon", "Unknown"
std::string_view display_name(ArchitectureKind a);
std::string_view display_name(NormKind n);  // "RMSNorm", "LayerNorm", "GemmaRMSNorm"
std::string_view display_name(FfnKind f);   // "SwiGLU", "GeGLU", "DenseMLP", "SigmoidMoE", "SoftmaxMoE"

// Per-layer attention of the HybridAttentionRouter layout.
enum class AttentionKind : uint64_t {
  FullAttention = 0,    // whole cache
  DeltaNet = 1,         // gated DeltaNet recurrence
  SlidingWindow = 2,    // last `window` positions
  GlobalAttention = 3,  // full attention on a Gemma4 global layer
};
struct LayerAttention {
  AttentionKind kind = AttentionKind::FullAttention;
  uint64_t window = 0;  // SlidingWindow only
  bool operator==(const LayerAttention&) const = default;
};

// Lower-cases (ASCII, plus the Kelvin sign) and matches the known names.
ArchitectureKind detect_architecture(std::string_view name);

struct ModelConfig {
  ArchitectureKind architecture = ArchitectureKind::Llama;
  std::string arch_name = "llama";  // key prefix: general.architecture as stored
  NormKind norm_kind = NormKind::RMSNorm;
  FfnKind ffn_kind = FfnKind::SwiGLU;
  uint64_t hidden_size = 4096;
  uint64_t ffn_size = 11008;
  uint64_t n_layers = 32;
  uint64_t n_heads = 32;
  uint64_t n_kv_heads = 32;
  uint64_t head_dim = 128;
  // Rotated dimensions per head ({arch}.rope.dimension_count, default head_dim).
  uint64_t rope_dim = 128;
  uint64_t vocab_size = 32000;
  uint64_t max_seq_len = 4096;
  double rope_theta = 500000.0;
  double norm_eps = 1e-5;
  uint64_t expert_count = 0;
  uint64_t expert_used_count = 0;
  std::optional<uint64_t> sliding_window;
  std::optional<double> partial_rope;  // Phi-3 only
  std::vector<LayerAttention> attention_layout;
  // {arch}.eos_token_id, default 2; has_eos_token_id tells whether the key
  // was present (real files normally carry tokenizer.ggml.eos_token_id only).
  uint32_t eos_token_id = 2;
  bool has_eos_token_id = false;
};

// Largest layer count read_model_config accepts.
inline constexpr uint64_t kMaxLayers = 65536;

// Fails only for a Gemma4 file with no layers
// ("HybridAttentionRouter: layout must not be empty") and for a layer count
// above kMaxLayers, which only a corrupt file has. Other values are not
// range-checked: whoever sizes buffers from them checks them against the
// tensor shapes first.
Result<ModelConfig> read_model_config(const MetadataMap& metadata);

// The two "[Quarn] " configuration lines, each ending in a newline.
std::string config_lines(const ModelConfig& config);
void print_config_lines(const ModelConfig& config);  // to stdout

struct DualRopeParams {
  double local_theta = 10000.0;
  double global_theta = 1000000.0;
  uint64_t head_dim = 0;
  uint64_t local_head_dim = 0;  // key_length_swa when the file has it
};

// Present only when general.architecture detects as Gemma4.
std::optional<DualRopeParams> dual_rope_params(const MetadataMap& metadata, const ModelConfig& config);
// "[loader] DualRopeCache: local θ=..., global θ=..., head_dim=...\n", with
// " (sliding layers N)" before the newline when their head width differs.
std::string dual_rope_line(const DualRopeParams& p);

}  // namespace quarn
