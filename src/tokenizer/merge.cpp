#include "tokenizer/merge.h"

#include <algorithm>

namespace quarn::tok {

namespace {

// Heap order: the top is the lowest rank, then the leftmost symbol.
struct RankLess {
  bool operator()(const RankEntry& a, const RankEntry& b) const {
    return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
  }
};

// Heap order: the top is the highest score, then the leftmost symbol.
struct ScoreLess {
  bool operator()(const ScoreEntry& a, const ScoreEntry& b) const {
    return a.score != b.score ? a.score < b.score : a.left > b.left;
  }
};

void link(std::vector<Symbol>& s) {
  const int64_t n = static_cast<int64_t>(s.size());
  for (int64_t i = 0; i < n; ++i) {
    s[i].prev = i - 1;
    s[i].next = i + 1 < n ? i + 1 : -1;
  }
}

// Joins symbol r into its left neighbour l.
inline void join(std::vector<Symbol>& s, size_t l, size_t r, uint32_t id) {
  s[l].len += s[r].len;
  s[l].id = id;
  s[r].len = 0;
  s[l].next = s[r].next;
  if (s[r].next >= 0) s[s[r].next].prev = static_cast<int64_t>(l);
}

}  // namespace

void merge_by_rank(MergeWork& w, const PairMap& pairs, bool whole_rank_at_once) {
  auto& s = w.syms;
  if (s.size() < 2) return;
  link(s);
  auto& heap = w.rank_heap;
  heap.clear();
  auto try_add = [&](int64_t l, int64_t r) {
    if (l < 0 || r < 0) return;
    uint32_t a = s[l].id, b = s[r].id;
    if (a == kNone || b == kNone) return;
    const MergeEntry* e = pairs.find(a, b);
    if (!e) return;
    heap.push_back(RankEntry{e->rank, a, b, e->merged, static_cast<size_t>(l)});
    std::push_heap(heap.begin(), heap.end(), RankLess{});
  };
  for (size_t i = 0; i + 1 < s.size(); ++i) try_add(static_cast<int64_t>(i), static_cast<int64_t>(i + 1));

  // A popped entry still applies when its left symbol is alive and unchanged
  // and is followed by the same right symbol.
  auto apply = [&](const RankEntry& e) -> bool {
    const Symbol& l = s[e.left];
    if (l.len == 0 || l.id != e.left_id || l.next < 0) return false;
    const size_t r = static_cast<size_t>(l.next);
    if (s[r].id != e.right_id) return false;
    join(s, e.left, r, e.merged);
    return true;
  };

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), RankLess{});
    RankEntry e = heap.back();
    heap.pop_back();
    if (!whole_rank_at_once) {
      if (apply(e)) {
        try_add(s[e.left].prev, static_cast<int64_t>(e.left));
        try_add(static_cast<int64_t>(e.left), s[e.left].next);
      }
      continue;
    }
    // Every entry of this rank is the same pair; they come out left to right.
    auto& done = w.merged_nodes;
    done.clear();
    if (apply(e)) done.push_back(e.left);
    while (!heap.empty() && heap.front().rank == e.rank) {
      std::pop_heap(heap.begin(), heap.end(), RankLess{});
      RankEntry f = heap.back();
      heap.pop_back();
      if (apply(f)) done.push_back(f.left);
    }
    for (size_t l : done) {
      try_add(s[l].prev, static_cast<int64_t>(l));
      try_add(static_cast<int64_t>(l), s[l].next);
    }
  }
}

void merge_by_score(MergeWork& w, std::string_view text, const TextIdMap& tokens, uint32_t n_tokens,
                    const std::vector<float>& scores) {
  auto& s = w.syms;
  if (s.size() < 2) return;
  link(s);
  auto& heap = w.score_heap;
  heap.clear();
  auto try_add = [&](int64_t l, int64_t r) {
    if (l < 0 || r < 0) return;
    const size_t size = s[l].len + s[r].len;
    uint32_t id = tokens.find(text.substr(s[l].start, size));
    if (id >= n_tokens) return;
    heap.push_back(ScoreEntry{scores[id], id, static_cast<size_t>(l), static_cast<size_t>(r), size});
    std::push_heap(heap.begin(), heap.end(), ScoreLess{});
  };
  for (size_t i = 0; i + 1 < s.size(); ++i) try_add(static_cast<int64_t>(i), static_cast<int64_t>(i + 1));

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), ScoreLess{});
    ScoreEntry e = heap.back();
    heap.pop_back();
    const Symbol& l = s[e.left];
    const Symbol& r = s[e.right];
    // Stale when either side has merged elsewhere since the entry was made.
    if (l.len == 0 || r.len == 0 || l.len + r.len != e.size) continue;
    join(s, e.left, e.right, e.id);
    try_add(s[e.left].prev, static_cast<int64_t>(e.left));
    try_add(static_cast<int64_t>(e.left), s[e.left].next);
  }
}

}  // namespace quarn::tok
