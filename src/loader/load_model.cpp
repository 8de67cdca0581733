/*
 * Opens a GGUF model and builds a LoadedModel from it: tensor index, metadata, tokenizer and
 * config, then the optional draft head, Gemma 4 dual rope and thinking tokens, and finally the
 * caller's check. The standard reader is tried first. If it fails, the file is memory-mapped,
 * parsed by the compat parser, and the model is marked prism. On success the open descriptor moves
 * into the model; on every early return the guard closes it.
 */
#include "loader/load_model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tokenizer/gguf_tokenizer.h"
#include "vantor/compat/parse.h"
#include "util/console.h"
#include "vantor/gguf.h"

namespace quarn {

LoadedModel::LoadedModel(LoadedModel&& o) noexcept { *this = std::move(o); }
// The target's own descriptor is closed before it takes the other's. The source is left at -1 so
// only one object ever closes it.
LoadedModel& LoadedModel::operator=(LoadedModel&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) close(fd);
    config = std::move(o.config);
    tokenizer = std::move(o.tokenizer);
    metadata = std::move(o.metadata);
    tensors = std::move(o.tensors);
    thinking = std::move(o.thinking);
    dual_rope = std::move(o.dual_rope);
    mtp_head = std::move(o.mtp_head);
    prism = o.prism;
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}
LoadedModel::~LoadedModel() {
  if (fd >= 0) close(fd);
}

// Three name patterns mark a draft-head tensor: any name containing mtp_head, an output. name
// containing _mtp, or a model.layers. name containing .mtp.
bool is_draft_head_tensor(std::string_view n) {
  if (n.find("mtp_head") != std::string_view::npos) return true;
  if (n.size() >= 7 && n.substr(0, 7) == "output." && n.find("_mtp") != std::string_view::npos) return true;
  if (n.size() >= 13 && n.substr(0, 13) == "model.layers." && n.find(".mtp.") != std::string_view::npos)
    return true;
  return false;
}

namespace {

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

Result<LoadedModel> load_model(const std::string& path, const ModelCheck& check) {
  FdGuard fd;
  // O_CLOEXEC keeps the descriptor out of child processes.
  fd.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd.fd < 0) return Error(std::string("Failed to open GGUF file: ") + std::strerror(errno));

  LoadedModel m;
  TokenizerData tdata;
  size_t n_tokens = 0, n_merges = 0;
  auto standard = vantor::read_gguf_file(path);
  if (standard.ok()) {
    const auto& c = standard.value();
    m.metadata = metadata_from(c);
    for (const auto& t : c.tensors) {
      // Offsets are made absolute by adding the start of the data section. The type code is the
      // numeric value of the tensor type.
      TensorIndexEntry e{t.name, t.dims, c.data_offset + t.offset, t.byte_size, t.type,
                         static_cast<uint32_t>(t.type)};
      m.tensors.emplace(t.name, std::move(e));
    }
    tdata = tokenizer_data_from_gguf(c.metadata);
  } else {
    if (console_enabled())
      std::fprintf(stderr, "[GgufLoader] %s reader failed (%s), trying PrismML fallback\n",
                 std::string(vantor::kStandardReaderName).c_str(), standard.error().text.c_str());
    struct stat st {};
    if (fstat(fd.fd, &st) != 0) return Error(std::strerror(errno));
    if (st.st_size < 0) return Error("memory map length overflows isize");
    // A zero-length file is mapped with length 1, since mmap refuses a zero length; the parser
    // still gets the true size.
    size_t len = std::max<size_t>(static_cast<size_t>(st.st_size), 1);
    void* map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.fd, 0);
    if (map == MAP_FAILED) return Error(std::strerror(errno));
    auto parsed = vantor::compat::parse_gguf({static_cast<const uint8_t*>(map), static_cast<size_t>(st.st_size)});
    // The mapping lives only for the parse call.
    munmap(map, len);
    if (!parsed.ok()) return Error("vantor GGUF parse failed: " + parsed.error().text);
    const auto& f = parsed.value();
    m.metadata = metadata_from(f);
    for (const auto& t : f.tensors) {
      // The real stored type is kept: weights are used as they are stored.
      TensorIndexEntry e{t.name, t.dims, f.data_start + t.offset, t.byte_size, t.tensor_type, t.type_code};
      m.tensors.emplace(t.name, std::move(e));
    }
    tdata = tokenizer_data_from_gguf(f);
    m.prism = true;
  }
  n_tokens = tdata.tokens.size();
  n_merges = tdata.merges.size();
  const uint32_t bos = tdata.bos_token_id, eos = tdata.eos_token_id;
  if (console_enabled())
    std::printf("Tokenizer%s: %zu tokens, %zu merges, BOS=%u, EOS=%u\n", m.prism ? " (PrismML)" : "", n_tokens,
              n_merges, bos, eos);
  auto cfg = read_model_config(m.metadata);
  if (!cfg.ok()) return cfg.error();
  m.config = std::move(cfg.value());
  // The config's EOS id is added as an extra end-of-generation id alongside the tokenizer's own.
  if (m.config.has_eos_token_id) tdata.extra_eog_ids.push_back(m.config.eos_token_id);
  m.tokenizer = Tokenizer(std::move(tdata));
  if (console_enabled()) print_config_lines(m.config);

  // Only the first matching name, in the index's iteration order, becomes the draft head.
  for (const auto& [name, e] : m.tensors) {
    if (is_draft_head_tensor(name)) {
      m.mtp_head = name;
      if (console_enabled()) std::printf("[loader] MTP draft head detected \xE2\x80\x94 native multi-token prediction enabled.\n");
      break;
    }
  }
  if (m.config.architecture == ArchitectureKind::Gemma4) {
    m.dual_rope = dual_rope_params(m.metadata, m.config);
    if (m.dual_rope && console_enabled()) std::fputs(dual_rope_line(*m.dual_rope).c_str(), stdout);
    SpecialTokenThinking th;
    const auto& vocab = m.tokenizer.vocab();
    for (uint32_t id = 0; id < vocab.size(); ++id) {
      const std::string& t = vocab[id];
      // Gemma 4 opens a thought with the single token <|channel>, followed by
      // the plain text "thought", and closes it with <channel|>.
      if (t == "<|channel>" || t == "<|startofthought|>")
        th.start_ids.push_back(id);
      else if (t == "<channel|>" || t == "<|endofthought|>")
        th.end_ids.push_back(id);
    }
    // thinking is set only when at least one start or end id was found.
    if (!th.start_ids.empty() || !th.end_ids.empty()) {
      if (console_enabled())
        std::printf("[loader] SpecialTokenThinking: %zu start ID(s), %zu end ID(s) detected.\n", th.start_ids.size(),
                  th.end_ids.size());
      m.thinking = std::move(th);
    }
  }
  // The check runs on the finished model. A failure returns early, and the guard closes the file.
  if (check) {
    // Flushing first keeps buffered loader lines ahead of anything the check writes.
    std::fflush(stdout);
    Status st = check(m);
    if (!st.ok()) return st.error();
  }
  if (console_enabled())
    std::printf("Loaded model: %" PRIu64 " layers, %" PRIu64 " heads (%" PRIu64 " KV), dim=%" PRIu64
              ", vocab=%" PRIu64 "\n",
              m.config.n_layers, m.config.n_heads, m.config.n_kv_heads, m.config.hidden_size, m.config.vocab_size);
  if (console_enabled()) std::printf("Mapped %zu tensors from GGUF.\n", m.tensors.size());
  std::fflush(stdout);
  // Ownership of the descriptor passes to the model, whose destructor closes it.
  m.fd = fd.release();
  return m;
}

}  // namespace quarn
