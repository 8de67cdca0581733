// The recurrent state of DeltaNet layers inside the cache: it cannot be cut
// back to an earlier position, so prompt reuse must fall back to a fresh
// prefill; clearing gives a zero state; a copy restores it whole.
#include "kv_cache/delta_state.h"

#include <gtest/gtest.h>

#include "kv_cache/kv_cache.h"

namespace quarn {
namespace {

// Layer 0 attention, layer 1 DeltaNet, both fed `n` positions.
KvCache hybrid(uint64_t n) {
  KvCache c(2);
  c.reserve_append(0, 1, 4, 4, n);
  c.commit_append(0, n);
  DeltaState& d = c.delta(1);
  d.reset(3, 8, 2, 4, 4);
  d.matrix(1)[5] = 2.5f;
  d.conv()[7] = -1.0f;
  d.positions = n;
  return c;
}

TEST(DeltaState, TruncationKeepsEverythingOrNothing) {
  struct Case {
    uint64_t n;
    bool can;
  } cases[] = {{0, true}, {1, false}, {5, false}, {6, true}, {7, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.n);
    EXPECT_EQ(hybrid(6).can_truncate(k.n), k.can);
  }
}

TEST(DeltaState, ClearAndTruncateToZeroRestartFromZero) {
  for (bool clear : {true, false}) {
    KvCache c = hybrid(6);
    EXPECT_EQ(c.kind(1), LayerStateKind::Delta);
    if (clear)
      c.clear_all();
    else
      c.truncate(0);
    EXPECT_EQ(c.kind(1), LayerStateKind::Empty);
    DeltaState& d = c.delta(1);
    EXPECT_TRUE(d.matches(3, 8, 2, 4, 4));
    EXPECT_EQ(d.positions, 0u);
    EXPECT_EQ(d.matrix(1)[5], 0.0f);
    EXPECT_EQ(d.conv()[7], 0.0f);
  }
}

TEST(DeltaState, ACopyRestoresTheStateWhole) {
  KvCache c = hybrid(6);
  const KvCache saved = c;
  c.delta(1).matrix(1)[5] = 9.0f;
  c.delta(1).positions = 7;
  c = saved;
  EXPECT_EQ(c.delta(1).matrix(1)[5], 2.5f);
  EXPECT_EQ(c.delta(1).positions, 6u);
  EXPECT_TRUE(c.can_truncate(6));
}

}  // namespace
}  // namespace quarn
