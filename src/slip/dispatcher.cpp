/*
 * Runs one decoder layer: it advises the weight streamer of run.layer, then forwards each added
 * unit in order, or calls forward_layer alone when no unit was added. StandardLayerUnit wraps that
 * same call.
 */
#include "slip/dispatcher.h"

#include <string>

#include "model/blocks.h"

namespace quarn {

Status StandardLayerUnit::forward(const Architecture& arch, LayerRun& run) { return forward_layer(arch, run); }

SlipDispatcher::SlipDispatcher(const Architecture* arch, WeightStreamer* streamer)
    : arch_(arch), streamer_(streamer) {}

Status SlipDispatcher::execute_layer(LayerRun& run) {
  if (streamer_ == nullptr) return Error("SlipDispatcher: No WeightStreamer connected");
  QUARN_CHECK(arch_ != nullptr, "SlipDispatcher without a model");
  streamer_->advise_layer(run.layer);
  if (units_.empty()) return forward_layer(*arch_, run);
  for (auto& u : units_) {
    Status st = u->forward(*arch_, run);
    // The first failing unit ends the layer, and later units do not run.
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

}  // namespace quarn
