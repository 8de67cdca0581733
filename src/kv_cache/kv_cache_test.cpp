#include "kv_cache/kv_cache.h"

#include <gtest/gtest.h>

#include "util/result.h"

namespace quarn {
namespace {

TEST(KvCache, AppendTruncateClear) {
  KvCache c(2);
  EXPECT_EQ(c.cached_len(0), 0u);
  EXPECT_EQ(c.kind(1), LayerStateKind::Empty);

  // Ten decode steps keep every position, however small a window a layer uses.
  for (int step = 0; step < 10; ++step) {
    uint64_t pos = c.reserve_append(0, 4, 1);
    EXPECT_EQ(pos, static_cast<uint64_t>(step));
    for (int j = 0; j < 4; ++j) c.keys(0)[pos * 4 + j] = static_cast<float>(step);
    c.commit_append(0, 1);
  }
  EXPECT_EQ(c.cached_len(0), 10u);
  EXPECT_EQ(c.keys(0)[9 * 4], 9.0f);  // growth kept earlier rows

  c.truncate(3);
  EXPECT_EQ(c.cached_len(0), 3u);
  EXPECT_EQ(c.kind(1), LayerStateKind::Empty);
  c.truncate(0);
  EXPECT_EQ(c.kind(0), LayerStateKind::Kv);
  EXPECT_EQ(c.cached_len(0), 0u);

  c.clear_all();
  EXPECT_EQ(c.kind(0), LayerStateKind::Empty);
}

TEST(KvCache, LayerOutOfRangeIsAFault) {
  KvCache c(1);
  EXPECT_THROW(c.cached_len(1), Fault);
}

}  // namespace
}  // namespace quarn
