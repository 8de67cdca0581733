// Internals of the constraint engine, shared by the engine, its tests and the
// fuzz target.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gbnf/gbnf.h"
#include "gbnf/grammar.h"

namespace quarn::gbnf {

// Incremental UTF-8 decoding that knows, for an unfinished character, the
// interval of characters it can still become.
struct Utf8Decoder {
  enum Step { kChar, kPartial, kInvalid };
  uint32_t acc = 0;
  uint8_t rem = 0;   // continuation bytes still expected
  uint8_t seen = 0;  // bytes of the current character so far
  uint8_t lead = 0;

  Step feed(uint8_t b, uint32_t& c);
  bool idle() const { return rem == 0; }
  // Characters the unfinished one can still become (only while !idle()).
  void range(uint32_t& lo, uint32_t& hi) const;
};

struct TrieIndex;

// The decoded token texts of a vocabulary.
struct VocabData {
  enum Kind : uint8_t { kEmpty, kEos, kNormal, kContStart, kInvalid };
  std::vector<std::string> texts;
  std::vector<uint8_t> eos;  // per id
  std::vector<uint32_t> eos_ids;
  std::vector<uint64_t> eos_bits;
  std::vector<uint8_t> kind;
  // kNormal tokens: their complete characters, and the interval of an
  // unfinished last character (tail_lo > tail_hi when there is none).
  std::vector<uint32_t> cp_off;  // size V + 1
  std::vector<uint32_t> cps;
  std::vector<uint32_t> tail_lo, tail_hi;
  // Tokens that start with a continuation byte: only possible after a token
  // that left a character unfinished.
  std::vector<uint32_t> cont_ids;

  // The token trie for a grammar's class partition, built on first use and
  // kept for the most recent few partitions.
  std::shared_ptr<const TrieIndex> trie_for(const Grammar& g) const;

  mutable std::mutex mu;
  mutable std::vector<std::pair<std::vector<uint32_t>, std::shared_ptr<const TrieIndex>>> tries;
};

// Prefix tree of the kNormal tokens, over class numbers instead of bytes (two
// tokens whose characters fall in the same classes share a path). Nodes are
// in preorder; the tokens of a subtree are a contiguous run of `order`.
struct TrieIndex {
  struct Group {
    uint32_t pair;        // index into `pairs`
    uint32_t begin, end;  // run of `order`
  };
  uint32_t n_classes = 0;
  uint32_t max_depth = 0;
  std::vector<uint32_t> label;      // class of the edge into the node (root: unused)
  std::vector<uint32_t> depth;
  std::vector<uint32_t> next;       // first node after the subtree
  std::vector<uint32_t> tok_begin;  // size nodes + 1
  std::vector<uint32_t> own_end;    // tokens that end exactly here: [tok_begin, own_end)
  std::vector<uint32_t> grp_begin;  // size nodes + 1; groups of tokens ending here unfinished
  std::vector<uint64_t> below;      // classes (folded mod 64) used strictly below the node
  std::vector<Group> groups;
  std::vector<uint32_t> order;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // class interval of an unfinished character

  static std::shared_ptr<const TrieIndex> build(const VocabData& v, const Grammar& g);
};

// Maximum number of parse stacks one state may hold (as many as one closure
// may open); a step that would need more is refused. Only grammars so
// ambiguous that the number of parses grows with every character get there.
inline constexpr size_t kMaxStacks = kMaxExpansion;

// Default work budget of one operation (see Machine::set_budget): far more
// than unambiguous grammars need (a cold mask over a 100k-option choice and a
// 150k vocabulary spends a few million units), and a bound of about a second
// for grammars whose parses multiply with every character.
inline constexpr uint64_t kDefaultOpBudget = uint64_t{1} << 26;

// The parse-state cache of one grammar over one vocabulary. States are sets of
// interned stacks; transitions on character classes, the closure of stacks and
// whole token masks are memoised. Not thread-safe: Runtime holds the lock.
class Machine {
 public:
  Machine(std::shared_ptr<const Grammar> g, std::shared_ptr<const TrieIndex> trie,
          const VocabData* vd);

  static constexpr int32_t kDead = 0;

  uint64_t epoch() const { return epoch_; }
  // Drops everything when the cache has grown too large; bumps the epoch.
  void maybe_reset();
  void drop_caches() {
    clear();
    ++epoch_;
  }

  int32_t initial();
  int32_t from_stacks(const std::vector<std::vector<uint32_t>>& stacks);
  void materialize(int32_t s, std::vector<std::vector<uint32_t>>& out) const;
  bool complete(int32_t s) const { return states_[s].complete; }

  uint32_t class_of(uint32_t c) const { return c < 128 ? ascii_class_[c] : g_->class_of(c); }
  int32_t trans(int32_t s, uint32_t cls) {
    int32_t* row = trans_row(s);
    int32_t x = row[cls];
    if (x < 0) x = row[cls] = compute_trans(s, cls);
    return x;
  }
  // Some character of classes lo..hi can follow in state s.
  bool feasible(int32_t s, uint32_t lo_cls, uint32_t hi_cls) const;

  // Feeds bytes from (s, unfinished character in dec); false on rejection.
  bool feed(int32_t& s, Utf8Decoder& dec, const uint8_t* p, size_t n);

  // The allowed tokens of a state without an unfinished character (EOS ids
  // excluded); the bitset stays valid until the next call on this machine.
  const uint64_t* mask(int32_t s, size_t& count);
  // The allowed tokens after an unfinished character (into scratch).
  const uint64_t* mask_pending(int32_t s, const Utf8Decoder& dec, size_t& count);

  const Grammar& grammar() const { return *g_; }
  // Starts the work budget of one operation (a mask, an advance, ...).
  void begin_op() { spent_ = 0; }
  // Work units (stacks stepped, nodes visited by closures) one operation may
  // spend on new transitions.
  void set_budget(uint64_t units) { budget_ = units; }
  // Whether a step was refused because one operation ran out of its work
  // budget or the cache hit its hard size limit: the grammar is so ambiguous
  // that its parses multiply with every character. Cleared by a reset.
  bool overflowed() const { return overflowed_; }

 private:
  struct StateRec {
    uint32_t off = 0, len = 0;
    bool complete = false;
    uint64_t loop_yes = 0, loop_no = 0;
    int32_t mask_slot = -1;
    uint32_t feas_off = UINT32_MAX;
  };

  uint32_t node(uint32_t pos, uint32_t parent);
  void grow_nodes();
  // False when the operation ran out of budget (nothing is appended then).
  bool closure_into(uint32_t start, std::vector<uint32_t>& out);
  int32_t intern_state(std::vector<uint32_t>& sorted);
  int32_t compute_trans(int32_t s, uint32_t cls);
  int32_t* trans_row(int32_t s);
  bool feas_pair(int32_t s, uint32_t pair);
  bool all_loop(int32_t s, uint64_t bits);
  size_t walk(int32_t s, uint64_t* bits);
  void clear();

  std::shared_ptr<const Grammar> g_;
  std::shared_ptr<const TrieIndex> trie_;
  const VocabData* vd_;
  uint32_t K_;
  uint32_t ascii_class_[128];
  uint64_t epoch_ = 1;
  bool overflowed_ = false;
  uint64_t spent_ = 0;
  uint64_t budget_ = kDefaultOpBudget;

  // Stack nodes: node 0 is the empty stack; node n is frame pos_[n] on top of
  // stack parent_[n].
  std::vector<uint32_t> pos_, parent_;
  std::vector<uint32_t> node_table_;  // open addressing, 0 = free
  std::vector<uint32_t> clo_off_, clo_len_;
  std::vector<uint32_t> clo_pool_;
  std::vector<uint32_t> mark_;
  uint32_t stamp_ = 0;
  std::vector<uint32_t> work_;

  // States: sorted node lists in pool_; state 0 is the dead (empty) state.
  std::vector<StateRec> states_;
  std::vector<uint32_t> pool_;
  std::vector<int32_t> state_table_;  // open addressing, -1 = free
  std::vector<std::unique_ptr<int32_t[]>> trans_;
  size_t trans_entries_ = 0;
  std::vector<int8_t> feas_pool_;
  std::vector<uint32_t> tmp_;

  // Cached masks, reused round-robin.
  struct MaskSlot {
    int32_t state = -1;
    size_t count = 0;
    std::vector<uint64_t> bits;
  };
  std::vector<MaskSlot> slots_;
  size_t next_slot_ = 0;
  std::vector<uint64_t> scratch_;
  std::vector<int32_t> walk_states_;
};

struct Runtime {
  std::shared_ptr<const Grammar> grammar;
  std::shared_ptr<const Vocabulary> vocab;
  std::mutex mu;
  Machine machine;

  Runtime(std::shared_ptr<const Grammar> g, std::shared_ptr<const Vocabulary> v,
          std::shared_ptr<const TrieIndex> trie);

  // With mu held: the interned state of st (re-interned after a cache reset).
  int32_t sid(const GrammarState& st);
  static const std::shared_ptr<Runtime>& of(const GrammarState& st) { return st.rt_; }
};

// A direct implementation of the same language, one character at a time with
// plain stack sets and no caching; the engine's masks are checked against it.
class PlainMachine {
 public:
  // Gives up (see overflowed) when a step needs more than `limit` stacks.
  explicit PlainMachine(const Grammar& g, size_t limit = 5000);
  // Feeds bytes; false (and dead) on rejection.
  bool feed(std::string_view bytes);
  bool complete() const;
  bool dead() const { return dead_; }
  size_t stack_count() const { return stacks_.size(); }
  // More stacks than the limit were needed; the machine then gives up (tests
  // skip such grammars).
  bool overflowed() const { return overflowed_; }
  // The allowed flags over a vocabulary, by copying the machine per token;
  // `overflowed` tells whether any copy gave up.
  static std::vector<uint8_t> mask(const PlainMachine& m, const VocabData& v,
                                   bool* overflowed = nullptr);

 private:
  bool accept_char(uint32_t c);
  void close();
  const Grammar* g_;
  size_t limit_;
  std::vector<std::vector<uint32_t>> stacks_;
  Utf8Decoder dec_;
  bool dead_ = false;
  bool overflowed_ = false;
};

}  // namespace quarn::gbnf
