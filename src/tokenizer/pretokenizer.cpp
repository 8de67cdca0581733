#define PCRE2_CODE_UNIT_WIDTH 8
#include "tokenizer/pretokenizer.h"

#include <pcre2.h>

#include <array>

#include "tokenizer/utf8.h"
#include "util/result.h"

namespace quarn::tok {

namespace {

// Contractions, letters, numbers, other symbols, newlines, whitespace: the
// GPT-2 pattern and its descendants, written for PCRE2 (Unicode properties).
constexpr const char* kGpt2 =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr const char* kLlama3 =
    R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr const char* kQwen2 =
    R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr const char* kQwen35 =
    R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// "Upper" is a letter other than a-z and "lower" a letter other than A-Z, so
// every non-ASCII letter counts as both.
constexpr const char* kTekken =
    R"([^\r\n\p{L}\p{N}]?(?:(?=[\p{L}])[^a-z])*(?:(?=[\p{L}])[^A-Z])+|[^\r\n\p{L}\p{N}]?(?:(?=[\p{L}])[^a-z])+(?:(?=[\p{L}])[^A-Z])*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr const char* kGpt4o =
    R"([^\r\n\p{L}\p{N}]?(?:(?=[\p{L}])[^a-z])*(?:(?=[\p{L}])[^A-Z])+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\r\n\p{L}\p{N}]?(?:(?=[\p{L}])[^a-z])+(?:(?=[\p{L}])[^A-Z])*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (s == n) return true;
  return false;
}

}  // namespace

PreTokenizerTraits pre_tokenizer_traits(std::string_view pre) {
  PreTokenizerTraits t;
  if (one_of(pre, {"llama3", "llama-v3", "llama-bpe", "falcon3", "falcon-h1", "pixtral", "midm-2.0",
                   "lfm2", "jina-v5-nano"})) {
    t.patterns = {kLlama3};
    t.ignore_merges = true;
    t.add_bos = true;
  } else if (one_of(pre, {"dbrx", "smaug-bpe", "chatglm-bpe", "glm4"})) {
    t.patterns = {kLlama3};
  } else if (one_of(pre, {"qwen2", "deepseek-r1-qwen", "kormo", "f2llmv2", "megrez", "stablelm2",
                          "hunyuan", "solar-open"})) {
    t.patterns = {kQwen2};
  } else if (pre == "qwen35") {
    t.patterns = {kQwen35};
  } else if (pre == "tekken") {
    t.patterns = {kTekken};
    t.ignore_merges = true;
    t.add_bos = true;
  } else if (one_of(pre, {"gpt-4o", "llama4", "kanana2", "talkie", "minimax-m2"})) {
    t.patterns = {kGpt4o};
  } else if (pre == "falcon") {
    t.patterns = {R"([\p{P}\$\+<=>\^~\|`]+)", kGpt2, R"([0-9][0-9][0-9])"};
  } else if (one_of(pre, {"starcoder", "refact", "command-r", "smollm", "codeshell", "exaone",
                          "minerva-7b", "mellum2"})) {
    t.patterns = {R"(\p{N})", kGpt2};
  } else if (pre.empty() || pre == "default") {
    t.patterns = {R"([\p{P}\$\+<=>\^~\|]+)", kGpt2, R"(\p{N}+)", R"([0-9][0-9][0-9])"};
  } else {
    // gpt-2, phi-2, olmo, mpt, ... and any name not listed here.
    t.patterns = {kGpt2};
    if (pre == "chameleon") t.add_bos = true;
  }
  return t;
}

struct PreTokenizer::Impl {
  std::vector<pcre2_code*> codes;
  ~Impl() {
    for (auto* c : codes) pcre2_code_free(c);
  }
};

PreTokenizer::PreTokenizer(const std::vector<std::string>& patterns) : impl_(new Impl) {
  for (const auto& p : patterns) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                                     PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
    if (!code) {
      std::array<PCRE2_UCHAR, 256> msg{};
      pcre2_get_error_message(err, msg.data(), msg.size());
      fault("pre-tokenizer pattern does not compile at " + std::to_string(off) + ": " +
            reinterpret_cast<const char*>(msg.data()));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter is the fallback
    impl_->codes.push_back(code);
  }
}

PreTokenizer::~PreTokenizer() = default;

namespace {

// Per-call matching state: match data, and a JIT stack made only when the
// default one runs out.
class Matcher {
 public:
  Matcher() { ctx_ = pcre2_match_context_create(nullptr); }
  ~Matcher() {
    if (md_) pcre2_match_data_free(md_);
    if (stack_) pcre2_jit_stack_free(stack_);
    if (ctx_) pcre2_match_context_free(ctx_);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Splits subject[0, n) with `code`, appending absolute spans (base added).
  void split(const pcre2_code* code, const char* subject, size_t n, size_t base,
             std::vector<Span>* out) {
    if (!md_) md_ = pcre2_match_data_create(4, nullptr);
    auto emit = [&](size_t a, size_t b) {
      out->push_back(Span{base + a, b - a});
    };
    size_t gap = 0, from = 0;
    while (from < n) {
      int rc = match(code, subject, n, from);
      if (rc < 0) break;  // no match, or a resource limit: the rest stays one piece
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_);
      size_t a = ov[0], b = ov[1];
      if (a < from || b < a || b > n) break;  // defensive: never trust offsets blindly
      if (b == a) {
        from = a + utf8_len_from_lead(static_cast<uint8_t>(subject[a]));
        continue;
      }
      if (a > gap) emit(gap, a);
      emit(a, b);
      gap = from = b;
    }
    if (gap < n) emit(gap, n);
  }

 private:
  int match(const pcre2_code* code, const char* s, size_t n, size_t from) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s), n, from, PCRE2_NO_UTF_CHECK, md_,
                         ctx_);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT && !stack_) {
      stack_ = pcre2_jit_stack_create(64 * 1024, 64 * 1024 * 1024, nullptr);
      if (stack_) {
        pcre2_jit_stack_assign(ctx_, nullptr, stack_);
        rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s), n, from, PCRE2_NO_UTF_CHECK, md_,
                         ctx_);
      }
    }
    return rc;
  }

  pcre2_match_context* ctx_ = nullptr;
  pcre2_match_data* md_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
};

}  // namespace

void PreTokenizer::split(std::string_view text, std::vector<Span>* out) const {
  if (text.empty()) return;
  Matcher m;
  const auto& codes = impl_->codes;
  if (codes.empty()) {
    out->push_back(Span{0, text.size()});
    return;
  }
  if (codes.size() == 1) {
    m.split(codes[0], text.data(), text.size(), 0, out);
    return;
  }
  std::vector<Span> cur{Span{0, text.size()}}, next;
  for (size_t k = 0; k < codes.size(); ++k) {
    std::vector<Span>* dst = k + 1 == codes.size() ? out : &next;
    if (dst == &next) next.clear();
    for (const Span& s : cur) m.split(codes[k], text.data() + s.start, s.len, s.start, dst);
    if (dst == &next) cur.swap(next);
  }
}

}  // namespace quarn::tok
