// Grammar text, then a few constraint steps over a small vocabulary whose
// tokens split UTF-8 characters. Input: the grammar, a NUL byte, then bytes
// that pick the tokens to advance by. Besides crashes it checks that the fast
// token mask equals the plain one-character-at-a-time definition.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gbnf/engine.h"

using namespace quarn;
using namespace quarn::gbnf;

namespace {

const std::shared_ptr<const Vocabulary>& vocab() {
  static const auto v = Vocabulary::create(
      {"", "a", "b", "ab", "x", "0", "12", "-", ".", " ", "\n", "\t", "\"", "\\", "{", "}", "[",
       "]", ",", ":", "true", "null", "{\"", "\":", "\xC3", "\xA9", "\xC3\xA9", "\xE2\x80",
       "\xA8", "\xE2\x80\xA9", "\xE4\xB8\xAD", "\xF0\x9F", "\x98\x80", "\xFF", "\xA9x", "- ",
       "(", ")", "=", "+", "\xC2\x85", "u00e9", "\\u"},
      {0});
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string text = in.substr(0, nul);
  std::string picks = nul == std::string::npos ? std::string() : in.substr(nul + 1);

  auto g = parse_gbnf(text);
  if (!g.ok()) {
    if (g.error().text.empty()) __builtin_trap();
    return 0;
  }
  // A small work budget: grammars whose parses multiply with every character
  // reach it within a few steps, and the refusal path is what there is to
  // test for them; a large one only makes such inputs slow.
  auto st = build_grammar_state(text, vocab(), uint64_t{1} << 14);
  if (!st.ok()) __builtin_trap();  // parsed above
  PlainMachine plain(**g, 200);
  const auto& v = *vocab();
  std::vector<uint8_t> mask(v.size());
  for (size_t step = 0; step < 8; ++step) {
    size_t n = st->allowed_mask(mask);
    size_t counted = 0;
    for (uint8_t f : mask) counted += f;
    if (counted != n) __builtin_trap();
    // The plain machine copies its stacks once per token: only worth it
    // while the engine has not given up.
    if (Runtime::of(*st)->machine.overflowed()) break;
    bool plain_overflow = false;
    std::vector<uint8_t> ref = PlainMachine::mask(plain, v.data(), &plain_overflow);
    if (plain_overflow) break;
    if (mask != ref) __builtin_trap();
    if (st->is_complete() != plain.complete()) __builtin_trap();
    if (n == 0 || step >= picks.size()) break;
    // The pick-th allowed token other than the end of sequence.
    std::vector<uint32_t> choices;
    for (uint32_t id = 1; id < v.size(); ++id)
      if (mask[id]) choices.push_back(id);
    if (choices.empty()) break;
    uint32_t id = choices[static_cast<uint8_t>(picks[step]) % choices.size()];
    if (!st->advance_token(id)) __builtin_trap();  // it was allowed
    plain.feed(v.text(id));
  }
  return 0;
}
