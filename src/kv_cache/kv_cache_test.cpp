#include "kv_cache/kv_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "util/result.h"

namespace quarn {
namespace {

TEST(KvCache, AppendTruncateClear) {
  KvCache c(2);
  EXPECT_EQ(c.cached_len(0), 0u);
  EXPECT_EQ(c.kind(1), LayerStateKind::Empty);

  // Ten decode steps keep every position, however small a window a layer uses.
  for (int step = 0; step < 300; ++step) {
    uint64_t pos = c.reserve_append(0, 1, 4, 4, 1);
    EXPECT_EQ(pos, static_cast<uint64_t>(step));
    const float row[4] = {float(step), 1, 2, 3};
    c.write(0, pos, row, 4, row, 4, 1);
    c.commit_append(0, 1);
  }
  EXPECT_EQ(c.cached_len(0), 300u);
  float k[4], v[4];
  for (uint64_t p : {0, 9, 15, 16, 299}) {  // growth kept earlier rows
    c.read(0, p, k, v);
    EXPECT_EQ(k[0], float(p));
    EXPECT_EQ(v[0], float(p));
  }

  c.truncate(3);
  EXPECT_EQ(c.cached_len(0), 3u);
  EXPECT_EQ(c.kind(1), LayerStateKind::Empty);
  c.truncate(0);
  EXPECT_EQ(c.kind(0), LayerStateKind::Kv);
  EXPECT_EQ(c.cached_len(0), 0u);

  c.clear_all();
  EXPECT_EQ(c.kind(0), LayerStateKind::Empty);
}

// A sliding-window layer keeps its window (and the rollback margin), not the
// whole history: memory stays bounded, every kept row still holds its own
// position, and a rollback within the margin stays exact.
TEST(KvCache, WindowedLayerKeepsAboutOneWindow) {
  KvCache c(1);
  const uint64_t w = 40, width = 2;
  auto append = [&](uint64_t n) {
    const uint64_t pos = c.reserve_append(0, 1, width, width, n, w);
    std::vector<float> rows(n * width);
    for (uint64_t t = 0; t < n; ++t)
      for (uint64_t j = 0; j < width; ++j) rows[t * width + j] = static_cast<float>(pos + t);
    c.write(0, pos, rows.data(), width, rows.data(), width, n);
    c.commit_append(0, n);
  };
  auto key0 = [&](uint64_t p) {
    float k[width], v[width];
    c.read(0, p, k, v);
    return k[0];
  };
  append(300);  // a prefill chunk larger than the window
  for (int i = 0; i < 5000; ++i) append(1);
  EXPECT_EQ(c.cached_len(0), 5300u);
  const uint64_t first = c.first_pos(0);
  EXPECT_LE(first + w - 1, 5300u - 1);  // the window of the next position is kept
  for (uint64_t p = std::max<uint64_t>(first, 5300 - w); p < 5300; ++p)
    EXPECT_EQ(key0(p), static_cast<float>(p)) << p;
  // Two rows per position, keys and values: far below 5300 positions.
  EXPECT_LT(c.bytes_reserved(), 2 * width * sizeof(float) * 800);

  c.truncate(5300 - KvCache::kRollbackMargin / 2);
  EXPECT_EQ(c.cached_len(0), 5300 - KvCache::kRollbackMargin / 2);
  append(1);
  EXPECT_EQ(key0(5300 - KvCache::kRollbackMargin / 2), static_cast<float>(5300 - KvCache::kRollbackMargin / 2));
}

// Truncating is possible as long as every windowed layer still holds the
// window of the position that comes next; the full layer always can.
TEST(KvCache, CanTruncateOnlyWhereTheWindowIsKept) {
  KvCache c(2);
  const uint64_t w = 40;
  c.reserve_append(0, 1, 2, 2, 10);  // a full layer
  c.commit_append(0, 10);
  c.reserve_append(1, 1, 2, 2, 10, w);
  c.commit_append(1, 10);
  EXPECT_TRUE(c.can_truncate(3));  // nothing dropped yet
  for (int i = 0; i < 2000; ++i) {
    c.reserve_append(0, 1, 2, 2, 1);
    c.commit_append(0, 1);
    c.reserve_append(1, 1, 2, 2, 1, w);
    c.commit_append(1, 1);
  }
  const uint64_t len = 2010, first = c.first_pos(1);
  ASSERT_GT(first, 0u);
  struct Case {
    uint64_t n;
    bool ok;
  } cases[] = {{0, true}, {len, true}, {len + 5, true}, {first + w - 1, true}, {first + w - 2, false}, {1, false}};
  for (const Case& k : cases) EXPECT_EQ(c.can_truncate(k.n), k.ok) << k.n;
  c.truncate(first + w - 1);
  EXPECT_EQ(c.cached_len(1), first + w - 1);
  EXPECT_EQ(c.cached_len(0), first + w - 1);
}

TEST(KvCache, LayerOutOfRangeIsAFault) {
  KvCache c(1);
  EXPECT_THROW(c.cached_len(1), Fault);
}

}  // namespace
}  // namespace quarn
