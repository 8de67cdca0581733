// quarn-random-model OUT.gguf --vocab VOCAB.gguf [--arch llama|qwen2] [--type T]
//     [--hidden N] [--layers N] [--heads N] [--kv-heads N] [--ffn N] [--ctx N]
//     [--seed S] [--peak P] [--rope-base B] [--rms-eps E] [--tied] [--chat-template FILE]
// Writes a random-weight model in the real tensor layout of the architecture,
// with the tokenizer of VOCAB.gguf. The same arguments give the same bytes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tensor/types.h"
#include "vantor/random_model.h"

namespace {

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s OUT.gguf --vocab VOCAB.gguf [--arch llama|qwen2] [--type F32|F16|Q8_0|Q4_K|...]\n"
               "       [--hidden N] [--layers N] [--heads N] [--kv-heads N] [--ffn N] [--ctx N]\n"
               "       [--seed S] [--peak P] [--rope-base B] [--rms-eps E] [--tied] [--chat-template FILE]\n",
               argv0);
}

// Rejects empty text, trailing characters, 0 and values that do not fit in 32 bits.
bool parse_u32(const char* s, uint32_t* out) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (end == s || *end != '\0' || v == 0 || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The whole string must be a number; any trailing character fails.
bool parse_double(const char* s, double* out) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The output path must come first; a first argument starting with '-' is taken as a missing
  // path.
  if (argc < 2 || argv[1][0] == '-') {
    usage(argv[0]);
    return 2;
  }
  quarn::vantor::RandomModelSpec spec;
  const std::string out = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // --tied is the only option without a value, so it is handled before the value check.
    if (a == "--tied") {
      spec.tied = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", a.c_str());
      return 2;
    }
    // Every other option takes the next argument as its value.
    const char* v = argv[++i];
    bool ok = true;
    double d = 0;
    // The architecture name is not checked here; write_random_model receives it as given.
    if (a == "--arch") spec.arch = v;
    else if (a == "--vocab") spec.vocab_path = v;
    else if (a == "--chat-template") {
      std::FILE* f = std::fopen(v, "rb");
      ok = f != nullptr;
      if (ok) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) spec.chat_template.append(buf, n);
        std::fclose(f);
        // An empty template file counts as a bad value.
        ok = !spec.chat_template.empty();
      }
    }
    else if (a == "--type") {
      auto t = quarn::type_from_name(v);
      ok = t.has_value();
      if (ok) spec.type = *t;
    } else if (a == "--hidden") ok = parse_u32(v, &spec.hidden);
    else if (a == "--layers") ok = parse_u32(v, &spec.layers);
    else if (a == "--heads") ok = parse_u32(v, &spec.heads);
    else if (a == "--kv-heads") ok = parse_u32(v, &spec.kv_heads);
    else if (a == "--ffn") ok = parse_u32(v, &spec.ffn);
    else if (a == "--ctx") ok = parse_u32(v, &spec.ctx);
    else if (a == "--seed") {
      char* end = nullptr;
      // The seed takes the full 64-bit range, and 0 is allowed.
      spec.seed = std::strtoull(v, &end, 10);
      ok = end != v && *end == '\0';
    } else if (a == "--peak") {
      // --peak, --rope-base and --rms-eps must parse and be above zero.
      ok = parse_double(v, &d) && d > 0;
      spec.peak = static_cast<float>(d);
    } else if (a == "--rope-base") {
      ok = parse_double(v, &d) && d > 0;
      spec.rope_base = d;
    } else if (a == "--rms-eps") {
      ok = parse_double(v, &d) && d > 0;
      spec.rms_eps = d;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      usage(argv[0]);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "bad value for %s: %s\n", a.c_str(), v);
      return 2;
    }
  }
  // Every other field keeps the RandomModelSpec default when its option is absent, but the
  // vocabulary file has no default.
  if (spec.vocab_path.empty()) {
    std::fprintf(stderr, "--vocab is required\n");
    return 2;
  }
  // The spec goes to write_random_model as built from the options.
  quarn::Status st = quarn::vantor::write_random_model(spec, out);
  if (!st.ok()) {
    std::fprintf(stderr, "error: %s\n", st.error().text.c_str());
    return 1;
  }
  return 0;
}
