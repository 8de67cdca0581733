// The plain reference machine: the grammar's language checked one character
// at a time on explicit stack sets, without classes, interning or caches.

#include <algorithm>
#include <unordered_set>

#include "gbnf/engine.h"

namespace quarn::gbnf {

// Seeds one stack per root alternative, each holding that alternative's first symbol index, then
// expands them. If expansion leaves no stack, or overflows, the machine is dead from the start.
PlainMachine::PlainMachine(const Grammar& g, size_t limit) : g_(&g), limit_(limit) {
  for (uint32_t a : g.rules[g.root].alts) stacks_.push_back({a});
  close();
  if (stacks_.empty()) dead_ = true;
}

namespace {

// Mixes the length and each element polynomially. It exists only so that close() can keep a set of
// the stacks it has already seen.
struct StackHash {
  size_t operator()(const std::vector<uint32_t>& v) const {
    size_t h = v.size();
    for (uint32_t x : v) h = h * 1000003u ^ x;
    return h;
  }
};

}  // namespace

// Expands stacks until each is either empty (input complete) or topped by a Chars symbol. An End
// symbol pops a frame. A rule reference is replaced by one stack per alternative, with the return
// position p+1 kept underneath. Duplicate stacks are dropped. More than limit_ distinct stacks
// marks the machine overflowed and dead. The result is sorted, so equal states always have equal
// stack lists.
void PlainMachine::close() {
  std::unordered_set<std::vector<uint32_t>, StackHash> seen;
  std::vector<std::vector<uint32_t>> out;
  // Reversed so that popping from the back processes the stacks in their original order.
  std::vector<std::vector<uint32_t>> work(stacks_.rbegin(), stacks_.rend());
  while (!work.empty()) {
    std::vector<uint32_t> s = std::move(work.back());
    work.pop_back();
    if (!seen.insert(s).second) continue;
    if (seen.size() > limit_) {
      overflowed_ = dead_ = true;
      stacks_.clear();
      return;
    }
    if (s.empty()) {
      out.push_back(s);
      continue;
    }
    uint32_t p = s.back();
    const Sym& sy = g_->syms[p];
    if (sy.kind == SymKind::Chars) {
      out.push_back(s);
    } else if (sy.kind == SymKind::End) {
      s.pop_back();
      work.push_back(std::move(s));
    } else {
      std::vector<uint32_t> base(s.begin(), s.end() - 1);
      // No return frame is kept when the next symbol is End. Without this, a right-recursive rule
      // such as root ::= "a" root would grow its stack by one frame per character.
      if (g_->syms[p + 1].kind != SymKind::End) base.push_back(p + 1);
      for (uint32_t a : g_->rules[sy.arg].alts) {
        auto t = base;
        t.push_back(a);
        work.push_back(std::move(t));
      }
    }
  }
  std::sort(out.begin(), out.end());
  stacks_ = std::move(out);
}

// Keeps only the stacks whose top character set contains c, advances each one's top to the
// following symbol, then re-expands. Empty stacks have no set to match, so they drop out.
bool PlainMachine::accept_char(uint32_t c) {
  std::vector<std::vector<uint32_t>> next;
  for (const auto& s : stacks_) {
    if (s.empty()) continue;
    if (g_->charset_contains(g_->syms[s.back()].arg, c)) {
      next.push_back(s);
      ++next.back().back();
    }
  }
  stacks_ = std::move(next);
  close();
  return !dead_ && !stacks_.empty();
}

bool PlainMachine::feed(std::string_view bytes) {
  for (unsigned char b : bytes) {
    if (dead_) return false;
    uint32_t c;
    switch (dec_.feed(b, c)) {
      case Utf8Decoder::kInvalid:
        dead_ = true;
        break;
      case Utf8Decoder::kChar:
        if (!accept_char(c)) dead_ = true;
        break;
      case Utf8Decoder::kPartial: {
        uint32_t lo, hi;
        dec_.range(lo, hi);
        bool any = false;
        for (const auto& s : stacks_) {
          if (s.empty()) continue;
          for (auto r : g_->charsets[g_->syms[s.back()].arg])
            if (r.lo <= hi && lo <= r.hi) any = true;
        }
        if (!any) dead_ = true;
        break;
      }
    }
  }
  if (dead_) stacks_.clear();
  return !dead_;
}

// Complete only with no half-read character pending and at least one empty stack, meaning some
// alternative of root has finished.
bool PlainMachine::complete() const {
  if (dead_ || !dec_.idle()) return false;
  for (const auto& s : stacks_)
    if (s.empty()) return true;
  return false;
}

// An end-of-sequence token is allowed exactly when the machine is already complete. Empty-text
// tokens stay 0. Every other token is fed to a copy of the machine. The flag reports overflow in
// the machine or in any copy.
std::vector<uint8_t> PlainMachine::mask(const PlainMachine& m, const VocabData& v,
                                        bool* overflowed) {
  std::vector<uint8_t> out(v.texts.size(), 0);
  if (overflowed) *overflowed = m.overflowed_;
  if (m.dead_) return out;
  for (size_t id = 0; id < v.texts.size(); ++id) {
    if (v.eos[id]) {
      out[id] = m.complete();
    } else if (!v.texts[id].empty()) {
      PlainMachine c = m;
      out[id] = c.feed(v.texts[id]);
      if (overflowed && c.overflowed_) *overflowed = true;
    }
  }
  return out;
}

}  // namespace quarn::gbnf
