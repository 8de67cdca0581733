// Token texts: UTF-8 decoding of every token, and the per-grammar token trie.

#include <algorithm>
#include <map>
#include <numeric>

#include "gbnf/engine.h"

namespace quarn::gbnf {

// rem counts continuation bytes still needed, acc holds the bits gathered so far, and lead is the
// first byte. The first continuation byte is checked against the lead. This rules out overlong
// forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4), so every kChar result is a valid
// scalar value.
Utf8Decoder::Step Utf8Decoder::feed(uint8_t b, uint32_t& c) {
  if (rem == 0) {
    if (b < 0x80) {
      c = b;
      return kChar;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      rem = 1, acc = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      rem = 2, acc = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      rem = 3, acc = b & 0x07;
    } else {
      return kInvalid;
    }
    lead = b;
    seen = 1;
    return kPartial;
  }
  if ((b & 0xC0) != 0x80) return kInvalid;
  if (seen == 1) {
    if ((lead == 0xE0 && b < 0xA0) || (lead == 0xED && b > 0x9F) || (lead == 0xF0 && b < 0x90) ||
        (lead == 0xF4 && b > 0x8F))
      return kInvalid;
  }
  acc = (acc << 6) | (b & 0x3F);
  --rem;
  ++seen;
  if (rem == 0) {
    c = acc;
    seen = 0;
    return kChar;
  }
  return kPartial;
}

// Gives the code points that the pending bytes could still complete to: acc shifted up 6 bits per
// missing byte, with the low bits all 0 for lo and all 1 for hi. It then applies the same
// lead-byte limits as feed. Example: lead 0xE0 gives acc=0 and rem=2, so 0..0xFFF, and lo is
// raised to 0x800.
void Utf8Decoder::range(uint32_t& lo, uint32_t& hi) const {
  uint32_t shift = 6u * rem;
  lo = acc << shift;
  hi = lo | ((1u << shift) - 1);
  if (seen == 1) {
    if (lead == 0xE0) lo = std::max(lo, 0x800u);
    if (lead == 0xED) hi = std::min(hi, 0xD7FFu);
    if (lead == 0xF0) lo = std::max(lo, 0x10000u);
    if (lead == 0xF4) hi = std::min(hi, 0x10FFFFu);
  }
}

// ---------------------------------------------------------------- Vocabulary

std::shared_ptr<const Vocabulary> Vocabulary::create(std::vector<std::string> token_texts,
                                                     std::vector<uint32_t> eos_ids) {
  // End-of-sequence ids that are out of range or repeated are ignored. eos_bits packs the same set
  // into 64-bit words. Each token is classed as end-of-sequence, empty, starting with a
  // continuation byte, invalid, or normal. The complete code points of a normal token occupy
  // cps[cp_off[id], cp_off[id+1]).
  auto d = std::make_unique<VocabData>();
  size_t n = token_texts.size();
  d->texts = std::move(token_texts);
  d->eos.assign(n, 0);
  d->eos_bits.assign((n + 63) / 64, 0);
  for (uint32_t e : eos_ids)
    if (e < n && !d->eos[e]) {
      d->eos[e] = 1;
      d->eos_ids.push_back(e);
      d->eos_bits[e >> 6] |= uint64_t{1} << (e & 63);
    }
  d->kind.assign(n, VocabData::kEmpty);
  d->cp_off.assign(n + 1, 0);
  // lo=1 above hi=0 is the marker for a token with no unfinished last character.
  d->tail_lo.assign(n, 1);
  d->tail_hi.assign(n, 0);
  for (size_t id = 0; id < n; ++id) {
    const std::string& t = d->texts[id];
    d->cp_off[id] = static_cast<uint32_t>(d->cps.size());
    if (d->eos[id]) {
      d->kind[id] = VocabData::kEos;
    } else if (t.empty()) {
      d->kind[id] = VocabData::kEmpty;
    } else if ((static_cast<uint8_t>(t[0]) & 0xC0) == 0x80) {
      d->kind[id] = VocabData::kContStart;
      d->cont_ids.push_back(static_cast<uint32_t>(id));
    } else {
      Utf8Decoder dec;
      bool ok = true;
      for (char ch : t) {
        uint32_t c;
        auto r = dec.feed(static_cast<uint8_t>(ch), c);
        if (r == Utf8Decoder::kInvalid) {
          ok = false;
          break;
        }
        if (r == Utf8Decoder::kChar) d->cps.push_back(c);
      }
      if (!ok) {
        d->kind[id] = VocabData::kInvalid;
        // Rolls back the code points already appended, so an invalid token owns an empty slice and
        // later offsets stay contiguous.
        d->cps.resize(d->cp_off[id]);
      } else {
        d->kind[id] = VocabData::kNormal;
        if (!dec.idle()) dec.range(d->tail_lo[id], d->tail_hi[id]);
      }
    }
  }
  // Closing offset, so cp_off[id+1] is valid for the last token too.
  d->cp_off[n] = static_cast<uint32_t>(d->cps.size());
  std::shared_ptr<Vocabulary> v(new Vocabulary());
  v->data_ = std::move(d);
  return v;
}

Vocabulary::~Vocabulary() = default;
size_t Vocabulary::size() const { return data_->texts.size(); }
const std::string& Vocabulary::text(uint32_t id) const { return data_->texts.at(id); }
bool Vocabulary::is_eos(uint32_t id) const { return id < data_->eos.size() && data_->eos[id]; }

// The cache is keyed by grammar bounds and ordered most recently used first, with at most 8
// entries. A hit moves to the front and a miss builds a new trie and evicts from the back. The
// mutex guards the cache because the lookup runs on a const object.
std::shared_ptr<const TrieIndex> VocabData::trie_for(const Grammar& g) const {
  std::lock_guard<std::mutex> lock(mu);
  for (size_t i = 0; i < tries.size(); ++i) {
    if (tries[i].first == g.bounds) {
      auto hit = tries[i];
      tries.erase(tries.begin() + i);
      tries.insert(tries.begin(), hit);
      return hit.second;
    }
  }
  auto t = TrieIndex::build(*this, g);
  tries.insert(tries.begin(), {g.bounds, t});
  constexpr size_t kKeep = 8;
  if (tries.size() > kKeep) tries.resize(kKeep);
  return t;
}

// ---------------------------------------------------------------- TrieIndex

std::shared_ptr<const TrieIndex> TrieIndex::build(const VocabData& v, const Grammar& g) {
  // Rewrites each normal token as a sequence of grammar classes and sorts the tokens so that
  // shared prefixes are adjacent. It then builds a trie in preorder. Each node's next is the index
  // just past its subtree, so a walk can skip a whole subtree with one jump. The tokens ending at
  // a node sit in order: complete ones in [tok_begin, own_end), then groups of unfinished ones
  // that share a tail class pair.
  auto t = std::make_shared<TrieIndex>();
  t->n_classes = g.n_classes();
  uint32_t ascii[128];
  // Precomputes the classes of ASCII code points, which most token text is made of, to spare a
  // class_of call for each one.
  for (uint32_t c = 0; c < 128; ++c) ascii[c] = g.class_of(c);
  auto cls = [&](uint32_t c) { return c < 128 ? ascii[c] : g.class_of(c); };

  size_t n = v.texts.size();
  std::vector<uint32_t> seq(v.cps.size());
  for (size_t i = 0; i < v.cps.size(); ++i) seq[i] = cls(v.cps[i]);

  // Class interval of each token's unfinished last character.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> pair_ids;
  std::vector<uint32_t> tail_pair(n, UINT32_MAX);
  std::vector<uint32_t> ids;
  for (uint32_t id = 0; id < n; ++id) {
    if (v.kind[id] != VocabData::kNormal) continue;
    ids.push_back(id);
    // Interns the class interval of the unfinished tail. For example, a token ending in a lone
    // 0xC3 gets (class_of(0xC0), class_of(0xFF)), and tokens with equal pairs share one id.
    if (v.tail_lo[id] <= v.tail_hi[id]) {
      std::pair<uint32_t, uint32_t> p{cls(v.tail_lo[id]), cls(v.tail_hi[id])};
      auto it = pair_ids.find(p);
      if (it == pair_ids.end()) {
        it = pair_ids.emplace(p, static_cast<uint32_t>(t->pairs.size())).first;
        t->pairs.push_back(p);
      }
      tail_pair[id] = it->second;
    }
  }
  auto span_of = [&](uint32_t id) {
    return std::make_pair(seq.begin() + v.cp_off[id], seq.begin() + v.cp_off[id + 1]);
  };
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
    auto [ab, ae] = span_of(a);
    auto [bb, be] = span_of(b);
    auto m = std::mismatch(ab, ae, bb, be);
    if (m.first != ae && m.second != be) return *m.first < *m.second;
    // One sequence ran out at the mismatch point, so the shorter one, being a prefix of the other,
    // sorts first. This keeps a parent's tokens before its children's.
    if (m.first != ae || m.second != be) return m.first == ae;  // a prefix sorts first
    if (tail_pair[a] != tail_pair[b]) {
      // complete tokens (no tail, UINT32_MAX) before unfinished ones
      if (tail_pair[a] == UINT32_MAX) return true;
      if (tail_pair[b] == UINT32_MAX) return false;
      return tail_pair[a] < tail_pair[b];
    }
    return a < b;
  });

  std::vector<uint32_t> parent;
  auto new_node = [&](uint32_t label, uint32_t depth, uint32_t par) {
    t->label.push_back(label);
    t->depth.push_back(depth);
    t->next.push_back(0);
    t->tok_begin.push_back(static_cast<uint32_t>(t->order.size()));
    t->own_end.push_back(static_cast<uint32_t>(t->order.size()));
    t->grp_begin.push_back(static_cast<uint32_t>(t->groups.size()));
    parent.push_back(par);
    t->max_depth = std::max(t->max_depth, depth);
    return static_cast<uint32_t>(t->label.size() - 1);
  };
  std::vector<uint32_t> path{new_node(0, 0, UINT32_MAX)};
  auto pop_to = [&](size_t keep) {
    while (path.size() > keep) {
      t->next[path.back()] = static_cast<uint32_t>(t->label.size());
      path.pop_back();
    }
  };
  const uint32_t* prev_b = nullptr;
  const uint32_t* prev_e = nullptr;
  for (uint32_t id : ids) {
    const uint32_t* pb = seq.data() + v.cp_off[id];
    const uint32_t* pe = seq.data() + v.cp_off[id + 1];
    size_t l = 0;
    if (prev_b) {
      while (prev_b + l < prev_e && pb + l < pe && prev_b[l] == pb[l]) ++l;
    }
    // Closes the nodes deeper than the prefix shared with the previous token. Each one's next
    // becomes the current node count, which marks the end of its subtree.
    pop_to(l + 1);
    // Adds one node per remaining class, with depth equal to the number of classes from the root.
    for (size_t d = l; pb + d < pe; ++d) {
      path.push_back(new_node(pb[d], static_cast<uint32_t>(d + 1), path.back()));
    }
    uint32_t at = path.back();
    if (tail_pair[id] == UINT32_MAX) {
      t->order.push_back(id);
      t->own_end[at] = static_cast<uint32_t>(t->order.size());
    } else {
      uint32_t p = tail_pair[id];
      // The sort puts equal tail pairs next to each other at a node, so comparing against the last
      // group is enough to extend it.
      if (t->groups.size() > t->grp_begin[at] && t->groups.back().pair == p) {
        t->order.push_back(id);
        t->groups.back().end = static_cast<uint32_t>(t->order.size());
      } else {
        uint32_t at_pos = static_cast<uint32_t>(t->order.size());
        t->order.push_back(id);
        t->groups.push_back({p, at_pos, at_pos + 1});
      }
    }
    prev_b = pb;
    prev_e = pe;
  }
  pop_to(0);
  size_t nn = t->label.size();
  t->tok_begin.push_back(static_cast<uint32_t>(t->order.size()));
  t->grp_begin.push_back(static_cast<uint32_t>(t->groups.size()));

  // below summarises, in 64 bits, the classes a node's subtree can still consume, with class k
  // folded onto bit k mod 64. A tail interval spanning 64 or more classes sets every bit. Nodes
  // are visited from the last index down, so every child is finished before it is merged into its
  // parent.
  auto fold = [](uint32_t k) { return uint64_t{1} << (k & 63); };
  t->below.assign(nn, 0);
  for (size_t i = nn; i-- > 0;) {
    for (uint32_t gi = t->grp_begin[i]; gi < t->grp_begin[i + 1]; ++gi) {
      auto [a, z] = t->pairs[t->groups[gi].pair];
      if (z - a >= 63) {
        t->below[i] = ~uint64_t{0};
      } else {
        for (uint32_t k = a; k <= z; ++k) t->below[i] |= fold(k);
      }
    }
    // The root, at index 0, has no parent and no label to fold in.
    if (i > 0) t->below[parent[i]] |= t->below[i] | fold(t->label[i]);
  }
  return t;
}

}  // namespace quarn::gbnf
