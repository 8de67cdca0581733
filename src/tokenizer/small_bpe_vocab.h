// For tests: a small byte-level BPE vocabulary that the project makes
// itself, so that tests of byte-level behaviour need no outside files.
//
// The vocabulary is trained here, deterministically, on a fixed corpus of
// English, JSON, numbers, accented, Greek, CJK and emoji text: the 256 byte
// symbols of the GPT-2 table, then up to kSmallBpeMerges merges (until no
// pair is left), each the most frequent adjacent pair at that point (ties to
// the smaller pair), counted within
// GPT-2-style words (an optional space and a run of letters, of digits or of
// other characters). Bytes of multi-byte characters merge like any others, so
// some tokens end inside a character. Id 0 is the control token
// "<|endoftext|>" (BOS and EOS), ids 1..256 the byte symbols in byte order,
// then the merged tokens in merge order. tokenizer.ggml.model "gpt2",
// tokenizer.ggml.pre "gpt-2".
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/tokenizer.h"
#include "util/result.h"
#include "util/text.h"
#include "vantor/writer.h"

namespace quarn::testing {

struct SmallBpeVocab {
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
  std::vector<int32_t> token_types;
};

inline constexpr size_t kSmallBpeMerges = 400;

inline const SmallBpeVocab& small_bpe_vocab() {
  static const SmallBpeVocab v = [] {
    static const char* const kCorpus[] = {
        "The quick brown fox jumps over the lazy dog. The dog sleeps; the fox runs away.",
        "Once upon a time there was a little model that wanted to write text, one token at a time.",
        "It's what they'd say: we're here, you've seen it, I'm sure they'll agree.",
        "yes no maybe yes no none n/a true false null true false null",
        "{\"name\": \"quarn\", \"version\": 3, \"tags\": [\"fast\", \"small\"], \"ok\": true, \"ratio\": 0.25}",
        "{\"id\": 12, \"items\": [1, 2, 3, 42, 100, 2024], \"nested\": {\"a\": null, \"b\": -7.5e3}}",
        "0 1 2 3 4 5 6 7 8 9 10 11 12 20 42 99 100 123 256 512 1000 1024 2048 31415 65536",
        "def main():\n    print(\"hello world\")\n    return 0\n",
        "caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 \xC3\xA9t\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu, Z\xC3\xBCrich, M\xC3\xBCnchen, "
        "\xC3\xA9l\xC3\xA8ve, gar\xC3\xA7on",
        "\xCE\xB1\xCE\xB2\xCE\xB3 \xCE\xB4\xCE\xB5\xCE\xBB\xCF\x84\xCE\xB1 \xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE4\xBD\xA0\xE5\xA5\xBD \xE4\xB8\x96\xE7\x95\x8C "
        "\xE6\x97\xA5\xE6\x9C\xAC \xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C",
        "\xF0\x9F\x99\x82 \xF0\x9F\x98\x80 \xF0\x9F\x8E\x89 \xE2\x80\x94 \xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\xA6",
    };
    // The GPT-2 table: printable bytes stand for themselves, the other 68
    // take U+0100 upwards in byte order.
    std::vector<std::string> sym(256);
    uint32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      append_utf8(sym[b], printable ? static_cast<uint32_t>(b) : next++);
    }
    auto cls = [](unsigned char c) {
      if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 0;
      if (c >= '0' && c <= '9') return 1;
      return c == ' ' || c == '\n' ? 3 : 2;
    };
    // Words as lists of symbols, with their counts.
    std::map<std::vector<std::string>, int> words;
    for (int rep = 0; rep < 3; ++rep) {
      for (std::string_view line : kCorpus) {
        size_t i = 0;
        while (i < line.size()) {
          size_t j = i;
          if (line[j] == ' ' && j + 1 < line.size() && cls(line[j + 1]) != 3) ++j;
          int c = cls(line[j]);
          ++j;
          while (j < line.size() && cls(line[j]) == c) ++j;
          std::vector<std::string> w;
          for (size_t k = i; k < j; ++k) w.push_back(sym[static_cast<unsigned char>(line[k])]);
          words[w] += 1;
          i = j;
        }
      }
    }
    SmallBpeVocab v;
    v.tokens.push_back("<|endoftext|>");
    v.token_types.push_back(3);
    for (int b = 0; b < 256; ++b) {
      v.tokens.push_back(sym[b]);
      v.token_types.push_back(1);
    }
    for (size_t m = 0; m < kSmallBpeMerges; ++m) {
      std::map<std::pair<std::string, std::string>, int> pairs;
      for (const auto& [w, n] : words)
        for (size_t k = 0; k + 1 < w.size(); ++k) pairs[{w[k], w[k + 1]}] += n;
      if (pairs.empty()) break;
      auto best = pairs.begin();
      for (auto it = pairs.begin(); it != pairs.end(); ++it)
        if (it->second > best->second) best = it;
      const auto [a, b] = best->first;
      v.merges.push_back(a + " " + b);
      v.tokens.push_back(a + b);
      v.token_types.push_back(1);
      std::map<std::vector<std::string>, int> merged;
      for (const auto& [w, n] : words) {
        std::vector<std::string> out;
        for (size_t k = 0; k < w.size(); ++k) {
          if (k + 1 < w.size() && w[k] == a && w[k + 1] == b) {
            out.push_back(a + b);
            ++k;
          } else {
            out.push_back(w[k]);
          }
        }
        merged[out] += n;
      }
      words = std::move(merged);
    }
    return v;
  }();
  return v;
}

inline TokenizerData small_bpe_tokenizer_data() {
  const SmallBpeVocab& v = small_bpe_vocab();
  TokenizerData d;
  d.model = "gpt2";
  d.pre = "gpt-2";
  d.tokens = v.tokens;
  d.merges = v.merges;
  d.token_types = v.token_types;
  d.bos_token_id = 0;
  d.eos_token_id = 0;
  return d;
}

// The vocabulary as a vocabulary-only GGUF file (tokenizer.* keys only).
inline Status write_small_bpe_vocab(const std::string& path) {
  const SmallBpeVocab& v = small_bpe_vocab();
  vantor::GgufWriter w;
  w.set_string("general.architecture", "llama");
  w.set_string("general.name", "quarn-small-bpe");
  w.set_string("tokenizer.ggml.model", "gpt2");
  w.set_string("tokenizer.ggml.pre", "gpt-2");
  w.set_string_array("tokenizer.ggml.tokens", v.tokens);
  w.set_i32_array("tokenizer.ggml.token_type", v.token_types);
  w.set_string_array("tokenizer.ggml.merges", v.merges);
  w.set_u32("tokenizer.ggml.bos_token_id", 0);
  w.set_u32("tokenizer.ggml.eos_token_id", 0);
  return w.write_file(path);
}

}  // namespace quarn::testing
