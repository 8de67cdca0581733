// The constraint engine: parse stacks, their closure, transitions on
// character classes, and the token mask computed by one walk of the token
// trie per parse state.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "gbnf/engine.h"
#include "gbnf/json_schema.h"

namespace quarn::gbnf {

namespace {

// Cache limits: past these the machine drops everything and starts over
// before the next operation (about 60 MB at most).
constexpr size_t kMaxNodes = size_t{1} << 20;
// Bounds both pool_ and clo_pool_, as maybe_reset checks.
constexpr size_t kMaxPool = size_t{1} << 22;
constexpr size_t kMaxStates = size_t{1} << 17;
constexpr size_t kMaxTrans = size_t{1} << 23;
// Number of cached token masks. Once 64 exist, mask() reuses slots in turn.
constexpr size_t kMaskSlots = 64;
// Within one operation the cache may grow past those limits; beyond these it
// refuses new states instead (about 300 MB).
constexpr size_t kHardNodes = size_t{1} << 22;
// Checked during an operation by closure_into and compute_trans. Past these limits, new work
// yields the dead state and sets overflowed_.
constexpr size_t kHardPool = size_t{1} << 24;
constexpr size_t kHardTrans = size_t{1} << 25;

// Bit mixer used to hash node (pos, parent) keys and stack-top lists for the open-addressing
// tables below.
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Swapping with a fresh empty vector gives the capacity back, which clear() would keep.
template <class V>
void release(V& v) {
  V().swap(v);
}

}  // namespace

// ---------------------------------------------------------------- Machine

Machine::Machine(std::shared_ptr<const Grammar> g, std::shared_ptr<const TrieIndex> trie,
                 const VocabData* vd)
    : g_(std::move(g)), trie_(std::move(trie)), vd_(vd) {
  // K_ is the number of character classes, which is also the width of each transition row.
  K_ = g_->n_classes();
  // The class of each ASCII code point is looked up once here.
  for (uint32_t c = 0; c < 128; ++c) ascii_class_[c] = g_->class_of(c);
  clear();
}

void Machine::clear() {
  // Fresh containers, so that the memory of a large cache is given back.
  release(pos_), release(parent_), release(node_table_), release(clo_off_), release(clo_len_);
  release(clo_pool_), release(mark_), release(states_), release(pool_), release(state_table_);
  release(trans_), release(feas_pool_), release(slots_);
  // Index 0 is a sentinel: node 0 is the empty stack, and a parent of 0 ends a chain.
  pos_.assign(1, 0);
  parent_.assign(1, 0);
  // Both tables have power-of-two sizes because lookups mask the hash with size-1. An empty slot
  // is 0 in node_table_ and -1 in state_table_, which is why node 0 is never stored in
  // node_table_.
  node_table_.assign(1024, 0);
  // UINT32_MAX in clo_off_ means the closure of that node has not been computed yet.
  clo_off_.assign(1, UINT32_MAX);
  clo_len_.assign(1, 0);
  mark_.assign(1, 0);
  stamp_ = 0;
  state_table_.assign(1024, -1);
  trans_entries_ = 0;
  next_slot_ = 0;
  overflowed_ = false;
  std::vector<uint32_t> none;
  // Interning the empty list first gives it id 0: the dead state, which has no stacks.
  intern_state(none);  // state 0: dead
}

// Clearing bumps epoch_. A GrammarState that holds an id from an earlier epoch then rebuilds it
// from its stacks in Runtime::sid.
void Machine::maybe_reset() {
  if (pos_.size() > kMaxNodes || pool_.size() > kMaxPool || clo_pool_.size() > kMaxPool ||
      states_.size() > kMaxStates || trans_entries_ > kMaxTrans) {
    clear();
    ++epoch_;
  }
}

// Doubles the table and reinserts nodes 1..n-1 with linear probing.
void Machine::grow_nodes() {
  std::vector<uint32_t> t(node_table_.size() * 2, 0);
  size_t mask = t.size() - 1;
  for (uint32_t n = 1; n < pos_.size(); ++n) {
    // The key packs pos into the high 32 bits and parent into the low 32.
    size_t h = mix64((uint64_t(pos_[n]) << 32) | parent_[n]) & mask;
    while (t[h]) h = (h + 1) & mask;
    t[h] = n;
  }
  node_table_.swap(t);
}

// Hash-consing: each (pos, parent) pair gets exactly one id. Stacks that share a tail share nodes,
// and equal stacks have equal ids. A stack is a chain from its top node down to node 0.
uint32_t Machine::node(uint32_t pos, uint32_t parent) {
  size_t mask = node_table_.size() - 1;
  size_t h = mix64((uint64_t(pos) << 32) | parent) & mask;
  while (uint32_t n = node_table_[h]) {
    if (pos_[n] == pos && parent_[n] == parent) return n;
    h = (h + 1) & mask;
  }
  uint32_t n = static_cast<uint32_t>(pos_.size());
  pos_.push_back(pos);
  parent_.push_back(parent);
  clo_off_.push_back(UINT32_MAX);
  clo_len_.push_back(0);
  node_table_[h] = n;
  // Keeps the table at most half full, so a probe always finds an empty slot.
  if (pos_.size() * 2 > node_table_.size()) grow_nodes();
  return n;
}

// Expands a stack until every stack it leads to has a character set on top
// (or is empty): rules are entered, finished rules are popped. A rule call in
// tail position does not keep a return frame, so right recursion and `*`
// loops leave the stack as it was.
bool Machine::closure_into(uint32_t start, std::vector<uint32_t>& out) {
  // The closure of each start node is computed once and kept in clo_pool_. Later calls only copy
  // it.
  if (clo_off_[start] == UINT32_MAX) {
    const auto& syms = g_->syms;
    // stamp_ is a generation mark, so marks left by earlier closures never match. When it wraps to
    // 0, all marks are reset.
    if (++stamp_ == 0) {
      std::fill(mark_.begin(), mark_.end(), 0);
      stamp_ = 1;
    }
    uint32_t off = static_cast<uint32_t>(clo_pool_.size());
    // The empty stack is recorded once, as node 0, when some path pops every frame.
    bool empty_seen = false;
    work_.clear();
    work_.push_back(start);
    while (!work_.empty()) {
      uint32_t n = work_.back();
      work_.pop_back();
      // Reaching node 0 means every frame has returned, so the input may end here.
      if (n == 0) {
        if (!empty_seen) {
          empty_seen = true;
          clo_pool_.push_back(0);
        }
        continue;
      }
      // Grows lazily because node() can create nodes during the walk; doubling leaves spare room.
      if (mark_.size() < pos_.size()) mark_.resize(pos_.size() * 2, 0);
      // Each node is expanded once per closure, which stops cycles of rule entries from looping.
      if (mark_[n] == stamp_) continue;
      mark_[n] = stamp_;
      // spent_ adds up work against budget_, across closures as well as transitions.
      if (++spent_ > budget_ || pos_.size() > kHardNodes) {
        // Out of budget: drop the partial result, remember nothing.
        clo_pool_.resize(off);
        overflowed_ = true;
        return false;
      }
      const Sym& sy = syms[pos_[n]];
      switch (sy.kind) {
        case SymKind::Chars:
          clo_pool_.push_back(n);
          break;
        // The end of an alternative pops to the parent frame, which is then expanded in turn.
        case SymKind::End:
          work_.push_back(parent_[n]);
          break;
        case SymKind::Ref: {
          uint32_t p = pos_[n];
          uint32_t par = parent_[n];
          // The return frame is the symbol after the reference. When that symbol is End, the call
          // returns straight to par. For example, with `a ::= "x" a`, each repetition reuses par
          // instead of adding a frame.
          uint32_t ret = syms[p + 1].kind == SymKind::End ? par : node(p + 1, par);
          const auto& alts = g_->rules[sy.arg].alts;
          // Pushed in reverse so that they pop in grammar order. States are sorted later, so this
          // order affects clo_pool_ only.
          for (size_t a = alts.size(); a-- > 0;) work_.push_back(node(alts[a], ret));
          break;
        }
      }
    }
    // node() calls in the loop may have grown pos_ past mark_.
    if (mark_.size() < pos_.size()) mark_.resize(pos_.size() * 2, 0);
    clo_off_[start] = off;
    clo_len_[start] = static_cast<uint32_t>(clo_pool_.size() - off);
  }
  // The caller receives the cached list unsorted; initial and compute_trans sort it and remove
  // duplicates afterwards.
  uint32_t off = clo_off_[start], len = clo_len_[start];
  for (uint32_t i = 0; i < len; ++i) out.push_back(clo_pool_[off + i]);
  return true;
}

// A state is a sorted, duplicate-free list of stack-top nodes stored in pool_. Equal lists always
// get the same id.
int32_t Machine::intern_state(std::vector<uint32_t>& v) {
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ v.size();
  for (uint32_t x : v) h = mix64(h ^ x) + 0x632BE59BD9B4E019ULL;
  size_t mask = state_table_.size() - 1;
  size_t i = h & mask;
  while (state_table_[i] >= 0) {
    const StateRec& r = states_[state_table_[i]];
    if (r.len == v.size() && std::equal(v.begin(), v.end(), pool_.begin() + r.off))
      return state_table_[i];
    i = (i + 1) & mask;
  }
  int32_t id = static_cast<int32_t>(states_.size());
  StateRec r;
  r.off = static_cast<uint32_t>(pool_.size());
  r.len = static_cast<uint32_t>(v.size());
  // Complete when the empty stack is present. Since the list is sorted, node 0 can only be first.
  r.complete = !v.empty() && v.front() == 0;  // sorted: the empty stack (node 0) comes first
  pool_.insert(pool_.end(), v.begin(), v.end());
  states_.push_back(r);
  // Each state gets an empty transition slot, which trans_row fills on first use.
  trans_.emplace_back();
  state_table_[i] = id;
  // At half load, the table doubles and every state's hash is recomputed from pool_.
  if (states_.size() * 2 > state_table_.size()) {
    std::vector<int32_t> t(state_table_.size() * 2, -1);
    size_t m2 = t.size() - 1;
    for (int32_t s = 0; s < static_cast<int32_t>(states_.size()); ++s) {
      const StateRec& q = states_[s];
      uint64_t hh = 0x9E3779B97F4A7C15ULL ^ q.len;
      for (uint32_t k = 0; k < q.len; ++k) hh = mix64(hh ^ pool_[q.off + k]) + 0x632BE59BD9B4E019ULL;
      size_t j = hh & m2;
      while (t[j] >= 0) j = (j + 1) & m2;
      t[j] = s;
    }
    state_table_.swap(t);
  }
  return id;
}

// The start state is the closure of every root alternative, each begun on the empty stack (parent
// 0).
int32_t Machine::initial() {
  std::vector<uint32_t> acc;
  for (uint32_t a : g_->rules[g_->root].alts)
    if (!closure_into(node(a, 0), acc)) return kDead;
  std::sort(acc.begin(), acc.end());
  acc.erase(std::unique(acc.begin(), acc.end()), acc.end());
  // A state with more than kMaxStacks stacks is refused and becomes dead.
  if (acc.size() > kMaxStacks) return kDead;
  return intern_state(acc);
}

// Stacks are stored bottom first. Each position is pushed onto the previous node, so {p1, p2}
// becomes node(p2, node(p1, 0)). This is how ids are rebuilt after a cache reset.
int32_t Machine::from_stacks(const std::vector<std::vector<uint32_t>>& stacks) {
  std::vector<uint32_t> v;
  v.reserve(stacks.size());
  for (const auto& st : stacks) {
    uint32_t n = 0;
    for (uint32_t p : st) n = node(p, n);
    v.push_back(n);
  }
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return intern_state(v);
}

// Follows parent links from top to bottom, then reverses, giving each stack bottom first, the form
// from_stacks takes. The empty stack becomes an empty vector.
void Machine::materialize(int32_t s, std::vector<std::vector<uint32_t>>& out) const {
  const StateRec& r = states_[s];
  out.assign(r.len, {});
  for (uint32_t i = 0; i < r.len; ++i) {
    auto& st = out[i];
    for (uint32_t n = pool_[r.off + i]; n != 0; n = parent_[n]) st.push_back(pos_[n]);
    std::reverse(st.begin(), st.end());
  }
}

// The row is created on first use and filled with -1, meaning not computed yet. trans_entries_
// counts the created cells toward the limits.
int32_t* Machine::trans_row(int32_t s) {
  auto& row = trans_[s];
  if (!row) {
    row.reset(new int32_t[K_]);
    std::fill(row.get(), row.get() + K_, -1);
    trans_entries_ += K_;
  }
  return row.get();
}

// For every stack whose top character set holds cls, steps past that symbol and takes the closure.
// The union of the results is sorted, has duplicates removed, and is interned.
int32_t Machine::compute_trans(int32_t s, uint32_t cls) {
  if (s == kDead) return kDead;
  // Once a hard limit is passed, the transition reports overflow and returns dead instead of
  // growing the cache.
  if (spent_ > budget_ || pos_.size() > kHardNodes || pool_.size() > kHardPool ||
      clo_pool_.size() > kHardPool || trans_entries_ > kHardTrans) {
    overflowed_ = true;
    return kDead;
  }
  std::vector<uint32_t> acc;
  // The reused buffer is swapped in here and back out at the end, so no allocation is needed per
  // call.
  acc.swap(tmp_);
  acc.clear();
  const auto& syms = g_->syms;
  uint32_t off = states_[s].off, len = states_[s].len;
  // The budget is charged one unit per stack examined.
  spent_ += len;
  for (uint32_t i = 0; i < len; ++i) {
    uint32_t n = pool_[off + i];
    // The empty stack cannot take another character.
    if (n == 0) continue;
    const Sym& sy = syms[pos_[n]];
    if (!g_->charset_has(sy.arg, cls)) continue;
    // If one closure runs out of budget, the whole result is dropped and the transition is dead.
    if (!closure_into(node(pos_[n] + 1, parent_[n]), acc)) {
      acc.clear();
      break;
    }
  }
  int32_t r = kDead;
  if (!acc.empty()) {
    std::sort(acc.begin(), acc.end());
    acc.erase(std::unique(acc.begin(), acc.end()), acc.end());
    if (acc.size() <= kMaxStacks) r = intern_state(acc);
  }
  acc.swap(tmp_);
  return r;
}

// True if some stack's top set meets the class range [lo_cls, hi_cls]. No state change happens;
// this serves partial UTF-8 characters.
bool Machine::feasible(int32_t s, uint32_t lo_cls, uint32_t hi_cls) const {
  const StateRec& r = states_[s];
  for (uint32_t i = 0; i < r.len; ++i) {
    uint32_t n = pool_[r.off + i];
    if (n == 0) continue;
    if (g_->charset_meets(g_->syms[pos_[n]].arg, lo_cls, hi_cls)) return true;
  }
  return false;
}

// Each state keeps one int8 per trie pair in feas_pool_: -1 means unknown, otherwise 0 or 1. The
// row is added on the first query.
bool Machine::feas_pair(int32_t s, uint32_t pair) {
  StateRec& r = states_[s];
  if (r.feas_off == UINT32_MAX) {
    r.feas_off = static_cast<uint32_t>(feas_pool_.size());
    feas_pool_.resize(feas_pool_.size() + trie_->pairs.size(), -1);
  }
  int8_t& f = feas_pool_[r.feas_off + pair];
  if (f < 0) {
    auto [a, z] = trie_->pairs[pair];
    f = feasible(s, a, z) ? 1 : 0;
  }
  return f;
}

// Every class whose folded bit is in `bits` leads from s back to s.
bool Machine::all_loop(int32_t s, uint64_t bits) {
  if (bits & states_[s].loop_no) return false;
  uint64_t todo = bits & ~states_[s].loop_yes;
  while (todo) {
    uint32_t b = static_cast<uint32_t>(std::countr_zero(todo));
    todo &= todo - 1;
    for (uint32_t k = b; k < K_; k += 64) {
      if (trans(s, k) != s) {
        states_[s].loop_no |= uint64_t{1} << b;
        return false;
      }
    }
    states_[s].loop_yes |= uint64_t{1} << b;
  }
  return true;
}

// s is updated in place. A finished character takes a transition. A partial one only checks that
// some stack could accept a character in the range the decoder still allows. Returns false on
// invalid UTF-8 or a dead state.
bool Machine::feed(int32_t& s, Utf8Decoder& dec, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t c;
    switch (dec.feed(p[i], c)) {
      case Utf8Decoder::kInvalid:
        return false;
      case Utf8Decoder::kChar:
        s = trans(s, class_of(c));
        if (s == kDead) return false;
        break;
      case Utf8Decoder::kPartial: {
        uint32_t lo, hi;
        dec.range(lo, hi);
        if (!feasible(s, class_of(lo), class_of(hi))) return false;
        break;
      }
    }
  }
  return true;
}

// One preorder pass over the token trie. A node is entered with the state
// its class path leads to; dead subtrees are skipped, and a subtree whose
// classes all lead back to the same state is taken whole.
size_t Machine::walk(int32_t s0, uint64_t* bits) {
  const TrieIndex& t = *trie_;
  const uint32_t* order = t.order.data();
  size_t count = 0;
  auto emit = [&](uint32_t b, uint32_t e) {
    count += e - b;
    for (; b < e; ++b) {
      uint32_t id = order[b];
      bits[id >> 6] |= uint64_t{1} << (id & 63);
    }
  };
  // st[d] holds the state at depth d on the current path. Preorder guarantees that the entry at
  // depth-1 belongs to the current node's parent.
  walk_states_.resize(t.max_depth + 1);
  int32_t* st = walk_states_.data();
  const uint32_t n = static_cast<uint32_t>(t.label.size());
  uint32_t i = 0;
  while (i < n) {
    int32_t s;
    if (i == 0) {
      s = s0;
    } else {
      s = trans(st[t.depth[i] - 1], t.label[i]);
      // next[i] is the index just past i's subtree, so the whole dead subtree is skipped.
      if (s == kDead) {
        i = t.next[i];
        continue;
      }
    }
    st[t.depth[i]] = s;
    uint64_t below = t.below[i];
    // below holds the subtree's folded class bits. If it is empty, or all those classes loop back
    // to s, every token in the subtree is allowed without going deeper.
    if (below == 0 || all_loop(s, below)) {
      emit(t.tok_begin[i], t.tok_begin[t.next[i]]);
      i = t.next[i];
      continue;
    }
    // Tokens that end exactly at this node are allowed, since s is live.
    emit(t.tok_begin[i], t.own_end[i]);
    // Each group attached to this node is emitted when its class pair is feasible from s.
    for (uint32_t gi = t.grp_begin[i]; gi < t.grp_begin[i + 1]; ++gi) {
      const auto& grp = t.groups[gi];
      if (feas_pair(s, grp.pair)) emit(grp.begin, grp.end);
    }
    ++i;
  }
  return count;
}

// Masks are cached per state in up to 64 slots. When all are full, slots are reused in turn, so
// the returned bits stay valid only until that slot is reused or the machine clears.
const uint64_t* Machine::mask(int32_t s, size_t& count) {
  size_t words = (vd_->texts.size() + 63) / 64;
  if (states_[s].mask_slot >= 0) {
    const MaskSlot& m = slots_[states_[s].mask_slot];
    count = m.count;
    return m.bits.data();
  }
  size_t idx;
  if (slots_.size() < kMaskSlots) {
    slots_.emplace_back();
    idx = slots_.size() - 1;
  } else {
    idx = next_slot_;
    next_slot_ = (next_slot_ + 1) % kMaskSlots;
  }
  MaskSlot& m = slots_[idx];
  // Unlinks the slot's previous owner, so that state walks again the next time it is asked.
  if (m.state >= 0 && m.state < static_cast<int32_t>(states_.size()))
    states_[m.state].mask_slot = -1;
  m.bits.assign(words, 0);
  // The dead state gets an all-zero mask without a walk.
  m.count = s == kDead ? 0 : walk(s, m.bits.data());
  m.state = s;
  states_[s].mask_slot = static_cast<int32_t>(idx);
  count = m.count;
  return m.bits.data();
}

// While bytes of an unfinished character are pending, the trie walk does not apply. Each id in
// cont_ids is fed from a copy of the decoder instead. The result is not cached, and scratch_ is
// overwritten on every call.
const uint64_t* Machine::mask_pending(int32_t s, const Utf8Decoder& dec, size_t& count) {
  scratch_.assign((vd_->texts.size() + 63) / 64, 0);
  count = 0;
  for (uint32_t id : vd_->cont_ids) {
    const std::string& txt = vd_->texts[id];
    int32_t x = s;
    Utf8Decoder d = dec;
    if (feed(x, d, reinterpret_cast<const uint8_t*>(txt.data()), txt.size())) {
      scratch_[id >> 6] |= uint64_t{1} << (id & 63);
      ++count;
    }
  }
  return scratch_.data();
}

// ---------------------------------------------------------------- Runtime

Runtime::Runtime(std::shared_ptr<const Grammar> g, std::shared_ptr<const Vocabulary> v,
                 std::shared_ptr<const TrieIndex> trie)
    : grammar(g), vocab(v), machine(g, std::move(trie), &v->data()) {}

// The cached sid_ is reused only while its epoch matches; otherwise it is rebuilt from stacks_.
// This writes to a const state's fields, and every caller holds rt->mu.
int32_t Runtime::sid(const GrammarState& st) {
  // Checking limits here means the cache can only reset between operations, never in the middle of
  // one.
  machine.maybe_reset();
  machine.begin_op();
  if (st.sid_ < 0 || st.epoch_ != machine.epoch()) {
    st.sid_ = machine.from_stacks(st.stacks_);
    st.epoch_ = machine.epoch();
  }
  return st.sid_;
}

}  // namespace quarn::gbnf

// ---------------------------------------------------------------- GrammarState

namespace quarn {

using gbnf::Machine;
using gbnf::Runtime;
using gbnf::Utf8Decoder;

Result<std::string> GbnfConstraint::grammar_text() const {
  switch (kind) {
    case Kind::JsonMode: return gbnf::json_grammar();
    case Kind::Integer: return gbnf::integer_grammar();
    case Kind::Identifier: return gbnf::identifier_grammar();
    case Kind::Choice: return gbnf::choice_grammar(options);
    case Kind::FromGrammar: return text;
    case Kind::JsonObject: return gbnf::json_object_grammar();
    case Kind::JsonSchema: return text;
  }
  return Error("unknown constraint kind");
}

// Copies share rt_, so every copy of one state shares a single cache and mutex.
GrammarState::GrammarState(const GrammarState&) = default;
GrammarState& GrammarState::operator=(const GrammarState&) = default;
GrammarState::GrammarState(GrammarState&&) noexcept = default;
GrammarState& GrammarState::operator=(GrammarState&&) noexcept = default;
GrammarState::~GrammarState() = default;

size_t GrammarState::vocab_size() const { return rt_->vocab->size(); }

namespace {

// Rebuilds the decoder by replaying the pending bytes of an unfinished character.
Utf8Decoder decoder_of(const uint8_t* pending, size_t n) {
  Utf8Decoder d;
  uint32_t c;
  for (size_t i = 0; i < n; ++i) d.feed(pending[i], c);
  return d;
}

}  // namespace

namespace {

// Runs f(bits, eos) under the cache lock, where `bits` is the mask of the
// state (end-of-sequence ids excluded) and `eos` says whether those ids are
// allowed. Returns the number of allowed ids, end of sequence included.
template <class F>
size_t with_mask(const std::shared_ptr<Runtime>& rt, const GrammarState& st, bool pending,
                 const uint8_t* pend, size_t npend, F&& f) {
  std::lock_guard<std::mutex> lock(rt->mu);
  Machine& m = rt->machine;
  int32_t s = rt->sid(st);
  size_t count = 0;
  const uint64_t* bits =
      pending ? m.mask_pending(s, decoder_of(pend, npend), count) : m.mask(s, count);
  // End of sequence is allowed only when the state is complete and no bytes are pending.
  bool eos = !pending && m.complete(s);
  if (eos) count += rt->vocab->data().eos_ids.size();
  f(bits, eos);
  return count;
}

// Allowed ids below n when the caller's buffer is shorter than the vocabulary.
size_t count_below(const uint64_t* bits, const std::vector<uint64_t>& eos_bits, bool eos,
                   size_t n) {
  // For example, with n=130, words 0 and 1 count in full and word 2 keeps only its low 2 bits.
  size_t count = 0;
  for (size_t w = 0; w * 64 < n; ++w) {
    size_t width = std::min<size_t>(64, n - w * 64);
    uint64_t x = bits[w] | (eos ? eos_bits[w] : 0);
    if (width < 64) x &= (uint64_t{1} << width) - 1;
    count += std::popcount(x);
  }
  return count;
}

}  // namespace

size_t GrammarState::allowed_bits(std::span<uint64_t> out) const {
  const auto& vd = rt_->vocab->data();
  // Limited by both the buffer's bit capacity and the vocabulary size.
  size_t n = std::min(out.size() * 64, vd.texts.size());
  size_t words = (n + 63) / 64;
  if (dead_ || n == 0) {
    std::fill(out.begin(), out.begin() + words, 0);
    return 0;
  }
  size_t partial = 0;
  size_t count = with_mask(rt_, *this, n_pending_ > 0, pending_, n_pending_,
                           [&](const uint64_t* bits, bool eos) {
                             std::copy(bits, bits + words, out.begin());
                             if (eos)
                               for (uint32_t e : vd.eos_ids)
                                 if (e < n) out[e >> 6] |= uint64_t{1} << (e & 63);
                             // Clears the bits at or above n in the last word. For example, n=100
                             // keeps the low 36 bits of word 1.
                             if (n % 64) out[words - 1] &= (uint64_t{1} << (n % 64)) - 1;
                             // With a short buffer, the full count would include ids at or above
                             // n, so the count is redone up to n.
                             if (n < vd.texts.size()) partial = count_below(bits, vd.eos_bits, eos, n);
                           });
  return n < vd.texts.size() ? partial : count;
}

size_t GrammarState::allowed_mask(std::span<uint8_t> out) const {
  // Byte b of a bitset, spread to eight 0/1 flags.
  static const auto kSpread = [] {
    // Entry b has bit 8*j set for each set bit j of b. Copied on a little-endian host, byte j of
    // the output is bit j, as 0 or 1.
    std::array<uint64_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b)
      for (uint32_t j = 0; j < 8; ++j)
        if ((b >> j) & 1) t[b] |= uint64_t{1} << (8 * j);
    return t;
  }();
  const auto& vd = rt_->vocab->data();
  size_t n = std::min(out.size(), vd.texts.size());
  if (dead_) {
    std::fill(out.begin(), out.begin() + n, 0);
    return 0;
  }
  size_t partial = 0;
  size_t count = with_mask(rt_, *this, n_pending_ > 0, pending_, n_pending_,
                           [&](const uint64_t* bits, bool eos) {
    uint8_t* o = out.data();
    for (size_t w = 0; w * 64 < n; ++w) {
      size_t base = w * 64, width = std::min<size_t>(64, n - base);
      uint64_t x = bits[w] | (eos ? vd.eos_bits[w] : 0);
      // Full words are spread eight bytes at a time through the table; a partial tail is done bit
      // by bit.
      if (width == 64) {
        for (size_t j = 0; j < 8; ++j) {
          uint64_t v = kSpread[(x >> (8 * j)) & 0xFF];
          std::memcpy(o + base + 8 * j, &v, 8);
        }
      } else {
        for (size_t j = 0; j < width; ++j) o[base + j] = (x >> j) & 1;
      }
    }
    if (n < vd.texts.size()) partial = count_below(bits, vd.eos_bits, eos, n);
  });
  return n < vd.texts.size() ? partial : count;
}

// Disallowed entries become -infinity; allowed entries keep their values.
size_t GrammarState::mask_logits(std::span<float> logits) const {
  const auto& vd = rt_->vocab->data();
  size_t n = std::min(logits.size(), vd.texts.size());
  const float kNegInf = -std::numeric_limits<float>::infinity();
  if (dead_) {
    std::fill(logits.begin(), logits.begin() + n, kNegInf);
    return 0;
  }
  size_t partial = 0;
  size_t count = with_mask(rt_, *this, n_pending_ > 0, pending_, n_pending_,
                           [&](const uint64_t* bits, bool eos) {
    float* lg = logits.data();
    for (size_t w = 0; w * 64 < n; ++w) {
      size_t base = w * 64, width = std::min<size_t>(64, n - base);
      uint64_t lim = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
      uint64_t keep = (bits[w] | (eos ? vd.eos_bits[w] : 0)) & lim;
      // A fully allowed word needs no writes.
      if (keep == lim) continue;
      if (keep == 0) {
        std::fill_n(lg + base, width, kNegInf);
        continue;
      }
      // Takes whichever path writes fewer entries: saving and restoring the allowed ones, or
      // writing -infinity to each disallowed one.
      if (std::popcount(keep) < 32) {
        // Mostly disallowed: keep the few allowed values, fill, put them back.
        float saved[64];
        size_t k = 0;
        for (uint64_t x = keep; x; x &= x - 1) saved[k++] = lg[base + std::countr_zero(x)];
        std::fill_n(lg + base, width, kNegInf);
        k = 0;
        for (uint64_t x = keep; x; x &= x - 1) lg[base + std::countr_zero(x)] = saved[k++];
      } else {
        for (uint64_t x = ~keep & lim; x; x &= x - 1) lg[base + std::countr_zero(x)] = kNegInf;
      }
    }
    if (n < vd.texts.size()) partial = count_below(bits, vd.eos_bits, eos, n);
  });
  return n < vd.texts.size() ? partial : count;
}

// Feeds the token's text through a local copy of the state id and decoder, so this state does not
// change. End-of-sequence ids depend only on completeness, and empty texts are never allowed.
bool GrammarState::token_allowed(uint32_t id) const {
  const auto& vd = rt_->vocab->data();
  if (dead_ || id >= vd.texts.size()) return false;
  if (vd.eos[id]) return is_complete();
  const std::string& t = vd.texts[id];
  if (t.empty()) return false;
  std::lock_guard<std::mutex> lock(rt_->mu);
  Machine& m = rt_->machine;
  int32_t s = rt_->sid(*this);
  Utf8Decoder d = decoder_of(pending_, n_pending_);
  return m.feed(s, d, reinterpret_cast<const uint8_t*>(t.data()), t.size());
}

// Feeds one byte at a time. Pending bytes are kept until the decoder goes idle, so a 3-byte
// character split 2+1 across tokens leaves 2 bytes pending after the first token. Any failure
// makes the state permanently dead.
bool GrammarState::advance(std::string_view text) {
  if (dead_) return false;
  std::lock_guard<std::mutex> lock(rt_->mu);
  Machine& m = rt_->machine;
  int32_t s = rt_->sid(*this);
  Utf8Decoder d = decoder_of(pending_, n_pending_);
  uint8_t pend[4];
  size_t npend = n_pending_;
  // Works on a copy, so pending_ is replaced only after the whole text is accepted.
  std::memcpy(pend, pending_, sizeof pend);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size(); ++i) {
    if (!m.feed(s, d, p + i, 1)) {
      dead_ = true;
      complete_ = false;
      stacks_.clear();
      n_pending_ = 0;
      sid_ = -1;
      return false;
    }
    if (d.idle()) {
      npend = 0;
    } else {
      pend[npend++] = p[i];
    }
  }
  std::memcpy(pending_, pend, sizeof pend);
  n_pending_ = static_cast<uint8_t>(npend);
  // Stacks are rebuilt only when the state changed. They are kept so the id can be restored after
  // a cache reset.
  if (s != sid_) {
    m.materialize(s, stacks_);
    sid_ = s;
    epoch_ = m.epoch();
  }
  complete_ = m.complete(s);
  return true;
}

// An out-of-range id or any end-of-sequence id makes the state dead and returns false, even when
// the state is complete.
bool GrammarState::advance_token(uint32_t id) {
  const auto& vd = rt_->vocab->data();
  if (id >= vd.texts.size() || vd.eos[id]) {
    dead_ = true;
    complete_ = false;
    stacks_.clear();
    n_pending_ = 0;
    sid_ = -1;
    return false;
  }
  return advance(vd.texts[id]);
}

bool GrammarState::is_complete() const { return !dead_ && complete_ && n_pending_ == 0; }

Result<GrammarState> build_grammar_state(std::string_view gbnf_text,
                                         std::shared_ptr<const gbnf::Vocabulary> vocab) {
  return build_grammar_state(gbnf_text, std::move(vocab), gbnf::kDefaultOpBudget);
}

// Parses the grammar, gets the vocabulary trie for it, and builds the shared Runtime. The start
// state is then computed under the lock, within op_budget.
Result<GrammarState> build_grammar_state(std::string_view gbnf_text,
                                         std::shared_ptr<const gbnf::Vocabulary> vocab, uint64_t op_budget) {
  auto g = gbnf::parse_gbnf(gbnf_text);
  if (!g.ok()) return g.error();
  auto trie = vocab->data().trie_for(**g);
  GrammarState st;
  st.rt_ = std::make_shared<Runtime>(*g, vocab, std::move(trie));
  std::lock_guard<std::mutex> lock(st.rt_->mu);
  Machine& m = st.rt_->machine;
  // The budget is set before begin_op opens the first operation.
  m.set_budget(op_budget);
  m.begin_op();
  int32_t s = m.initial();
  m.materialize(s, st.stacks_);
  st.sid_ = s;
  st.epoch_ = m.epoch();
  st.complete_ = m.complete(s);
  // An initial state that comes out dead, for example on budget overflow, yields a GrammarState
  // that is dead from the start rather than an error.
  st.dead_ = s == Machine::kDead;
  return st;
}

Result<GrammarState> build_grammar_state(const GbnfConstraint& c,
                                         std::shared_ptr<const gbnf::Vocabulary> vocab) {
  auto text = c.grammar_text();
  if (!text.ok()) return text.error();
  return build_grammar_state(*text, std::move(vocab));
}

// A constraint is checked by building it against a one-entry vocabulary, created once. Only parse
// or build errors are reported.
Status check_constraint(const GbnfConstraint& c) {
  static const auto kOneEntry = gbnf::Vocabulary::create({"x"});
  auto st = build_grammar_state(c, kOneEntry);
  if (!st.ok()) return st.error();
  return Status::Ok();
}

// Only a successful build replaces the installed state; on failure, the previous one stays.
Status GrammarSlot::set(const GbnfConstraint& c, std::shared_ptr<const gbnf::Vocabulary> vocab) {
  auto st = build_grammar_state(c, std::move(vocab));
  if (!st.ok()) return st.error();
  install(std::move(*st));
  return Status::Ok();
}

void GrammarSlot::install(GrammarState st) { state_ = std::make_unique<GrammarState>(std::move(st)); }

}  // namespace quarn
