// Building the tokenizer from a GGUF file's metadata, read by either reader.
#pragma once

#include <string>

#include "tokenizer/tokenizer.h"
#include "util/result.h"
#include "vantor/compat/parse.h"
#include "vantor/gguf.h"

namespace quarn {

// The tokenizer.ggml.* keys (and general.name, {arch}.eos_token_id) of a
// file. Missing or mistyped keys keep their defaults: empty lists, BOS 1,
// EOS 2. Token and merge lists keep their string elements in order.
TokenizerData tokenizer_data_from_gguf(const vantor::GgufMetadata& metadata);
TokenizerData tokenizer_data_from_gguf(const vantor::compat::GgufFile& file);

inline Tokenizer tokenizer_from_gguf(const vantor::GgufContent& content) {
  return Tokenizer(tokenizer_data_from_gguf(content.metadata));
}
inline Tokenizer tokenizer_from_gguf(const vantor::compat::GgufFile& file) {
  return Tokenizer(tokenizer_data_from_gguf(file));
}

// Reads only the metadata of the file at `path` (standard reader, then the
// compatibility reader) and builds its tokenizer. Errors:
// "Failed to open GGUF file: {path}: {os error}", or
// "vantor GGUF parse failed: {error}" when neither reader can parse it.
Result<Tokenizer> load_tokenizer(const std::string& path);

}  // namespace quarn
