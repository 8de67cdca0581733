#include "ops/attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/attention_amx.h"
#include "kernels/thread_pool.h"
#include "ops/activations.h"
#include "ops/vec.h"
#include "util/result.h"

namespace quarn::ops {

namespace {

using kernels::AttnKernels;
using kernels::KvView;
using kernels::kKeyTile;

constexpr size_t kBlock = 64;      // keys per online-softmax step (4 tiles)
constexpr size_t kMaxHeads = 8;    // query heads of one kv head per task
constexpr size_t kTileRows = 32;   // query rows (tokens x heads) per prefill task
// Steps of at most this many tokens (decode, speculative verification) split
// the cache into fixed stretches of kSplit absolute positions, one task
// each, merged in order. The stretches and the key blocks inside them sit at
// the same absolute positions whatever the number of tokens, threads or
// cached positions, so every row gets the same bits in a one-token step as
// in a step over several tokens.
constexpr size_t kSplit = 512;
constexpr size_t kSplitMaxTokens = 16;

struct Scratch {
  std::vector<float> s, m, l, corr, acc, tmp;
  std::vector<const float*> q;
  std::vector<uint8_t> qa, pa;  // packed rows for the tile unit
  std::vector<size_t> rb, re;
  void size(size_t rows, size_t dk, size_t dv) {
    if (s.size() < rows * kBlock) s.resize(rows * kBlock);
    if (m.size() < rows) {
      m.resize(rows);
      l.resize(rows);
      corr.resize(rows);
      q.resize(rows);
      rb.resize(rows);
      re.resize(rows);
    }
    if (acc.size() < rows * dv) acc.resize(rows * dv);
    if (tmp.size() < kKeyTile * dk) tmp.resize(kKeyTile * dk);
  }
};

void prefetch_lines(const uint8_t* p, size_t bytes) {
  for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch(p + o, 0, 2);
}

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

struct Task {
  size_t t0, nt;   // tokens
  size_t hk;       // kv head
  size_t h0, nh;   // query heads
  size_t split, n_splits;
  bool stretched;  // split at fixed absolute stretches
};

// Sets up the task's rows in the scratch (query pointers, visible stored
// rows, empty softmax state, zero accumulators) and returns the union of
// their visible rows, within the task's stretch; false when it is empty.
bool setup_rows(const ConstHeadsView& q, const KvView& kv, size_t q_pos0, const AttentionParams& p,
                const Task& task, Scratch& sc, size_t& lo_out, size_t& hi_out) {
  const size_t dv = kv.layout.dv, R = task.nt * task.nh;
  size_t lo = SIZE_MAX, hi = 0;
  for (size_t t = 0; t < task.nt; ++t) {
    KeyRange vr = visible_keys(q_pos0 + task.t0 + t, kv.end, p.window);
    const size_t b = std::max(vr.begin, kv.begin) - kv.first;
    const size_t e = std::max(std::max(vr.end, kv.begin) - kv.first, b);
    for (size_t g = 0; g < task.nh; ++g) {
      const size_t r = t * task.nh + g;
      sc.q[r] = q.at(task.t0 + t, task.h0 + g);
      sc.rb[r] = b;
      sc.re[r] = e;
      sc.m[r] = -INFINITY;
      sc.l[r] = 0.0f;
    }
    if (e > b) {
      lo = std::min(lo, b);
      hi = std::max(hi, e);
    }
  }
  std::fill(sc.acc.begin(), sc.acc.begin() + R * dv, 0.0f);
  if (lo >= hi) return false;
  if (task.stretched) {
    // The task's stretch of kSplit absolute positions (task.split counts
    // from the stretch that holds the first visible position).
    const size_t s0 = (kv.begin / kSplit + task.split) * kSplit;
    const size_t a = std::max(lo, s0 > kv.first ? s0 - kv.first : 0), z = std::min(hi, s0 + kSplit - kv.first);
    if (s0 + kSplit <= kv.first || a >= z) return false;
    lo = a;
    hi = z;
  }
  lo_out = lo;
  hi_out = hi;
  return true;
}

// The stored rows of the key block at absolute position A (a multiple of
// kBlock) within [lo, hi): from B (its first tile holding a row of the
// range) to `end`, nbk rows rounded up to whole tiles.
struct KeyBlock {
  size_t B, end, nbk;
};
KeyBlock key_block(const KvView& kv, size_t A, size_t lo, size_t hi) {
  const size_t a_row = std::max(A, kv.first + lo) - kv.first;
  const size_t B = a_row - a_row % kKeyTile;
  const size_t end = std::min(A + kBlock - kv.first, hi);
  return {B, end, (end - B + kKeyTile - 1) / kKeyTile * kKeyTile};
}

// Softcap, then -inf for the keys of a block [B, B + nbk) outside each row's
// visible rows (within [lo, hi)).
void mask_block(const AttentionParams& p, Scratch& sc, size_t R, size_t B, size_t nbk, size_t lo, size_t hi) {
  for (size_t r = 0; r < R; ++r) {
    float* row = sc.s.data() + r * kBlock;
    if (p.softcap > 0.0f) softcap(row, nbk, p.softcap);
    const size_t b = std::max(sc.rb[r], lo), e = std::min(sc.re[r], hi);
    if (b <= B && e >= B + nbk) continue;
    for (size_t j = 0; j < nbk; ++j)
      if (B + j < b || B + j >= e) row[j] = -INFINITY;
  }
}

// Softmax-weighted values of one task's rows over its share of the keys.
// Leaves per row the running maximum, sum and unnormalised accumulator in
// the thread's scratch (rows ordered token-major: r = (t - t0) * nh + g).
void attend(const AttnKernels& K, const ConstHeadsView& q, const KvView& kv, size_t q_pos0,
            const AttentionParams& p, const Task& task, Scratch& sc) {
  const size_t dk = kv.layout.dk, dv = kv.layout.dv, R = task.nt * task.nh;
  sc.size(R, dk, dv);
  size_t lo = 0, hi = 0;
  if (!setup_rows(q, kv, q_pos0, p, task, sc, lo, hi)) return;
  const size_t vstride = kv.layout.value_row_bytes();
  // Blocks of kBlock keys at absolute multiples of kBlock (the first one cut
  // at the first tile that holds a key of the range).
  for (size_t A = (kv.first + lo) / kBlock * kBlock; A < kv.first + hi; A += kBlock) {
    const auto [B, end, nbk] = key_block(kv, A, lo, hi);
    // The next block's keys and values: a head's tiles and value rows lie a
    // whole cache row apart, so the hardware prefetcher, which stops at page
    // boundaries, keeps losing the stream.
    if (A + kBlock < kv.first + hi) {
      const size_t nb0 = A + kBlock - kv.first, nb1 = std::min(nb0 + kBlock, hi);
      const size_t kbytes = kv.layout.key_tile_bytes(), vbytes = kv.layout.value_head_bytes();
      for (size_t r = nb0; r < nb1; r += kKeyTile) prefetch_lines(kv.key_tile(r / kKeyTile, task.hk), kbytes);
      for (size_t r = nb0; r < nb1; ++r) prefetch_lines(kv.value_row(r, task.hk), vbytes);
    }
    for (size_t j = 0; j < nbk; j += kKeyTile)
      K.tile_scores(kv.layout.type, kv.key_tile((B + j) / kKeyTile, task.hk), dk, sc.q.data(), R, p.scale,
                    sc.s.data() + j, kBlock, sc.tmp.data());
    mask_block(p, sc, R, B, nbk, lo, hi);
    K.softmax_block(sc.s.data(), kBlock, R, nbk, sc.m.data(), sc.l.data(), sc.corr.data());
    K.accumulate(kv.layout.type, kv.value_row(B, task.hk), vstride, end - B, dv, sc.s.data(), kBlock,
                 sc.corr.data(), R, sc.acc.data());
  }
}

// One kv head's cached keys and values packed for the tile unit: stored
// tiles [t0, t0 + tiles).
struct AmxPacked {
  std::vector<uint8_t> keys, values;
  size_t t0 = 0, tiles = 0, plane = 0;
};

// attend() for an f16 cache through the tile unit: 16 rows at a time, the
// scores and the weighted values as tile products, masking and the online
// softmax as in attend().
void attend_amx(const ConstHeadsView& q, const KvView& kv, size_t q_pos0,
                const AttentionParams& p, const Task& task, Scratch& sc, const AmxPacked& pk) {
  namespace amx = kernels::amx_attn;
  const size_t dk = kv.layout.dk, dv = kv.layout.dv, R = task.nt * task.nh;
  const size_t nrt = (R + 15) / 16;
  sc.size(nrt * 16, dk, dv);
  size_t lo = 0, hi = 0;
  if (!setup_rows(q, kv, q_pos0, p, task, sc, lo, hi)) return;
  const size_t qb = amx::rows_bytes(dk), pb = amx::rows_bytes(kBlock), ktb = amx::key_tile_bytes(dk);
  if (sc.qa.size() < nrt * qb) sc.qa.resize(nrt * qb);
  if (sc.pa.size() < pb) sc.pa.resize(pb);
  if (sc.tmp.size() < 16 * dv) sc.tmp.resize(16 * dv);
  for (size_t rt = 0; rt < nrt; ++rt)
    amx::pack_rows(sc.q.data() + 16 * rt, std::min<size_t>(16, R - 16 * rt), dk, dk, p.scale, sc.qa.data() + rt * qb);
  for (size_t A = (kv.first + lo) / kBlock * kBlock; A < kv.first + hi; A += kBlock) {
    const auto [B, end, nbk] = key_block(kv, A, lo, hi);
    const size_t t = B / kKeyTile - pk.t0;
    for (size_t rt = 0; rt < nrt; ++rt)
      amx::scores(sc.qa.data() + rt * qb, pk.keys.data() + t * ktb, nbk / kKeyTile, dk,
                  sc.s.data() + 16 * rt * kBlock, kBlock);
    mask_block(p, sc, R, B, nbk, lo, hi);
    const size_t nch = (nbk + 31) / 32;
    for (size_t rt = 0; rt < nrt; ++rt) {
      const size_t nr = std::min<size_t>(16, R - 16 * rt), r0 = 16 * rt;
      amx::softmax_pack(sc.s.data() + r0 * kBlock, kBlock, nr, nbk, sc.m.data() + r0, sc.l.data() + r0,
                        sc.corr.data() + r0, sc.pa.data());
      amx::values(sc.pa.data(), pk.values.data(), pk.plane, t, nch, dv, sc.corr.data() + r0, nr,
                  sc.acc.data() + r0 * dv, sc.tmp.data());
    }
  }
}

// Packs kv head hk's stored rows [lo, hi) (tiles, rounded out) into pk.
void pack_head(const KvView& kv, size_t hk, size_t lo, size_t hi, AmxPacked& pk, kernels::ThreadPool* pool) {
  namespace amx = kernels::amx_attn;
  const size_t dk = kv.layout.dk, dv = kv.layout.dv, ktb = amx::key_tile_bytes(dk);
  pk.t0 = lo / kKeyTile;
  pk.tiles = (hi + kKeyTile - 1) / kKeyTile - pk.t0;
  pk.plane = amx::value_plane_bytes(pk.tiles);
  if (pk.keys.size() < pk.tiles * ktb) pk.keys.resize(pk.tiles * ktb);
  if (pk.values.size() < amx::value_planes(dv) * pk.plane) pk.values.resize(amx::value_planes(dv) * pk.plane);
  const size_t stored = kv.end - kv.first, vstride = kv.layout.value_row_bytes();
  auto body = [&](size_t b, size_t e, int) {
    for (size_t i = b; i < e; ++i) {
      const size_t row = (pk.t0 + i) * kKeyTile;
      amx::pack_key_tile(kv.key_tile(pk.t0 + i, hk), dk, pk.keys.data() + i * ktb);
      amx::pack_value_tile(kv.value_row(row, hk), vstride, stored > row ? stored - row : 0, dv, pk.values.data(),
                           pk.plane, i);
    }
  };
  if (pool == nullptr || pool->size() <= 1 || pk.tiles < 8)
    body(0, pk.tiles, 0);
  else
    pool->parallel_for(pk.tiles, 4, body);
  amx::zero_value_tile(dv, pk.values.data(), pk.plane, pk.tiles);
}

void write_rows(const Task& task, const Scratch& sc, const HeadsView& out) {
  const size_t dv = out.head_dim;
  for (size_t t = 0; t < task.nt; ++t)
    for (size_t g = 0; g < task.nh; ++g) {
      const size_t r = t * task.nh + g;
      float* o = out.at(task.t0 + t, task.h0 + g);
      const float inv = sc.l[r] > 0.0f ? 1.0f / sc.l[r] : 0.0f;
      const float* a = sc.acc.data() + r * dv;
      for (size_t i = 0; i < dv; ++i) o[i] = a[i] * inv;
    }
}

}  // namespace

float attention_scale(size_t head_dim) {
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(head_dim)));
}

KeyRange visible_keys(size_t pos, size_t kv_len, size_t window) {
  KeyRange r;
  r.end = std::min(pos + 1, kv_len);
  r.begin = (window > 0 && pos + 1 > window) ? pos + 1 - window : 0;
  if (r.begin > r.end) r.begin = r.end;
  return r;
}

void causal_mask(float* scores, size_t q_len, size_t kv_len, size_t ld) {
  window_mask(scores, q_len, kv_len, 0, ld);
}

void window_mask(float* scores, size_t q_len, size_t kv_len, size_t window, size_t ld) {
  QUARN_CHECK(q_len <= kv_len, "mask with more queries than keys");
  for (size_t i = 0; i < q_len; ++i) {
    const KeyRange r = visible_keys(i + (kv_len - q_len), kv_len, window);
    float* row = scores + i * ld;
    for (size_t j = 0; j < kv_len; ++j)
      if (j < r.begin || j >= r.end) row[j] = -INFINITY;
  }
}

void attention(const ConstHeadsView& q, const KvView& kv, const HeadsView& out, size_t q_pos0,
               const AttentionParams& params, kernels::ThreadPool* pool) {
  const kernels::KvLayout& L = kv.layout;
  QUARN_CHECK(L.n_heads > 0, "attention with zero key/value heads");
  QUARN_CHECK(q.n_heads % L.n_heads == 0, "query heads not a multiple of key/value heads");
  QUARN_CHECK(q.head_dim == L.dk, "query and key head dimensions differ");
  QUARN_CHECK(out.head_dim == L.dv && out.n_heads == q.n_heads && out.n_tokens == q.n_tokens,
              "attention output shape");
  QUARN_CHECK(kv.first % kKeyTile == 0 && kv.first <= kv.begin && kv.begin <= kv.end, "attention cache range");
  const AttnKernels& K = kernels::attn_kernels();
  const size_t n_q = q.n_tokens, n_kv = L.n_heads, group = q.n_heads / n_kv;
  const size_t nh = std::min(group, kMaxHeads), n_sub = (group + nh - 1) / nh;
  const size_t tq = n_q == 1 ? 1 : std::max<size_t>(1, std::min(n_q, kTileRows / nh));
  const size_t n_tt = (n_q + tq - 1) / tq;
  const int threads = pool != nullptr ? pool->size() : 1;
  const size_t base = n_tt * n_kv * n_sub;
  // Short query sets (decode, verification of drafts) take the cache in
  // fixed stretches, each its own task, merged in order below.
  const bool stretched = n_q <= kSplitMaxTokens;
  size_t n_splits = 1;
  if (stretched && kv.end > kv.begin) n_splits = (kv.end - 1) / kSplit - kv.begin / kSplit + 1;
  const size_t tasks = base * n_splits;
  auto task_of = [&](size_t i) {
    Task t;
    t.split = i % n_splits;
    t.n_splits = n_splits;
    t.stretched = stretched;
    size_t rest = i / n_splits;
    const size_t sub = rest % n_sub;
    rest /= n_sub;
    t.hk = rest % n_kv;
    const size_t tt = rest / n_kv;
    t.t0 = tt * tq;
    t.nt = std::min(tq, n_q - t.t0);
    t.h0 = t.hk * group + sub * nh;
    t.nh = std::min(nh, t.hk * group + group - t.h0);
    return t;
  };
  if (!stretched && L.type == kernels::KvType::F16 && kernels::amx_attn::fits(L.dk, L.dv) &&
      kernels::amx_attn::available()) {
    // The stored rows any query sees: the first token's from, the last
    // token's to (both move forward with the position).
    const KeyRange f = visible_keys(q_pos0, kv.end, params.window);
    const KeyRange z = visible_keys(q_pos0 + n_q - 1, kv.end, params.window);
    const size_t lo = std::max(f.begin, kv.begin) - kv.first;
    const size_t hi = std::max(std::max(z.end, kv.begin) - kv.first, lo);
    // The caller's buffers (a thread_local named in the lambda would be
    // each worker's own).
    thread_local AmxPacked packed;
    AmxPacked& pk = packed;
    const size_t per_head = n_tt * n_sub;
    for (size_t hk = 0; hk < n_kv; ++hk) {
      if (hi > lo) pack_head(kv, hk, lo, hi, pk, pool);
      auto body = [&](size_t b, size_t e, int) {
        Scratch& sc = scratch();
        if (hi > lo) kernels::amx_attn::begin();
        for (size_t i = b; i < e; ++i) {
          // Task index of (token tile, head group) for this kv head.
          const size_t tt = i / n_sub, sub = i % n_sub;
          const Task t = task_of((tt * n_kv + hk) * n_sub + sub);
          if (hi > lo) attend_amx(q, kv, q_pos0, params, t, sc, pk);
          else attend(K, q, kv, q_pos0, params, t, sc);
          write_rows(t, sc, out);
        }
        if (hi > lo) kernels::amx_attn::end();
      };
      if (pool == nullptr || per_head == 1 || threads <= 1)
        body(0, per_head, 0);
      else
        pool->parallel_for(per_head, 1, body);
    }
    return;
  }
  if (!stretched) {
    auto body = [&](size_t begin, size_t end) {
      Scratch& sc = scratch();
      for (size_t i = begin; i < end; ++i) {
        const Task t = task_of(i);
        attend(K, q, kv, q_pos0, params, t, sc);
        write_rows(t, sc, out);
      }
    };
    if (pool == nullptr || tasks == 1 || threads <= 1)
      body(0, tasks);
    else
      pool->parallel_for(tasks, 1, [&](size_t b, size_t e, int) { body(b, e); });
    return;
  }
  // Partial results per task: for each row its maximum, sum and accumulator.
  const size_t dv = L.dv, rows_max = tq * nh, stride = rows_max * (dv + 2);
  thread_local std::vector<float> partial;
  if (partial.size() < tasks * stride) partial.resize(tasks * stride);
  float* part = partial.data();
  auto stretch_body = [&](size_t b, size_t e, int) {
    Scratch& sc = scratch();
    for (size_t i = b; i < e; ++i) {
      const Task t = task_of(i);
      attend(K, q, kv, q_pos0, params, t, sc);
      float* dst = part + i * stride;
      const size_t R = t.nt * t.nh;
      for (size_t r = 0; r < R; ++r) {
        dst[r * (dv + 2)] = sc.m[r];
        dst[r * (dv + 2) + 1] = sc.l[r];
        std::copy(sc.acc.data() + r * dv, sc.acc.data() + (r + 1) * dv, dst + r * (dv + 2) + 2);
      }
    }
  };
  if (pool == nullptr || tasks == 1 || threads <= 1)
    stretch_body(0, tasks, 0);
  else
    pool->parallel_for(tasks, 1, stretch_body);
  // Merge the splits of each (tokens, heads) group.
  for (size_t g = 0; g < base; ++g) {
    const Task t = task_of(g * n_splits);
    for (size_t tok = 0; tok < t.nt; ++tok)
      for (size_t h = 0; h < t.nh; ++h) {
        const size_t r = tok * t.nh + h;
        float M = -INFINITY;
        for (size_t sp = 0; sp < n_splits; ++sp) M = std::max(M, part[(g * n_splits + sp) * stride + r * (dv + 2)]);
        float* o = out.at(t.t0 + tok, t.h0 + h);
        std::fill(o, o + dv, 0.0f);
        if (M == -INFINITY) continue;
        float Lsum = 0.0f;
        for (size_t sp = 0; sp < n_splits; ++sp) {
          const float* src = part + (g * n_splits + sp) * stride + r * (dv + 2);
          if (src[0] == -INFINITY) continue;
          const float w = std::exp(src[0] - M);
          Lsum += w * src[1];
          for (size_t i = 0; i < dv; ++i) o[i] += w * src[2 + i];
        }
        const float inv = Lsum > 0.0f ? 1.0f / Lsum : 0.0f;
        for (size_t i = 0; i < dv; ++i) o[i] *= inv;
      }
  }
}

void attention(const ConstHeadsView& q, const ConstHeadsView& k, const ConstHeadsView& v,
               const HeadsView& out, size_t q_pos0, const AttentionParams& params,
               kernels::ThreadPool* pool) {
  QUARN_CHECK(k.n_heads > 0, "attention with zero key/value heads");
  QUARN_CHECK(v.n_heads == k.n_heads && v.n_tokens == k.n_tokens, "keys and values disagree");
  kernels::KvLayout L{kernels::KvType::F32, k.n_heads, k.head_dim, v.head_dim};
  const size_t first = params.k_pos0 - params.k_pos0 % kKeyTile, off = params.k_pos0 - first;
  const size_t rows = off + k.n_tokens, tiles = (rows + kKeyTile - 1) / kKeyTile;
  std::vector<uint8_t> keys(tiles * L.tile_bytes()), values(tiles * kKeyTile * L.value_row_bytes());
  for (size_t j = 0; j < k.n_tokens; ++j) {
    const size_t r = off + j;
    for (size_t h = 0; h < k.n_heads; ++h) {
      kernels::store_key(L, k.at(j, h), keys.data() + (r / kKeyTile) * L.tile_bytes() + h * L.key_tile_bytes(),
                         r % kKeyTile);
      kernels::store_value(L, v.at(j, h), values.data() + r * L.value_row_bytes() + h * L.value_head_bytes());
    }
  }
  KvView view{L, keys.data(), values.data(), first, params.k_pos0, params.k_pos0 + k.n_tokens};
  attention(q, view, out, q_pos0, params, pool);
}

}  // namespace quarn::ops
