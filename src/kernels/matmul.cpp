/*
 * Multiplies a weight matrix, float or block-quantized, by one or more token activation rows,
 * writing one output row per token. matmul checks the weight, quantizes the float activations into
 * the workspace in the format the weight type asks for, then calls matmul_acts. matmul_acts either
 * runs gemv kernels over chunks of weight rows or decodes kPanelRows rows at a time into a
 * per-thread panel buffer and runs a gemm kernel over all tokens. matmul_acts_many fuses several
 * single-token products into one parallel loop over their concatenated rows. All kernels come from
 * the table that kernels_for picks for the given isa.
 */
#include "kernels/matmul.h"

#include <algorithm>
#include <vector>

#include "kernels/impl.h"
#include "kernels/thread_pool.h"
#include "quant/quantize.h"

namespace quarn::kernels {

using detail::WFormat;

// One scratch buffer per thread id, with its byte capacity; mem and size are always resized
// together.
struct MatmulWorkspace::Buf {
  std::vector<AlignedBytes> mem;
  std::vector<size_t> size;
};

MatmulWorkspace::MatmulWorkspace() : bufs_(new Buf) {}
MatmulWorkspace::~MatmulWorkspace() { delete bufs_; }

// The tables grow to cover tid, and a buffer is reallocated only when its capacity is below bytes,
// so capacity never shrinks and the old contents are dropped. Resizing is not synchronised, so
// callers size every thread's buffer before workers start.
uint8_t* MatmulWorkspace::panel(int tid, size_t bytes) {
  if (bufs_->mem.size() <= size_t(tid)) {
    bufs_->mem.resize(size_t(tid) + 1);
    bufs_->size.resize(size_t(tid) + 1, 0);
  }
  if (bufs_->size[size_t(tid)] < bytes) {
    bufs_->mem[size_t(tid)] = aligned_alloc_bytes(bytes);
    bufs_->size[size_t(tid)] = bytes;
  }
  return bufs_->mem[size_t(tid)].get();
}

// q2_0_wide keeps its default here.
MatWeight mat_weight(const Tensor& t) {
  MatWeight w;
  w.type = t.type();
  w.data = t.data();
  w.cols = t.ne(0);
  w.rows = t.n_rows();
  w.row_stride = t.row_bytes();
  return w;
}

namespace {

// A format is usable if it has an integer decoder, is a float format, or its tensor type has a
// dequantizer.
bool float_only_decodable(WFormat f) {
  const auto& fi = detail::format_info(f);
  if (fi.decode || detail::is_float_format(f)) return true;
  return has_dequantizer(fi.type);
}

bool resolve(const MatWeight& w, WFormat* f) {
  if (!detail::format_for(w.type, w.q2_0_wide, f)) return false;
  return float_only_decodable(*f);
}

}  // namespace

// Always resolves the type with the wide flag off.
bool matmul_supported(TensorType type) {
  WFormat f;
  return detail::format_for(type, false, &f) && float_only_decodable(f);
}

// Unsupported weights map to F32, though check_weight rejects them anyway.
ActFormat act_format_for(const MatWeight& w) {
  WFormat f;
  if (!resolve(w, &f)) return ActFormat::F32;
  return detail::format_info(f).act;
}

Status check_weight(const MatWeight& w) {
  WFormat f;
  if (!resolve(w, &f)) return Error("matrix product of type " + std::string(type_name(w.type)) + " is not supported");
  const auto& fi = detail::format_info(f);
  if (w.rows < 0 || w.cols <= 0) return Error("empty weight matrix");
  if (w.cols % fi.block_elems != 0)
    return Error("row length " + std::to_string(w.cols) + " is not a whole number of " +
                 std::string(type_name(w.type)) + " blocks");
  // Q8_K activations need rows in multiples of 256 and other quantized activations multiples of
  // 32; 4128 columns pass the 32 test but fail the 256 one.
  if (fi.act != ActFormat::F32 && w.cols % (fi.act == ActFormat::Q8_K ? 256 : 32) != 0)
    return Error("row length " + std::to_string(w.cols) + " does not fit the activation blocks");
  // For example, 4096 columns in blocks of 32 elements and 34 bytes give 128 * 34 = 4352 bytes per
  // row.
  const size_t row_bytes = size_t(w.cols / fi.block_elems) * size_t(fi.block_bytes);
  if (w.row_stride < row_bytes) return Error("weight row stride is shorter than a row");
  // A weight with zero rows may have null data.
  if (!w.data && w.rows > 0) return Error("weight matrix has no data");
  return Status::Ok();
}

Status matmul(const MatWeight& w, const float* x, int64_t n_tokens, size_t ldx, float* y, size_t ldy, ThreadPool* pool,
              MatmulWorkspace* ws, Isa isa) {
  // A null ws falls back to a thread-local workspace, which then holds the quantized activations
  // passed on to matmul_acts.
  if (Status st = check_weight(w); !st.ok()) return st;
  thread_local MatmulWorkspace local;
  if (!ws) ws = &local;
  if (n_tokens < 0) return Error("negative token count");
  if (ldx < size_t(w.cols)) return Error("activation rows are shorter than the weight rows");
  quantize_acts_into(act_format_for(w), x, n_tokens, w.cols, ldx, ws->acts(), pool, isa);
  return matmul_acts(w, ws->acts(), y, ldy, pool, ws, isa);
}

namespace {

// resolve cannot fail once check_weight has passed, so its result is ignored. ldy only matters
// with more than one token, because a single token writes only row 0 of y.
Status check_pair(const MatWeight& w, const QuantizedActs& a, size_t ldy, WFormat* f) {
  if (Status st = check_weight(w); !st.ok()) return st;
  resolve(w, f);
  if (a.format() != detail::format_info(*f).act) return Error("activations are in the wrong format for this weight type");
  if (a.k() != w.cols) return Error("activation length " + std::to_string(a.k()) + " does not match the weight's " +
                                    std::to_string(w.cols));
  if (ldy < size_t(w.rows) && a.n_tokens() > 1) return Error("output rows are shorter than the weight's row count");
  return Status::Ok();
}

// Rows per chunk handed to a thread in the decode path: about eight chunks
// per thread, in whole 16-row groups.
int64_t gemv_grain(int64_t rows, int nth) {
  // 4096 rows on 4 threads give 4096 / 32 = 128; 3000 rows on 4 threads give 93, rounded up to 96;
  // small matrices get at least 16.
  int64_t grain = std::max<int64_t>(16, rows / (int64_t(nth) * 8));
  return (grain + 15) / 16 * 16;
}

}  // namespace

// Fuses only for one token, a pool of more than one thread and at most eight targets; otherwise
// each target runs on its own and earlier outputs are already written when a later one fails.
// failed receives the index of the failing target.
Status matmul_acts_many(const MatmulTarget* targets, size_t count, const QuantizedActs& a, ThreadPool* pool,
                        MatmulWorkspace* ws, Isa isa, size_t* failed) {
  auto fail = [&](size_t i, Status st) {
    if (failed) *failed = i;
    return st;
  };
  constexpr size_t kMax = 8;
  const detail::IsaKernels& kt = detail::kernels_for(isa);
  if (count > kMax || a.n_tokens() != 1 || pool == nullptr || pool->size() <= 1) {
    for (size_t i = 0; i < count; ++i)
      if (Status st = matmul_acts(targets[i].w, a, targets[i].y, targets[i].ldy, pool, ws, isa); !st.ok())
        return fail(i, st);
    return Status::Ok();
  }
  detail::GemvFn fns[kMax];
  WFormat fmts[kMax];
  // Prefix sums of row counts, so target i owns global rows first[i] to first[i+1]; rows of 64 and
  // 32 give 0, 64, 96.
  int64_t first[kMax + 1];
  first[0] = 0;
  for (size_t i = 0; i < count; ++i) {
    const MatWeight& w = targets[i].w;
    if (Status st = check_pair(w, a, targets[i].ldy, &fmts[i]); !st.ok()) return fail(i, st);
    fns[i] = kt.gemv[int(fmts[i])];
    // Formats without a specialised gemv use the generic integer kernel if they have a decoder,
    // else the float one.
    if (!fns[i]) fns[i] = detail::format_info(fmts[i]).decode ? kt.gemv_int : kt.gemv_float;
    first[i + 1] = first[i] + w.rows;
  }
  const int64_t total = first[count];
  if (total == 0) return Status::Ok();
  const detail::ActRow ar = detail::act_row(a, 0);
  // Global row r of target i is row r - first[i] of its weight.
  auto body = [&](size_t b, size_t e, int) {
    for (size_t i = 0; i < count; ++i) {
      // Clips the chunk to each target; with first 0, 64, 96, chunk 48 to 80 covers rows 48 to 64
      // of target 0 and rows 0 to 16 of target 1.
      const int64_t lo = std::max<int64_t>(int64_t(b), first[i]), hi = std::min<int64_t>(int64_t(e), first[i + 1]);
      if (lo >= hi) continue;
      const MatWeight& w = targets[i].w;
      const int64_t r0 = lo - first[i];
      fns[i](fmts[i], static_cast<const uint8_t*>(w.data) + size_t(r0) * w.row_stride, w.row_stride, hi - lo, w.cols,
             ar, targets[i].y + r0);
    }
  };
  const int64_t grain = gemv_grain(total, pool->size());
  // Runs inline when one grain covers all rows.
  if (total > grain)
    pool->parallel_for(size_t(total), size_t(grain), body);
  else
    body(0, size_t(total), 0);
  return Status::Ok();
}

Status matmul_acts(const MatWeight& w, const QuantizedActs& a, float* y, size_t ldy, ThreadPool* pool,
                   MatmulWorkspace* ws, Isa isa) {
  WFormat f;
  if (Status st = check_pair(w, a, ldy, &f); !st.ok()) return st;
  const auto& fi = detail::format_info(f);
  const int64_t n = a.n_tokens(), M = w.rows, K = w.cols;
  // Returns before touching any workspace when there is nothing to compute.
  if (n == 0 || M == 0) return Status::Ok();
  thread_local MatmulWorkspace local;
  if (!ws) ws = &local;

  const detail::IsaKernels& kt = detail::kernels_for(isa);
  const uint8_t* wd = static_cast<const uint8_t*>(w.data);
  const bool is_int = fi.decode != nullptr;
  const int nth = pool ? pool->size() : 1;

  // The panel path needs activations without one_row_bits, at least gemm_min_tokens tokens and a
  // gemm kernel of the matching kind.
  const bool panel_path = !a.one_row_bits() && n >= kt.gemm_min_tokens && (is_int ? kt.gemm_int != nullptr : kt.gemm_f32 != nullptr);
  if (!panel_path) {
    detail::GemvFn fn = kt.gemv[int(f)];
    if (!fn) fn = is_int ? kt.gemv_int : kt.gemv_float;
    // Contiguous row chunks, handed out dynamically; a chunk is multiplied
    // by every token while its weights are still in cache.
    const int64_t grain = gemv_grain(M, nth);
    // gemv_many is only tried for several tokens and may be null for a format, leaving the
    // per-token loop.
    const detail::GemvManyFn many = n > 1 ? kt.gemv_many[int(f)] : nullptr;
    auto body = [&](size_t b, size_t e, int) {
      if (many) {
        // Every token against each weight row while it is in registers.
        detail::ActRow ar[16];
        for (int64_t t0 = 0; t0 < n; t0 += 16) {
          const int m = int(std::min<int64_t>(16, n - t0));
          for (int j = 0; j < m; ++j) ar[j] = detail::act_row(a, t0 + j);
          // Tokens go in batches of up to 16; batch t0 writes column b onward of output rows t0 to
          // t0 + m.
          many(f, wd + b * w.row_stride, w.row_stride, int64_t(e - b), K, ar, m, y + size_t(t0) * ldy + b, ldy);
        }
        return;
      }
      for (int64_t t = 0; t < n; ++t) {
        const detail::ActRow ar = detail::act_row(a, t);
        fn(f, wd + b * w.row_stride, w.row_stride, int64_t(e - b), K, ar, y + size_t(t) * ldy + b);
      }
    };
    if (pool && M > grain)
      pool->parallel_for(size_t(M), size_t(grain), body);
    else
      body(0, size_t(M), 0);
    return Status::Ok();
  }

  // Ceiling division; 100 rows with 16-row panels give 7 panels, the last holding 4 rows.
  const int64_t n_panels = (M + detail::kPanelRows - 1) / detail::kPanelRows;
  const size_t bytes = is_int ? detail::int_panel_bytes(K) : detail::f32_panel_bytes(K);
  // Sizing every buffer here keeps panel() from resizing its tables while workers run.
  for (int t = 0; t < nth; ++t) ws->panel(t, bytes);  // allocate before the workers start
  auto body = [&](size_t pb, size_t pe, int tid) {
    uint8_t* buf = ws->panel(tid, bytes);
    for (size_t p = pb; p < pe; ++p) {
      const int64_t r0 = int64_t(p) * detail::kPanelRows;
      const int nrows = int(std::min<int64_t>(detail::kPanelRows, M - r0));
      const uint8_t* wp = wd + size_t(r0) * w.row_stride;
      if (is_int) {
        uint8_t* vals = buf;
        // The buffer holds K * kPanelRows value bytes, then one scale per group per row, then the
        // mins when the format has them.
        float* scales = reinterpret_cast<float*>(buf + size_t(K) * detail::kPanelRows);
        const int64_t ng = K / fi.group;
        float* mins = fi.has_min ? scales + ng * detail::kPanelRows : nullptr;
        detail::build_int_panel(kt, f, wp, w.row_stride, nrows, K, vals, scales, mins);
        detail::IntPanel ip{vals, scales, mins, fi.group};
        // Each panel fills columns r0 to r0 + nrows of every token's output row.
        kt.gemm_int(ip, K, a, 0, n, y + r0, ldy, nrows);
      } else {
        float* panel = reinterpret_cast<float*>(buf);
        detail::build_f32_panel(kt, f, wp, w.row_stride, nrows, K, panel);
        kt.gemm_f32(panel, K, a, 0, n, y + r0, ldy, nrows);
      }
    }
  };
  if (pool && n_panels > 1)
    pool->parallel_for(size_t(n_panels), 1, body);
  else
    body(0, size_t(n_panels), 0);
  return Status::Ok();
}

}  // namespace quarn::kernels
