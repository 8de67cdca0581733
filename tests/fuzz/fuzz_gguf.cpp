// Feeds arbitrary bytes to both GGUF readers, and whatever parses on to the
// model configuration. Any crash, hang or oversized allocation is a bug.
#include <cstddef>
#include <cstdint>
#include <span>

#include "loader/model_config.h"
#include "vantor/compat/parse.h"
#include "vantor/gguf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);

  auto content = quarn::vantor::read_gguf(bytes);
  if (content.ok()) {
    auto cfg = quarn::read_model_config(quarn::metadata_from(*content));
    if (cfg.ok()) (void)quarn::config_lines(*cfg);
    (void)quarn::vantor::string_array(content->metadata, "tokenizer.ggml.tokens");
    (void)quarn::vantor::float_array(content->metadata, "tokenizer.ggml.scores");
  }

  quarn::vantor::compat::GgufError err;
  auto file = quarn::vantor::compat::parse_gguf(bytes, &err);
  if (file.ok()) {
    auto meta = quarn::metadata_from(*file);
    auto cfg = quarn::read_model_config(meta);
    if (cfg.ok()) {
      (void)quarn::config_lines(*cfg);
      if (auto dual = quarn::dual_rope_params(meta, *cfg)) (void)quarn::dual_rope_line(*dual);
    }
    (void)quarn::vantor::compat::int_array(*file, "tokenizer.ggml.token_type");
    // Every tensor the compatibility reader keeps lies inside the input.
    for (const auto& t : file->tensors)
      if (t.tensor_type && t.tensor_type != quarn::TensorType::Q2_0 &&
          (file->data_start + t.offset > size || t.byte_size > size - file->data_start - t.offset))
        __builtin_trap();
  } else {
    (void)err.text();
  }
  // Both readers accept the same version 2/3 files, except where the
  // standard one is stricter; it never accepts what the other refuses.
  if (content.ok() && content->version >= 2 && !file.ok()) __builtin_trap();
  return 0;
}
