/*
 * Builds TokenizerData from GGUF metadata read by either of two readers. StandardMeta and
 * CompatMeta put the two metadata types behind the same typed getters, so one template, collect,
 * reads every tokenizer key for both. load_tokenizer tries the standard reader on the path first.
 * On failure it maps the file and parses it with the compatibility parser, and only that second
 * attempt's error is reported.
 */
#include "tokenizer/gguf_tokenizer.h"

#include <optional>

namespace quarn {

namespace {

// The same questions asked of either reader's metadata.
struct StandardMeta {
  // Held by reference, not owned, so the wrapper must not outlive the metadata it was built on.
  const vantor::GgufMetadata& m;
  std::optional<std::string> str(std::string_view k) const { return vantor::get_string(m, k); }
  std::optional<uint64_t> uint(std::string_view k) const { return vantor::get_uint(m, k); }
  std::optional<bool> boolean(std::string_view k) const { return vantor::get_bool(m, k); }
  std::optional<std::vector<std::string>> strings(std::string_view k) const {
    return vantor::string_array(m, k);
  }
  std::optional<std::vector<float>> floats(std::string_view k) const { return vantor::float_array(m, k); }
  std::optional<std::vector<int64_t>> ints(std::string_view k) const { return vantor::int_array(m, k); }
};

struct CompatMeta {
  const vantor::compat::GgufFile& f;
  std::optional<std::string> str(std::string_view k) const { return vantor::compat::get_string(f, k); }
  std::optional<uint64_t> uint(std::string_view k) const {
    // A missing key yields nullopt; otherwise the value's own as_uint conversion decides the
    // result.
    const auto* v = f.metadata.find(k);
    return v ? v->as_uint() : std::nullopt;
  }
  std::optional<bool> boolean(std::string_view k) const {
    const auto* v = f.metadata.find(k);
    return v ? v->as_bool() : std::nullopt;
  }
  std::optional<std::vector<std::string>> strings(std::string_view k) const {
    return vantor::compat::string_array(f, k);
  }
  std::optional<std::vector<float>> floats(std::string_view k) const {
    return vantor::compat::float_array(f, k);
  }
  std::optional<std::vector<int64_t>> ints(std::string_view k) const {
    return vantor::compat::int_array(f, k);
  }
};

template <class Meta>
TokenizerData collect(const Meta& m) {
  TokenizerData d;
  auto id = [&](std::string_view key) -> std::optional<uint32_t> {
    auto v = m.uint(key);
    if (!v) return std::nullopt;
    // For example, a stored 0x100000004 reads as id 4.
    return static_cast<uint32_t>(*v);  // the low 32 bits
  };
  d.model = m.str("tokenizer.ggml.model").value_or("");
  d.pre = m.str("tokenizer.ggml.pre").value_or("");
  d.name = m.str("general.name").value_or("");
  if (auto v = m.strings("tokenizer.ggml.tokens")) d.tokens = std::move(*v);
  if (auto v = m.strings("tokenizer.ggml.merges")) d.merges = std::move(*v);
  if (auto v = m.floats("tokenizer.ggml.scores")) d.scores = std::move(*v);
  if (auto v = m.ints("tokenizer.ggml.token_type")) {
    d.token_types.reserve(v->size());
    // Token types outside 0..6, such as -1 or 9, are stored as 0, and the list keeps the file's
    // length and order.
    for (int64_t t : *v) d.token_types.push_back(t >= 0 && t <= 6 ? static_cast<int32_t>(t) : 0);
  }
  // bos_given records whether the file named a BOS id at all, since the default 1 alone cannot
  // tell an explicit 1 from a missing key.
  d.bos_given = id("tokenizer.ggml.bos_token_id").has_value();
  d.bos_token_id = id("tokenizer.ggml.bos_token_id").value_or(1);
  d.cls_token_id = id("tokenizer.ggml.cls_token_id");
  d.sep_token_id = id("tokenizer.ggml.seperator_token_id");
  d.add_sep_token = m.boolean("tokenizer.ggml.add_sep_token");
  d.eos_token_id = id("tokenizer.ggml.eos_token_id").value_or(2);
  d.unknown_token_id = id("tokenizer.ggml.unknown_token_id");
  d.eot_token_id = id("tokenizer.ggml.eot_token_id");
  d.eom_token_id = id("tokenizer.ggml.eom_token_id");
  d.fim_pad_token_id = id("tokenizer.ggml.fim_pad_token_id");
  d.fim_rep_token_id = id("tokenizer.ggml.fim_rep_token_id");
  d.fim_sep_token_id = id("tokenizer.ggml.fim_sep_token_id");
  // The architecture's own key, e.g. qwen35.eos_token_id, adds one more end-of-generation id
  // beside the tokenizer's EOS.
  if (auto arch = m.str("general.architecture"))
    if (auto e = id(*arch + ".eos_token_id")) d.extra_eog_ids.push_back(*e);
  // These flags stay nullopt when the key is absent rather than taking a default here.
  d.add_bos_token = m.boolean("tokenizer.ggml.add_bos_token");
  d.add_eos_token = m.boolean("tokenizer.ggml.add_eos_token");
  d.add_space_prefix = m.boolean("tokenizer.ggml.add_space_prefix");
  return d;
}

}  // namespace

TokenizerData tokenizer_data_from_gguf(const vantor::GgufMetadata& metadata) {
  return collect(StandardMeta{metadata});
}

TokenizerData tokenizer_data_from_gguf(const vantor::compat::GgufFile& file) {
  return collect(CompatMeta{file});
}

Result<Tokenizer> load_tokenizer(const std::string& path) {
  auto std_read = vantor::read_gguf_file(path);
  // A file the standard reader parses never reaches the compatibility reader, and the standard
  // reader's error is dropped when it fails.
  if (std_read.ok()) return tokenizer_from_gguf(std_read.value());
  auto map = vantor::MappedFile::open(path);
  // For example, "Failed to open GGUF file: /nonexistent/model.gguf: " followed by the OS error.
  if (!map.ok()) return map.error().wrap("Failed to open GGUF file: " + path);
  auto parsed = vantor::compat::parse_gguf(map->bytes());
  if (!parsed.ok()) return parsed.error().wrap("vantor GGUF parse failed");
  return tokenizer_from_gguf(parsed.value());
}

}  // namespace quarn
