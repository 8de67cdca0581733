#include "slip/dispatcher.h"

#include <string>

namespace quarn {

Status StandardLayerUnit::forward(const LayerCall& c) {
  if (c.weights == nullptr) return Error("weights missing in StandardLayerUnit");
  return forward_layer(c.layer, c.x, c.n_tokens, *c.weights, *c.cache, c.pos0, *c.ctx);
}

SlipDispatcher::SlipDispatcher(const ModelConfig* config, WeightStreamer* streamer)
    : config_(config), streamer_(streamer) {}

Status SlipDispatcher::execute_layer(size_t layer, float* x, size_t n_tokens, KvCache& cache, uint64_t pos0,
                                     const LayerContext& ctx) {
  if (streamer_ == nullptr) return Error("SlipDispatcher: No WeightStreamer connected");
  auto w = streamer_->load_layer_weights(layer);
  if (!w.ok()) return w.error();
  LayerCall call{layer, x, n_tokens, pos0, &w.value(), &cache, &ctx};
  if (units_.empty()) {
    Status st = forward_layer(layer, x, n_tokens, w.value(), cache, pos0, ctx);
    if (!st.ok()) return Error("Layer " + std::to_string(layer) + " execution failed: " + st.error().text);
    return st;
  }
  for (auto& u : units_) {
    Status st = u->forward(call);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

}  // namespace quarn
