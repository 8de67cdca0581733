#define PCRE2_CODE_UNIT_WIDTH 8
#include "tokenizer/pretokenizer.h"

#include <pcre2.h>

#include <array>
#include <iterator>
#include <string>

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
// BLOOM, GPT-3 Finnish, Poro: everything but whitespace and a few
// sentence marks (and the brackets and bar written in the class), with one
// leading space.
constexpr const char* kPoro =
    R"( ?[^(\s|.,!?\x{2026}\x{3002}\x{FF0C}\x{3001}\x{0964}\x{06D4}\x{060C})]+)";
// GPT-2's pattern without the final whitespace alternative (Chameleon).
constexpr const char* kGpt2NoTrailingSpace =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))";
// Tiny Aya: letters and marks with a contraction after them, number runs
// cut into groups of three from the right, then Llama 3's alternatives.
constexpr const char* kTinyAya =
    R"([^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?)"
    R"(|\p{N}{1,3}(?=(?:\p{N}{3})*(?!\p{N}))| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Kimi K2: runs of CJK ideographs alone (the blocks of unified and
// compatibility ideographs up to Extension F, whole); runs of the other
// letters, with a contraction after them; then Llama 3's alternatives.
constexpr const char* kKimiK2 =
    R"([\x{3400}-\x{4DBF}\x{4E00}-\x{9FFF}\x{F900}-\x{FAFF}\x{20000}-\x{2A6DF}\x{2A700}-\x{2EBEF}\x{2F800}-\x{2FA1F}]+)"
    R"(|[^\r\n\p{L}\p{N}]?(?:(?![\x{3400}-\x{4DBF}\x{4E00}-\x{9FFF}\x{F900}-\x{FAFF}\x{20000}-\x{2A6DF})"
    R"([\x{2A700}-\x{2EBEF}\x{2F800}-\x{2FA1F}])\p{L})+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?)"
    R"(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Seed-Coder: Qwen2's pattern without the newlines after punctuation.
constexpr const char* kSeedCoder =
    R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr const char* kQwen35 =
    R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// "Upper" is a letter other than a-z and "lower" a letter other than A-Z, so
// every non-ASCII letter counts as both.
constexpr const char* kTekken =
    R"([^\r\n\p{L}\p{N}]?(?:(?=[\p{L}])[^a-z])*(?:(?=[\p{L}])[^A-Z])+|[^\r\n\p{L}\p{N}]?(?:(?=[\p{L}])[^a-z])+(?:(?=[\p{L}])[^A-Z])*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr const char* kGpt4o =
    R"([^\r\n\p{L}\p{N}]?(?:(?=[\p{L}])[^a-z])*(?:(?=[\p{L}])[^A-Z])+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\r\n\p{L}\p{N}]?(?:(?=[\p{L}])[^a-z])+(?:(?=[\p{L}])[^A-Z])*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// The DeepSeek lists below match their character ranges as the models'
// tokenizers do: whitespace never counts as a member of a range (U+3000 is
// in the punctuation range and several spaces in the CJK one as written, yet
// those match only as whitespace), so the ranges here leave out the
// whitespace characters U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
//
// DeepSeek LLM: newlines alone; words of cased letters (the Latin, Greek,
// Cyrillic, Armenian, Georgian, Cherokee, ... letters that have case), with
// one optional leading whitespace; runs of ASCII (letters included) and
// full-width punctuation; whitespace at the end of a piece; CJK ideographs,
// most of the blocks before them, and Hangul; number runs. Each pattern
// splits the pieces of the ones before it.
constexpr const char* kDeepseekLlmLetters =
    R"(\s?[A-Za-z\x{B5}\x{C0}-\x{D6}\x{D8}-\x{F6}\x{F8}-\x{1BA}\x{1BC}-\x{1BF}\x{1C4}-\x{293})"
    R"(\x{295}-\x{2AF}\x{370}-\x{373}\x{376}\x{377}\x{37B}-\x{37D}\x{37F}\x{386}\x{388}-\x{38A}\x{38C})"
    R"(\x{38E}-\x{3A1}\x{3A3}-\x{3F5}\x{3F7}-\x{481}\x{48A}-\x{52F}\x{531}-\x{556}\x{10A0}-\x{10C5})"
    R"(\x{13A0}-\x{13F5}\x{13F8}-\x{13FD}\x{1C90}-\x{1CBA}\x{1CBD}-\x{1CBF}\x{1D00}-\x{1D2B})"
    R"(\x{1D6B}-\x{1D77}\x{1D79}-\x{1D9A}\x{1E00}-\x{1F15}\x{1F18}-\x{1F1D}\x{1F20}-\x{1F45})"
    R"(\x{1F48}-\x{1F4D}\x{1F50}-\x{1F57}\x{1F59}\x{1F5B}\x{1F5D}\x{1F5F}-\x{1F7D}\x{1F80}-\x{1FB4})"
    R"(\x{1FB6}-\x{1FBC}\x{1FBE}\x{1FC2}-\x{1FC4}\x{1FC6}-\x{1FCC}\x{1FD0}-\x{1FD3}\x{1FD6}-\x{1FDB})"
    R"(\x{1FE0}-\x{1FEC}\x{1FF2}-\x{1FF4}\x{1FF6}-\x{1FFC}\x{2102}\x{2107}\x{210A}-\x{2113}\x{2115})"
    R"(\x{2119}-\x{211D}\x{2124}\x{2126}\x{2128}\x{212A}-\x{212D}\x{212F}-\x{2134}\x{2139})"
    R"(\x{213C}-\x{213F}\x{2145}-\x{2149}\x{214E}\x{2183}\x{2184}\x{2C00}-\x{2C7B}\x{2C7E}-\x{2CE4})"
    R"(\x{2CEB}-\x{2CEE}\x{2CF2}\x{2CF3}\x{A640}-\x{A66D}\x{A680}-\x{A69B}\x{A722}-\x{A76F})"
    R"(\x{A771}-\x{A787}\x{A78B}-\x{A78E}\x{AB70}-\x{ABBF}\x{FB00}-\x{FB06}\x{FB13}-\x{FB17})"
    R"(\x{FF21}-\x{FF3A}\x{FF41}-\x{FF5A}\x{10400}-\x{1044F}\x{104B0}-\x{104D3}\x{104D8}-\x{104FB})"
    R"(\x{10C80}-\x{10CB2}\x{10CC0}-\x{10CF2}\x{118A0}-\x{118DF}\x{1E900}-\x{1E943}]+)";
constexpr const char* kDeepseekLlmPunct =
    R"(\s?[!-/:-~\x{FF01}-\x{FF0F}\x{FF1A}-\x{FF5E}\x{2018}-\x{201F}\x{3001}\x{3002}]+)";
constexpr const char* kDeepseekCjk =
    R"([\x{4E00}-\x{9FA5}\x{800}-\x{167F}\x{1681}-\x{1FFF}\x{200B}-\x{2027}\x{202A}-\x{202E})"
    R"(\x{2030}-\x{205E}\x{2060}-\x{2FFF}\x{3001}-\x{4E00}\x{AC00}-\x{D7FF}]+)";
// DeepSeek V3: up to three digits; CJK ideographs and kana; then a word
// pattern that keeps ASCII punctuation before a Latin word.
constexpr const char* kDeepseekV3 =
    R"([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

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
                          "hunyuan", "solar-open", "grok-2", "bailingmoe", "bailingmoe2", "llada-moe"})) {
    t.patterns = {kQwen2};
  } else if (one_of(pre, {"poro-chat", "bloom", "gpt3-finnish"})) {
    t.patterns = {kPoro};
  } else if (pre == "viking") {
    t.patterns = {kPoro, R"(\p{N})"};
  } else if (pre == "chameleon") {
    t.patterns = {R"(<sentinel:[0-9]+>)", R"((IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z)", R"(([\t\n]|    |  ))", R"(\p{N})",
                  R"([\p{P}!-/:-@\[-`{-~])", kGpt2NoTrailingSpace};
    t.add_bos = true;
  } else if (pre == "superbpe") {
    // number runs, then cuts that leave groups of three digits from the right
    t.patterns = {R"(\p{N}+)", R"((?=(?:[0-9]{3})+(?![0-9])))"};
  } else if (pre == "tiny_aya") {
    t.patterns = {kTinyAya};
  } else if (pre == "kimi-k2") {
    t.patterns = {kKimiK2};
  } else if (pre == "seed-coder") {
    t.patterns = {kSeedCoder};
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
  } else if (pre == "deepseek-llm") {
    t.patterns = {R"([\r\n])", kDeepseekLlmLetters, kDeepseekLlmPunct, R"(\s+\z)", kDeepseekCjk, R"(\p{N}+)"};
  } else if (pre == "deepseek-coder") {
    t.patterns = {R"([\r\n])", R"(\s?\p{L}+)", R"(\s?\p{P}+)", kDeepseekCjk, R"(\p{N})"};
  } else if (one_of(pre, {"deepseek-v3", "hunyuan-dense", "joyai-llm"})) {
    t.patterns = {R"(\p{N}{1,3})", R"([\x{4E00}-\x{9FA5}\x{3040}-\x{309F}\x{30A0}-\x{30FF}]+)", kDeepseekV3};
  } else {
    t.patterns = {kGpt2};
    t.known = one_of(pre, {"gpt-2", "phi-2", "jina-es", "jina-de", "jina-v2-es", "jina-v2-de", "gigachat",
                           "a.x-4.0", "mellum", "modern-bert", "exaone4", "mpt", "olmo", "jais", "trillion",
                           "granite-docling", "jina-v1-en", "jina-v2-code", "roberta-bpe"});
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
        // An empty match (a pattern of lookarounds only) marks a cut.
        if (a > gap) emit(gap, a);
        gap = a;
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

namespace {

// PCRE2 here classifies characters by Unicode 14.0; model tokenizers split
// by Unicode 15.1. The characters whose class differs -- those added in
// 15.0 and 15.1, and U+180E, which PCRE2 counts as a space and the models do
// not -- are matched as a stand-in of the same class and the same UTF-8
// length, so every piece keeps its byte offsets.
struct Standin {
  uint32_t lo, hi, as;
};
constexpr uint32_t kLetter = 0x10000, kIdeograph = 0x20000, kMark = 0x101FD, kNumber = 0x104A0,
                   kPunct = 0x10100, kSymbol = 0x1D000;
constexpr Standin kStandins[] = {
    {0x0CF3, 0x0CF3, 0x0900},      {0x0ECE, 0x0ECE, 0x0900},      {0x180E, 0x180E, 0x200B},
    {0x2FFC, 0x2FFF, 0x2FF0},      {0x31EF, 0x31EF, 0x2FF0},      {0x10EFD, 0x10EFF, kMark},
    {0x1123F, 0x11240, kLetter},   {0x11241, 0x11241, kMark},     {0x11B00, 0x11B09, kPunct},
    {0x11F00, 0x11F01, kMark},     {0x11F02, 0x11F02, kLetter},   {0x11F03, 0x11F03, kMark},
    {0x11F04, 0x11F10, kLetter},   {0x11F12, 0x11F33, kLetter},   {0x11F34, 0x11F3A, kMark},
    {0x11F3E, 0x11F42, kMark},     {0x11F43, 0x11F4F, kPunct},    {0x11F50, 0x11F59, kNumber},
    {0x1342F, 0x1342F, kLetter},   {0x13440, 0x13440, kMark},     {0x13441, 0x13446, kLetter},
    {0x13447, 0x13455, kMark},     {0x1B132, 0x1B132, kLetter},   {0x1B155, 0x1B155, kLetter},
    {0x1D2C0, 0x1D2D3, kNumber},   {0x1DF25, 0x1DF2A, kLetter},   {0x1E030, 0x1E06D, kLetter},
    {0x1E08F, 0x1E08F, kMark},     {0x1E4D0, 0x1E4EB, kLetter},   {0x1E4EC, 0x1E4EF, kMark},
    {0x1E4F0, 0x1E4F9, kNumber},   {0x1F6DC, 0x1F6DC, kSymbol},   {0x1F774, 0x1F776, kSymbol},
    {0x1F77B, 0x1F77F, kSymbol},   {0x1F7D9, 0x1F7D9, kSymbol},   {0x1FA75, 0x1FA77, kSymbol},
    {0x1FA87, 0x1FA88, kSymbol},   {0x1FAAD, 0x1FAAF, kSymbol},   {0x1FABB, 0x1FABD, kSymbol},
    {0x1FABF, 0x1FABF, kSymbol},   {0x1FACE, 0x1FACF, kSymbol},   {0x1FADA, 0x1FADB, kSymbol},
    {0x1FAE8, 0x1FAE8, kSymbol},   {0x1FAF7, 0x1FAF8, kSymbol},   {0x2B739, 0x2B739, kIdeograph},
    {0x2EBF0, 0x2EE5D, kLetter},   {0x31350, 0x323AF, kLetter},
};

constexpr size_t encoded_len(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }
static_assert([] {
  uint32_t prev_hi = 0;
  for (const Standin& s : kStandins) {
    if (s.lo > s.hi || s.lo <= prev_hi || encoded_len(s.lo) != encoded_len(s.as) ||
        encoded_len(s.hi) != encoded_len(s.as))
      return false;
    prev_hi = s.hi;
  }
  return true;
}(), "stand-ins: sorted, disjoint, same UTF-8 length");

uint32_t standin_for(uint32_t cp) {
  size_t lo = 0, hi = std::size(kStandins);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kStandins[mid].hi < cp) lo = mid + 1;
    else hi = mid;
  }
  return lo < std::size(kStandins) && kStandins[lo].lo <= cp ? kStandins[lo].as : 0;
}

// Writes the stand-ins into a copy of `text` (valid UTF-8) when it holds any
// of those characters; returns whether it did.
bool with_standins(std::string_view text, std::string* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  bool copied = false;
  for (size_t i = 0; i < text.size();) {
    uint8_t b = p[i];
    size_t len = utf8_len_from_lead(b);
    if (b < 0xE0 || i + len > text.size()) {
      i += len;
      continue;
    }
    uint32_t cp = b & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    if (uint32_t as = standin_for(cp)) {
      if (!copied) out->assign(text);
      copied = true;
      std::string enc;
      append_utf8(enc, as);
      out->replace(i, len, enc);  // same length by construction
    }
    i += len;
  }
  return copied;
}

}  // namespace

void PreTokenizer::split(std::string_view text, std::vector<Span>* out) const {
  if (text.empty()) return;
  std::string buf;
  if (with_standins(text, &buf)) text = buf;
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
