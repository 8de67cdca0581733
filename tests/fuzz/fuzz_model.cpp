// Structure-aware fuzzing of model files: tiny valid files of several
// families are written once; each input picks one and overwrites some of its
// numeric header fields (metadata integers and floats, tensor dimensions,
// types and offsets) with chosen values, then loads it and generates two
// tokens. Every outcome must be a result or an error, never a crash, a hang
// or an unbounded allocation.
//
// Input: byte 0 picks the base file; then records of 10 bytes, each a
// little-endian u16 field number (modulo the field count) and a u64 value
// (truncated to the field's width).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "inference_step/engine.h"
#include "model/fixture.h"
#include "vantor/writer.h"

namespace {

struct Field {
  size_t pos;
  size_t width;  // bytes
};

struct Base {
  std::vector<uint8_t> bytes;
  std::vector<Field> fields;
  std::string path;  // the file, as written; an input changes its fields and puts them back
  int fd = -1;
};

std::vector<Base> g_bases;

// A small SentencePiece-style vocabulary: control tokens, a few byte tokens
// and a few words (kept small: every input parses and indexes it).
std::string write_vocab(const std::string& dir) {
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  std::vector<float> scores = {0, 0, 0};
  std::vector<int32_t> types = {2, 3, 3};
  for (const char* b : {"<0x0A>", "<0x20>", "<0x48>", "<0x69>", "<0xE2>", "<0x96>", "<0x81>"})
    tokens.push_back(b), scores.push_back(0), types.push_back(6);
  for (const char* w : {"\xE2\x96\x81" "H", "i", "\xE2\x96\x81" "the", "\xE2\x96\x81" "a", "e", "t", "\xE2\x96\x81"}) {
    tokens.push_back(w), scores.push_back(-static_cast<float>(tokens.size())), types.push_back(1);
  }
  quarn::vantor::GgufWriter w;
  w.set_string("general.architecture", "llama");
  w.set_string("tokenizer.ggml.model", "llama");
  w.set_string_array("tokenizer.ggml.tokens", tokens);
  w.set_f32_array("tokenizer.ggml.scores", scores);
  w.set_i32_array("tokenizer.ggml.token_type", types);
  w.set_u32("tokenizer.ggml.bos_token_id", 1);
  w.set_u32("tokenizer.ggml.eos_token_id", 2);
  const std::string path = dir + "/vocab.gguf";
  (void)w.write_file(path);
  return path;
}

// Records where the numeric fields of a GGUF file written by our writer sit.
class Walker {
 public:
  explicit Walker(const std::vector<uint8_t>& b) : b_(b) {}
  std::vector<Field> walk() {
    p_ = 8;  // magic, version
    const uint64_t n_tensors = u64(), n_kv = u64();
    for (uint64_t i = 0; i < n_kv; ++i) {
      skip_string();
      value(u32(), true);
    }
    for (uint64_t i = 0; i < n_tensors; ++i) {
      skip_string();
      fields_.push_back({p_, 4});
      const uint32_t n_dims = u32();
      for (uint32_t d = 0; d < n_dims; ++d) fields_.push_back({p_, 8}), p_ += 8;
      fields_.push_back({p_, 4}), p_ += 4;  // type
      fields_.push_back({p_, 8}), p_ += 8;  // offset
    }
    return fields_;
  }

 private:
  uint32_t u32() {
    uint32_t v;
    std::memcpy(&v, b_.data() + p_, 4);
    p_ += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t v;
    std::memcpy(&v, b_.data() + p_, 8);
    p_ += 8;
    return v;
  }
  void skip_string() { p_ += u64(); }
  void value(uint32_t type, bool top) {
    static const size_t kWidth[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
    if (type == 8) {
      skip_string();
    } else if (type == 9) {
      const uint32_t et = u32();
      const uint64_t n = u64();
      // Arrays of numbers: only their first few elements are fields.
      for (uint64_t i = 0; i < n; ++i) {
        if (et != 8 && i < 4) fields_.push_back({p_, kWidth[et]});
        value(et, false);
      }
    } else {
      if (top) fields_.push_back({p_, kWidth[type]});
      p_ += kWidth[type];
    }
  }
  const std::vector<uint8_t>& b_;
  size_t p_ = 0;
  std::vector<Field> fields_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)!std::freopen("/dev/null", "w", stdout);
  ::setenv("QUARN_THREADS", "1", 1);  // no thread pool to start per input
  char tmpl[] = "/tmp/quarn-fuzz-model-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // The files live as long as the process.
  static std::string s_dir;
  s_dir = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(s_dir, ec);
  });
  const std::string vocab = write_vocab(dir);
  struct Family {
    const char* arch;
    quarn::TensorType type;
  };
  for (const Family& f : {Family{"llama", quarn::TensorType::F32}, Family{"qwen2", quarn::TensorType::Q8_0},
                          Family{"phi3", quarn::TensorType::F16}, Family{"gemma2", quarn::TensorType::F32},
                          Family{"falcon", quarn::TensorType::Q4_0}, Family{"phi2", quarn::TensorType::F32},
                          Family{"gemma3", quarn::TensorType::F32}, Family{"qwen3", quarn::TensorType::F32}}) {
    quarn::FixtureSpec s;
    s.arch = f.arch;
    s.type = f.type;
    s.vocab_path = vocab;
    s.hidden = 64, s.heads = 4, s.kv_heads = 2, s.ffn = 64, s.layers = 2, s.ctx = 64;
    if (s.arch == "gemma2" || s.arch == "gemma3")
      s.keys.push_back({"attention.sliding_window", quarn::FixtureKey::Kind::U32, 4, "", {}});
    Base b;
    b.path = dir + "/base" + std::to_string(g_bases.size()) + ".gguf";
    if (!quarn::write_fixture_model(s, b.path).ok()) std::abort();
    std::ifstream in(b.path, std::ios::binary);
    b.bytes.assign(std::istreambuf_iterator<char>(in), {});
    b.fields = Walker(b.bytes).walk();
    b.fd = ::open(b.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (b.fd < 0) std::abort();
    g_bases.push_back(std::move(b));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Base& base = g_bases[data[0] % g_bases.size()];
  std::vector<const Field*> touched;
  for (size_t p = 1; p + 10 <= size && p < 1 + 10 * 8; p += 10) {
    uint16_t sel;
    uint64_t value;
    std::memcpy(&sel, data + p, 2);
    std::memcpy(&value, data + p + 2, 8);
    const Field& f = base.fields[sel % base.fields.size()];
    if (::pwrite(base.fd, &value, f.width, static_cast<off_t>(f.pos)) != static_cast<ssize_t>(f.width)) std::abort();
    touched.push_back(&f);
  }
  {
    quarn::SamplerSettings greedy;
    greedy.temperature = 0.0f;
    auto engine = quarn::Engine::load(base.path, greedy);
    if (engine.ok()) {
      quarn::CallSettings call;
      call.max_tokens = 2;
      (void)engine.value()->generate("Hi the", call, nullptr, /*echo=*/false);
    }
  }
  for (const Field* f : touched)
    if (::pwrite(base.fd, base.bytes.data() + f->pos, f->width, static_cast<off_t>(f->pos)) !=
        static_cast<ssize_t>(f->width))
      std::abort();
  return 0;
}
