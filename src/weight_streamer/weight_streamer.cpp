#include "weight_streamer/weight_streamer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "quant/quantize.h"
#include "util/console.h"
#include "vantor/compat/parse.h"

namespace quarn {

uint64_t TensorEntry::n_elements() const {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

namespace {

std::string os_error(int err) { return std::strerror(err); }

std::string fmt_gib(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  return buf;
}

bool parse_layer_index(std::string_view name, uint64_t* layer) {
  if (name.substr(0, 4) != "blk.") return false;
  uint64_t v = 0;
  size_t i = 4;
  if (i >= name.size() || name[i] < '0' || name[i] > '9') return false;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(name[i] - '0');
    if (v > (1u << 20)) return false;
    ++i;
  }
  if (i >= name.size() || name[i] != '.') return false;
  *layer = v;
  return true;
}

}  // namespace

WeightStreamer::~WeightStreamer() {
  if (map_ != nullptr) munmap(const_cast<uint8_t*>(map_), mapped_);
  if (fd_ >= 0) close(fd_);
}

Result<std::unique_ptr<WeightStreamer>> WeightStreamer::open(const std::string& path) {
  std::unique_ptr<WeightStreamer> s(new WeightStreamer());
  if (path.find('\0') != std::string::npos)
    return Error("Failed to open GGUF file: " + path + ": file name contains a NUL byte");
  s->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s->fd_ < 0) return Error("Failed to open GGUF file: " + path + ": " + os_error(errno));
  struct stat st {};
  if (fstat(s->fd_, &st) != 0) return Error(os_error(errno));
  if (!S_ISREG(st.st_mode)) return Error("Failed to open GGUF file: " + path + ": not a regular file");
  if (st.st_size < 0) return Error("memory map length overflows isize");
  s->size_ = static_cast<uint64_t>(st.st_size);
  s->mapped_ = std::max<uint64_t>(s->size_, 1);
  void* m = mmap(nullptr, s->mapped_, PROT_READ, MAP_SHARED, s->fd_, 0);
  if (m == MAP_FAILED) return Error(os_error(errno));
  s->map_ = static_cast<const uint8_t*>(m);
  std::span<const uint8_t> bytes(s->map_, s->size_);

  std::string arch = "llama";
  std::optional<uint64_t> block_count;
  auto standard = vantor::read_gguf(bytes);
  if (standard.ok()) {
    s->mode_ = StreamerMode::Standard;
    const auto& c = standard.value();
    if (auto a = vantor::get_string(c.metadata, "general.architecture")) arch = *a;
    block_count = vantor::get_uint(c.metadata, arch + ".block_count");
    for (const auto& t : c.tensors) {
      TensorEntry e;
      e.name = t.name;
      e.dims = t.dims;
      e.type = t.type;
      e.type_code = static_cast<uint32_t>(t.type);
      e.offset = c.data_offset + t.offset;
      e.byte_size = t.byte_size;
      s->tensors_.push_back(std::move(e));
    }
  } else {
    if (console_enabled())
      std::fprintf(stderr, "[WeightStreamer] %s header parse skipped (%s), using PrismML path\n",
                 std::string(vantor::kStandardReaderName).c_str(), standard.error().text.c_str());
    auto compat = vantor::compat::parse_gguf(bytes);
    if (!compat.ok()) return Error("vantor GGUF parse failed: " + compat.error().text);
    s->mode_ = StreamerMode::Prism;
    const auto& f = compat.value();
    if (auto a = vantor::compat::get_string(f, "general.architecture")) arch = *a;
    if (const auto* v = f.metadata.find(arch + ".block_count")) {
      using K = vantor::compat::GgufValue::Kind;
      if (v->kind() == K::UInt32 || v->kind() == K::Int32 || v->kind() == K::Int64) block_count = v->as_uint();
    }
    for (const auto& t : f.tensors) {
      TensorEntry e;
      e.name = t.name;
      e.dims = t.dims;
      e.type = t.tensor_type;
      e.type_code = t.type_code;
      e.offset = f.data_start + t.offset;
      e.byte_size = t.byte_size;
      s->tensors_.push_back(std::move(e));
    }
    if (console_enabled()) std::printf("[WeightStreamer] PrismML Bonsai mode \xE2\x80\x94 %zu tensors\n", s->tensors_.size());
  }
  s->n_layers_ = block_count.value_or(32);

  // Extents (for layouts that only the stored size tells apart) and the
  // per-layer byte ranges used for read-ahead advice.
  std::vector<size_t> order(s->tensors_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return s->tensors_[a].offset < s->tensors_[b].offset; });
  for (size_t k = 0; k < order.size(); ++k) {
    TensorEntry& e = s->tensors_[order[k]];
    uint64_t next = k + 1 < order.size() ? s->tensors_[order[k + 1]].offset : s->size_;
    e.extent = next > e.offset ? next - e.offset : 0;
  }
  for (size_t i = 0; i < s->tensors_.size(); ++i) {
    const TensorEntry& e = s->tensors_[i];
    s->by_name_.emplace(e.name, i);
    uint64_t layer = 0;
    if (parse_layer_index(e.name, &layer) && layer < (1u << 16)) {
      if (s->layer_ranges_.size() <= layer) s->layer_ranges_.resize(layer + 1, {UINT64_MAX, 0});
      auto& r = s->layer_ranges_[layer];
      r.first = std::min(r.first, e.offset);
      r.second = std::max(r.second, std::min(e.offset + e.byte_size, s->size_));
    }
  }

  if (console_enabled()) {
    std::printf("\xE2\x9A\xA1 WeightStreamer: mmap'd %s (%s GB virtual, RSS \xE2\x89\x88 0)\n", path.c_str(),
                fmt_gib(s->size_).c_str());
    std::printf("   %" PRIu64 " layers \xE2\x80\x94 streaming on demand\n", s->n_layers_);
    std::fflush(stdout);
  }
  return s;
}

const TensorEntry* WeightStreamer::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : &tensors_[it->second];
}

std::pair<uint64_t, uint64_t> WeightStreamer::layer_range(uint64_t i) const {
  if (i >= layer_ranges_.size()) return {0, 0};
  auto r = layer_ranges_[i];
  if (r.first >= r.second) return {0, 0};
  return r;
}

void WeightStreamer::prefetch_layer(uint64_t i) const {
  auto [b, e] = layer_range(i);
  if (e > b) (void)posix_fadvise(fd_, static_cast<off_t>(b), static_cast<off_t>(e - b), POSIX_FADV_WILLNEED);
}

void WeightStreamer::advise_bytes(const uint8_t* p, uint64_t len) const {
  if (p < map_ || p >= map_ + mapped_ || len == 0) return;
  const uint64_t off = static_cast<uint64_t>(p - map_);
  (void)posix_fadvise(fd_, static_cast<off_t>(off), static_cast<off_t>(std::min(len, mapped_ - off)), POSIX_FADV_WILLNEED);
}

void WeightStreamer::advise_layer(uint64_t i) {
  prefetch_layer_once(i);
  if (n_layers_ > 0) prefetch_layer_once((i + 1) % n_layers_);
}

void WeightStreamer::prefetch_layer_once(uint64_t i) {
  {
    std::lock_guard<std::mutex> lock(advised_mu_);
    if (i >= layer_ranges_.size()) return;
    if (advised_.size() < layer_ranges_.size()) advised_.resize(layer_ranges_.size(), 0);
    if (advised_[i]) return;
    advised_[i] = 1;
  }
  prefetch_layer(i);
}

void WeightStreamer::release_layer(uint64_t i) const {
  {
    std::lock_guard<std::mutex> lock(advised_mu_);
    if (i < advised_.size()) advised_[i] = 0;
  }
  auto [b, e] = layer_range(i);
  if (e > b) (void)posix_fadvise(fd_, static_cast<off_t>(b), static_cast<off_t>(e - b), POSIX_FADV_DONTNEED);
}

Result<const TensorEntry*> WeightStreamer::entry_for_load(const std::string& name) const {
  const TensorEntry* e = find(name);
  if (e == nullptr) return Error("Failed to read tensor '" + name + "' to CPU: tensor not found");
  if (!e->type)
    return Error("Failed to read tensor '" + name + "' to CPU: unsupported tensor type code " +
                 std::to_string(e->type_code));
  if (e->offset > size_ || e->byte_size > size_ - e->offset)
    return Error("Failed to read tensor '" + name + "' to CPU: data lies outside the file");
  return e;
}

Result<std::vector<float>> WeightStreamer::dequant_tensor(const std::string& name) const {
  auto er = entry_for_load(name);
  if (!er.ok()) return er.error();
  const TensorEntry& e = *er.value();
  uint64_t n = e.n_elements();
  if (n > (uint64_t{1} << 34)) return Error("Failed to read tensor '" + name + "' to CPU: tensor too large");
  std::vector<float> out(n);
  const uint8_t* src = map_ + e.offset;
  if (*e.type == TensorType::Q2_0) {
    auto layout = q2_0_layout_for_extent(n, e.extent);
    if (!layout) return Error("Failed to read tensor '" + name + "' to CPU: Q2_0 data does not fit its extent");
    if (n * q2_0_block_bytes(*layout) / q2_0_block_elems(*layout) > e.extent)
      return Error("Failed to read tensor '" + name + "' to CPU: data lies outside the file");
    Status st = dequantize_row_q2_0(*layout, src, out.data(), n);
    if (!st.ok()) return Error("Failed to dequantize '" + name + "': " + st.error().text);
    return out;
  }
  auto need = type_byte_size(*e.type, n);
  if (!need || *need > e.byte_size || e.offset + *need > size_)
    return Error("Failed to read tensor '" + name + "' to CPU: size does not match its shape");
  Status st = dequantize_row(*e.type, src, out.data(), n);
  if (!st.ok()) return Error("Failed to dequantize '" + name + "': " + st.error().text);
  return out;
}

Result<DenseRef> WeightStreamer::load_dense(const std::string& name) {
  auto er = entry_for_load(name);
  if (!er.ok()) return er.error();
  const TensorEntry& e = *er.value();
  if (*e.type == TensorType::F32 && e.offset % alignof(float) == 0 && e.n_elements() * 4 <= e.byte_size)
    return DenseRef{reinterpret_cast<const float*>(map_ + e.offset), e.n_elements()};
  std::lock_guard<std::mutex> lock(cache_mu_);
  auto it = dense_cache_.find(name);
  if (it == dense_cache_.end()) {
    auto v = dequant_tensor(name);
    if (!v.ok()) return v.error();
    it = dense_cache_.emplace(name, std::move(v.value())).first;
  }
  return DenseRef{it->second.data(), it->second.size()};
}

Result<MatmulWeight> WeightStreamer::load_matmul(const std::string& name) {
  auto er = entry_for_load(name);
  if (!er.ok()) return er.error();
  const TensorEntry& e = *er.value();
  if (e.dims.empty() || e.dims[0] == 0)
    return Error("Failed to create QMatMul for '" + name + "': empty or scalar tensor");
  uint64_t in = e.dims[0];
  uint64_t out = e.n_elements() / in;
  if (*e.type == TensorType::Q2_0) {
    auto layout = q2_0_layout_for_extent(e.n_elements(), e.extent);
    if (layout == Q2_0Layout::Wide) {
      // The wide PrismML layout is decoded once and multiplied as f32.
      auto d = load_dense(name);
      if (!d.ok()) return d.error();
      return MatmulWeight{TensorType::F32, reinterpret_cast<const uint8_t*>(d->data), in, out, in * 4, &e};
    }
  }
  auto rb = type_byte_size(*e.type, in);
  if (!rb) return Error("Failed to create QMatMul for '" + name + "': row of " + std::to_string(in) +
                        " values is not a whole number of " + std::string(type_name(*e.type)) + " blocks");
  if (out != 0 && *rb > (size_ - e.offset) / out)
    return Error("Failed to read tensor '" + name + "' to CPU: data lies outside the file");
  return MatmulWeight{*e.type, map_ + e.offset, in, out, *rb, &e};
}

Result<OutputHead> WeightStreamer::load_output_head() {
  OutputHead h;
  auto norm = load_dense("output_norm.weight");
  if (!norm.ok()) return norm.error();
  h.output_norm = norm.value();
  Error last;
  for (const char* n : {"output.weight", "lm_head.weight", "token_embd.weight"}) {
    auto m = load_matmul(n);
    if (m.ok()) {
      h.lm_head = m.value();
      return h;
    }
    last = m.error();
  }
  return last;
}

Status WeightStreamer::dequant_row(const MatmulWeight& w, uint64_t r, float* dst) const {
  if (r >= w.out) return Error("row " + std::to_string(r) + " out of range");
  return dequantize_row(w.type, w.data + r * w.row_bytes, dst, w.in);
}

Result<LayerWeights> WeightStreamer::load_layer_weights(uint64_t i) {
  prefetch_layer_once(i);
  {
    std::lock_guard<std::mutex> lock(cache_mu_);
    auto it = layer_cache_.find(i);
    if (it != layer_cache_.end()) {
      if (n_layers_ > 0) prefetch_layer_once((i + 1) % n_layers_);
      return it->second;
    }
  }
  const std::string p = "blk." + std::to_string(i);
  LayerWeights w;
  auto dense_opt = [&](const char* suffix) -> DenseRef {
    auto d = load_dense(p + suffix);
    return d.ok() ? d.value() : DenseRef{};
  };
  auto mm_opt = [&](const char* suffix) -> MatmulWeight {
    auto m = load_matmul(p + suffix);
    return m.ok() ? m.value() : MatmulWeight{};
  };
  auto norm = load_dense(p + ".attn_norm.weight");
  if (!norm.ok()) return norm.error();
  w.attn_norm = norm.value();
  w.wq = mm_opt(".attn_q.weight");
  w.wk = mm_opt(".attn_k.weight");
  w.wv = mm_opt(".attn_v.weight");
  w.attn_output = mm_opt(".attn_output.weight");
  if (!w.attn_output) w.attn_output = mm_opt(".attn_out.weight");
  if (!w.attn_output) w.attn_output = mm_opt(".ssm_out.weight");
  w.attn_qkv = mm_opt(".attn_qkv.weight");
  w.attn_gate = mm_opt(".attn_gate.weight");
  w.q_bias = dense_opt(".attn_q.bias");
  w.k_bias = dense_opt(".attn_k.bias");
  w.v_bias = dense_opt(".attn_v.bias");
  w.attn_norm_bias = dense_opt(".attn_norm.bias");
  w.ffn_norm_bias = dense_opt(".ffn_norm.bias");
  w.attn_output_bias = dense_opt(".attn_output.bias");
  w.q_norm = dense_opt(".attn_q_norm.weight");
  w.k_norm = dense_opt(".attn_k_norm.weight");
  w.post_attn_norm = dense_opt(".post_attention_norm.weight");
  w.post_ffw_norm = dense_opt(".post_ffw_norm.weight");
  w.ssm_alpha = dense_opt(".ssm_alpha.weight");
  w.ssm_beta = dense_opt(".ssm_beta.weight");
  w.ssm_conv1d = dense_opt(".ssm_conv1d.weight");
  w.ssm_dt_bias = dense_opt(".ssm_dt.bias");
  w.ssm_norm = dense_opt(".ssm_norm.weight");
  w.ssm_a = dense_opt(".ssm_a");
  if (n_layers_ > 0) prefetch_layer_once((i + 1) % n_layers_);
  // A file with a separate ffn_norm keeps post_attention_norm as a sandwich
  // norm; otherwise post_attention_norm is the pre-FFN norm.
  auto fn = load_dense(p + ".ffn_norm.weight");
  if (fn.ok()) {
    w.ffn_norm = fn.value();
  } else if (w.post_attn_norm) {
    w.ffn_norm = w.post_attn_norm;
    w.post_attn_norm = DenseRef{};
  } else {
    return fn.error();
  }
  w.w_gate = mm_opt(".ffn_gate.weight");
  w.w_up = mm_opt(".ffn_up.weight");
  w.w_down = mm_opt(".ffn_down.weight");
  w.w_gate_bias = dense_opt(".ffn_gate.bias");
  w.w_up_bias = dense_opt(".ffn_up.bias");
  w.w_down_bias = dense_opt(".ffn_down.bias");
  w.router = mm_opt(".ffn_gate_inp.weight");
  std::lock_guard<std::mutex> lock(cache_mu_);
  layer_cache_.emplace(i, w);
  return w;
}

}  // namespace quarn
