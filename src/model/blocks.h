// The blocks decoder layers are made of. A family's layer (src/model/archs/)
// is a straight-line sequence of these calls on a LayerRun: norms into the
// scratch rows, attention and feed-forward into their output rows, and the
// residual adds.
#pragma once

#include <cstddef>
#include <vector>

#include "model/arch.h"
#include "util/result.h"

namespace quarn {

// Scratch buffers sized for the largest chunk; reused by every layer.
struct LayerScratch {
  // Rows of n_embd the families use: normalised inputs and block outputs.
  std::vector<float> xn, xn2, a, f;
  // Inside the blocks: projections, new keys and values (before they are
  // stored in the cache's type), attention output, feed-forward hidden.
  std::vector<float> q, k, v, attn, gate, up;
  // Mixture of experts: router scores, the chosen experts and weights per
  // token, rows gathered per expert, and each (token, slot) result.
  std::vector<float> moe_scores, moe_weights, moe_x, moe_y;
  std::vector<uint32_t> moe_ids, moe_rows;
  std::vector<float> moe_h;
  std::vector<MatmulWeight> moe_views;
  std::vector<const MatmulWeight*> moe_ws;
  std::vector<float*> moe_ys;
  // Gated DeltaNet: q|k|v projections (after room for the conv state when
  // one sequence runs), a sequence's conv window (state rows then its rows),
  // convolved q|k|v, z gate, beta and decay per head, head outputs.
  std::vector<float> dn_win, dn_qkv, dn_u, dn_z, dn_beta, dn_g, dn_o;
  // Per-layer embeddings: every layer's input for the chunk (made at layer
  // 0, read by each layer), and one token's embedding row.
  std::vector<float> ple, ple_tmp;
  // Sizes the family rows for n tokens of width d.
  void rows(size_t n, size_t d);
};

namespace blocks {

enum class Act { SiLU, GeLU };

// y = RMSNorm(x) * w, over r.n rows.
void rms_norm(const LayerRun& r, const DenseRef& w, const float* x, float* y);
// y = LayerNorm(x) * w + b, over r.n rows (b may be empty).
void layer_norm(const LayerRun& r, const DenseRef& w, const DenseRef& b, const float* x, float* y);
// In place: y = RMSNorm(y) * w (the post-norms of sandwich layers).
void post_norm(const LayerRun& r, const DenseRef& w, float* y);

// Self-attention on the normalised rows xn, by the layer's plan: q/k/v
// (fused or separate, with biases), per-head q/k norms when the weights have
// them, rotary embedding, the keys and values appended to the cache, scaled
// (and soft-capped, windowed) attention, the output projection (+ bias).
// Writes r.n rows of n_embd to out.
Status attention(LayerRun& r, const float* xn, float* out);

// Self-attention of an encoder pass: q/k/v projections (fused or separate,
// with biases) over all r.n rows at once, then attention within each text
// of r.seqs (positions from 0 in each; rotary embedding when the plan has
// one; every token sees its whole text unless the plan is causal), the
// output projection (+ bias). Keeps no cache.
Status encoder_attention(LayerRun& r, const float* xn, float* out);

// Gated feed-forward: down(act(gate(x)) * up(x)) with separate gate and up
// or one fused [gate | up] projection; biases when present.
Status gated_ffn(LayerRun& r, Act act, const float* xn, float* out);

// Routing of one token over n experts: softmax of the scores, the k largest
// (equal ones in ascending id order), their probabilities divided by their
// sum (at least 2^-14, the smallest normal f16). ids and weights get k values.
void route_softmax_topk(const float* scores, size_t n, size_t k, uint32_t* ids, float* weights);

// Mixture-of-experts feed-forward of the layer's plan: each token's k
// experts (route_softmax_topk over the router's scores), each expert
// down(act(gate(x)) * up(x)) read in place from its slice of the stacked
// tensors, the results summed with the routing weights in rank order.
// Tokens are grouped by expert, so each chosen expert is read once per call.
// Gate and up may be one fused tensor; a layer with a shared expert adds
// sigmoid(its gate . x) times its SwiGLU output. The router reads
// `router_in` when given (else xn); a layer with per-expert output scales
// (down_exps_scale) multiplies each expert's result by its scale.
Status moe_ffn(LayerRun& r, Act act, const float* xn, float* out, const float* router_in = nullptr);

// Gated DeltaNet token mixer of a linear-attention layer (the layer's plan
// gives its geometry, the cache its recurrent state): the fused q|k|v
// projection through the short causal convolution (SiLU), L2-normalised q
// and k, decay exp(softplus(alpha + dt_bias) * a) and beta = sigmoid(beta),
// the delta-rule update of each value head's state matrix token by token,
// the output read from the updated state, then RMSNorm(o) * ssm_norm *
// silu(z) per head and ssm_out. Writes r.n rows of n_embd to out.
Status delta_net(LayerRun& r, const float* xn, float* out);

// Plain feed-forward: down(gelu(up(x) + b_up)) + b_down.
Status gelu_mlp(LayerRun& r, const float* xn, float* out);

// x += y over r.n rows.
void add(LayerRun& r, const float* y);

}  // namespace blocks

// Runs layer r.layer of the family (the layer unit of the dispatcher).
Status forward_layer(const Architecture& arch, LayerRun& r);

}  // namespace quarn
