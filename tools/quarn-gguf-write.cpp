// quarn-gguf-write: writes small deterministic GGUF files for demos, tests
// and fuzzing.
//
//   quarn-gguf-write demo OUT [--type f32|f16|bf16|q8_0] [--layers N] [--hidden N]
//                             [--heads N] [--kv-heads N] [--ffn N] [--seed N]
//                             [--chat-template FILE]
//       a llama-architecture model with random weights (fixed seed) and a
//       small SentencePiece-style vocabulary
//   quarn-gguf-write seeds DIR
//       tiny files covering every metadata value type, both versions, custom
//       alignment and several architectures (fuzz seeds)
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tensor/types.h"
#include "vantor/writer.h"

namespace {

using quarn::TensorType;
using quarn::vantor::GgufArray;
using quarn::vantor::GgufType;
using quarn::vantor::GgufValue;
using quarn::vantor::GgufWriter;

// cmd_demo requires hidden to be divisible by heads and heads by kv_heads. The defaults give a
// head dimension of 64 / 4 = 16 and K/V width 2 * 16 = 32.
struct DemoOptions {
  TensorType type = TensorType::Q8_0;
  uint32_t layers = 2;
  uint32_t hidden = 64;
  uint32_t heads = 4;
  uint32_t kv_heads = 2;
  uint32_t ffn = 128;
  uint32_t seed = 1234;
  std::string chat_template;  // tokenizer.chat_template when not empty
};

// Uniform values in [-scale, scale) from the raw 32-bit mt19937 stream, which
// is the same on every standard library.
std::vector<float> random_values(std::mt19937& rng, size_t n, float scale) {
  std::vector<float> v(n);
  for (auto& x : v) {
    // Shifting right by 8 keeps the top 24 bits, which a float holds exactly. Multiplying by 2^-24
    // keeps the result below 1; for example 0xFFFFFFFF becomes 16777215 / 16777216.
    float u = static_cast<float>(rng() >> 8) * (1.0f / 16777216.0f);  // [0, 1)
    // Maps [0, 1) onto [-scale, scale); with scale 0.08, u = 0.75 gives 0.04.
    x = (2.0f * u - 1.0f) * scale;
  }
  return v;
}

// SentencePiece-style vocabulary: <unk> <s> </s>, the 256 byte tokens, then
// whole words and letters with descending scores.
void add_vocabulary(GgufWriter& w, uint32_t* vocab_size) {
  // The order of this list fixes each word's token id and score, so reordering it changes the
  // output file.
  static const char* kWords[] = {
      "the", "of", "and", "to", "a", "in", "is", "it", "you", "that", "he", "was", "for", "on",
      "are", "with", "as", "I", "his", "they", "be", "at", "one", "have", "this", "from", "or",
      "had", "by", "hot", "word", "but", "what", "some", "we", "can", "out", "other", "were",
      "all", "there", "when", "up", "use", "your", "how", "said", "an", "each", "she", "which",
      "do", "their", "time", "if", "will", "way", "about", "many", "then", "them", "write",
      "would", "like", "so", "these", "her", "long", "make", "thing", "see", "him", "two", "has",
      "look", "more", "day", "could", "go", "come", "did", "number", "sound", "no", "most",
      "people", "my", "over", "know", "water", "than", "call", "first", "who", "may", "down",
      "side", "been", "now", "find", "Hello", "world", "quarn", "model", "token", "ing", "ed",
      "er", "es", "ly", ".", ",", "!", "?", "'",
  };
  // This marker stands for a preceding space in SentencePiece pieces.
  const std::string kSpace = "\xE2\x96\x81";  // U+2581
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  std::vector<float> scores = {0.0f, 0.0f, 0.0f};
  // Ids 0, 1 and 2 are the three specials, and the byte tokens that follow take ids 3 to 258.
  std::vector<int32_t> types = {2, 3, 3};  // unknown, control, control
  for (int b = 0; b < 256; ++b) {
    char buf[8];
    // Byte 10, for example, becomes "<0x0A>" with id 13.
    std::snprintf(buf, sizeof buf, "<0x%02X>", b);
    tokens.push_back(buf);
    scores.push_back(0.0f);
    types.push_back(6);  // byte
  }
  // The first normal piece scores -1 and each later one 1 less, so pieces added earlier score
  // higher.
  float score = -1.0f;
  auto piece = [&](const std::string& p) {
    // A skipped duplicate uses up no score, so the scores stay consecutive.
    if (std::find(tokens.begin(), tokens.end(), p) != tokens.end()) return;  // ids must be unique
    tokens.push_back(p);
    scores.push_back(score);
    types.push_back(1);  // normal
    score -= 1.0f;
  };
  piece(kSpace);
  for (const char* word : kWords) {
    std::string w(word);
    // Single punctuation characters and the five suffixes are stored bare, and every other word
    // gets the space marker. For example, "the" becomes "▁the", "ing" stays "ing", and "a" becomes
    // "▁a", so the bare letter "a" added later is still new.
    bool symbol = w.size() == 1 && !std::isalpha(static_cast<unsigned char>(w[0]));
    bool suffix = w == "ing" || w == "ed" || w == "er" || w == "es" || w == "ly";
    piece(symbol || suffix ? w : kSpace + w);
  }
  // Bare letters come last and so get the lowest scores.
  for (char c = 'a'; c <= 'z'; ++c) piece(std::string(1, c));
  for (char c = 'A'; c <= 'Z'; ++c) piece(std::string(1, c));

  w.set_string("tokenizer.ggml.model", "llama");
  w.set_string("tokenizer.ggml.pre", "default");
  w.set_string_array("tokenizer.ggml.tokens", tokens);
  w.set_f32_array("tokenizer.ggml.scores", scores);
  w.set_i32_array("tokenizer.ggml.token_type", types);
  // These ids match the positions of <s>, </s> and <unk> in the token list built above.
  w.set_u32("tokenizer.ggml.bos_token_id", 1);
  w.set_u32("tokenizer.ggml.eos_token_id", 2);
  w.set_u32("tokenizer.ggml.unknown_token_id", 0);
  w.set_bool("tokenizer.ggml.add_bos_token", true);
  w.set_bool("tokenizer.ggml.add_eos_token", false);
  *vocab_size = static_cast<uint32_t>(tokens.size());
}

int fail(const std::string& what) {
  std::fprintf(stderr, "quarn-gguf-write: %s\n", what.c_str());
  return 1;
}

// Stops at the first tensor the writer rejects and leaves its error text in *err.
bool build_demo(const DemoOptions& o, GgufWriter* out, std::string* err) {
  GgufWriter& w = *out;
  // The division is exact because cmd_demo checked divisibility, and it cannot divide by zero
  // because parse_u32 rejects 0.
  const uint32_t head_dim = o.hidden / o.heads;
  w.set_string("general.architecture", "llama");
  w.set_string("general.name", "quarn demo");
  // Each tensor type maps to its general.file_type code; anything other than F32, F16 or BF16
  // (only Q8_0 reaches here) gets 7.
  w.set_u32("general.file_type", o.type == TensorType::F32 ? 0 : o.type == TensorType::F16 ? 1
                                 : o.type == TensorType::BF16 ? 32 : 7);
  w.set_u32("general.quantization_version", 2);
  w.set_u32("llama.context_length", 256);
  w.set_u32("llama.embedding_length", o.hidden);
  w.set_u32("llama.block_count", o.layers);
  w.set_u32("llama.feed_forward_length", o.ffn);
  // Rope covers the whole head dimension.
  w.set_u32("llama.rope.dimension_count", head_dim);
  w.set_u32("llama.attention.head_count", o.heads);
  w.set_u32("llama.attention.head_count_kv", o.kv_heads);
  w.set_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
  w.set_f32("llama.rope.freq_base", 10000.0f);
  uint32_t vocab = 0;
  // The vocabulary goes in before llama.vocab_size because its size is known only once the token
  // list is built.
  add_vocabulary(w, &vocab);
  w.set_u32("llama.vocab_size", vocab);
  if (!o.chat_template.empty()) w.set_string("tokenizer.chat_template", o.chat_template);

  // One generator feeds every tensor in call order, so the bytes depend on both the seed and the
  // order of the add calls; inserting or reordering a tensor changes the values of every tensor
  // after it.
  std::mt19937 rng(o.seed);
  // The sizes are widened to 64 bits before the products, so element counts such as hidden * vocab
  // are computed in 64 bits.
  const uint64_t h = o.hidden, kv = uint64_t{o.kv_heads} * head_dim, f = o.ffn, v = vocab;
  auto add = [&](const std::string& name, std::vector<uint64_t> dims, TensorType t, float scale,
                 float offset = 0.0f) {
    uint64_t n = 1;
    // The element count is the product of the dimensions; for example {64, 128} gives 8192 values.
    for (uint64_t d : dims) n *= d;
    std::vector<float> vals = random_values(rng, n, scale);
    for (auto& x : vals) x += offset;
    // The writer gets float values plus the target type t for storage.
    auto s = w.add_tensor_f32(name, std::move(dims), vals, t);
    if (!s.ok()) *err = s.error().text;
    return s.ok();
  };
  // Norm weights near 1, stored as F32; matrices in the chosen type.
  const float ws = 0.08f;
  // Embeddings use a larger spread (0.5) than the 0.08 of the layer matrices.
  if (!add("token_embd.weight", {h, v}, o.type, 0.5f)) return false;
  for (uint32_t i = 0; i < o.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    // With scale 0.1 and offset 1, norm weights fall in [0.9, 1.1). The || chain stops at the
    // first failed tensor, whose error is already in err.
    if (!add(p + "attn_norm.weight", {h}, TensorType::F32, 0.1f, 1.0f) ||
        !add(p + "attn_q.weight", {h, h}, o.type, ws) || !add(p + "attn_k.weight", {h, kv}, o.type, ws) ||
        !add(p + "attn_v.weight", {h, kv}, o.type, ws) ||
        !add(p + "attn_output.weight", {h, h}, o.type, ws) ||
        !add(p + "ffn_norm.weight", {h}, TensorType::F32, 0.1f, 1.0f) ||
        !add(p + "ffn_gate.weight", {h, f}, o.type, ws) || !add(p + "ffn_up.weight", {h, f}, o.type, ws) ||
        !add(p + "ffn_down.weight", {f, h}, o.type, ws))
      return false;
  }
  // output.weight is written as its own tensor, separate from token_embd.weight.
  return add("output_norm.weight", {h}, TensorType::F32, 0.1f, 1.0f) &&
         add("output.weight", {h, v}, o.type, ws);
}

// Rejects empty text, trailing characters, 0 and values above 2^20 (1048576). Rejecting 0 keeps
// the division in build_demo and the modulo checks in cmd_demo well-defined.
bool parse_u32(const char* s, uint32_t* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (end == s || *end != '\0' || v == 0 || v > 1u << 20) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int cmd_demo(int argc, char** argv) {
  // argv here starts after the word "demo", so argv[0] is the output path.
  if (argc < 1) return fail("usage: demo OUT [options]");
  const std::string out = argv[0];
  DemoOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so an option given last with nothing after it fails here.
    if (i + 1 >= argc) return fail("missing value for " + a);
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--type") {
      // The name must parse and be one of the four types build_demo writes.
      auto t = quarn::type_from_name(v);
      ok = t && (*t == TensorType::F32 || *t == TensorType::F16 || *t == TensorType::BF16 ||
                 *t == TensorType::Q8_0);
      if (ok) o.type = *t;
    } else if (a == "--layers") {
      ok = parse_u32(v, &o.layers);
    } else if (a == "--hidden") {
      ok = parse_u32(v, &o.hidden);
    } else if (a == "--heads") {
      ok = parse_u32(v, &o.heads);
    } else if (a == "--kv-heads") {
      ok = parse_u32(v, &o.kv_heads);
    } else if (a == "--ffn") {
      ok = parse_u32(v, &o.ffn);
    } else if (a == "--chat-template") {
      // The file is read as raw bytes. An empty file leaves the template empty, so no
      // tokenizer.chat_template key is written.
      std::FILE* f = std::fopen(v, "rb");
      ok = f != nullptr;
      if (ok) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) o.chat_template.append(buf, n);
        std::fclose(f);
      }
    } else if (a == "--seed") {
      char* end = nullptr;
      // Unlike parse_u32, 0 is accepted here; the value is truncated to 32 bits.
      o.seed = static_cast<uint32_t>(std::strtoul(v, &end, 10));
      ok = end != v && *end == '\0';
    } else {
      return fail("unknown option " + a);
    }
    if (!ok) return fail("bad value for " + a + ": " + v);
  }
  // For example, hidden 64, heads 4 and kv-heads 2 pass, while hidden 60 with heads 8 fails.
  if (o.hidden % o.heads != 0 || o.heads % o.kv_heads != 0)
    return fail("--hidden must be a multiple of --heads, and --heads of --kv-heads");
  GgufWriter w;
  std::string err;
  if (!build_demo(o, &w, &err)) return fail(err);
  auto s = w.write_file(out);
  if (!s.ok()) return fail(s.error().text);
  // With the default 2 layers this reports 1 + 2 * 9 + 2 = 21 tensors.
  std::printf("wrote %s: llama, %u layers, hidden %u, %zu tensors (%s)\n", out.c_str(), o.layers,
              o.hidden, w.tensor_count(), std::string(quarn::type_name(o.type)).c_str());
  return 0;
}

// ---- fuzz seeds ----

GgufValue array_of(GgufType t, std::vector<GgufValue> items) {
  // Wraps the items as a GGUF array value whose declared element type is t.
  GgufArray a;
  a.elem_type = t;
  a.items = std::move(items);
  return GgufValue::make<GgufType::Array>(std::move(a));
}

void all_value_types(GgufWriter& w) {
  w.set_u8("t.u8", 1);
  w.set_i8("t.i8", -1);
  w.set_u16("t.u16", 2);
  w.set_i16("t.i16", -2);
  w.set_u32("t.u32", 3);
  w.set_i32("t.i32", -3);
  w.set_f32("t.f32", 0.5f);
  w.set_bool("t.bool", true);
  w.set_string("t.str", "s");
  w.set_u64("t.u64", 4);
  w.set_i64("t.i64", -4);
  w.set_f64("t.f64", 0.25);
  (void)w.set("t.nested", array_of(GgufType::Array, {array_of(GgufType::UInt8, {GgufValue::make<GgufType::UInt8>(uint8_t{9})})}));
  // A four-token tokenizer with one merge gives parsers string, float and int arrays under the
  // real tokenizer keys.
  w.set_string_array("tokenizer.ggml.tokens", {"<unk>", "<s>", "</s>", "a"});
  w.set_f32_array("tokenizer.ggml.scores", {0, 0, 0, -1});
  w.set_i32_array("tokenizer.ggml.token_type", {2, 3, 3, 1});
  w.set_string_array("tokenizer.ggml.merges", {"a a"});
}

void small_tensors(GgufWriter& w) {
  std::vector<float> v(64);
  // Values run from -4.0 at i = 0 to 3.875 at i = 63 in steps of 0.125.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.125f - 4.0f;
  (void)w.add_tensor_f32("token_embd.weight", {32, 2}, v, TensorType::Q8_0);
  (void)w.add_tensor_f32("blk.0.attn_norm.weight", {4}, std::span<const float>(v).first(4), TensorType::F32);
  (void)w.add_tensor_f32("blk.0.ffn_norm.weight", {4}, std::span<const float>(v).first(4), TensorType::F16);
}

int cmd_seeds(int argc, char** argv) {
  if (argc != 1) return fail("usage: seeds DIR");
  const std::string dir = argv[0];
  struct Seed {
    const char* name;
    uint32_t version;
    const char* arch;
    bool tensors;
  };
  // The llama seeds cover GGUF versions 3, 2 and 1 with tensors; the other three architectures
  // carry metadata only.
  const Seed seeds[] = {
      {"llama_v3", 3, "llama", true}, {"llama_v2", 2, "llama", true}, {"v1", 1, "llama", true},
      {"gemma4", 3, "gemma4", false},  {"phi3", 3, "phi3", false},     {"qwen35", 3, "qwen35", false},
  };
  for (const Seed& s : seeds) {
    // The writer is built with the version that file should declare.
    GgufWriter w(s.version);
    w.set_string("general.architecture", s.arch);
    const std::string a = s.arch;
    w.set_u32(a + ".block_count", 2);
    w.set_u32(a + ".embedding_length", 32);
    w.set_u32(a + ".attention.head_count", 4);
    // The same four keys go under each architecture's prefix.
    w.set_u32(a + ".attention.sliding_window", 16);
    if (a == "gemma4") {
      w.set_f32("gemma4.rope.freq_base_swa", 10000.0f);
      w.set_f32("gemma4.rope.freq_base", 1e6f);
    }
    all_value_types(w);
    if (s.tensors) small_tensors(w);
    if (auto st = w.write_file(dir + "/" + s.name + ".gguf"); !st.ok()) return fail(st.error().text);
  }
  // Alignment 64 with a PrismML-style Q1_0 tensor and a code no table knows.
  GgufWriter w;
  w.set_string("general.architecture", "llama");
  // This file alone sets a custom alignment of 64.
  w.set_u32("general.alignment", 64);
  small_tensors(w);
  (void)w.add_tensor("blk.0.attn_q.weight", {128, 1}, TensorType::Q1_0, std::vector<uint8_t>(18, 0x55));
  (void)w.add_tensor("blk.0.odd.weight", {8}, 99u, std::vector<uint8_t>(8, 1));
  if (auto st = w.write_file(dir + "/prism_align64.gguf"); !st.ok()) return fail(st.error().text);
  std::printf("wrote seeds to %s\n", dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each subcommand receives only the arguments after its own name.
  if (argc >= 2 && std::strcmp(argv[1], "demo") == 0) return cmd_demo(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "seeds") == 0) return cmd_seeds(argc - 2, argv + 2);
  std::fprintf(stderr,
               "usage: quarn-gguf-write demo OUT [--type f32|f16|bf16|q8_0] [--layers N] [--hidden N]\n"
               "                                 [--heads N] [--kv-heads N] [--ffn N] [--seed N]\n"
               "       quarn-gguf-write seeds DIR\n");
  // An unknown or missing subcommand is a usage error and exits with status 2.
  return 2;
}
