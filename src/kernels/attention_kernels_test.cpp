/*
 * Tests the attention kernel tables in three ways. Each vector instruction set the machine runs
 * must match the portable table on scores, online softmax and value accumulation. A row's scores
 * must come out bit for bit the same whether it is computed alone or beside other rows. Stored
 * keys and values must read back within each cache type's rounding. Every test builds a one-head
 * KvLayout, fills it through store_key (16-column tiles) and store_value (rows), and hands the
 * bytes to the kernels exactly as a KvView would.
 */
#include "kernels/attention_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace quarn::kernels {
namespace {

// Every instruction set's table against the portable one, for each cache
// type, row count (the passes of 8, 4, 2 and 1 rows) and width (value
// chunks of 32 and 16 and a tail).
TEST(AttentionKernels, EveryInstructionSetMatchesThePortableTable) {
  // The reference table is the baseline; vector results need only agree within a tolerance,
  // because their sums are ordered differently.
  const AttnKernels& ref = attn_kernels(Isa::Reference);
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  int compared = 0;
  // Families the machine lacks are skipped, so on x86 the NEON entries never run and on aarch64
  // the AVX entries never run.
  for (Isa isa : {Isa::Avx2, Isa::Avx512, Isa::Neon, Isa::NeonDot}) {
    if (!isa_supported(isa)) continue;
    const AttnKernels& k = attn_kernels(isa);
    for (KvType t : {KvType::F32, KvType::F16, KvType::Q8_0})
      for (size_t d : {32, 64, 128, 80, 40})
        for (size_t nr : {1, 3, 8, 13}) {
          // Q8_0 needs widths that are multiples of 32, so d = 80 and d = 40 run only for F32 and
          // F16.
          if (!KvLayout::fits(t, d, d)) continue;
          SCOPED_TRACE(std::string(isa_name(isa)) + " " + std::string(kv_type_name(t)) + " d=" +
                       std::to_string(d) + " rows=" + std::to_string(nr));
          KvLayout L{t, 1, d, d};
          // 48 keys fill exactly three tiles, so the score loop below makes three tile_scores
          // calls per table.
          const size_t nb = 48;
          std::vector<uint8_t> tiles(3 * L.key_tile_bytes()), vals(nb * L.value_row_bytes());
          std::vector<float> x(d), q(nr * d), tmp(16 * d);
          for (size_t j = 0; j < nb; ++j) {
            for (auto& e : x) e = nd(rng);
            // Key j goes to tile j / 16 at column j % 16; for example j = 20 lands in tile 1,
            // column 4.
            store_key(L, x.data(), tiles.data() + (j / 16) * L.key_tile_bytes(), j % 16);
            for (auto& e : x) e = nd(rng);
            store_value(L, x.data(), vals.data() + j * L.value_row_bytes());
          }
          for (auto& e : q) e = nd(rng);
          std::vector<const float*> qp(nr);
          for (size_t r = 0; r < nr; ++r) qp[r] = q.data() + r * d;

          // Rows are 64 floats apart (ld = 64), which leaves room for all 48 scores of a row; the
          // 16 columns past 48 stay 0.
          std::vector<float> s0(nr * 64, 0.f), s1(nr * 64, 0.f);
          // Each call writes columns j to j + 15 of every row, so the three calls fill columns 0
          // to 47.
          for (size_t j = 0; j < nb; j += 16) {
            ref.tile_scores(t, tiles.data() + (j / 16) * L.key_tile_bytes(), d, qp.data(), nr, 0.125f, s0.data() + j,
                            64, tmp.data());
            k.tile_scores(t, tiles.data() + (j / 16) * L.key_tile_bytes(), d, qp.data(), nr, 0.125f, s1.data() + j,
                          64, tmp.data());
          }
          for (size_t i = 0; i < s0.size(); ++i) ASSERT_NEAR(s0[i], s1[i], 1e-4) << i;
          // Both tables then run softmax on identical inputs (the reference scores), so small
          // score differences from the first stage cannot carry into the comparison.
          s1 = s0;
          for (size_t r = 0; r < nr; ++r) s0[r * 64 + 5] = s1[r * 64 + 5] = -INFINITY;  // a masked key
          // A running maximum of 0.5 and sum of 2.0 stand for blocks already seen, so the
          // correction factor is exercised as well.
          std::vector<float> m0(nr, 0.5f), l0(nr, 2.0f), c0(nr), m1 = m0, l1 = l0, c1(nr);
          // Row 0 starts from the empty state, with a maximum of -inf and a sum of 0.
          m0[0] = m1[0] = -INFINITY;  // a row that has seen nothing yet
          l0[0] = l1[0] = 0.0f;
          ref.softmax_block(s0.data(), 64, nr, nb, m0.data(), l0.data(), c0.data());
          k.softmax_block(s1.data(), 64, nr, nb, m1.data(), l1.data(), c1.data());
          for (size_t r = 0; r < nr; ++r) {
            // The maximum is compared exactly, because both tables take it over identical scores.
            ASSERT_EQ(m0[r], m1[r]);
            ASSERT_NEAR(l0[r], l1[r], 1e-5 * l0[r]);
            ASSERT_NEAR(c0[r], c1[r], 1e-6);
            ASSERT_EQ(s1[r * 64 + 5], 0.0f);  // a masked key weighs nothing
          }
          std::vector<float> a0(nr * d), a1;
          for (auto& e : a0) e = nd(rng);
          a1 = a0;
          // Both tables read the reference weights s0 and corrections c0. nb - 3 = 45 value rows
          // is not a multiple of 16, so a short tail of rows is covered too.
          ref.accumulate(t, vals.data(), L.value_row_bytes(), nb - 3, d, s0.data(), 64, c0.data(), nr, a0.data());
          k.accumulate(t, vals.data(), L.value_row_bytes(), nb - 3, d, s0.data(), 64, c0.data(), nr, a1.data());
          // The tolerance grows with the magnitude: it is 1e-4 near zero and about 1e-3 for an
          // entry of 9.
          for (size_t i = 0; i < a0.size(); ++i) ASSERT_NEAR(a0[i], a1[i], 1e-4 * (1 + std::fabs(a0[i]))) << i;
          ++compared;
        }
  }
  // On a machine with only the reference family, nothing was compared, and the test reports a skip
  // rather than a pass.
  if (compared == 0) GTEST_SKIP() << "no vector instruction set on this machine";
}

// A row's scores do not depend on the rows computed beside it: nr rows at
// once give each row the bits of a one-row call (what lets a step over
// several tokens reproduce one-token steps exactly).
TEST(AttentionKernels, ScoresOfARowDoNotDependOnTheBatch) {
  std::mt19937 rng(9);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (Isa isa : {Isa::Reference, Isa::Avx2, Isa::Avx512, Isa::Neon, Isa::NeonDot}) {
    // The reference table always runs, so this test checks something on every machine.
    if (isa != Isa::Reference && !isa_supported(isa)) continue;
    const AttnKernels& k = attn_kernels(isa);
    for (KvType t : {KvType::F32, KvType::F16, KvType::Q8_0})
      for (size_t d : {64, 128, 80})
        for (size_t nr : {2, 3, 5, 8, 15}) {
          if (!KvLayout::fits(t, d, d)) continue;
          SCOPED_TRACE(std::string(isa_name(isa)) + " " + std::string(kv_type_name(t)) + " d=" +
                       std::to_string(d) + " rows=" + std::to_string(nr));
          KvLayout L{t, 1, d, d};
          std::vector<uint8_t> tile(L.key_tile_bytes());
          std::vector<float> x(d), q(nr * d), tmp(16 * d);
          for (size_t j = 0; j < 16; ++j) {
            for (auto& e : x) e = nd(rng);
            store_key(L, x.data(), tile.data(), j);
          }
          for (auto& e : q) e = nd(rng);
          std::vector<const float*> qp(nr);
          for (size_t r = 0; r < nr; ++r) qp[r] = q.data() + r * d;
          std::vector<float> many(nr * 16), one(nr * 16);
          // All nr rows are scored in one call, and then each row is scored alone with a one-entry
          // pointer array starting at qp[r].
          k.tile_scores(t, tile.data(), d, qp.data(), nr, 0.125f, many.data(), 16, tmp.data());
          for (size_t r = 0; r < nr; ++r)
            k.tile_scores(t, tile.data(), d, qp.data() + r, 1, 0.125f, one.data() + r * 16, 16, tmp.data());
          // The comparison is exact equality, not a tolerance.
          for (size_t i = 0; i < many.size(); ++i) ASSERT_EQ(many[i], one[i]) << i;
        }
  }
}

// What the cache stores: f16 rounds to nearest, q8_0 keeps each value
// within half a step of its block's scale.
TEST(AttentionKernels, StoredValuesRoundTrip) {
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.0f, 3.0f);
  for (KvType t : {KvType::F32, KvType::F16, KvType::Q8_0}) {
    KvLayout L{t, 1, 64, 64};
    std::vector<uint8_t> tile(L.key_tile_bytes()), row(L.value_row_bytes());
    std::vector<float> x(64), k(64), v(64);
    for (auto& e : x) e = nd(rng);
    // A zero element checks that zero survives each cache type's rounding.
    x[7] = 0.0f;
    // Column 9 is used, so the key is stored inside the tile and not at its first column.
    store_key(L, x.data(), tile.data(), 9);
    store_value(L, x.data(), row.data());
    load_key(L, tile.data(), 9, k.data());
    load_value(L, row.data(), v.data());
    for (size_t i = 0; i < 64; ++i) {
      float amax = 0;
      // amax is the largest magnitude in the Q8_0 block of 32 that holds i; for i = 40 it scans
      // elements 32 to 63.
      for (size_t j = i / 32 * 32; j < i / 32 * 32 + 32; ++j) amax = std::max(amax, std::fabs(x[j]));
      // For example, with amax = 6.35, Q8_0 allows 6.35 / 127 * 0.57 ≈ 0.0285. An f16 value of 3.0
      // may be off by 3.0 / 2048 ≈ 0.0015. F32 must be exact.
      const float tol = t == KvType::F32 ? 0.0f : t == KvType::F16 ? std::fabs(x[i]) / 2048 : amax / 127 * 0.57f;  // half a step, and the f16 scale's rounding
      EXPECT_NEAR(k[i], x[i], tol) << kv_type_name(t) << " " << i;
      EXPECT_EQ(k[i], v[i]) << kv_type_name(t) << " " << i;  // keys and values round alike
    }
  }
  EXPECT_EQ(kv_type_from_name("q8_0"), KvType::Q8_0);
  EXPECT_FALSE(kv_type_from_name("q4_0").has_value());
  // Per head, a Q8_0 key takes 64 int8 bytes plus two f16 scales (64 / 32 blocks) = 68 bytes. The
  // value takes the same, so 4 heads give 4 * 2 * 68 = 544 bytes.
  EXPECT_EQ((KvLayout{KvType::Q8_0, 4, 64, 64}.bytes_per_position()), 4 * 2 * 68.0);
  // F16 stores 64 elements * 2 bytes = 128 bytes per key and per value.
  EXPECT_EQ((KvLayout{KvType::F16, 4, 64, 64}.bytes_per_position()), 4 * 2 * 128.0);
}

}  // namespace
}  // namespace quarn::kernels
