/*
 * Wraps the kernels' matrix products for stored weights: view gives the kernels a MatWeight over a
 * MatmulWeight, and named prefixes a failure with the tensor's name. matmul2, matmul3 and
 * matmul_group quantize x once into the shared activations and run every weight in one
 * matmul_acts_many pass when all of them read the same width in the same activation format,
 * otherwise they call matmul for each weight. matmul_refined cuts the rows into groups and
 * refined_rows multiplies both the codes of x and the codes of their rounding remainder in a
 * single product. The one-row-bits flag is pushed into the shared activations and the workspace's
 * activations.
 */
#include "model/projection.h"

#include "kernels/activations.h"
#include "kernels/matmul.h"
#include "kernels/thread_pool.h"

#include <algorithm>
#include <vector>

namespace quarn {

struct Projector::Impl {
  kernels::MatmulWorkspace ws;
  kernels::QuantizedActs shared;
  // Both hold twice the rows of a refined group and only grow.
  std::vector<float> split, out;  // matmul_refined: input and output rows, twice n
};

namespace {

kernels::MatWeight view(const MatmulWeight& w) {
  kernels::MatWeight m;
  m.type = w.type;
  m.data = w.data;
  m.rows = static_cast<int64_t>(w.out);
  m.cols = static_cast<int64_t>(w.in);
  m.row_stride = w.row_bytes;
  return m;
}

Status named(Status st, const MatmulWeight& w) {
  // A weight with no file entry returns the kernel's status unchanged.
  if (st.ok() || w.entry == nullptr) return st;
  return Error("matrix product with '" + w.entry->name + "' failed: " + st.error().text);
}

}  // namespace

Status Projector::run_many(std::initializer_list<kernels::MatmulTarget> targets,
                           std::initializer_list<const MatmulWeight*> weights) {
  size_t failed = 0;
  Status st = kernels::matmul_acts_many(targets.begin(), targets.size(), impl_->shared, pool_, &impl_->ws,
                                        kernels::best_isa(), &failed);
  // failed indexes the weight the kernels reported; an index outside the list returns the status
  // without a name.
  if (st.ok() || failed >= weights.size()) return st;
  return named(st, *weights.begin()[failed]);
}

Projector::Projector(kernels::ThreadPool* pool) : pool_(pool), impl_(std::make_unique<Impl>()) {}

void Projector::set_one_row_bits(bool on) {
  one_row_bits_ = on;
  // Both activation sets take the flag, so the grouped path and the plain matmul path give one-row
  // bits alike.
  impl_->shared.set_one_row_bits(on);
  impl_->ws.acts().set_one_row_bits(on);
}
Projector::~Projector() = default;

Status Projector::matmul(const MatmulWeight& w, const float* x, size_t n, float* y) {
  auto m = view(w);
  return named(kernels::matmul(m, x, static_cast<int64_t>(n), w.in, y, w.out, pool_, &impl_->ws), w);
}

Status Projector::matmul_refined(const MatmulWeight& w, const float* x, size_t n, float* y) {
  const auto m = view(w);
  const auto fmt = kernels::act_format_for(m);
  // Float activations need no correction, so F32 weights give exactly the plain result.
  if (fmt == kernels::ActFormat::F32 || n == 0) return matmul(w, x, n, y);
  // A step of up to 15 rows (one checking drafted tokens) must give every
  // row the bits of a one-row step, so its doubled rows go in groups of at
  // most 14, below the prompt kernels' 16; longer prompts take one product.
  // With one-row bits asked for, no product takes the prompt kernels: all
  // rows go in one pass over the head.
  const size_t group = one_row_bits_ || n > 15 ? n : 7;
  for (size_t t0 = 0; t0 < n; t0 += group) {
    const size_t c = std::min(group, n - t0);
    if (Status st = refined_rows(w, x + t0 * w.in, c, y + t0 * w.out); !st.ok()) return st;
  }
  return Status::Ok();
}

Status Projector::refined_rows(const MatmulWeight& w, const float* x, size_t n, float* y) {
  const auto m = view(w);
  const auto fmt = kernels::act_format_for(m);
  const size_t k = w.in, o = w.out;
  // Codes of x alone, to see what they miss.
  kernels::quantize_acts_into(fmt, x, static_cast<int64_t>(n), static_cast<int64_t>(k), k, impl_->shared, pool_);
  std::vector<float>& xs = impl_->split;
  if (xs.size() < 2 * n * k) xs.resize(2 * n * k);
  std::copy(x, x + n * k, xs.begin());
  for (size_t t = 0; t < n; ++t) {
    const int8_t* q = impl_->shared.codes(static_cast<int64_t>(t));
    const float* d = impl_->shared.scales(static_cast<int64_t>(t));
    const float* xt = x + t * k;
    float* r = xs.data() + (n + t) * k;
    // The remainder is what the codes miss: with x = 0.374, scale 0.01 and code 37, r = 0.004.
    for (size_t i = 0; i < k; ++i) r[i] = xt[i] - d[i / 32] * static_cast<float>(q[i]);
  }
  // x (the same codes again) and the remainders, in one product.
  kernels::quantize_acts_into(fmt, xs.data(), static_cast<int64_t>(2 * n), static_cast<int64_t>(k), k, impl_->shared,
                              pool_);
  std::vector<float>& ys = impl_->out;
  if (ys.size() < 2 * n * o) ys.resize(2 * n * o);
  Status st = named(kernels::matmul_acts(m, impl_->shared, ys.data(), o, pool_, &impl_->ws), w);
  if (!st.ok()) return st;
  for (size_t t = 0; t < n; ++t) {
    const float* a = ys.data() + t * o;
    const float* b = ys.data() + (n + t) * o;
    float* yt = y + t * o;
    // y = W·q(x) + W·q(r), which leaves only the remainder's own rounding in the result.
    for (size_t j = 0; j < o; ++j) yt[j] = a[j] + b[j];
  }
  return Status::Ok();
}

Status Projector::matmul2(const MatmulWeight& a, float* ya, const MatmulWeight& b, float* yb, const float* x,
                          size_t n) {
  auto ma = view(a), mb = view(b);
  auto fmt = kernels::act_format_for(ma);
  // Different input widths or activation formats cannot share one prepared x, so each weight runs
  // its own product.
  if (a.in != b.in || fmt != kernels::act_format_for(mb)) {
    Status st = matmul(a, x, n, ya);
    if (!st.ok()) return st;
    return matmul(b, x, n, yb);
  }
  kernels::quantize_acts_into(fmt, x, static_cast<int64_t>(n), static_cast<int64_t>(a.in), a.in, impl_->shared,
                              pool_);
  // x is quantized once into the shared activations and both weights read it in one pass.
  return run_many({{ma, ya, a.out}, {mb, yb, b.out}}, {&a, &b});
}

Status Projector::matmul3(const MatmulWeight& a, float* ya, const MatmulWeight& b, float* yb,
                          const MatmulWeight& c, float* yc, const float* x, size_t n) {
  auto ma = view(a), mb = view(b), mc = view(c);
  auto fmt = kernels::act_format_for(ma);
  if (a.in != b.in || a.in != c.in || fmt != kernels::act_format_for(mb) || fmt != kernels::act_format_for(mc)) {
    Status st = matmul(a, x, n, ya);
    if (st.ok()) st = matmul(b, x, n, yb);
    if (st.ok()) st = matmul(c, x, n, yc);
    return st;
  }
  kernels::quantize_acts_into(fmt, x, static_cast<int64_t>(n), static_cast<int64_t>(a.in), a.in, impl_->shared,
                              pool_);
  return run_many({{ma, ya, a.out}, {mb, yb, b.out}, {mc, yc, c.out}}, {&a, &b, &c});
}

Status Projector::matmul_group(std::span<const MatmulWeight* const> ws, std::span<float* const> ys, const float* x,
                               size_t n) {
  QUARN_CHECK(ws.size() == ys.size(), "matmul_group: one output per weight");
  // No weights means no work and no output.
  if (ws.empty()) return Status::Ok();
  const MatmulWeight& first = *ws[0];
  const auto fmt = kernels::act_format_for(view(first));
  bool shared = true;
  for (const MatmulWeight* w : ws) shared = shared && w->in == first.in && kernels::act_format_for(view(*w)) == fmt;
  if (!shared) {
    for (size_t i = 0; i < ws.size(); ++i) {
      Status st = matmul(*ws[i], x, n, ys[i]);
      if (!st.ok()) return st;
    }
    return Status::Ok();
  }
  kernels::quantize_acts_into(fmt, x, static_cast<int64_t>(n), static_cast<int64_t>(first.in), first.in,
                              impl_->shared, pool_);
  // group_ is a member, so clearing it keeps its capacity across calls.
  group_.clear();
  for (size_t i = 0; i < ws.size(); ++i) group_.push_back({view(*ws[i]), ys[i], ws[i]->out});
  size_t failed = 0;
  Status st = kernels::matmul_acts_many(group_.data(), group_.size(), impl_->shared, pool_, &impl_->ws,
                                        kernels::best_isa(), &failed);
  if (st.ok() || failed >= ws.size()) return st;
  return named(st, *ws[failed]);
}

}  // namespace quarn
