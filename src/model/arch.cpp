/*
 * Binds a model file's named tensors into an Architecture, checking each tensor's shape and type
 * as it is bound. bind_architecture picks the family from the architecture name, checks the layer
 * count, width and vocabulary against what the file holds, then hands a StreamerBinder to the
 * family's load. The helpers here bind the pieces many families share: output head, attention,
 * feed-forward, experts and rope settings. TensorBinder keeps only the first failure and returns
 * empty weights after it, so a loader can bind many tensors in a row and check the status once.
 * Every tensor in the file must end up bound, or the load is refused.
 */
#include "model/arch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ops/attention.h"
#include "util/text.h"

namespace quarn {

namespace {

// Renders dims as "{4096, 32000}" for error messages.
std::string dims_text(const std::vector<uint64_t>& d) {
  std::string s = "{";
  for (size_t i = 0; i < d.size(); ++i) s += (i ? ", " : "") + std::to_string(d[i]);
  return s + "}";
}

// The stored dims with trailing 1s dropped (a vector stored as {n, 1}).
std::vector<uint64_t> squeezed(const std::vector<uint64_t>& d) {
  std::vector<uint64_t> s = d;
  while (s.size() > 1 && s.back() == 1) s.pop_back();
  return s;
}

}  // namespace

// ---- binders ----

void TensorBinder::fail(const std::string& message) {
  // Keeps only the first error, so the message names the first tensor that failed.
  if (status_.ok()) status_ = Error(message);
}

// On failure this records the error and returns an empty weight, so the caller keeps binding and
// checks status() once at the end. vector and experts below follow the same pattern.
MatmulWeight TensorBinder::matrix(const std::string& name, uint64_t in, uint64_t out, Need need) {
  auto r = bind_matrix(name, in, out, need);
  if (!r.ok()) {
    fail(r.error().text);
    return {};
  }
  return r.value();
}

MatmulWeight TensorBinder::experts(const std::string& name, uint64_t in, uint64_t out, uint64_t n_expert, Need need) {
  auto r = bind_experts(name, in, out, n_expert, need);
  if (!r.ok()) {
    fail(r.error().text);
    return {};
  }
  return r.value();
}

DenseRef TensorBinder::vector(const std::string& name, uint64_t n, Need need) {
  auto r = bind_vector(name, n, need);
  if (!r.ok()) {
    fail(r.error().text);
    return {};
  }
  return r.value();
}

// Only checks whether the name exists. The second argument is ignored, and the lookup does not
// mark the tensor as used.
bool StreamerBinder::present(const std::string& name, bool) const { return streamer_.find(name) != nullptr; }

// Lists the file's tensors that no bind call found, in the streamer's order. bind_architecture
// refuses the file if this list is not empty.
std::vector<std::string> StreamerBinder::unused() const {
  std::vector<std::string> out;
  for (const TensorEntry& e : streamer_.tensors())
    if (!used_.count(e.name)) out.push_back(e.name);
  return out;
}

Result<MatmulWeight> StreamerBinder::bind_dims(const std::string& name, const std::vector<uint64_t>& want, Need need) {
  const TensorEntry* e = streamer_.find(name);
  if (e == nullptr) {
    // An absent tensor that is not Required yields an empty weight rather than an error. Usual and
    // Optional are treated alike here.
    if (need != Need::Required) return MatmulWeight{};
    return Error("tensor " + name + " is missing");
  }
  // A tensor counts as used as soon as it is found, even when the shape or type check below then
  // fails.
  used_.insert(name);
  // Trailing 1s are ignored on both sides, so a wanted {in, out} matches a stored {in, out, 1}.
  if (squeezed(e->dims) != squeezed(want))
    return Error(name + " has shape " + dims_text(e->dims) + ", expected " + dims_text(want));
  // A null type means this build has no reader for the entry's type_code, so the code is reported
  // as a number.
  if (!e->type)
    return Error(name + " has tensor type code " + std::to_string(e->type_code) + ", which this build cannot read");
  auto m = streamer_.load_matmul(name);
  if (!m.ok()) return m.error();
  return m.value();
}

Result<MatmulWeight> StreamerBinder::bind_matrix(const std::string& name, uint64_t in, uint64_t out, Need need) {
  return bind_dims(name, {in, out}, need);
}

Result<MatmulWeight> StreamerBinder::bind_experts(const std::string& name, uint64_t in, uint64_t out,
                                                  uint64_t n_expert, Need need) {
  return bind_dims(name, {in, out, n_expert}, need);
}

Result<DenseRef> StreamerBinder::bind_vector(const std::string& name, uint64_t n, Need need) {
  const TensorEntry* e = streamer_.find(name);
  if (e == nullptr) {
    if (need != Need::Required) return DenseRef{};
    return Error("tensor " + name + " is missing");
  }
  used_.insert(name);
  if (squeezed(e->dims) != std::vector<uint64_t>{n})
    return Error(name + " has shape " + dims_text(e->dims) + ", expected " + dims_text({n}));
  if (!e->type)
    return Error(name + " has tensor type code " + std::to_string(e->type_code) + ", which this build cannot read");
  auto d = streamer_.load_dense(name);
  if (!d.ok()) return d.error();
  // After loading, the element count is checked against n as well.
  if (d->n != n) return Error(name + " holds " + std::to_string(d->n) + " values, expected " + std::to_string(n));
  return d.value();
}

// ---- shared load helpers ----

void Architecture::bind_residual_heads(TensorBinder& b) {
  // Binds heads j = 0, 1, ... up to kMaxResidualDraftHeads while mtp_head.j.weight0 and weight1
  // both exist. The first j with neither ends the list, and a j with only one of the pair fails
  // the load.
  for (size_t j = 0; j < kMaxResidualDraftHeads; ++j) {
    const std::string pre = "mtp_head." + std::to_string(j) + ".";
    const bool has0 = b.present(pre + "weight0", false), has1 = b.present(pre + "weight1", false);
    if (!has0 && !has1) break;  // heads are numbered from 0 without gaps
    if (has0 != has1) {
      b.fail("tensor " + pre + (has0 ? "weight1" : "weight0") + " is missing beside " + pre +
             (has0 ? "weight0" : "weight1"));
      return;
    }
    ResidualDraftHead h;
    h.w0 = b.matrix(pre + "weight0", n_embd, n_embd, Need::Optional);
    h.w1 = b.matrix(pre + "weight1", n_embd, n_embd, Need::Optional);
    // A present tensor can still fail its shape check; the failure is already recorded, so stop
    // without pushing a half-bound head.
    if (!h.w0 || !h.w1) return;
    draft_heads.push_back(h);
  }
}

void Architecture::bind_classifier(TensorBinder& b, uint64_t n_out) {
  // Each classifier layer is bound only when its weight is present, and its bias is then optional.
  if (b.present("cls.weight", false)) {
    head.cls = b.matrix("cls.weight", n_embd, n_embd, Need::Optional);
    head.cls_b = b.vector("cls.bias", n_embd, Need::Optional);
  }
  if (b.present("cls.output.weight", false)) {
    head.cls_out = b.matrix("cls.output.weight", n_embd, n_out, Need::Optional);
    head.cls_out_b = b.vector("cls.output.bias", n_out, Need::Optional);
  }
}

// The output count is the length of the output_labels array when that length is in 1..4096;
// otherwise there is a single output.
uint64_t classifier_outputs(const ModelConfig& c, const MetadataMap& m) {
  const MetaValue* v = m.find(c.arch_name + ".classifier.output_labels");
  if (v != nullptr && v->kind() == MetaValue::Kind::ArrayLen) {
    const uint64_t n = std::get<ArrayLen>(v->v).n;
    if (n > 0 && n <= 4096) return n;
  }
  return 1;
}

void Architecture::bind_encoder_embeddings(const ModelConfig& c, const MetadataMap& m, TensorBinder& b,
                                           bool positions) {
  head.final_norm = NormKind::LayerNorm;
  head.token_embd = b.matrix("token_embd.weight", n_embd, n_vocab);
  // The type count falls back to 2 when the key is missing, is 0, or is above 65536.
  uint64_t types = meta_uint(m, "tokenizer.ggml.token_type_count").value_or(2);
  if (types == 0 || types > 65536) types = 2;
  head.token_types = b.matrix("token_types.weight", n_embd, types, Need::Usual);
  // Only some encoders have an absolute position table; it has max_seq_len columns.
  if (positions) head.position_embd = b.matrix("position_embd.weight", n_embd, c.max_seq_len);
  head.embd_norm = b.vector("token_embd_norm.weight", n_embd);
  head.embd_norm_b = b.vector("token_embd_norm.bias", n_embd, Need::Usual);
}

bool Architecture::encoder_causal(const ModelConfig& c, const MetadataMap& m) const {
  const MetaValue* v = m.find(prefix(c) + "attention.causal");
  // The encoder is causal only when the key holds a Bool set to true. A missing key or a key of
  // another kind means it is not causal.
  return v != nullptr && v->kind() == MetaValue::Kind::Bool && std::get<bool>(v->v);
}

void Architecture::bind_head(TensorBinder& b, NormKind final_norm, Output output, Need output_bias) {
  head.final_norm = final_norm;
  head.token_embd = b.matrix("token_embd.weight", n_embd, n_vocab);
  head.output_norm = b.vector("output_norm.weight", n_embd);
  if (final_norm == NormKind::LayerNorm) head.output_norm_b = b.vector("output_norm.bias", n_embd);
  // TiedOnly never looks for output.weight, Own requires it, and any other choice makes it Usual.
  // Whenever none was bound, the output projection reuses the token embedding.
  if (output != Output::TiedOnly)
    head.output = b.matrix("output.weight", n_embd, n_vocab, output == Output::Own ? Need::Required : Need::Usual);
  if (!head.output) head.output = head.token_embd;
  head.output_b = b.vector("output.bias", n_vocab, output_bias);
}

void Architecture::bind_attention(TensorBinder& b, size_t il, LayerWeights& w, const LayerPlan& p,
                                  uint64_t d, Need bias, bool usual_fused, bool fused_allowed, Need output_bias) {
  const std::string pre = "blk." + std::to_string(il) + ".";
  // For example, 32 heads, 8 KV heads and head_dim 128 give q = 4096 and kv = 1024, so a fused qkv
  // tensor must have 6144 columns.
  const uint64_t q = uint64_t{p.n_head} * p.head_dim, kv = uint64_t{p.n_head_kv} * p.head_dim;
  // The fused qkv tensor is used when the family allows it and the file has it; otherwise three
  // separate projections are bound.
  if (fused_allowed && b.present(pre + "attn_qkv.weight", usual_fused)) {
    w.attn_qkv = b.matrix(pre + "attn_qkv.weight", d, q + 2 * kv);
    // For the fused tensor, a Required bias is downgraded to Usual.
    w.qkv_bias = b.vector(pre + "attn_qkv.bias", q + 2 * kv, bias == Need::Required ? Need::Usual : bias);
  } else {
    w.wq = b.matrix(pre + "attn_q.weight", d, q);
    w.wk = b.matrix(pre + "attn_k.weight", d, kv);
    w.wv = b.matrix(pre + "attn_v.weight", d, kv);
    w.q_bias = b.vector(pre + "attn_q.bias", q, bias);
    w.k_bias = b.vector(pre + "attn_k.bias", kv, bias);
    w.v_bias = b.vector(pre + "attn_v.bias", kv, bias);
  }
  w.attn_output = b.matrix(pre + "attn_output.weight", q, d);
  w.attn_output_bias = b.vector(pre + "attn_output.bias", d, output_bias);
}

void Architecture::bind_gated_ffn(TensorBinder& b, size_t il, LayerWeights& w, uint64_t ff, bool usual_fused,
                                  bool fused_allowed) {
  const std::string pre = "blk." + std::to_string(il) + ".";
  // The test is inverted: the fused layout is chosen when ffn_gate.weight is absent. In that case
  // ffn_up holds 2 * ff columns, gate and up together.
  if (fused_allowed && !b.present(pre + "ffn_gate.weight", !usual_fused)) {
    w.w_up = b.matrix(pre + "ffn_up.weight", n_embd, 2 * ff);
    w.ffn_fused_gate_up = true;
  } else {
    w.w_gate = b.matrix(pre + "ffn_gate.weight", n_embd, ff);
    w.w_up = b.matrix(pre + "ffn_up.weight", n_embd, ff);
  }
  w.w_down = b.matrix(pre + "ffn_down.weight", ff, n_embd);
}

Status Architecture::bind_experts(TensorBinder& b, size_t il, LayerWeights& w, LayerPlan& p, uint64_t n_expert,
                                  uint64_t n_used, uint64_t ff, bool gate_optional) {
  // Counts are checked before they are narrowed to uint32_t: 1..4096 experts, 1..n_expert of them
  // used, and a nonzero width.
  if (n_expert == 0 || n_expert > 4096) return Error("expert_count = " + std::to_string(n_expert) + " is not usable");
  if (n_used == 0 || n_used > n_expert)
    return Error("expert_used_count = " + std::to_string(n_used) + " does not fit " + std::to_string(n_expert) + " experts");
  if (ff == 0) return Error("the expert feed-forward width is 0");
  p.n_expert = static_cast<uint32_t>(n_expert);
  p.n_expert_used = static_cast<uint32_t>(n_used);
  const std::string pre = "blk." + std::to_string(il) + ".";
  w.router = b.matrix(pre + "ffn_gate_inp.weight", n_embd, n_expert);
  if (b.present(pre + "ffn_gate_up_exps.weight", false)) {
    // Gate and up fused: per expert, ff gate rows then ff up rows.
    w.up_exps = b.experts(pre + "ffn_gate_up_exps.weight", n_embd, 2 * ff, n_expert);
    w.exps_fused_gate_up = true;
  } else {
    // When gate_optional is set, a missing gate is accepted and gate_exps stays empty.
    w.gate_exps = b.experts(pre + "ffn_gate_exps.weight", n_embd, ff, n_expert,
                            gate_optional ? Need::Usual : Need::Required);
    w.up_exps = b.experts(pre + "ffn_up_exps.weight", n_embd, ff, n_expert);
  }
  w.down_exps = b.experts(pre + "ffn_down_exps.weight", ff, n_embd, n_expert);
  return Status::Ok();
}

void Architecture::bind_shared_expert(TensorBinder& b, size_t il, LayerWeights& w, uint64_t ff) {
  const std::string pre = "blk." + std::to_string(il) + ".";
  // The shared expert's gate input has a single output column.
  w.shexp_gate_inp = b.matrix(pre + "ffn_gate_inp_shexp.weight", n_embd, 1);
  w.shexp_gate = b.matrix(pre + "ffn_gate_shexp.weight", n_embd, ff);
  w.shexp_up = b.matrix(pre + "ffn_up_shexp.weight", n_embd, ff);
  w.shexp_down = b.matrix(pre + "ffn_down_shexp.weight", ff, n_embd);
}

Status Architecture::default_plan(const ModelConfig& c, LayerPlan& p) {
  if (c.n_heads == 0 || c.n_heads > 4096) return Error("attention.head_count = " + std::to_string(c.n_heads) + " is not usable");
  // KV heads must divide the query heads. 32 and 8 pass, giving 4 query heads per KV head, while
  // 32 and 6 are refused.
  if (c.n_kv_heads == 0 || c.n_kv_heads > c.n_heads || c.n_heads % c.n_kv_heads != 0)
    return Error("attention.head_count_kv = " + std::to_string(c.n_kv_heads) + " does not divide the " +
                 std::to_string(c.n_heads) + " query heads");
  if (c.head_dim == 0 || c.head_dim > 4096) return Error("attention.key_length = " + std::to_string(c.head_dim) + " is not usable");
  p.n_head = static_cast<uint32_t>(c.n_heads);
  p.n_head_kv = static_cast<uint32_t>(c.n_kv_heads);
  p.head_dim = static_cast<uint32_t>(c.head_dim);
  p.attn_scale = ops::attention_scale(c.head_dim);
  return Status::Ok();
}

ops::RopeParams Architecture::rope_params(const ModelConfig& c, const MetadataMap& m, uint32_t n_rot,
                                          double base) const {
  const std::string p = prefix(c);
  ops::RopeParams r;
  // An odd rotation width is rounded down to even, since rope rotates dimensions in pairs: 65
  // becomes 64.
  r.n_rot = n_rot & ~1u;
  r.base = base;
  std::string type = meta_str(m, p + "rope.scaling.type").value_or("linear");
  double factor = meta_float(m, p + "rope.scaling.factor").value_or(0.0);
  // The factor comes from rope.scaling.factor, else from rope.scale_linear. A factor of 4 gives
  // freq_scale 0.25, unless the type is "none".
  if (factor == 0.0) factor = meta_float(m, p + "rope.scale_linear").value_or(0.0);
  if (type != "none" && factor > 0.0) r.freq_scale = static_cast<float>(1.0 / factor);
  r.attn_factor = static_cast<float>(meta_float(m, p + "rope.scaling.attn_factor").value_or(1.0));
  if (type == "yarn") {
    r.ext_factor = 1.0f;
    // YaRN keeps the original context length, which falls back to max_seq_len when the key is
    // missing.
    r.n_ctx_orig = static_cast<uint32_t>(
        meta_uint(m, p + "rope.scaling.original_context_length").value_or(c.max_seq_len));
    // The rotation itself multiplies cos and sin by 1 + 0.1 ln(factor).
  }
  return r;
}

std::vector<float> Architecture::rope_freqs(TensorBinder& b, const std::string& name, uint32_t n_rot, Need need) {
  // There is one factor per rotated pair, so n_rot 128 needs a 64-value vector. An empty result
  // means no factors were bound.
  DenseRef f = b.vector(name, n_rot / 2, need);
  if (!f) return {};
  return std::vector<float>(f.data, f.data + f.n);
}

std::string Architecture::rope_summary(const ops::RopeParams& p, ops::RopePairing pairing) const {
  char buf[160];
  std::snprintf(buf, sizeof buf, "rope=%s n_rot=%u \xCE\xB8=%.0f", pairing == ops::RopePairing::Adjacent ? "norm" : "neox",
                p.n_rot, p.base);
  std::string s = buf;
  if (p.freq_scale != 1.0f) {
    // For example, freq_scale 0.25 prints as " scale=1/4".
    std::snprintf(buf, sizeof buf, " scale=1/%g", 1.0 / p.freq_scale);
    s += buf;
  }
  if (p.ext_factor != 0.0f) s += " yarn";
  if (!p.freq_factors.empty()) s += " freq_factors";
  if (p.attn_factor != 1.0f) {
    std::snprintf(buf, sizeof buf, " attn_factor=%.4f", p.attn_factor);
    s += buf;
  }
  return s;
}

// ---- loading a file's family ----

Result<std::unique_ptr<Architecture>> bind_architecture(const ModelConfig& c, const MetadataMap& meta,
                                                        WeightStreamer& streamer, uint64_t n_tokens,
                                                        const LoadOptions& opt) {
  const std::string& arch = c.arch_name;
  // Every refusal is prefixed with the architecture name as the file spells it.
  auto refuse = [&](const std::string& why) { return Error(arch + ": " + why); };
  std::string lname = lower_for_match(arch);
  std::unique_ptr<Architecture> a = make_architecture(lname);
  if (!a) {
    // An unrecognised name gets a family-specific reason if one exists; otherwise the error lists
    // every family this build runs.
    std::string_view why = unsupported_reason(lname);
    if (!why.empty()) return refuse(std::string(why));
    std::string known;
    for (std::string_view f : known_families()) known += (known.empty() ? "" : ", ") + std::string(f);
    return Error("unknown architecture '" + arch + "': this build runs " + known);
  }
  if (c.n_layers == 0) return refuse("block_count is 0: the file has no layers");
  if (c.n_layers > 4096) return refuse("block_count = " + std::to_string(c.n_layers) + " is not a plausible layer count");
  if (c.hidden_size == 0 || c.hidden_size > (1u << 20))
    return refuse("embedding_length = " + std::to_string(c.hidden_size) + " is not usable");
  const TensorEntry* embd = streamer.find("token_embd.weight");
  if (embd == nullptr) return refuse("tensor token_embd.weight is missing");
  // Every layer has tensors of its own: a block count past the file's last
  // layer is refused here, before thousands of absent tensors are looked up.
  uint64_t layers_in_file = 0;
  // Layer numbers are parsed from names of the form blk.<digits>. followed by more text, with at
  // most 8 digits (positions 4 to 11). For example, blk.31.attn_q.weight gives 32 layers.
  for (const TensorEntry& t : streamer.tensors()) {
    if (t.name.compare(0, 4, "blk.") != 0) continue;
    uint64_t i = 0;
    size_t p = 4;
    while (p < t.name.size() && p < 12 && t.name[p] >= '0' && t.name[p] <= '9') i = i * 10 + uint64_t(t.name[p++] - '0');
    if (p > 4 && p < t.name.size() && t.name[p] == '.') layers_in_file = std::max(layers_in_file, i + 1);
  }
  if (c.n_layers > layers_in_file)
    return refuse("block_count = " + std::to_string(c.n_layers) + " but the file holds tensors of " +
                  std::to_string(layers_in_file) + " layers");
  // The vocabulary is the token list; files without one take the embedding rows.
  uint64_t n_vocab = n_tokens;
  // The embedding's dims are {n_embd, n_vocab}, matching how bind_head binds it, so dims[1] is the
  // vocabulary size.
  if (n_vocab == 0 && embd->dims.size() >= 2) n_vocab = embd->dims[1];
  if (n_vocab == 0) return refuse("the file has no vocabulary");
  a->n_embd = c.hidden_size;
  a->n_vocab = n_vocab;
  a->eps = c.norm_eps;
  StreamerBinder b(streamer);
  Status st = a->load(c, meta, b, opt);
  if (!st.ok()) return refuse(st.error().text);
  // Draft heads and the classifier are skipped once any error is recorded.
  if (b.status().ok()) a->bind_residual_heads(b);
  if (b.status().ok()) a->bind_classifier(b, classifier_outputs(c, meta));
  if (!b.status().ok()) return refuse(b.status().error().text);
  auto unused = b.unused();
  // Any tensor left unbound means the file does not fit the family's layout. Only the first name
  // is reported, with a count of the rest.
  if (!unused.empty()) {
    std::string why = "tensor " + unused.front() + " is not part of the " + std::string(a->family()) + " layout";
    if (unused.size() > 1) why += " (" + std::to_string(unused.size() - 1) + " more unused tensors)";
    return refuse(why);
  }
  // The planned layers plus n_extra_blocks must equal block_count, and each planned layer must
  // have its weights.
  if (a->plan.size() + a->n_extra_blocks != c.n_layers || a->layers.size() != a->plan.size())
    return refuse("internal: the plan does not cover every layer");
  return a;
}

}  // namespace quarn
