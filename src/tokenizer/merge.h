// The merge loops. Symbols are contiguous byte ranges of one piece, kept in a
// linked list; candidate pairs wait in a binary heap and are checked for
// staleness when they come out, so a piece of n symbols costs O(n log n).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tokenizer/tables.h"

namespace quarn::tok {

struct Symbol {
  size_t start = 0;
  size_t len = 0;  // 0 once merged into its left neighbour
  uint32_t id = kNone;
  int64_t prev = -1;
  int64_t next = -1;
};

struct RankEntry {
  uint32_t rank;
  uint32_t left_id;
  uint32_t right_id;
  uint32_t merged;
  size_t left;
};

struct ScoreEntry {
  float score;
  uint32_t id;
  size_t left;
  size_t right;
  size_t size;
};

// Scratch space reused across the pieces of one encode call.
struct MergeWork {
  std::vector<Symbol> syms;
  std::vector<RankEntry> rank_heap;
  std::vector<ScoreEntry> score_heap;
  std::vector<size_t> merged_nodes;
};

// Rank-driven merging of w.syms (start/len/id filled in, in order). The pair
// with the lowest rank merges first, the leftmost on ties. With
// `whole_rank_at_once`, every occurrence of the chosen pair merges (left to
// right) before any pair created by those merges is considered.
void merge_by_rank(MergeWork& w, const PairMap& pairs, bool whole_rank_at_once);

// Score-driven merging: adjacent symbols whose joined text (a range of
// `text`) is a token merge, highest token score first, leftmost on ties.
// Only ids below n_tokens count as tokens.
void merge_by_score(MergeWork& w, std::string_view text, const TextIdMap& tokens, uint32_t n_tokens,
                    const std::vector<float>& scores);

}  // namespace quarn::tok
