// Runs one decoder layer at a time for the model step: advises the kernel to
// read the layer's weights (and the next layer's) ahead of use, then runs the
// layer units, the standard unit being the family's decoder layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/arch.h"
#include "util/result.h"
#include "weight_streamer/weight_streamer.h"

namespace quarn {

class LayerUnit {
 public:
  virtual ~LayerUnit() = default;
  virtual Status forward(const Architecture& arch, LayerRun& run) = 0;
  virtual std::unique_ptr<LayerUnit> clone() const = 0;
};

// The family's decoder layer.
class StandardLayerUnit final : public LayerUnit {
 public:
  Status forward(const Architecture& arch, LayerRun& run) override;
  std::unique_ptr<LayerUnit> clone() const override { return std::make_unique<StandardLayerUnit>(); }
};

class SlipDispatcher {
 public:
  SlipDispatcher(const Architecture* arch, WeightStreamer* streamer);
  void add_unit(std::unique_ptr<LayerUnit> u) { units_.push_back(std::move(u)); }
  void connect(WeightStreamer* s) { streamer_ = s; }

  // Runs layer run.layer over run.n tokens.
  Status execute_layer(LayerRun& run);

 private:
  const Architecture* arch_;
  WeightStreamer* streamer_;
  std::vector<std::unique_ptr<LayerUnit>> units_;
};

}  // namespace quarn
