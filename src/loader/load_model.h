// Reading a model file's header into what the engine needs: metadata,
// tensor index, tokenizer, configuration and the optional features (draft
// head, dual RoPE, thinking tokens). Tensor data is never read here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "loader/model_config.h"
#include "tensor/types.h"
#include "tokenizer/tokenizer.h"
#include "util/result.h"

namespace quarn {

struct TensorIndexEntry {
  std::string name;
  std::vector<uint64_t> dims;  // file order
  uint64_t offset = 0;         // absolute
  uint64_t byte_size = 0;
  std::optional<TensorType> type;  // empty for a code quarn does not know
  uint32_t type_code = 0;
};

struct SpecialTokenThinking {
  std::vector<uint32_t> start_ids, end_ids;
};

struct LoadedModel {
  ModelConfig config;
  Tokenizer tokenizer;
  MetadataMap metadata;
  std::unordered_map<std::string, TensorIndexEntry> tensors;
  std::optional<SpecialTokenThinking> thinking;
  std::optional<DualRopeParams> dual_rope;
  std::optional<std::string> mtp_head;
  bool prism = false;  // read by the compatibility reader
  int fd = -1;         // the loader's descriptor; owned
  LoadedModel() = default;
  LoadedModel(LoadedModel&& o) noexcept;
  LoadedModel& operator=(LoadedModel&& o) noexcept;
  LoadedModel(const LoadedModel&) = delete;
  ~LoadedModel();
};

// Runs after the configuration and detection lines, before "Loaded model":
// an error refuses the file.
using ModelCheck = std::function<Status(const LoadedModel&)>;

// Prints the load lines (tokenizer, configuration, detections, "Loaded
// model", "Mapped") to stdout and the fallback notice to stderr.
Result<LoadedModel> load_model(const std::string& path, const ModelCheck& check = {});

// The draft-head rule over tensor names.
bool is_draft_head_tensor(std::string_view name);

}  // namespace quarn
