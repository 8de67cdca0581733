// Runs one decoder layer at a time for the generation loop: streams the
// layer's weights (views of the mapped file plus read-ahead advice) and runs
// the layer units on them, the standard unit being the decoder layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kv_cache/kv_cache.h"
#include "model/forward_layer.h"
#include "util/result.h"
#include "weight_streamer/weight_streamer.h"

namespace quarn {

struct LayerCall {
  size_t layer = 0;
  float* x = nullptr;  // n_tokens rows of hidden_size, updated in place
  size_t n_tokens = 0;
  uint64_t pos0 = 0;
  const LayerWeights* weights = nullptr;
  KvCache* cache = nullptr;
  const LayerContext* ctx = nullptr;
};

class LayerUnit {
 public:
  virtual ~LayerUnit() = default;
  virtual Status forward(const LayerCall& call) = 0;
  virtual std::unique_ptr<LayerUnit> clone() const = 0;
};

// The decoder layer of the attention architectures.
class StandardLayerUnit final : public LayerUnit {
 public:
  Status forward(const LayerCall& call) override;
  std::unique_ptr<LayerUnit> clone() const override { return std::make_unique<StandardLayerUnit>(); }
};

class SlipDispatcher {
 public:
  SlipDispatcher(const ModelConfig* config, WeightStreamer* streamer);
  void add_unit(std::unique_ptr<LayerUnit> u) { units_.push_back(std::move(u)); }
  void connect(WeightStreamer* s) { streamer_ = s; }

  Status execute_layer(size_t layer, float* x, size_t n_tokens, KvCache& cache, uint64_t pos0,
                       const LayerContext& ctx);

 private:
  const ModelConfig* config_;
  WeightStreamer* streamer_;
  std::vector<std::unique_ptr<LayerUnit>> units_;
};

}  // namespace quarn
