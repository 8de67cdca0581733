// quarn-logits MODEL --ids 1,2,3 --out FILE [--decode] [--kv f32|f16|q8_0] [--batch N]
// Runs the model over the given ids and writes the raw logits of every
// position to FILE as little-endian float32, row-major [n_ids][n_vocab].
// By default the ids go through in batches of --batch positions (all at once
// when 0, the default), the prompt path; --decode feeds them one at a time,
// the generation path. Prints one JSON line with the shape.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "inference_step/engine.h"
#include "inference_step/engine_state.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL --ids 1,2,3 --out FILE [--decode] [--kv f32|f16|q8_0] [--batch N]\n",
                 argv[0]);
    return 2;
  }
  std::string model = argv[1], out;
  std::vector<uint32_t> ids;
  size_t batch = 0;
  quarn::LoadSettings load;
  load.verbose = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // Accepts a comma-separated list of numbers. For example, "1,2,3" yields [1, 2, 3]; a trailing
    // comma is accepted, while "1,,2" fails because nothing parses at the second comma.
    if (a == "--ids") {
      std::string list = next();
      size_t p = 0;
      while (p < list.size()) {
        char* end = nullptr;
        unsigned long v = std::strtoul(list.c_str() + p, &end, 10);
        if (end == list.c_str() + p) {
          std::fprintf(stderr, "--ids: bad list '%s'\n", list.c_str());
          return 2;
        }
        ids.push_back(static_cast<uint32_t>(v));
        // The parse resumes where strtoul stopped, and at most one comma is skipped per number.
        p = static_cast<size_t>(end - list.c_str());
        if (p < list.size() && list[p] == ',') ++p;
      }
    } else if (a == "--out") {
      out = next();
    } else if (a == "--decode") {
      // --decode is the same as --batch 1: one position per step.
      batch = 1;
    } else if (a == "--batch") {
      batch = std::strtoull(next(), nullptr, 10);
    } else if (a == "--kv") {
      const char* name = next();
      auto t = quarn::kernels::kv_type_from_name(name);
      if (!t) {
        std::fprintf(stderr, "--kv: unknown cache type '%s' (f32, f16, q8_0)\n", name);
        return 2;
      }
      load.kv_type = *t;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (ids.empty() || out.empty()) {
    std::fprintf(stderr, "--ids and --out are required\n");
    return 2;
  }
  quarn::SamplerSettings greedy;
  greedy.temperature = 0.0f;
  auto engine = quarn::Engine::load(model, greedy, load);
  if (!engine.ok()) {
    std::fprintf(stderr, "error: %s\n", engine.error().text.c_str());
    return 1;
  }
  auto& st = engine.value()->state();
  // A file can load without a network, for example one that holds only a tokenizer; there is then
  // nothing to run.
  if (!st.net) {
    std::fprintf(stderr, "error: %s holds no weights\n", model.c_str());
    return 1;
  }
  const uint64_t nv = st.net->n_vocab();
  // All ids are checked before any step runs, so a bad id never reaches the network.
  for (uint32_t id : ids)
    if (id >= nv) {
      std::fprintf(stderr, "error: id %u out of range (vocabulary of %llu)\n", id,
                   static_cast<unsigned long long>(nv));
      return 1;
    }
  // 0 means the whole list goes in one step.
  if (batch == 0) batch = ids.size();
  // One row of n_vocab logits per id, laid out row-major so chunk rows land at pos * nv.
  std::vector<float> logits(ids.size() * nv);
  std::vector<uint32_t> rows;
  // For example, 5 ids with batch 2 run chunks at positions 0, 2 and 4, with sizes 2, 2 and 1.
  for (size_t pos = 0; pos < ids.size(); pos += batch) {
    size_t n = std::min(batch, ids.size() - pos);
    rows.resize(n);
    // Requesting rows 0 to n-1 asks for the logits of every position in the chunk.
    for (size_t r = 0; r < n; ++r) rows[r] = static_cast<uint32_t>(r);
    // The chunk's start position is passed and st.kv is shared across calls, so chunks must run in
    // order, each one continuing the cache the previous one filled.
    auto s = st.net->step(ids.data() + pos, n, pos, rows, logits.data() + pos * nv, st.kv);
    if (!s.ok()) {
      std::fprintf(stderr, "error: %s\n", s.error().text.c_str());
      return 1;
    }
  }
  FILE* f = std::fopen(out.c_str(), "wb");
  // A file that cannot be opened and a short write both end with status 1.
  if (!f || std::fwrite(logits.data(), sizeof(float), logits.size(), f) != logits.size()) {
    std::fprintf(stderr, "error: cannot write %s\n", out.c_str());
    return 1;
  }
  std::fclose(f);
  // The JSON line reports the effective batch, so a run without --batch reports the full id count.
  std::printf("{\"n_rows\":%zu,\"n_vocab\":%llu,\"batch\":%zu}\n", ids.size(), static_cast<unsigned long long>(nv),
              batch);
  return 0;
}
