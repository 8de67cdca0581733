// One decoder layer over a chunk of hidden states, for the attention
// architectures: norm, projections, rotary embedding, grouped-query attention
// over the layer's cache, output projection, residual, norm, feed-forward,
// residual. The hidden states are updated in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/thread_pool.h"
#include "kv_cache/kv_cache.h"
#include "loader/model_config.h"
#include "model/projection.h"
#include "ops/rope.h"
#include "util/result.h"
#include "weight_streamer/weight_streamer.h"

namespace quarn::kernels {
class ThreadPool;
}

namespace quarn {

// How this model computes what the configuration alone does not say.
struct LayerArithmetic {
  ops::RopePairing pairing = ops::RopePairing::Adjacent;
  ops::RopeParams rope;
  float attn_scale = 0.0f;  // 0: 1/sqrt(head_dim)
  bool gelu_f16 = true;     // GELU through the f16 table, as the reference does
};

// Scratch buffers sized for the largest chunk; reused by every layer.
struct LayerScratch {
  size_t capacity = 0;  // tokens
  std::vector<float> xn, q, attn, proj, gate, up, kv_tmp;
  void ensure(size_t n_tokens, const ModelConfig& cfg, size_t q_width, size_t kv_width);
};

struct LayerContext {
  const ModelConfig* config = nullptr;
  const LayerArithmetic* arith = nullptr;
  ops::RopeFreqCache* rope_cache = nullptr;
  ops::DualRopeCache* dual_rope = nullptr;
  kernels::ThreadPool* pool = nullptr;
  Projector* projector = nullptr;
  LayerScratch* scratch = nullptr;
};

// x: n_tokens rows of hidden_size floats, at positions pos0 .. pos0+n-1;
// the layer's keys and values are appended to `cache`.
Status forward_layer(size_t layer, float* x, size_t n_tokens, const LayerWeights& w, KvCache& cache,
                     uint64_t pos0, const LayerContext& ctx);

}  // namespace quarn
