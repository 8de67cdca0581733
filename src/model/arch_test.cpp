// Files the engine cannot run are refused at load, with the file's
// architecture and the key or tensor at fault, before "Loaded model".
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "inference_step/engine.h"
#include "model/fixture.h"
#include "util/test_paths.h"
#include "vantor/gguf.h"
#include "vantor/writer.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Every fixture takes its vocabulary from this file in the source tree, so each refusal case needs
// it present.
std::string bundled_vocab() { return testing::source_dir() + "/python/quarn/models/default.gguf"; }

// One tensor as it sits in the file: name, stored dims, type code and a copy of its raw bytes.
// Because the bytes are copied, a case can rename, reshape, retype or add a tensor before write()
// rebuilds the file.
struct Tensor {
  std::string name;
  std::vector<uint64_t> dims;
  // Type code 0 is GGUF's f32. That is why the tensors the cases push carry four bytes per element
  // (16 bytes for {4}, 64 * 4 * 4 for {64, 4}).
  uint32_t type = 0;
  std::vector<uint8_t> payload;
};

// A valid tiny file of a family, then edited: metadata set or removed,
// tensors renamed, reshaped (same element count) or added.
class Edit {
 public:
  // Writes a valid fixture of `arch` to `path`, then reads the bytes back and parses them. It
  // copies each tensor and each metadata entry into the public fields. Any failure throws, so a
  // broken fixture fails the test instead of producing a case that refuses for the wrong reason.
  Edit(const std::string& arch, const std::string& path) : path_(path) {
    FixtureSpec s;
    // "llama+mtp_head": a llama file with residual draft heads.
    s.arch = arch == "llama+mtp_head" ? "llama" : arch;
    if (arch == "llama+mtp_head") s.optional = {"mtp_head"};
    s.vocab_path = bundled_vocab();
    // With 64 wide and 4 query heads, each head is 16 wide. The 2 KV heads give attn_k {64, 32},
    // and 4 KV heads would need {64, 64}, which is what "head count contradicts q/k/v" expects.
    s.hidden = 64, s.heads = 4, s.kv_heads = 2, s.ffn = 128, s.layers = 2;
    if (arch == "gemma2") s.keys.push_back({"attention.sliding_window", FixtureKey::Kind::U32, 8, ""});
    // Three blocks, one of them taken as a draft block by nextn_predict_layers = 1, leave two
    // trunk layers. Interval 2 makes layer 0 DeltaNet and layer 1 attention. There are 2 key heads
    // and 4 value heads (time_step_rank) of width 16 (state_size), and inner_size 64 = 4 x 16.
    if (arch == "qwen35" || arch == "qwen35moe") {
      // Two trunk layers (DeltaNet, then gated attention) and a draft block.
      s.layers = 3;
      // Keys that start with "expert" go only into qwen35moe files. The rfind(..., 0) test is a
      // prefix check, so plain qwen35 stays dense.
      for (auto [k, v] : {std::pair<const char*, double>{"ssm.conv_kernel", 4}, {"ssm.state_size", 16},
                          {"ssm.group_count", 2}, {"ssm.time_step_rank", 4}, {"ssm.inner_size", 64},
                          {"full_attention_interval", 2}, {"nextn_predict_layers", 1}, {"expert_count", 4},
                          {"expert_used_count", 2}, {"expert_feed_forward_length", 32},
                          {"expert_shared_feed_forward_length", 32}})
        if (arch == "qwen35moe" || std::string(k).rfind("expert", 0) != 0)
          s.keys.push_back({k, FixtureKey::Kind::U32, v, ""});
    }
    // The pattern {1, 0} makes layer 0 sliding and layer 1 global. Layer 0 uses 2 KV heads of
    // width 16 and rotates 16 dims. Layer 1 uses 1 KV head of head_dim 32. So blk.0.attn_q is {64,
    // 64} and blk.1.attn_q is {64, 128}, the shapes the gemma4 cases contradict.
    if (arch == "gemma4") {
      // A sliding layer (head 16, 2 KV heads), then a global one (head 32, 1).
      s.head_dim = 32;
      s.keys.push_back({"attention.sliding_window", FixtureKey::Kind::U32, 8, "", {}});
      s.keys.push_back({"attention.sliding_window_pattern", FixtureKey::Kind::BoolArray, 0, "", {1, 0}});
      s.keys.push_back({"attention.head_count_kv", FixtureKey::Kind::I32Array, 0, "", {2, 1}});
      for (const char* k : {"attention.key_length_swa", "attention.value_length_swa", "rope.dimension_count_swa"})
        s.keys.push_back({k, FixtureKey::Kind::U32, 16, "", {}});
    }
    // The fixture is written first and then parsed, so edits start from exactly the bytes a valid
    // file holds.
    Status st = write_fixture_model(s, path);
    if (!st.ok()) throw std::runtime_error(st.error().text);
    std::ifstream f(path, std::ios::binary);
    // The whole file is kept in bytes_, and every tensor's payload is copied out of it below.
    bytes_.assign(std::istreambuf_iterator<char>(f), {});
    auto c = vantor::read_gguf(bytes_);
    if (!c.ok()) throw std::runtime_error(c.error().text);
    content_ = std::move(c.value());
    for (const auto& t : content_.tensors) {
      // A tensor's data starts at the file's data section (data_offset) plus its own offset within
      // that section.
      const uint8_t* p = bytes_.data() + content_.data_offset + t.offset;
      tensors.push_back({t.name, t.dims, static_cast<uint32_t>(t.type), std::vector<uint8_t>(p, p + t.byte_size)});
    }
    // Metadata is kept in file order, and set() replaces values in place, so an edited file
    // differs from the original only in the edited keys.
    for (const auto& [k, v] : content_.metadata) meta.push_back({k, v});
  }
  // Setters build a value of the given GGUF type. Writing a scalar where an array is expected (or
  // the reverse) is itself a case.
  void set_u32(const std::string& key, uint32_t v) { set(key, vantor::GgufValue::make<vantor::GgufType::UInt32>(v)); }
  // Builds a GGUF array of Bool elements, one item per flag.
  void set_bools(const std::string& key, const std::vector<bool>& v) {
    vantor::GgufArray a;
    a.elem_type = vantor::GgufType::Bool;
    for (bool x : v) a.items.push_back(vantor::GgufValue::make<vantor::GgufType::Bool>(x));
    set(key, vantor::GgufValue::make<vantor::GgufType::Array>(std::move(a)));
  }
  void set_i32s(const std::string& key, const std::vector<int32_t>& v) {
    vantor::GgufArray a;
    a.elem_type = vantor::GgufType::Int32;
    for (int32_t x : v) a.items.push_back(vantor::GgufValue::make<vantor::GgufType::Int32>(x));
    set(key, vantor::GgufValue::make<vantor::GgufType::Array>(std::move(a)));
  }
  void set_str(const std::string& key, const std::string& v) {
    set(key, vantor::GgufValue::make<vantor::GgufType::String>(v));
  }
  // Returns a reference so a case can edit the tensor in place. An unknown name throws rather than
  // letting the case pass without editing anything.
  Tensor& tensor(const std::string& name) {
    for (auto& t : tensors)
      if (t.name == name) return t;
    throw std::runtime_error("no tensor " + name);
  }
  // Rebuilds the file from `meta` and `tensors` in their current order. The result of each
  // metadata set is discarded, while tensor and file errors throw.
  void write() {
    vantor::GgufWriter w;
    for (const auto& [k, v] : meta) (void)w.set(k, v);
    for (const auto& t : tensors) {
      Status st = w.add_tensor(t.name, t.dims, t.type, t.payload);
      if (!st.ok()) throw std::runtime_error(st.error().text);
    }
    Status st = w.write_file(path_);
    if (!st.ok()) throw std::runtime_error(st.error().text);
  }

  // Public so that a case can also remove or reorder keys directly.
  std::vector<std::pair<std::string, vantor::GgufValue>> meta;
  // Public so that a case can push a tensor the family's layout does not have.
  std::vector<Tensor> tensors;

 private:
  // Replaces the value of an existing key at its position, or appends the key when the file lacks
  // it.
  void set(const std::string& key, vantor::GgufValue v) {
    for (auto& [k, old] : meta)
      if (k == key) {
        old = std::move(v);
        return;
      }
    meta.push_back({key, std::move(v)});
  }
  std::string path_;
  // The fixture as first written; tensor payloads are copied out of it.
  std::vector<uint8_t> bytes_;
  // The parsed fixture, from which `tensors` and `meta` were filled.
  vantor::GgufContent content_;
};

// One refusal case: a label, the family the fixture is written as, the edit, and a substring the
// load error must contain.
struct Case {
  std::string what;
  std::string arch;
  std::function<void(Edit&)> edit;
  std::string error;  // expected in the load error
};

// gtest prints a parameter with this on failure, so the report shows the label instead of the
// struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Refusal : public ::testing::TestWithParam<Case> {};

// For each case: write the edited fixture, load it while capturing stdout, then check three
// things. The load must fail, the error must contain the expected text, and "Loaded model" must
// never have been printed, so the refusal comes before the model is announced.
TEST_P(Refusal, IsAnErrorAtLoadNamingTheCause) {
  const Case& c = GetParam();
  QUARN_REQUIRE_SHARED(bundled_vocab());
  // The process id keeps concurrent test processes from writing the same temporary file.
  const std::string path = (fs::path(::testing::TempDir()) / ("quarn-refusal-" + std::to_string(::getpid()) + ".gguf")).string();
  Edit e(c.arch, path);
  c.edit(e);
  e.write();
  ::testing::internal::CaptureStdout();
  auto r = Engine::load(path, SamplerSettings{});
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The file is removed before the assertions, because a failing ASSERT returns early and would
  // leave it behind.
  fs::remove(path);
  ASSERT_FALSE(r.ok()) << c.what << ": loaded";
  EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.what << ": " << r.error().text;
  EXPECT_EQ(out.find("Loaded model"), std::string::npos) << c.what;
}

// Expected errors quote traced numbers. The huge feed-forward width 0xF0000000 is reported as
// 4026531840 in the expected shape. The "embedding rows" case drops one row from the dims and 64 *
// 4 bytes (one row of 64 four-byte values) from the payload, so only the row count disagrees with
// the vocabulary.
const Case kCases[] = {
    {"unknown family", "llama", [](Edit& e) { e.set_str("general.architecture", "wobble"); },
     "unknown architecture 'wobble': this build runs llama,"},
    {"a layer-kind pattern of the wrong length", "gemma4",
     [](Edit& e) { e.set_bools("gemma4.attention.sliding_window_pattern", {true, false, true}); },
     "gemma4: attention.sliding_window_pattern holds 3 values for 2 layers"},
    {"a layer-kind period instead of the per-layer pattern", "gemma4",
     [](Edit& e) { e.set_u32("gemma4.attention.sliding_window_pattern", 6); },
     "gemma4: attention.sliding_window_pattern must be an array of one bool per layer"},
    {"per-layer key/value heads contradict the tensors", "gemma4",
     [](Edit& e) { e.set_i32s("gemma4.attention.head_count_kv", {2, 2}); },
     "gemma4: blk.1.attn_k.weight has shape {64, 32}, expected {64, 64}"},
    {"per-layer key/value heads of the wrong length", "gemma4",
     [](Edit& e) { e.set_i32s("gemma4.attention.head_count_kv", {2, 1, 1}); },
     "gemma4: attention.head_count_kv holds 3 values for 2 layers"},
    {"sliding head width contradicts the tensors", "gemma4",
     [](Edit& e) { e.set_u32("gemma4.attention.key_length_swa", 32); e.set_u32("gemma4.attention.value_length_swa", 32); },
     "gemma4: blk.0.attn_q.weight has shape {64, 64}, expected {64, 128}"},
    {"key and value widths differ", "gemma4", [](Edit& e) { e.set_u32("gemma4.attention.value_length", 16); },
     "gemma4: attention.value_length differs from attention.key_length"},
    {"global head width contradicts the tensors", "gemma4",
     [](Edit& e) { e.set_u32("gemma4.attention.key_length", 64); e.set_u32("gemma4.attention.value_length", 64); },
     "gemma4: blk.1.attn_q.weight has shape {64, 128}, expected {64, 256}"},
    {"key/value sharing without a sliding and a global layer before it", "gemma4",
     [](Edit& e) { e.set_u32("gemma4.attention.shared_kv_layers", 1); },
     "gemma4: attention.shared_kv_layers = 1: the two layers before the shared ones must be a sliding then a global layer"},
    {"key/value sharing beyond the layer count", "gemma4",
     [](Edit& e) { e.set_u32("gemma4.attention.shared_kv_layers", 2); },
     "gemma4: attention.shared_kv_layers = 2 leaves no layer of 2 its own cache"},
    {"value heads do not divide over key heads", "qwen35", [](Edit& e) { e.set_u32("qwen35.ssm.time_step_rank", 3); },
     "qwen35: ssm.time_step_rank = 3 value heads do not divide over 2 key heads"},
    {"key and value heads of different widths", "qwen35", [](Edit& e) { e.set_u32("qwen35.ssm.inner_size", 128); },
     "qwen35: ssm.inner_size = 128 is not value heads x state size (4 x 16)"},
    {"conv kernel contradicts its tensor", "qwen35", [](Edit& e) { e.set_u32("qwen35.ssm.conv_kernel", 3); },
     "qwen35: blk.0.ssm_conv1d.weight has shape {4, 128}, expected {3, 128}"},
    {"state size contradicts the tensors", "qwen35",
     [](Edit& e) { e.set_u32("qwen35.ssm.state_size", 8); e.set_u32("qwen35.ssm.inner_size", 32); },
     "qwen35: blk.0.attn_qkv.weight has shape {64, 128}, expected {64, 64}"},
    {"a missing DeltaNet tensor", "qwen35", [](Edit& e) { e.tensor("blk.0.ssm_a").name = "blk.0.ssm_A"; },
     "qwen35: tensor blk.0.ssm_a is missing"},
    {"layer kinds as a list", "qwen35", [](Edit& e) { e.set_u32("qwen35.attention.recurrent_layers", 1); },
     "qwen35: attention.recurrent_layers (a per-layer kind list) is not supported"},
    {"no trunk left beside the draft blocks", "qwen35", [](Edit& e) { e.set_u32("qwen35.nextn_predict_layers", 3); },
     "qwen35: nextn_predict_layers = 3 leaves no trunk layers of 3 blocks"},
    {"a residual draft head without its second weight", "llama+mtp_head",
     [](Edit& e) { e.tensor("mtp_head.1.weight1").name = "mtp_head.1.w1"; },
     "llama: tensor mtp_head.1.weight1 is missing beside mtp_head.1.weight0"},
    {"a draft block without its projection", "qwen35",
     [](Edit& e) { e.tensor("blk.2.nextn.eh_proj.weight").name = "blk.2.nextn.eh.weight"; },
     "qwen35: tensor blk.2.nextn.eh_proj.weight is missing"},
    {"a DeltaNet tensor in the attention layer", "qwen35",
     [](Edit& e) { e.tensors.push_back({"blk.1.ssm_a", {4}, 0, std::vector<uint8_t>(16)}); },
     "qwen35: tensor blk.1.ssm_a is not part of the qwen35 layout"},
    {"experts without their shared expert's gate", "qwen35moe",
     [](Edit& e) { e.tensor("blk.0.ffn_gate_inp_shexp.weight").name = "blk.0.ffn_gate_inp_sh.weight"; },
     "qwen35moe: tensor blk.0.ffn_gate_inp_shexp.weight is missing"},
    {"experts but none used", "llama", [](Edit& e) { e.set_u32("llama.expert_count", 4); },
     "llama: expert_used_count = 0 does not fit 4 experts"},
    {"more experts used than exist", "llama",
     [](Edit& e) { e.set_u32("llama.expert_count", 4); e.set_u32("llama.expert_used_count", 5); },
     "llama: expert_used_count = 5 does not fit 4 experts"},
    {"experts without their tensors", "llama",
     [](Edit& e) { e.set_u32("llama.expert_count", 4); e.set_u32("llama.expert_used_count", 2); },
     "llama: tensor blk.0.ffn_gate_inp.weight is missing"},
    {"a router in a dense family", "qwen2",
     [](Edit& e) { e.tensors.push_back({"blk.0.ffn_gate_inp.weight", {64, 4}, 0, std::vector<uint8_t>(64 * 4 * 4)}); },
     "qwen2: tensor blk.0.ffn_gate_inp.weight is not part of the qwen2 layout"},
    {"kv heads do not divide", "llama", [](Edit& e) { e.set_u32("llama.attention.head_count_kv", 3); },
     "llama: attention.head_count_kv = 3 does not divide the 4 query heads"},
    {"zero heads", "qwen2", [](Edit& e) { e.set_u32("qwen2.attention.head_count", 0); },
     "qwen2: attention.head_count = 0 is not usable"},
    {"head count contradicts q/k/v", "llama", [](Edit& e) { e.set_u32("llama.attention.head_count_kv", 4); },
     "llama: blk.0.attn_k.weight has shape {64, 32}, expected {64, 64}"},
    {"huge feed-forward width", "llama", [](Edit& e) { e.set_u32("llama.feed_forward_length", 0xF0000000u); },
     "llama: blk.0.ffn_gate.weight has shape {64, 128}, expected {64, 4026531840}"},
    {"zero width", "gemma2", [](Edit& e) { e.set_u32("gemma2.embedding_length", 0); },
     "gemma2: embedding_length = 0 is not usable"},
    {"more layers than tensors", "llama", [](Edit& e) { e.set_u32("llama.block_count", 3); },
     "llama: block_count = 3 but the file holds tensors of 2 layers"},
    {"fewer layers than tensors", "phi3", [](Edit& e) { e.set_u32("phi3.block_count", 1); },
     "phi3: tensor blk.1.attn_norm.weight is not part of the phi3 layout"},
    {"no layers", "llama", [](Edit& e) { e.set_u32("llama.block_count", 0); }, "llama: block_count is 0"},
    {"missing required tensor", "gemma2", [](Edit& e) { e.tensor("blk.1.post_ffw_norm.weight").name = "blk.1.post_ffn_norm.weight"; },
     "gemma2: tensor blk.1.post_ffw_norm.weight is missing"},
    {"recurrent tensor in an attention layer", "qwen3",
     [](Edit& e) { e.tensors.push_back({"blk.0.ssm_a", {16}, 0, std::vector<uint8_t>(64)}); },
     "qwen3: tensor blk.0.ssm_a is not part of the qwen3 layout"},
    {"transposed projection", "falcon", [](Edit& e) { auto& t = e.tensor("blk.0.ffn_up.weight"); std::swap(t.dims[0], t.dims[1]); },
     "falcon: blk.0.ffn_up.weight has shape {128, 64}, expected {64, 128}"},
    {"falcon with separate projections", "falcon", [](Edit& e) { e.tensor("blk.0.attn_qkv.weight").name = "blk.0.attn_q.weight"; },
     "falcon: tensor blk.0.attn_qkv.weight is missing (falcon stores q, k and v fused)"},
    {"rotation wider than the head", "llama", [](Edit& e) { e.set_u32("llama.rope.dimension_count", 32); },
     "llama: rope.dimension_count must equal the head dimension"},
    {"unknown tensor type", "llama", [](Edit& e) { e.tensor("blk.0.attn_q.weight").type = 99; },
     "llama: blk.0.attn_q.weight has tensor type code 99, which this build cannot read"},
    {"sliding window of 0", "gemma2", [](Edit& e) { e.set_u32("gemma2.attention.sliding_window", 0); },
     "gemma2: attention.sliding_window is 0"},
    {"embedding rows unlike the vocabulary", "qwen2", [](Edit& e) { e.tensor("token_embd.weight").dims[1] -= 1; e.tensor("token_embd.weight").payload.resize(e.tensor("token_embd.weight").payload.size() - 64 * 4); },
     "qwen2: token_embd.weight has shape"},
};

// The load lines of a Gemma 4 file print what was read from it: the two
// rotary tables with both head widths, and the thought markers of its
// vocabulary (<|channel> opens a thought, <channel|> closes it).
TEST(Gemma4Load, LinesReportTheFilesGeometryAndThoughtMarkers) {
  // The Gemma 4 vocabulary is the one that holds the thought markers this test looks for.
  const std::string vocab = testing::shared_dir() + "/vocab/ggml-vocab-gemma-4.gguf";
  QUARN_REQUIRE_SHARED(vocab);
  const std::string path = (fs::path(::testing::TempDir()) / ("quarn-gemma4-" + std::to_string(::getpid()) + ".gguf")).string();
  // The same file is written and loaded twice: once with the Gemma 4 vocabulary and once with the
  // bundled one. The rotary line must appear both times, the thinking line only the first time.
  for (const bool gemma_vocab : {true, false}) {
    FixtureSpec s;
    s.arch = "gemma4";
    s.vocab_path = gemma_vocab ? vocab : bundled_vocab();
    // Q8_0 weights rather than the fixture's default type.
    s.type = TensorType::Q8_0;
    // kv_heads here is overridden per layer by the head_count_kv array below: 2 for the sliding
    // layer, 1 for the global one.
    s.hidden = 64, s.heads = 4, s.kv_heads = 1, s.ffn = 128, s.layers = 2, s.head_dim = 32, s.rope_base = 1e6;
    s.keys.push_back({"attention.sliding_window", FixtureKey::Kind::U32, 8, "", {}});
    s.keys.push_back({"attention.sliding_window_pattern", FixtureKey::Kind::BoolArray, 0, "", {1, 0}});
    s.keys.push_back({"attention.head_count_kv", FixtureKey::Kind::I32Array, 0, "", {2, 1}});
    // The sliding layers' base (10000) differs from the global rope_base (1e6). The expected line
    // reports both bases, head_dim 32 and the sliding width 16.
    s.keys.push_back({"rope.freq_base_swa", FixtureKey::Kind::F32, 10000, "", {}});
    for (const char* k : {"attention.key_length_swa", "attention.value_length_swa", "rope.dimension_count_swa"})
      s.keys.push_back({k, FixtureKey::Kind::U32, 16, "", {}});
    Status st = write_fixture_model(s, path);
    ASSERT_TRUE(st.ok()) << st.error().text;
    ::testing::internal::CaptureStdout();
    auto r = Engine::load(path, SamplerSettings{});
    const std::string out = ::testing::internal::GetCapturedStdout();
    fs::remove(path);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_NE(out.find("[loader] DualRopeCache: local \xCE\xB8=10000, global \xCE\xB8=1000000, head_dim=32 "
                       "(sliding layers 16)\n"),
              std::string::npos)
        << out;
    // Exactly one start and one end marker are expected from the Gemma 4 vocabulary.
    const bool thinking = out.find("[loader] SpecialTokenThinking: 1 start ID(s), 1 end ID(s) detected.\n") != std::string::npos;
    EXPECT_EQ(thinking, gemma_vocab) << out;
    // With the bundled vocabulary, no SpecialTokenThinking line may appear at all, not even one
    // reporting zero markers.
    EXPECT_EQ(out.find("SpecialTokenThinking") != std::string::npos, gemma_vocab) << out;
  }
}

// Test names are built from each case's label, with every character that is not a letter or digit
// replaced by '_', since gtest parameter names allow only those.
INSTANTIATE_TEST_SUITE_P(Files, Refusal, ::testing::ValuesIn(kCases), [](const ::testing::TestParamInfo<Case>& i) {
  std::string n;
  for (char ch : i.param.what) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

}  // namespace
}  // namespace quarn
