/*
 * Turns text into token ids and back for several vocabulary kinds, chosen from the file's model
 * string. Impl::build reads TokenizerData once. It picks the kind, fixes token types, marks
 * end-of-generation ids, interns symbol texts, and builds the merge table, the per-token byte
 * strings and the special-token trie. After build, encoding only reads Impl. encode splits the
 * text around special tokens with partition, then hands each raw fragment to a kind-specific
 * encoder: it seeds w.syms, runs a merge routine, and emits ids or byte fallbacks. decode joins
 * the stored bytes of each id and repairs invalid UTF-8 at the end.
 */
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>

#include "tokenizer/merge.h"
#include "tokenizer/pretokenizer.h"
#include "tokenizer/tables.h"
#include "tokenizer/utf8.h"
#include "tokenizer/wpm_tables.h"

namespace quarn {

using tok::kNone;

namespace {

// The space mark goes both ways: encode_spm and encode_gemma4 turn spaces into it, and build_raw
// turns it back into spaces for decoding.
constexpr std::string_view kSpaceMark = "\xE2\x96\x81";  // U+2581, SentencePiece's space

// The GPT-2 byte table: printable bytes stand for themselves, the other 68
// map to U+0100 upwards in byte order.
struct ByteTable {
  // The code point stands in for each byte. The 68 non-printable bytes take 256 upwards, so the
  // largest is 323 and byte_of_cp needs only 512 entries.
  uint32_t cp[256];
  std::string text[256];
  int16_t byte_of_cp[512];
  ByteTable() {
    std::fill(std::begin(byte_of_cp), std::end(byte_of_cp), int16_t{-1});
    uint32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      cp[b] = printable ? static_cast<uint32_t>(b) : next++;
      tok::append_utf8(text[b], cp[b]);
      byte_of_cp[cp[b]] = static_cast<int16_t>(b);
    }
  }
  // Returns -1 for any value outside the table, including next_cp's flagged malformed bytes, which
  // are at least 0x80000000.
  int byte_of(uint32_t c) const { return c < 512 ? byte_of_cp[c] : -1; }
};

// A function-local static, built on first use; C++ makes its initialisation happen exactly once
// even across threads.
const ByteTable& byte_table() {
  static const ByteTable t;
  return t;
}

// Next code point of s at *i (lenient: a malformed byte is returned as is
// with the high bit marking it, and skipped).
uint32_t next_cp(std::string_view s, size_t* i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  uint8_t b = p[*i];
  size_t len = tok::utf8_len_from_lead(b);
  // A lone ASCII byte, a stray continuation byte, or a lead whose sequence would run past the end
  // uses up one byte. For example, a final "\xC3" with len 2 returns 0x800000C3.
  if (b < 0x80 || (b & 0xC0) == 0x80 || *i + len > n) {
    *i += 1;
    return b < 0x80 ? b : 0x80000000u | b;
  }
  // Keeps the payload bits of the lead byte; for len 2 the mask is 0xFF >> 3 = 0x1F.
  uint32_t v = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    // A missing continuation byte uses up only the lead, so the next byte is read again as a start
    // of its own.
    if ((p[*i + k] & 0xC0) != 0x80) {
      *i += 1;
      return 0x80000000u | b;
    }
    v = (v << 6) | (p[*i + k] & 0x3F);
  }
  *i += len;
  return v;
}

// Bytes a byte-level token text stands for; characters outside the table
// are dropped. *exact is false when any was dropped.
std::string bytes_from_byte_text(std::string_view text, bool* exact) {
  const ByteTable& t = byte_table();
  std::string out;
  out.reserve(text.size());
  *exact = true;
  size_t i = 0;
  while (i < text.size()) {
    // Characters outside the table, malformed bytes among them, yield b < 0 and are skipped, which
    // clears *exact.
    int b = t.byte_of(next_cp(text, &i));
    if (b < 0) {
      *exact = false;
      continue;
    }
    out.push_back(static_cast<char>(b));
  }
  return out;
}

// Copies the text between non-overlapping matches, scanning left to right. For example,
// replace_all("a▁b", kSpaceMark, " ") gives "a b".
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (;;) {
    size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.data() + i, j - i);
    out.append(to);
    i = j + from.size();
  }
  out.append(s.data() + i, s.size() - i);
  return out;
}

// "<0xHH>" → byte, or -1.
int parse_byte_token(std::string_view t) {
  // Accepts either case of hex digit; "<0x0a>" and "<0x0A>" both give 10, and "<0x0G>" gives -1.
  if (t.size() != 6 || t.substr(0, 3) != "<0x" || t[5] != '>') return -1;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  int h = hex(t[3]), l = hex(t[4]);
  return h < 0 || l < 0 ? -1 : h * 16 + l;
}

// Always uses upper-case digits, so byte tokens are looked up by the "<0x0A>" spelling only.
std::string byte_token_text(uint8_t b) {
  static const char* kHex = "0123456789ABCDEF";
  std::string s = "<0x";
  s.push_back(kHex[b >> 4]);
  s.push_back(kHex[b & 15]);
  s.push_back('>');
  return s;
}

// ASCII whitespace only, with no locale; partition uses it to strip around special tokens.
inline bool c_isspace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Texts that end a turn or the output; such tokens also become control tokens.
constexpr std::string_view kEndTexts[] = {
    "<|eot_id|>",     "<|im_end|>",        "<|end|>",         "<|return|>",
    "<|call|>",       "<|flush|>",         "<|calls|>",       "<end_of_turn>",
    "<|endoftext|>",  "<|eom_id|>",        "<EOT>",           "_<EOT>",
    "<|end_of_text|>", "<end_of_utterance>", "</s>",          "<eos>",
    "<turn|>",        "<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>",
};
// Fill-in-the-middle markers: control tokens; the pad, repo and separator ones
// also end generation.
constexpr std::string_view kFimTexts[] = {
    "<|fim_prefix|>", "<fim-prefix>", "<fim_prefix>", "<PRE>",  "<|code_prefix|>",
    "<|fim_suffix|>", "<fim-suffix>", "<fim_suffix>", "<SUF>",  "<|code_suffix|>",
    "<|fim_middle|>", "<fim-middle>", "<fim_middle>", "<MID>",  "<|code_middle|>",
};
constexpr std::string_view kFimEndTexts[] = {
    "<|fim_pad|>", "<fim-pad>",   "<fim_pad>", "<|fim_repo|>", "<|repo_name|>",
    "<fim-repo>",  "<REPO>",      "<reponame>", "<|file_sep|>", "<file_sep>",
};

// A linear scan; the lists are short and are checked only at build time.
template <size_t N>
bool in_list(std::string_view t, const std::string_view (&list)[N]) {
  for (auto s : list)
    if (s == t) return true;
  return false;
}

// Lower-cases ASCII letters only; other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

// Special tokens written in text: a byte trie over their texts.
struct SpecialMatcher {
  // token is kNone unless some special's text ends at this node; kids is a short list of (byte,
  // node index) pairs, searched linearly.
  struct Node {
    uint32_t token = kNone;
    std::vector<std::pair<uint8_t, uint32_t>> kids;
  };
  // Node 0 is the root and holds the empty prefix.
  std::vector<Node> nodes{1};
  // Marks the bytes that begin some special, so partition skips all other start positions without
  // walking the trie.
  bool first[256] = {};
  std::vector<uint32_t> rank;   // by token id: position in the matching order
  std::vector<uint8_t> strip;   // by token id: 1 = left, 2 = right
  bool any = false;

  uint32_t child(uint32_t n, uint8_t c) const {
    for (const auto& [b, k] : nodes[n].kids)
      if (b == c) return k;
    return kNone;
  }
  // text must not be empty, because text[0] is read; build_specials only passes non-empty texts.
  void add(std::string_view text, uint32_t id) {
    uint32_t n = 0;
    for (char ch : text) {
      uint8_t c = static_cast<uint8_t>(ch);
      uint32_t k = child(n, c);
      if (k == kNone) {
        k = static_cast<uint32_t>(nodes.size());
        nodes[n].kids.emplace_back(c, k);
        nodes.emplace_back();
      }
      n = k;
    }
    nodes[n].token = id;  // a repeated text keeps the later id
    first[static_cast<uint8_t>(text[0])] = true;
    any = true;
  }
};

// start and len index the text passed to partition; token is the special matched there.
struct Fragment {
  size_t start;
  size_t len;
  uint32_t token;  // kNone: raw text
};

}  // namespace

struct Tokenizer::Impl {
  TokenizerKind kind = TokenizerKind::Plain;
  bool byte_level = false;
  bool ignore_merges = false;
  bool add_bos = true;
  bool add_eos = false;
  bool add_space_prefix = false;
  bool add_sep = false;
  uint32_t sep = kNone;
  size_t max_token_len = 0;
  bool split_before_space = false;  // SentencePiece: words merge independently
  uint32_t bos = 1;
  uint32_t eos = 2;
  uint32_t unk = kNone;
  uint32_t n = 0;  // vocabulary size

  std::vector<std::string> vocab;
  std::vector<TokenType> types;
  std::vector<float> scores;
  // A deque keeps each string at a fixed address as more are added, which syms needs because it
  // stores views into these texts.
  std::deque<std::string> extra;  // symbol texts beyond the vocabulary (ids n, n+1, ...)
  tok::TextIdMap syms;            // vocabulary and extra texts → id
  tok::PairMap merges;
  std::unique_ptr<tok::PreTokenizer> pre;

  std::vector<std::string> raw;  // bytes of each token
  // Holds the byte keys of raw_map, at fixed addresses for the same reason as extra.
  std::deque<std::string> raw_keys;
  tok::TextIdMap raw_map;  // byte-level: bytes → token, for whole-piece matches

  // Symbol id of each byte's table text; this may be an id of n or more when the vocabulary lacks
  // that text.
  uint32_t byte_sym[256];
  // Id of each byte's "<0xHH>" token, or kNone.
  uint32_t byte_token[256];
  // Id of the token whose text is exactly this one byte, or kNone.
  uint32_t one_byte_token[256];

  SpecialMatcher specials;
  std::vector<uint32_t> eog;
  // One flag per id, for is_eog in constant time; eog lists the same ids in order.
  std::vector<uint8_t> eog_flag;

  void build(TokenizerData d, bool plain_merge_rule);
  uint32_t intern(std::string_view s);
  void build_merges(const std::vector<std::string>& list, bool plain_rule);
  void build_specials(const std::string& name);
  void build_raw();

  void partition(std::string_view text, bool parse_special, std::vector<Fragment>* out) const;
  void encode_fragment(std::string_view text, bool after_special, tok::MergeWork& w,
                       std::vector<uint32_t>* out) const;
  void encode_plain(std::string_view text, tok::MergeWork& w, std::vector<uint32_t>* out) const;
  void encode_spm(std::string_view text, bool after_special, tok::MergeWork& w,
                  std::vector<uint32_t>* out) const;
  void encode_bpe(std::string_view text, tok::MergeWork& w, std::vector<uint32_t>* out) const;
  void encode_gemma4(std::string_view text, tok::MergeWork& w, std::vector<uint32_t>* out) const;
  void encode_wpm(std::string_view text, std::vector<uint32_t>* out) const;
  void bpe_piece(std::string_view piece, tok::MergeWork& w, std::vector<uint32_t>* out) const;
  void push_bytes(std::string_view bytes, std::vector<uint32_t>* out) const;
};

// Returns an existing id from the vocabulary or extra, or gives the text a new id past n. Such ids
// are never emitted, but they let merges chain through intermediate texts that are not tokens.
uint32_t Tokenizer::Impl::intern(std::string_view s) {
  uint32_t id = syms.find(s);
  if (id != kNone) return id;
  // Keeps new ids at kNone - 2 or below; when the space runs out, kNone is returned and the caller
  // skips the merge.
  if (extra.size() >= kNone - 1 - n) return kNone;  // id space exhausted: never merges
  extra.emplace_back(s);
  id = n + static_cast<uint32_t>(extra.size() - 1);
  syms.insert(extra.back(), id);
  return id;
}

// Rank r is the merge's position in the list.
void Tokenizer::Impl::build_merges(const std::vector<std::string>& list, bool plain_rule) {
  merges.reserve(list.size());
  std::string joined;
  for (size_t r = 0; r < list.size() && r < kNone; ++r) {
    std::string_view m = list[r];
    std::string_view a, b;
    // Examples: "a b" gives "a" and "b", while "a  b", " a" and "a " are skipped.
    if (plain_rule) {
      // Exactly one space, with text on both sides.
      size_t sp = m.find(' ');
      if (sp == std::string_view::npos || sp == 0 || sp + 1 == m.size() ||
          m.find(' ', sp + 1) != std::string_view::npos)
        continue;
      a = m.substr(0, sp);
      b = m.substr(sp + 1);
    } else {
      // The first space from the second byte on.
      size_t sp = m.size() > 1 ? m.find(' ', 1) : std::string_view::npos;
      if (sp == std::string_view::npos || sp + 1 == m.size()) continue;
      a = m.substr(0, sp);
      b = m.substr(sp + 1);
    }
    joined.assign(a);
    joined.append(b);
    // All three texts are interned, so a merge whose halves are not tokens still gets ids.
    uint32_t la = intern(a), lb = intern(b), lm = intern(joined);
    if (la == kNone || lb == kNone || lm == kNone) continue;
    // For merge lists from a file, a repeated pair keeps its first, lowest rank; under the plain
    // rule the later line replaces it.
    merges.insert(la, lb, tok::MergeEntry{static_cast<uint32_t>(r), lm}, /*keep_first=*/!plain_rule);
  }
}

void Tokenizer::Impl::build_raw() {
  raw.resize(n);
  for (uint32_t id = 0; id < n; ++id) {
    const std::string& t = vocab[id];
    TokenType ty = types[id];
    // Control, user-defined and unknown tokens decode to their text exactly as written.
    bool verbatim = ty == TokenType::Control || ty == TokenType::UserDefined || ty == TokenType::Unknown;
    bool exact;
    switch (kind) {
      case TokenizerKind::Plain:
        raw[id] = byte_level ? bytes_from_byte_text(t, &exact) : replace_all(t, kSpaceMark, " ");
        break;
      case TokenizerKind::ByteLevelBpe:
        raw[id] = verbatim ? t : bytes_from_byte_text(t, &exact);
        break;
      case TokenizerKind::WordPiece:
        raw[id] = verbatim ? t : replace_all(t, kSpaceMark, " ");
        break;
      case TokenizerKind::SentencePiece:
      case TokenizerKind::Gemma4: {
        // A Byte-typed token spelled "<0xHH>" decodes to that single byte; a Byte-typed token with
        // any other spelling falls through to the text rules.
        int b = ty == TokenType::Byte ? parse_byte_token(t) : -1;
        if (b >= 0)
          raw[id] = std::string(1, static_cast<char>(b));
        else
          raw[id] = verbatim ? t : replace_all(t, kSpaceMark, " ");
        break;
      }
    }
  }
  // Maps decoded bytes to the token for whole-piece matches in encode_bpe. Only tokens that decode
  // fully and to something non-empty are entered; when two tokens decode to the same bytes, the
  // later id wins.
  if (kind == TokenizerKind::ByteLevelBpe && ignore_merges) {
    raw_map.reserve(n);
    for (uint32_t id = 0; id < n; ++id) {
      bool exact;
      std::string b = bytes_from_byte_text(vocab[id], &exact);
      if (!exact || b.empty()) continue;
      raw_keys.push_back(std::move(b));
      raw_map.insert(raw_keys.back(), id);
    }
  }
}

void Tokenizer::Impl::build_specials(const std::string& name) {
  // Some vocabularies strip the whitespace after their specials; it depends
  // on the model rather than on the file's token table.
  std::string lname = lower(name);
  // The match is on substrings of the lower-cased name.
  bool rstrip_all = lname.find("phi-3") != std::string::npos || lname.find("phi3") != std::string::npos;
  std::vector<uint32_t> cand;
  for (uint32_t id = 0; id < n; ++id) {
    TokenType t = types[id];
    if ((t == TokenType::Control || t == TokenType::UserDefined || t == TokenType::Unknown) &&
        !vocab[id].empty())
      cand.push_back(id);
  }
  if (cand.empty()) return;
  // The stable sort puts longer texts first and keeps id order among equal lengths; the position
  // becomes the rank partition sorts by.
  std::stable_sort(cand.begin(), cand.end(),
                   [&](uint32_t a, uint32_t b) { return vocab[a].size() > vocab[b].size(); });
  // Sized by vocabulary so any matched id can index it; partition reads these only when add has
  // set specials.any.
  specials.rank.assign(n, kNone);
  specials.strip.assign(n, 0);
  for (uint32_t r = 0; r < cand.size(); ++r) {
    uint32_t id = cand[r];
    specials.rank[id] = r;
    specials.add(vocab[id], id);
    const std::string& t = vocab[id];
    // Strip value 2 removes the whitespace to the right of the token.
    if (rstrip_all && t != "<unk>" && t != "<s>" && t != "<|endoftext|>") specials.strip[id] = 2;
  }
}

void Tokenizer::Impl::build(TokenizerData d, bool plain_merge_rule) {
  // Any model string not listed here gives the Plain kind.
  if (d.model == "llama") kind = TokenizerKind::SentencePiece;
  else if (d.model == "gpt2") kind = TokenizerKind::ByteLevelBpe;
  else if (d.model == "gemma4") kind = TokenizerKind::Gemma4;
  else if (d.model == "bert") kind = TokenizerKind::WordPiece;
  else kind = TokenizerKind::Plain;

  vocab = std::move(d.tokens);
  // Truncated so that every id stays below kNone, which marks "none" throughout.
  if (vocab.size() >= kNone) vocab.resize(kNone - 1);
  n = static_cast<uint32_t>(vocab.size());
  bos = d.bos_token_id;
  eos = d.eos_token_id;

  types.assign(n, TokenType::Normal);
  for (size_t i = 0; i < n && i < d.token_types.size(); ++i) {
    int32_t t = d.token_types[i];
    // Codes outside 0..6 become Undefined; ids beyond the given type list stay Normal.
    types[i] = t >= 0 && t <= 6 ? static_cast<TokenType>(t) : TokenType::Undefined;
  }
  scores.assign(n, 0.0f);
  for (size_t i = 0; i < n && i < d.scores.size(); ++i)
    scores[i] = std::isnan(d.scores[i]) ? -std::numeric_limits<float>::infinity() : d.scores[i];

  // Room for the vocabulary plus some interned merge halves; TextIdMap grows on its own if more
  // arrive.
  syms.reserve(n + d.merges.size() / 4);
  // A text that appears twice maps to its later id.
  for (uint32_t id = 0; id < n; ++id) syms.insert(vocab[id], id);

  // End of generation, and the load-time type fixes that go with it.
  eog_flag.assign(n, 0);
  // Ids outside the vocabulary, such as an eos id past the end, are ignored.
  auto mark_eog = [&](uint32_t id) {
    if (id < n) eog_flag[id] = 1;
  };
  for (uint32_t id = 0; id < n; ++id) {
    const std::string& t = vocab[id];
    // Every listed end and marker text is at most 40 bytes, so longer tokens need no list checks.
    if (t.empty() || t.size() > 40) continue;
    bool end = in_list(t, kEndTexts), fim_end = in_list(t, kFimEndTexts);
    if (kind == TokenizerKind::Gemma4) {
      if (t == "</s>") end = false;
      if (t == "<|tool_response>") end = true;
    }
    // Turning these into Control also makes them candidates in build_specials, so they are found
    // when written in text.
    if (end || fim_end || in_list(t, kFimTexts)) types[id] = TokenType::Control;
    if (end || fim_end) mark_eog(id);
  }
  mark_eog(eos);
  for (auto o : {d.eot_token_id, d.eom_token_id, d.fim_pad_token_id, d.fim_rep_token_id,
                 d.fim_sep_token_id})
    if (o) mark_eog(*o);
  for (uint32_t id : d.extra_eog_ids) mark_eog(id);
  // The eog list is in id order, with no duplicates.
  for (uint32_t id = 0; id < n; ++id)
    if (eog_flag[id]) eog.push_back(id);

  // Symbol mode and merges.
  const ByteTable& bt = byte_table();
  switch (kind) {
    case TokenizerKind::Plain:
      // The vocabulary counts as byte-level when it holds either of these table texts.
      byte_level = syms.find("\xC4\xA0") < n || syms.find("\xC4\xA0The") < n;
      add_bos = true;
      break;
    case TokenizerKind::SentencePiece:
      add_bos = true;
      add_space_prefix = true;
      unk = 0;
      // Per-word merging is possible only when no token holds a space mark after some other
      // character. Example: "a▁" finds the mark at p = 1 < 3 and disables it, while "▁▁x" finds
      // only marks after marks.
      split_before_space = std::none_of(vocab.begin(), vocab.end(), [](const std::string& t) {
        // a space mark after some other character
        size_t p = t.find(kSpaceMark, 1);
        while (p != std::string::npos) {
          if (p < kSpaceMark.size() || t.compare(p - kSpaceMark.size(), kSpaceMark.size(), kSpaceMark) != 0)
            return true;
          p = t.find(kSpaceMark, p + 1);
        }
        return false;
      });
      break;
    case TokenizerKind::ByteLevelBpe: {
      byte_level = true;
      tok::PreTokenizerTraits tr = tok::pre_tokenizer_traits(d.pre);
      // Unknown names still load with the fallback patterns; only this warning shows the
      // difference.
      if (!tr.known)
        std::fprintf(stderr,
                     "[tokenizer] warning: unknown pre-tokenizer '%s' (tokenizer.ggml.pre); text is split "
                     "with the GPT-2 pattern, so token ids may differ from the model's own tokenizer\n",
                     d.pre.c_str());
      pre = std::make_unique<tok::PreTokenizer>(tr.patterns);
      ignore_merges = tr.ignore_merges;
      // This is the name's default; a file key overrides it further down.
      add_bos = tr.add_bos;
      break;
    }
    case TokenizerKind::Gemma4:
      add_bos = true;
      break;
    case TokenizerKind::WordPiece:
      // [CLS] text [SEP]; BERT's usual ids when the file names none.
      bos = d.cls_token_id ? *d.cls_token_id : d.bos_given ? d.bos_token_id : 101;
      sep = d.sep_token_id.value_or(102);
      unk = 100;
      add_bos = true;
      add_sep = true;
      // The longest token text bounds the lookups inside wordpiece_encode.
      for (const std::string& t : vocab) max_token_len = std::max(max_token_len, t.size());
      break;
  }
  // SentencePiece merges by score and WordPiece by lookup, so neither uses the merge table.
  if (kind != TokenizerKind::SentencePiece && kind != TokenizerKind::WordPiece) build_merges(d.merges, plain_merge_rule);
  if (byte_level)
    for (int b = 0; b < 256; ++b) byte_sym[b] = intern(bt.text[b]);
  for (int b = 0; b < 256; ++b) {
    uint32_t id = syms.find(byte_token_text(static_cast<uint8_t>(b)));
    // Only vocabulary ids count here; interned extra texts are excluded.
    byte_token[b] = id < n ? id : kNone;
    char c = static_cast<char>(b);
    id = syms.find(std::string_view(&c, 1));
    one_byte_token[b] = id < n ? id : kNone;
  }

  // File keys override the defaults chosen above; for Gemma4 add_bos stays true whatever the key
  // says.
  if (d.add_bos_token && kind != TokenizerKind::Gemma4) add_bos = *d.add_bos_token;
  if (d.add_eos_token) add_eos = *d.add_eos_token;
  if (d.add_space_prefix) add_space_prefix = *d.add_space_prefix;
  if (d.unknown_token_id) unk = *d.unknown_token_id;
  if (d.add_sep_token) add_sep = *d.add_sep_token;
  // An out-of-range sep id turns the separator off, so encode can push sep without checking it.
  if (sep >= n) add_sep = false;
  if (unk >= n) unk = kNone;

  // These run last because they read types after the control fixes above.
  build_raw();
  build_specials(d.name);
}

// ---- encoding ----

void Tokenizer::Impl::partition(std::string_view text, bool parse_special,
                                std::vector<Fragment>* out) const {
  const size_t len = text.size();
  // Empty text yields no fragments at all.
  if (len == 0) return;
  struct Hit {
    uint32_t rank;
    uint32_t token;
    size_t pos;
  };
  std::vector<Hit> hits;
  if (specials.any) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    // Every start position is walked through the trie, recording each special that ends there, so
    // all the lengths found at one start become hits.
    for (size_t i = 0; i < len; ++i) {
      if (!specials.first[p[i]]) continue;
      uint32_t node = 0;
      for (size_t j = i; j < len; ++j) {
        node = specials.child(node, p[j]);
        if (node == kNone) break;
        uint32_t t = specials.nodes[node].token;
        // Without parse_special only user-defined tokens are matched; control tokens stay plain
        // text.
        if (t != kNone && (parse_special || types[t] == TokenType::UserDefined))
          hits.push_back(Hit{specials.rank[t], t, i});
      }
    }
  }
  if (hits.empty()) {
    out->push_back(Fragment{0, len, kNone});
    return;
  }
  // Longest specials claim their occurrences first, left to right; shorter
  // ones only match in text still free.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    // Sorts by rank, which puts longer texts first, then by position. For example, with specials
    // "<a>" and "<a><b>" the longer one claims "<a><b>" before "<a>" is tried.
    return a.rank != b.rank ? a.rank < b.rank : a.pos < b.pos;
  });
  std::vector<uint8_t> used(len, 0);  // 0 free, 1 token, 2 stripped whitespace
  std::vector<std::pair<size_t, uint32_t>> taken;
  for (const Hit& h : hits) {
    const size_t tl = vocab[h.token].size();
    bool free = true;
    for (size_t k = h.pos; k < h.pos + tl; ++k)
      if (used[k]) {
        free = false;
        break;
      }
    // A hit that overlaps claimed text, whether a token or stripped whitespace, is dropped.
    if (!free) continue;
    std::memset(&used[h.pos], 1, tl);
    taken.emplace_back(h.pos, h.token);
    uint8_t strip = specials.strip[h.token];
    // Marks the run of ASCII whitespace after the token as used, stopping at claimed text.
    if (strip & 2)
      for (size_t k = h.pos + tl; k < len && !used[k] && c_isspace(text[k]); ++k) used[k] = 2;
    if (strip & 1)
      for (size_t k = h.pos; k > 0 && !used[k - 1] && c_isspace(text[k - 1]); --k) used[k - 1] = 2;
  }
  std::sort(taken.begin(), taken.end());
  // Stripped whitespace always touches a token, so trimming the ends of each gap removes all of
  // it.
  auto raw_between = [&](size_t a, size_t b) {
    while (a < b && used[a]) ++a;
    while (b > a && used[b - 1]) --b;
    if (b > a) out->push_back(Fragment{a, b - a, kNone});
  };
  size_t cur = 0;
  for (const auto& [pos, t] : taken) {
    raw_between(cur, pos);
    out->push_back(Fragment{pos, vocab[t].size(), t});
    cur = pos + vocab[t].size();
  }
  raw_between(cur, len);
}

// For each byte it tries the "<0xHH>" token, then the one-byte text token, then unk; a byte with
// none of these produces no id.
void Tokenizer::Impl::push_bytes(std::string_view bytes, std::vector<uint32_t>* out) const {
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    if (byte_token[b] != kNone) out->push_back(byte_token[b]);
    else if (one_byte_token[b] != kNone) out->push_back(one_byte_token[b]);
    else if (unk != kNone) out->push_back(unk);
  }
}

void Tokenizer::Impl::encode_plain(std::string_view text, tok::MergeWork& w,
                                   std::vector<uint32_t>* out) const {
  std::string valid;
  // Non-byte-level text with invalid UTF-8 is replaced through utf8_lossy before any lookup.
  if (!byte_level && !tok::utf8_valid(text)) {
    valid = tok::utf8_lossy(text);
    text = valid;
  }
  auto& s = w.syms;
  s.clear();
  for (size_t i = 0; i < text.size();) {
    // One symbol per byte when byte-level, otherwise per character, with the length cut to what is
    // left of the text.
    size_t l = byte_level ? 1 : std::min(tok::utf8_len_from_lead(static_cast<uint8_t>(text[i])),
                                         text.size() - i);
    // The id may be kNone for a character with no entry, or n or more for an interned text.
    uint32_t id = byte_level ? byte_sym[static_cast<uint8_t>(text[i])] : syms.find(text.substr(i, l));
    s.push_back(tok::Symbol{i, l, id});
    i += l;
  }
  tok::merge_by_rank(w, merges, /*whole_rank_at_once=*/true);
  // Surviving symbols form a list linked by next, from index 0 to -1.
  for (int64_t i = s.empty() ? -1 : 0; i >= 0; i = s[i].next) {
    const tok::Symbol& x = s[i];
    if (x.id < n) {
      out->push_back(x.id);
      continue;
    }
    // A one-byte symbol whose character is in the byte table may use its
    // byte token; anything else is id 0.
    uint8_t b = static_cast<uint8_t>(text[x.start]);
    // Only printable ASCII bytes may fall back to their byte token; every other non-token emits id
    // 0.
    if (x.len == 1 && b >= 33 && b <= 126 && byte_token[b] != kNone)
      out->push_back(byte_token[b]);
    else
      out->push_back(0);
  }
}

void Tokenizer::Impl::encode_spm(std::string_view text, bool after_special, tok::MergeWork& w,
                                 std::vector<uint32_t>* out) const {
  std::string buf;
  buf.reserve(text.size() + 8);
  // The prefix mark goes only at the start of the text or right after a special token.
  if (add_space_prefix && after_special) buf.append(kSpaceMark);
  for (char c : text) {
    if (c == ' ') buf.append(kSpaceMark);
    else buf.push_back(c);
  }
  std::string_view v = buf;
  auto& s = w.syms;
  // Merges the gathered symbols by score and emits them; a symbol that is not a token falls back
  // to push_bytes on its bytes. It then clears the list for the next word.
  auto flush = [&] {
    tok::merge_by_score(w, v, syms, n, scores);
    for (int64_t i = s.empty() ? -1 : 0; i >= 0; i = s[i].next) {
      const tok::Symbol& x = s[i];
      if (x.id < n) out->push_back(x.id);
      else push_bytes(v.substr(x.start, x.len), out);
    }
    s.clear();
  };
  // When no token holds a space after another character, nothing merges
  // across the start of a word, so words are merged one at a time (same
  // result, far smaller queues).
  s.clear();
  bool prev_space = false;
  for (size_t i = 0; i < v.size();) {
    size_t l = std::min(tok::utf8_len_from_lead(static_cast<uint8_t>(v[i])), v.size() - i);
    std::string_view ch = v.substr(i, l);
    bool space = ch == kSpaceMark;
    // Flushes before the first mark of a run, so a run of marks joins the word after it. "a  b"
    // becomes "▁a▁▁b", merged as "▁a" and "▁▁b".
    if (split_before_space && space && !prev_space && !s.empty()) flush();
    uint32_t id = syms.find(ch);
    // Characters with no vocabulary entry get kNone, so merges never involve them.
    s.push_back(tok::Symbol{i, l, id < n ? id : kNone});
    prev_space = space;
    i += l;
  }
  flush();
}

void Tokenizer::Impl::bpe_piece(std::string_view piece, tok::MergeWork& w,
                                std::vector<uint32_t>* out) const {
  auto& s = w.syms;
  s.clear();
  // One symbol per byte, carrying the id of that byte's table text.
  for (size_t i = 0; i < piece.size(); ++i)
    s.push_back(tok::Symbol{i, 1, byte_sym[static_cast<uint8_t>(piece[i])]});
  tok::merge_by_rank(w, merges, false);
  for (int64_t i = s.empty() ? -1 : 0; i >= 0; i = s[i].next) {
    const tok::Symbol& x = s[i];
    if (x.id < n) {
      out->push_back(x.id);
      continue;
    }
    // Not a token (a broken merge list): the single-byte texts of its
    // byte-level spelling, where they exist.
    const ByteTable& bt = byte_table();
    // Each byte of each table text is looked up as a one-byte token; bytes with no such token are
    // dropped.
    for (size_t k = x.start; k < x.start + x.len; ++k)
      for (char c : bt.text[static_cast<uint8_t>(piece[k])]) {
        uint32_t id = one_byte_token[static_cast<uint8_t>(c)];
        if (id != kNone) out->push_back(id);
      }
  }
}

void Tokenizer::Impl::encode_bpe(std::string_view text, tok::MergeWork& w,
                                 std::vector<uint32_t>* out) const {
  std::string norm;
  bool surrogates = false;
  // normalize_lenient reports whether it wrote norm; from then on text refers to the normalized
  // bytes.
  if (tok::normalize_lenient(text, &norm, &surrogates)) text = norm;
  // The patterns need valid UTF-8: encoded surrogates are matched as U+FFFF
  // (equally "other") at the same byte length.
  std::string view_buf;
  std::string_view view = text;
  if (surrogates) {
    view_buf.assign(text);
    // Three-byte encoded surrogates (ED A0..BF xx) become EF BF BF. The length stays the same, so
    // the spans still index text.
    for (size_t i = 0; i + 2 < view_buf.size(); ++i) {
      auto b1 = static_cast<uint8_t>(view_buf[i + 1]);
      if (static_cast<uint8_t>(view_buf[i]) == 0xED && b1 >= 0xA0 && b1 <= 0xBF) {
        view_buf[i] = '\xEF';
        view_buf[i + 1] = '\xBF';
        view_buf[i + 2] = '\xBF';
        i += 2;
      }
    }
    view = view_buf;
  }
  std::vector<tok::Span> pieces;
  pre->split(view, &pieces);
  for (const tok::Span& sp : pieces) {
    // Pieces are cut from text, not view, so the original surrogate bytes are what gets encoded.
    std::string_view piece = text.substr(sp.start, sp.len);
    if (ignore_merges) {
      // With ignore_merges, a piece whose bytes are exactly one token is emitted directly, without
      // merging.
      uint32_t id = raw_map.find(piece);
      if (id != kNone) {
        out->push_back(id);
        continue;
      }
    }
    bpe_piece(piece, w, out);
  }
}

void Tokenizer::Impl::encode_gemma4(std::string_view text, tok::MergeWork& w,
                                    std::vector<uint32_t>* out) const {
  std::string norm;
  bool surrogates = false;
  if (tok::normalize_lenient(text, &norm, &surrogates)) text = norm;
  // Every space becomes the mark before the text is split into runs.
  std::string buf = replace_all(text, " ", kSpaceMark);
  std::string_view v = buf;
  size_t i = 0;
  auto& s = w.syms;
  // Runs of newlines alternate with runs of everything else. A newline run that is a token is
  // emitted whole; otherwise it merges like any other run.
  while (i < v.size()) {
    bool nl = v[i] == '\n';
    size_t j = i;
    while (j < v.size() && (v[j] == '\n') == nl) ++j;
    std::string_view run = v.substr(i, j - i);
    if (nl) {
      uint32_t id = syms.find(run);
      if (id < n) {
        out->push_back(id);
        i = j;
        continue;
      }
    }
    s.clear();
    for (size_t k = 0; k < run.size();) {
      size_t l = std::min(tok::utf8_len_from_lead(static_cast<uint8_t>(run[k])), run.size() - k);
      // Symbol offsets are relative to the run, matching the push_bytes fallback below.
      s.push_back(tok::Symbol{k, l, syms.find(run.substr(k, l))});
      k += l;
    }
    tok::merge_by_rank(w, merges, false);
    for (int64_t k = s.empty() ? -1 : 0; k >= 0; k = s[k].next) {
      const tok::Symbol& x = s[k];
      if (x.id < n) out->push_back(x.id);
      else push_bytes(run.substr(x.start, x.len), out);
    }
    i = j;
  }
}

void Tokenizer::Impl::encode_fragment(std::string_view text, bool after_special, tok::MergeWork& w,
                                      std::vector<uint32_t>* out) const {
  switch (kind) {
    case TokenizerKind::Plain: encode_plain(text, w, out); break;
    case TokenizerKind::SentencePiece: encode_spm(text, after_special, w, out); break;
    case TokenizerKind::ByteLevelBpe: encode_bpe(text, w, out); break;
    case TokenizerKind::Gemma4: encode_gemma4(text, w, out); break;
    case TokenizerKind::WordPiece: encode_wpm(text, out); break;
  }
}

void Tokenizer::Impl::encode_wpm(std::string_view text, std::vector<uint32_t>* out) const {
  tok::wordpiece_encode(text, syms, n, max_token_len, unk, out);
}

// ---- public interface ----

Tokenizer::Tokenizer() : Tokenizer(TokenizerData{}) {}

Tokenizer::Tokenizer(std::vector<std::string> tokens, std::vector<std::string> merges,
                     uint32_t bos_token_id, uint32_t eos_token_id) {
  TokenizerData d;
  d.tokens = std::move(tokens);
  d.merges = std::move(merges);
  d.bos_token_id = bos_token_id;
  d.eos_token_id = eos_token_id;
  auto impl = std::make_shared<Impl>();
  // Built from bare lists, the merges follow the plain one-space rule.
  impl->build(std::move(d), /*plain_merge_rule=*/true);
  impl_ = std::move(impl);
}

Tokenizer::Tokenizer(TokenizerData data) {
  auto impl = std::make_shared<Impl>();
  // Only files from the three byte- or score-based models split merges at the first space from
  // byte 1; all others use the plain rule.
  bool plain = data.model != "llama" && data.model != "gpt2" && data.model != "gemma4";
  impl->build(std::move(data), plain);
  impl_ = std::move(impl);
}

std::vector<uint32_t> Tokenizer::encode(std::string_view text, EncodeOptions opt) const {
  std::vector<uint32_t> out;
  encode(text, opt, &out);
  return out;
}

void Tokenizer::encode(std::string_view text, EncodeOptions opt, std::vector<uint32_t>* out) const {
  const Impl& m = *impl_;
  // BOS is added only when it is asked for, turned on, and within the vocabulary.
  if (opt.add_special && m.add_bos && m.bos < m.n) out->push_back(m.bos);
  std::vector<Fragment> frags;
  m.partition(text, opt.parse_special, &frags);
  // A single MergeWork is reused for every fragment.
  tok::MergeWork w;
  // Starts as true so the first fragment gets the space prefix, just as text after a special token
  // does.
  bool after_special = true;
  for (const Fragment& f : frags) {
    if (f.token != kNone) {
      out->push_back(f.token);
      after_special = true;
      continue;
    }
    m.encode_fragment(text.substr(f.start, f.len), after_special, w, out);
    after_special = false;
  }
  if (opt.add_special && m.add_eos && m.eos < m.n) out->push_back(m.eos);
  // No range check is needed here: build turned add_sep off when sep was out of range.
  if (opt.add_special && m.add_sep) out->push_back(m.sep);
}

std::string Tokenizer::decode_token(uint32_t id) const {
  // Ids outside the vocabulary decode to the literal text "<unk>".
  if (id >= impl_->n) return "<unk>";
  // Each token is repaired alone, so a token holding part of a character decodes to replacement
  // text; decode joins the bytes first instead.
  return tok::utf8_lossy(impl_->raw[id]);
}

std::string_view Tokenizer::token_bytes(uint32_t id) const {
  // The view points into the tokenizer's storage and lasts only as long as the tokenizer does.
  if (id >= impl_->n) return {};
  return impl_->raw[id];
}

std::string Tokenizer::decode(std::span<const uint32_t> ids) const {
  std::string bytes;
  for (uint32_t id : ids)
    if (id < impl_->n) bytes.append(impl_->raw[id]);
  return tok::utf8_lossy(bytes);
}

std::vector<std::string> Tokenizer::token_texts() const {
  std::vector<std::string> out;
  out.reserve(impl_->n);
  for (uint32_t id = 0; id < impl_->n; ++id) out.push_back(decode_token(id));
  return out;
}

const std::vector<std::string>& Tokenizer::vocab() const { return impl_->vocab; }
size_t Tokenizer::vocab_size() const { return impl_->n; }
uint32_t Tokenizer::bos_token_id() const { return impl_->bos; }
uint32_t Tokenizer::eos_token_id() const { return impl_->eos; }
std::optional<uint32_t> Tokenizer::sep_token_id() const {
  // Reports the separator only when encode would actually add it.
  if (impl_->sep >= impl_->n || !impl_->add_sep) return std::nullopt;
  return impl_->sep;
}
bool Tokenizer::byte_level() const { return impl_->byte_level; }
TokenizerKind Tokenizer::kind() const { return impl_->kind; }
bool Tokenizer::add_bos_token() const { return impl_->add_bos; }
bool Tokenizer::add_eos_token() const { return impl_->add_eos; }
const std::vector<uint32_t>& Tokenizer::eog_ids() const { return impl_->eog; }
bool Tokenizer::is_eog(uint32_t id) const { return id < impl_->n && impl_->eog_flag[id]; }
TokenType Tokenizer::token_type(uint32_t id) const {
  return id < impl_->n ? impl_->types[id] : TokenType::Undefined;
}
std::optional<uint32_t> Tokenizer::token_id(std::string_view text) const {
  uint32_t id = impl_->syms.find(text);
  // Interned texts past the vocabulary are not tokens, so they give nullopt.
  if (id < impl_->n) return id;
  return std::nullopt;
}

}  // namespace quarn
