/*
 * Checks the configuration reader against hand-built metadata maps and against maps read back from
 * GGUF bytes. Small helpers build MetaValues of each variant and MetadataMaps. config() runs
 * read_model_config and turns a failure into a test error plus a default configuration. The tests
 * cover name detection, defaults, per-field fallback rules, the Qwen3.6 and Gemma4 layouts and the
 * dual-rope line. They also check that the standard and compatibility readers yield equal maps and
 * equal configurations, both for written bytes and for files on disk.
 */
#include "loader/model_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/test_paths.h"
#include "vantor/writer.h"

namespace quarn {
namespace {

// Each helper selects the variant alternative through the argument's C++ type, so u32(7) and
// u64(7) compare unequal.
MetaValue u32(uint32_t v) { return MetaValue{v}; }
MetaValue u64(uint64_t v) { return MetaValue{v}; }
MetaValue f32(float v) { return MetaValue{v}; }
MetaValue f64(double v) { return MetaValue{v}; }
MetaValue str(std::string v) { return MetaValue{std::move(v)}; }
// An array holding only its count and no values, which is how a string array or an over-long array
// is stored.
MetaValue arr(uint64_t n) { return MetaValue{ArrayLen{n}}; }

// Keys are set in the order given.
MetadataMap meta(std::vector<std::pair<std::string, MetaValue>> kv) {
  MetadataMap m;
  for (auto& [k, v] : kv) m.set(k, v);
  return m;
}

// On failure the test is marked failed and a default ModelConfig is returned, so the caller's
// checks still run instead of reading an absent value.
ModelConfig config(const MetadataMap& m) {
  auto r = read_model_config(m);
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? r.value() : ModelConfig{};
}

// Matching is exact after lower-casing. Close names such as phi2 and qwen3moe, the empty string
// and a trailing space all give Unknown.
TEST(DetectArchitecture, NamesAndCase) {
  struct Case {
    const char* name;
    ArchitectureKind kind;
  };
  using A = ArchitectureKind;
  for (const Case& c : std::vector<Case>{
           {"llama", A::Llama}, {"LLaMA", A::Llama}, {"mistral", A::Mistral}, {"phi", A::Phi3},
           {"Phi3", A::Phi3}, {"phi4", A::Phi4}, {"phi2", A::Unknown}, {"qwen", A::Qwen2},
           {"qwen2", A::Qwen2}, {"qwen35", A::Qwen36}, {"qwen3_5", A::Qwen36}, {"qwen3.5", A::Qwen36},
           {"qwen3_6", A::Qwen36}, {"Qwen3.6", A::Qwen36}, {"qwen35moe", A::Qwen36}, {"qwen3moe", A::Unknown},
           {"gemma", A::Gemma}, {"gemma2", A::Gemma}, {"gemma3", A::Gemma}, {"GEMMA4", A::Gemma4},
           {"falcon", A::Falcon}, {"rw", A::Falcon}, {"", A::Unknown}, {"llama ", A::Unknown}}) {
    EXPECT_EQ(detect_architecture(c.name), c.kind) << c.name;
  }
}

// With no metadata every field takes its default, the layout is 32 full-attention layers, and the
// second config line has no extras.
TEST(ModelConfigTest, DefaultsForAnEmptyMap) {
  ModelConfig c = config(MetadataMap{});
  EXPECT_EQ(c.architecture, ArchitectureKind::Llama);
  EXPECT_EQ(c.arch_name, "llama");
  EXPECT_EQ(c.n_layers, 32u);
  EXPECT_EQ(c.n_heads, 32u);
  EXPECT_EQ(c.n_kv_heads, 32u);
  EXPECT_EQ(c.hidden_size, 4096u);
  EXPECT_EQ(c.ffn_size, 11008u);
  EXPECT_EQ(c.vocab_size, 32000u);
  EXPECT_EQ(c.max_seq_len, 4096u);
  EXPECT_EQ(c.rope_theta, 500000.0);
  EXPECT_EQ(c.norm_eps, 1e-5);
  EXPECT_EQ(c.head_dim, 128u);
  EXPECT_EQ(c.rope_dim, 128u);
  EXPECT_EQ(c.expert_count, 0u);
  EXPECT_EQ(c.eos_token_id, 2u);
  EXPECT_FALSE(c.has_eos_token_id);
  EXPECT_FALSE(c.sliding_window.has_value());
  EXPECT_FALSE(c.partial_rope.has_value());
  EXPECT_EQ(c.attention_layout, std::vector<LayerAttention>(32, {AttentionKind::FullAttention, 0}));
  EXPECT_EQ(config_lines(c),
            "[Quarn] config: h=4096 heads=32 kv_heads=32 layers=32 h_dim=128\n"
            "[Quarn] arch=Llama norm=RMSNorm ffn=SwiGLU\n");
}

// Keys are looked up under the stored spelling "LLaMA", so the lowercase block_count of 7 is
// ignored. head_dim comes from 64 / 4 = 16.
TEST(ModelConfigTest, KeysUseTheStoredArchitectureName) {
  ModelConfig c = config(meta({{"general.architecture", str("LLaMA")},
                               {"LLaMA.block_count", u32(2)},
                               {"llama.block_count", u32(7)},
                               {"LLaMA.embedding_length", u64(64)},
                               {"LLaMA.attention.head_count", u32(4)},
                               {"LLaMA.attention.head_count_kv", u32(2)},
                               {"LLaMA.eos_token_id", u64((uint64_t{1} << 32) + 5)}}));
  EXPECT_EQ(c.architecture, ArchitectureKind::Llama);
  EXPECT_EQ(c.n_layers, 2u);
  EXPECT_EQ(c.hidden_size, 64u);
  EXPECT_EQ(c.n_kv_heads, 2u);
  EXPECT_EQ(c.head_dim, 16u);
  EXPECT_EQ(c.eos_token_id, 5u);  // low 32 bits
  EXPECT_TRUE(c.has_eos_token_id);
}

// Each case builds a map, runs it through config() and checks only the fields it concerns.
// SCOPED_TRACE names the case that fails.
TEST(ModelConfigTest, FieldReadingRules) {
  struct Case {
    const char* what;
    MetadataMap m;
    std::function<void(const ModelConfig&)> check;
  };
  std::vector<Case> cases = {
      {"unknown architecture", meta({{"general.architecture", str("qwen3moe")}}),
       [](const ModelConfig& c) {
         // An unknown family keeps the default kinds and takes the rope base of 10000.
         EXPECT_EQ(c.architecture, ArchitectureKind::Unknown);
         EXPECT_EQ(c.norm_kind, NormKind::RMSNorm);
         EXPECT_EQ(c.ffn_kind, FfnKind::SwiGLU);
         EXPECT_EQ(c.rope_theta, 10000.0);
       }},
      {"architecture not a string", meta({{"general.architecture", u32(3)}, {"llama.block_count", u32(3)}}),
       [](const ModelConfig& c) {
         // A non-string architecture counts as missing, so "llama." keys are read.
         EXPECT_EQ(c.architecture, ArchitectureKind::Llama);
         EXPECT_EQ(c.n_layers, 3u);
       }},
      {"mistral", meta({{"general.architecture", str("mistral")}}),
       [](const ModelConfig& c) {
         // Mistral differs from the default only in its rope base.
         EXPECT_EQ(c.rope_theta, 1000000.0);
         EXPECT_EQ(c.ffn_kind, FfnKind::SwiGLU);
       }},
      {"vocab from the token array", meta({{"tokenizer.ggml.tokens", arr(128256)}}),
       [](const ModelConfig& c) { EXPECT_EQ(c.vocab_size, 128256u); }},
      {"vocab as a string", meta({{"llama.vocab_size", str("5")}, {"tokenizer.ggml.tokens", arr(9)}}),
       [](const ModelConfig& c) { EXPECT_EQ(c.vocab_size, 32000u); }},
      {"vocab as u64", meta({{"llama.vocab_size", u64(32064)}, {"tokenizer.ggml.tokens", arr(32000)}}),
       [](const ModelConfig& c) { EXPECT_EQ(c.vocab_size, 32064u); }},
      {"f32 epsilon widened", meta({{"llama.attention.layer_norm_rms_epsilon", f32(1e-6f)}}),
       [](const ModelConfig& c) {
         // The float 1e-6f widened to double is not the double 1e-6, so the value is widened
         // exactly and not rounded to a decimal.
         EXPECT_EQ(c.norm_eps, static_cast<double>(1e-6f));
         EXPECT_NE(c.norm_eps, 1e-6);
       }},
      {"plain layer-norm epsilon", meta({{"llama.attention.layer_norm_epsilon", f64(2e-5)}}),
       [](const ModelConfig& c) { EXPECT_EQ(c.norm_eps, 2e-5); }},
      {"mistyped rms epsilon does not try the other key",
       meta({{"llama.attention.layer_norm_rms_epsilon", str("x")}, {"llama.attention.layer_norm_epsilon", f64(2e-5)}}),
       [](const ModelConfig& c) { EXPECT_EQ(c.norm_eps, 1e-5); }},
      {"mistyped integer takes the default", meta({{"llama.block_count", f32(4.0f)}}),
       [](const ModelConfig& c) { EXPECT_EQ(c.n_layers, 32u); }},
      {"bare sliding window", meta({{"attention.sliding_window", u32(4096)}}),
       [](const ModelConfig& c) {
         // The bare key is used when no prefixed key exists, and it appears in the extras of the
         // second line.
         EXPECT_EQ(c.sliding_window, 4096u);
         EXPECT_EQ(config_lines(c).substr(config_lines(c).find('\n') + 1),
                   "[Quarn] arch=Llama norm=RMSNorm ffn=SwiGLU [sliding_window=4096]\n");
       }},
      {"prefixed sliding window wins", meta({{"llama.attention.sliding_window", u32(512)}, {"attention.sliding_window", u32(9)}}),
       [](const ModelConfig& c) { EXPECT_EQ(c.sliding_window, 512u); }},
      {"head_dim from width", meta({{"llama.embedding_length", u32(4096)}, {"llama.attention.head_count", u32(32)}}),
       [](const ModelConfig& c) { EXPECT_EQ(c.head_dim, 128u); }},
      {"narrow width gives 128", meta({{"llama.embedding_length", u32(16)}, {"llama.attention.head_count", u32(32)}}),
       [](const ModelConfig& c) { EXPECT_EQ(c.head_dim, 128u); }},
      {"zero heads", meta({{"llama.embedding_length", u32(96)}, {"llama.attention.head_count", u32(0)}}),
       [](const ModelConfig& c) {
         // With 0 heads the KV count copies 0, and the width is divided by 1, giving a head_dim of
         // 96.
         EXPECT_EQ(c.n_heads, 0u);
         EXPECT_EQ(c.n_kv_heads, 0u);
         EXPECT_EQ(c.head_dim, 96u);
       }},
      {"key length and rope dims", meta({{"llama.attention.key_length", u32(256)}, {"llama.rope.dimension_count", u32(64)}}),
       [](const ModelConfig& c) {
         // An explicit key length wins over the width split, and rope_dim is read on its own.
         EXPECT_EQ(c.head_dim, 256u);
         EXPECT_EQ(c.rope_dim, 64u);
       }},
      {"phi3 partial rope", meta({{"general.architecture", str("phi3")}}),
       [](const ModelConfig& c) {
         // Phi-3 without a factor gets 0.5, printed as 0.50.
         EXPECT_EQ(c.partial_rope, 0.5);
         EXPECT_EQ(config_lines(c).substr(config_lines(c).find('\n') + 1),
                   "[Quarn] arch=Phi-3 norm=RMSNorm ffn=SwiGLU [partial_rope=0.50]\n");
       }},
      {"phi3 factor and window",
       meta({{"general.architecture", str("phi3")}, {"phi3.rope.partial_factor", f32(0.375f)},
             {"phi3.attention.sliding_window", u32(2047)}}),
       [](const ModelConfig& c) {
         // Both extras appear, window first, and 0.375 prints as 0.38.
         EXPECT_EQ(config_lines(c).substr(config_lines(c).find('\n') + 1),
                   "[Quarn] arch=Phi-3 norm=RMSNorm ffn=SwiGLU [sliding_window=2047, partial_rope=0.38]\n");
       }},
      {"partial factor ignored outside phi3", meta({{"llama.rope.partial_factor", f32(0.25f)}}),
       [](const ModelConfig& c) { EXPECT_FALSE(c.partial_rope.has_value()); }},
      {"gemma kinds", meta({{"general.architecture", str("gemma2")}}),
       [](const ModelConfig& c) {
         // gemma2 maps to the Gemma family, with its own norm and a GELU-gated FFN.
         EXPECT_EQ(c.norm_kind, NormKind::GemmaRMSNorm);
         EXPECT_EQ(c.ffn_kind, FfnKind::GeGLU);
       }},
      {"falcon kinds", meta({{"general.architecture", str("falcon")}}),
       [](const ModelConfig& c) {
         // Falcon uses LayerNorm and a dense MLP.
         EXPECT_EQ(config_lines(c).substr(config_lines(c).find('\n') + 1),
                   "[Quarn] arch=Falcon norm=LayerNorm ffn=DenseMLP\n");
       }},
      {"Qwen3.6 heads come from the file",
       meta({{"general.architecture", str("qwen35")}, {"qwen35.block_count", u32(48)},
             {"qwen35.attention.head_count", u32(16)}, {"qwen35.attention.head_count_kv", u32(2)},
             {"qwen35.attention.key_length", u32(256)}, {"qwen35.embedding_length", u32(2048)}}),
       [](const ModelConfig& c) {
         // 48 trunk layers with the default interval 4 make layers 3, 7, ... attention. With no
         // expert_count, the FFN stays SwiGLU.
         EXPECT_EQ(c.n_heads, 16u);
         EXPECT_EQ(c.n_kv_heads, 2u);
         EXPECT_EQ(c.head_dim, 256u);
         ASSERT_EQ(c.attention_layout.size(), 48u);
         for (size_t i = 0; i < 48; ++i)
           EXPECT_EQ(c.attention_layout[i].kind, i % 4 == 3 ? AttentionKind::FullAttention : AttentionKind::DeltaNet) << i;
         EXPECT_EQ(config_lines(c),
                   "[Quarn] config: h=2048 heads=16 kv_heads=2 layers=48 h_dim=256\n"
                   "[Quarn] arch=Qwen3.6 norm=RMSNorm ffn=SwiGLU\n");
       }},
      {"Qwen3.6 layout from the interval, draft blocks after the trunk",
       meta({{"general.architecture", str("qwen35")}, {"qwen35.block_count", u32(7)},
             {"qwen35.full_attention_interval", u32(3)}, {"qwen35.nextn_predict_layers", u32(1)}}),
       [](const ModelConfig& c) {
         // 7 layers, interval 3 and one draft block: the trunk of 6 gives L L A L L A, then the
         // draft block is A.
         const LayerAttention L{AttentionKind::DeltaNet, 0}, A{AttentionKind::FullAttention, 0};
         EXPECT_EQ(c.attention_layout, (std::vector<LayerAttention>{L, L, A, L, L, A, A}));
       }},
      {"zero layers", meta({{"llama.block_count", u32(0)}}),
       [](const ModelConfig& c) { EXPECT_TRUE(c.attention_layout.empty()); }},
  };
  // Each case is traced by name, so a failing check points to its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(config(c.m));
  }
}

TEST(ModelConfigTest, Gemma4Layout) {
  using L = LayerAttention;
  // Builds a Gemma4 map with n layers and an optional gemma4.attention.sliding_window, and returns
  // the layout. Without a pattern array, the every-sixth fallback applies.
  auto layout = [](uint32_t n, std::optional<uint32_t> window) {
    MetadataMap m = meta({{"general.architecture", str("gemma4")}, {"gemma4.block_count", u32(n)}});
    if (window) m.set("gemma4.attention.sliding_window", u32(*window));
    return config(m).attention_layout;
  };
  const L g{AttentionKind::GlobalAttention, 0};
  const L s{AttentionKind::SlidingWindow, 4096};
  // 12 layers: globals at 5 and 11, and 11 is also the last layer.
  EXPECT_EQ(layout(12, std::nullopt), (std::vector<L>{s, s, s, s, s, g, s, s, s, s, s, g}));
  // 13 layers: the last one, layer 12, is global as well.
  EXPECT_EQ(layout(13, std::nullopt), (std::vector<L>{s, s, s, s, s, g, s, s, s, s, s, g, g}));
  // A single layer is the last layer and therefore global.
  EXPECT_EQ(layout(1, std::nullopt), (std::vector<L>{g}));
  const L w{AttentionKind::SlidingWindow, 512};
  // 3 layers with window 512: only the last layer is global, and the others carry 512.
  EXPECT_EQ(layout(3, 512), (std::vector<L>{w, w, g}));

  // Gemma4 with zero layers fails, with the router message.
  auto r = read_model_config(meta({{"general.architecture", str("gemma4")}, {"gemma4.block_count", u32(0)}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "HybridAttentionRouter: layout must not be empty");
  // A corrupt layer count fails instead of sizing a huge layout.
  auto huge = read_model_config(meta({{"llama.block_count", u64(uint64_t{1} << 40)}}));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text,
            "llama.block_count = 1099511627776 is not a plausible layer count (at most 65536)");
  // Exactly kMaxLayers is accepted; only counts above it fail.
  EXPECT_TRUE(read_model_config(meta({{"llama.block_count", u32(65536)}})).ok());

  // The stored spelling "Gemma4" still detects as Gemma4, with plain RMSNorm and GeGLU.
  ModelConfig c = config(meta({{"general.architecture", str("Gemma4")}, {"Gemma4.block_count", u32(2)}}));
  EXPECT_EQ(c.norm_kind, NormKind::RMSNorm);
  EXPECT_EQ(c.ffn_kind, FfnKind::GeGLU);
}

TEST(ModelConfigTest, Gemma4LayoutFromThePatternArray) {
  using L = LayerAttention;
  // Written and read back as a real GGUF, so the bool and i32 arrays pass through from_standard
  // into ArrayLen values.
  vantor::GgufWriter w;
  w.set_string("general.architecture", "gemma4");
  w.set_u32("gemma4.block_count", 4);
  w.set_u32("gemma4.attention.sliding_window", 32);
  w.set_bool_array("gemma4.attention.sliding_window_pattern", {true, false, true, false});
  w.set_i32_array("gemma4.attention.head_count_kv", {4, 2, 4, 2});
  w.set_i32_array("gemma4.feed_forward_length", {512, 512, 1024, 1024});
  w.set_u32("gemma4.attention.head_count", 8);
  w.set_u32("gemma4.expert_count", 8);
  auto parsed = vantor::read_gguf(w.bytes());
  ASSERT_TRUE(parsed.ok());
  ModelConfig c = config(metadata_from(parsed.value()));
  const L g{AttentionKind::GlobalAttention, 0}, s{AttentionKind::SlidingWindow, 32};
  // true marks a sliding layer and false a global one, so {true,false,true,false} gives s g s g,
  // with the window of 32 taken from the file.
  EXPECT_EQ(c.attention_layout, (std::vector<L>{s, g, s, g}));
  EXPECT_EQ(c.n_heads, 8u);
  // Per-layer arrays keep their largest entry: KV heads {4,2,4,2} give 4 and FFN widths give 1024.
  // Eight experts switch the FFN to SoftmaxMoE.
  EXPECT_EQ(c.n_kv_heads, 4u);
  EXPECT_EQ(c.ffn_size, 1024u);
  EXPECT_EQ(c.ffn_kind, FfnKind::SoftmaxMoE);

  // Query heads per layer and no key/value count: as many of those.
  vantor::GgufWriter w2;
  w2.set_string("general.architecture", "gemma4");
  w2.set_u32("gemma4.block_count", 2);
  w2.set_bool_array("gemma4.attention.sliding_window_pattern", {false, true});
  w2.set_i32_array("gemma4.attention.head_count", {16, 8});
  auto parsed2 = vantor::read_gguf(w2.bytes());
  ASSERT_TRUE(parsed2.ok());
  ModelConfig c2 = config(metadata_from(parsed2.value()));
  // There is no sliding window key, so the sliding layer defaults to 4096.
  EXPECT_EQ(c2.attention_layout, (std::vector<L>{g, {AttentionKind::SlidingWindow, 4096}}));
  EXPECT_EQ(c2.n_heads, 16u);
  // With no KV key, the KV count copies the widened query count of 16; with no experts the FFN
  // stays GeGLU.
  EXPECT_EQ(c2.n_kv_heads, 16u);
  EXPECT_EQ(c2.ffn_kind, FfnKind::GeGLU);
}

// Each case holds the expected line, or nullopt when no parameters should exist.
TEST(ModelConfigTest, DualRopeParams) {
  struct Case {
    const char* what;
    MetadataMap m;
    std::optional<std::string> line;
  };
  // In these cases the f32 5000.25 prints as 5000 under %.0f, the string "2.5e6" is parsed, and
  // head_dim follows key_length. With "Gemma4" stored, the prefixed swa key gives 1 and the
  // lowercase freq_base key is not read, so global stays 10000.
  const std::vector<Case> cases = {
      {"llama has none", meta({{"gemma4.rope.freq_base_swa", f64(1.0)}}), std::nullopt},
      {"defaults", meta({{"general.architecture", str("gemma4")}}),
       "[loader] DualRopeCache: local \xCE\xB8=10000, global \xCE\xB8=10000, head_dim=128\n"},
      {"values of each kind",
       meta({{"general.architecture", str("gemma4")}, {"gemma4.rope.freq_base_swa", f32(5000.25f)},
             {"gemma4.rope.freq_base", str("2.5e6")}, {"gemma4.attention.key_length", u32(256)}}),
       "[loader] DualRopeCache: local \xCE\xB8=5000, global \xCE\xB8=2500000, head_dim=256\n"},
      {"sliding layers of their own width",
       meta({{"general.architecture", str("gemma4")}, {"gemma4.rope.freq_base_swa", f32(10000.0f)},
             {"gemma4.rope.freq_base", f32(1e6f)}, {"gemma4.attention.key_length", u32(512)},
             {"gemma4.attention.key_length_swa", u32(256)}}),
       "[loader] DualRopeCache: local \xCE\xB8=10000, global \xCE\xB8=1000000, head_dim=512 (sliding layers 256)\n"},
      {"unusable values", meta({{"general.architecture", str("GEMMA4")}, {"gemma4.rope.freq_base_swa", u32(7)},
                                {"gemma4.rope.freq_base", str("1e6x")}}),
       "[loader] DualRopeCache: local \xCE\xB8=10000, global \xCE\xB8=10000, head_dim=128\n"},
      {"keys follow the stored name", meta({{"general.architecture", str("Gemma4")}, {"Gemma4.rope.freq_base_swa", f64(1.0)},
                                 {"gemma4.rope.freq_base", str("+3e5")}}),
       "[loader] DualRopeCache: local \xCE\xB8=1, global \xCE\xB8=10000, head_dim=128\n"},
  };
  for (const auto& c : cases) {
    ModelConfig cfg = config(c.m);
    auto p = dual_rope_params(c.m, cfg);
    // Presence is checked first, so a missing or unexpected parameter set is reported before any
    // text comparison.
    ASSERT_EQ(p.has_value(), c.line.has_value()) << c.what;
    if (p) {
      EXPECT_EQ(dual_rope_line(*p), *c.line) << c.what;
    }
  }
}

// Writes each GGUF scalar type once plus a string array, parses the same bytes with both readers,
// and requires equal maps of 12 entries: 11 keys plus general.architecture.
TEST(MetadataMapTest, BothReadersGiveTheSameMap) {
  vantor::GgufWriter w;
  w.set_string("general.architecture", "llama");
  w.set_u8("a.u8", 200);
  w.set_i8("a.i8", -2);
  w.set_u16("a.u16", 60000);
  w.set_i16("a.i16", -2);
  w.set_u32("a.u32", 7);
  w.set_i32("a.i32", -7);
  w.set_u64("a.u64", 1ull << 40);
  w.set_i64("a.i64", -1);
  w.set_f32("a.f32", 0.25f);
  w.set_bool("a.bool", true);
  w.set_string_array("a.arr", {"x", "y", "z"});
  auto bytes = w.bytes();
  auto s = vantor::read_gguf(bytes);
  auto c = vantor::compat::parse_gguf(bytes);
  ASSERT_TRUE(s.ok() && c.ok());
  MetadataMap ms = metadata_from(*s);
  MetadataMap mc = metadata_from(*c);
  ASSERT_EQ(ms.size(), 12u);
  ASSERT_EQ(mc.size(), 12u);
  for (const auto& [k, v] : ms) EXPECT_EQ(*mc.find(k), v) << k;
  // The 8-bit value 200 stays 200, and a signed -2 of 8 or 16 bits keeps its 32-bit
  // two's-complement pattern.
  EXPECT_EQ(*ms.find("a.u8"), u32(200));
  EXPECT_EQ(*ms.find("a.i8"), u32(0xFFFFFFFEu));
  EXPECT_EQ(*ms.find("a.i16"), u32(0xFFFFFFFEu));
  // An int64 -1 becomes all ones, and the string array keeps only its count.
  EXPECT_EQ(*ms.find("a.i64"), u64(~uint64_t{0}));
  EXPECT_EQ(*ms.find("a.arr"), arr(3));

  // FLOAT64 is kept by the standard reader and narrowed by the other.
  vantor::GgufWriter w64;
  w64.set_f64("x", 0.1);
  auto b64 = w64.bytes();
  // FLOAT64 stays a double from the standard reader but becomes a float from the compatibility
  // reader, so it is checked apart from the equality loop above.
  EXPECT_EQ(*metadata_from(*vantor::read_gguf(b64)).find("x"), f64(0.1));
  EXPECT_EQ(*metadata_from(*vantor::compat::parse_gguf(b64)).find("x"), f32(0.1f));
}

// Both readers' metadata of `path` give the same configuration.
void expect_same_config_from_both_readers(const std::string& path) {
  // The standard reader opens the path itself, while the compatibility reader parses the bytes of
  // a mapped copy.
  auto s = vantor::read_gguf_file(path);
  auto map = vantor::MappedFile::open(path);
  ASSERT_TRUE(s.ok() && map.ok()) << path;
  auto c = vantor::compat::parse_gguf(map->bytes());
  ASSERT_TRUE(c.ok()) << path;
  auto a = read_model_config(metadata_from(*s));
  auto b = read_model_config(metadata_from(*c));
  ASSERT_TRUE(a.ok() && b.ok()) << path;
  // The config lines and vocab size must match across the two readers, and the vocab must exceed
  // 1000.
  EXPECT_EQ(config_lines(*a), config_lines(*b)) << path;
  EXPECT_EQ(a->vocab_size, b->vocab_size) << path;
  EXPECT_GT(a->vocab_size, 1000u) << path;
}

TEST(MetadataMapTest, TheBundledModelConfiguresTheSameFromBothReaders) {
  // Runs the comparison on the model bundled in the source tree.
  expect_same_config_from_both_readers(testing::source_dir() + "/python/quarn/models/default.gguf");
}

TEST(MetadataMapTest, ReferenceVocabulariesConfigureTheSameFromBothReaders) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(testing::shared_dir()) / "vocab";
  QUARN_REQUIRE_SHARED(dir.string());
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Only .gguf files are compared; anything else in the directory is skipped.
    if (entry.path().extension() != ".gguf") continue;
    expect_same_config_from_both_readers(entry.path().string());
  }
}

}  // namespace
}  // namespace quarn
