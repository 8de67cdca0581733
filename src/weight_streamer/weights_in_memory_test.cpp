// Weights read into the process's own memory (use_mmap false) against the
// shared map of the file: the same bytes behind every view, the same greedy
// tokens and the same logits bit for bit, and clear load errors for files
// cut short or larger than the memory there is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "inference_step/engine.h"
#include "util/console.h"
#include "util/test_paths.h"
#include "vantor/random_model.h"
#include "weight_streamer/weight_streamer.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// A small two-layer random model with a fixed seed of 7, written to the process temp folder, so
// both loads of one case see the same file.
std::string make_model(const std::string& name, const std::string& arch, TensorType type) {
  vantor::RandomModelSpec spec;
  spec.arch = arch;
  spec.vocab_path = testing::source_dir() + "/python/quarn/models/default.gguf";
  spec.type = type;
  spec.hidden = 128;
  spec.heads = 4;
  spec.kv_heads = 2;
  spec.ffn = 256;
  spec.layers = 2;
  spec.seed = 7;
  spec.peak = 8.0f;
  const std::string path = (testing::process_temp_dir() / name).string();
  Status st = vantor::write_random_model(spec, path);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text);
  return path;
}

struct GreedyRun {
  std::vector<uint32_t> ids;
  std::vector<std::vector<float>> logits;
};

// Temperature 0 makes generation greedy; ids are recomputed as the argmax of each captured logits
// vector, the first maximum winning ties.
GreedyRun greedy_run(const std::string& path, bool use_mmap) {
  SamplerSettings greedy;
  greedy.temperature = 0.0f;
  LoadSettings opt;
  opt.verbose = false;
  opt.use_mmap = use_mmap;
  GreedyRun run;
  auto e = Engine::load(path, greedy, opt);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text);
  if (!e.ok()) return run;
  CallSettings call;
  call.max_tokens = 12;
  call.on_logits = [&](std::span<const float> l) { run.logits.emplace_back(l.begin(), l.end()); };
  auto r = e.value()->generate(" river stone light quiet north seven paper glass", call, {}, false);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  for (const auto& l : run.logits)
    run.ids.push_back(static_cast<uint32_t>(std::max_element(l.begin(), l.end()) - l.begin()));
  return run;
}

// Covers a 4-bit, an 8-bit and an f16 file; memcmp compares bit patterns, stricter than float
// equality.
TEST(WeightsInMemory, SameTokensAndLogitBitsAsTheMap) {
  struct Case {
    const char* arch;
    TensorType type;
  } cases[] = {{"llama", TensorType::Q4_0}, {"qwen2", TensorType::Q8_0}, {"llama", TensorType::F16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + std::string(type_name(c.type)));
    const std::string path = make_model(std::string(c.arch) + "-" + std::string(type_name(c.type)) + ".gguf",
                                        c.arch, c.type);
    const GreedyRun mapped = greedy_run(path, true);
    const GreedyRun read = greedy_run(path, false);
    ASSERT_FALSE(mapped.logits.empty());
    EXPECT_EQ(read.ids, mapped.ids);
    ASSERT_EQ(read.logits.size(), mapped.logits.size());
    for (size_t i = 0; i < mapped.logits.size(); ++i) {
      ASSERT_EQ(read.logits[i].size(), mapped.logits[i].size());
      EXPECT_EQ(0, std::memcmp(read.logits[i].data(), mapped.logits[i].data(), mapped.logits[i].size() * sizeof(float)))
          << "step " << i;
    }
  }
}

// The file is read into memory first so every view can be compared with its bytes.
TEST(WeightsInMemory, ViewsHoldTheFileBytesOutsideAnyMapOfIt) {
  const std::string path = make_model("views.gguf", "qwen2", TensorType::Q8_0);
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ConsoleScope quiet(false);
  auto s = WeightStreamer::open(path, false);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_TRUE(s.value()->in_memory());
  for (const char* name : {"token_embd.weight", "blk.1.attn_k.weight", "output.weight"}) {
    auto w = s.value()->load_matmul(name);
    ASSERT_TRUE(w.ok()) << w.error().text;
    const TensorEntry& e = *w.value().entry;
    // data minus the tensor's file offset is the start of the copy, which must lie on a 2 MiB
    // boundary.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(w.value().data - e.offset) % (uintptr_t{2} << 20)) << name;
    EXPECT_EQ(0, std::memcmp(w.value().data, file.data() + e.offset, e.byte_size)) << name;
  }
  auto bias = s.value()->load_dense("blk.0.attn_q.bias");  // f32, read in place
  ASSERT_TRUE(bias.ok()) << bias.error().text;
  const TensorEntry& b = *s.value()->find("blk.0.attn_q.bias");
  EXPECT_EQ(0, std::memcmp(bias.value().data, file.data() + b.offset, b.byte_size));
  // The copy outlives the file: the views never reach back into it.
  auto head = s.value()->load_output_head();
  ASSERT_TRUE(head.ok());
  // Once the file is deleted, the row decode below succeeds only if the head view reads bytes
  // still held by the streamer.
  fs::remove(path);
  std::vector<float> row(head.value().lm_head.in);
  EXPECT_TRUE(s.value()->dequant_row(head.value().lm_head, 3, row.data()).ok());
}

TEST(WeightsInMemory, FilesCutShortAreLoadErrors) {
  const std::string path = make_model("whole.gguf", "llama", TensorType::Q4_0);
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // In the magic, in the metadata, in the tensor data, one byte short.
  for (size_t cut : {size_t{3}, size_t{200}, file.size() / 2, file.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string part = (testing::process_temp_dir() / "cut.gguf").string();
    // Every cut overwrites the same path with a prefix of the whole file.
    std::ofstream(part, std::ios::binary | std::ios::trunc).write(file.data(), static_cast<std::streamsize>(cut));
    // Both loading modes must fail and give a non-empty message.
    for (bool use_mmap : {true, false}) {
      LoadSettings opt;
      opt.verbose = false;
      opt.use_mmap = use_mmap;
      auto e = Engine::load(part, SamplerSettings{}, opt);
      ASSERT_FALSE(e.ok()) << "use_mmap " << use_mmap;
      EXPECT_FALSE(e.error().text.empty());
    }
  }
}

TEST(WeightsInMemory, MoreThanTheMachineHoldsIsALoadError) {
  // A sparse file of 1 TiB: nothing of it is ever read.
  const fs::path path = testing::process_temp_dir() / "huge.gguf";
  // One byte written, then resize_file extends the file sparsely to 2^40 bytes; filesystems that
  // refuse skip the test.
  std::ofstream(path, std::ios::binary | std::ios::trunc).put('G');
  std::error_code ec;
  fs::resize_file(path, uint64_t{1} << 40, ec);
  if (ec) GTEST_SKIP() << "the temp folder holds no sparse file of 1 TiB: " << ec.message();
  LoadSettings opt;
  opt.verbose = false;
  opt.use_mmap = false;
  // The file is not a valid model, yet the expected error is the memory check, because the
  // in-memory read sizes the copy before any parsing.
  auto e = Engine::load(path.string(), SamplerSettings{}, opt);
  fs::remove(path);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().text.find("not enough memory"), std::string::npos) << e.error().text;
}

}  // namespace
}  // namespace quarn
