/*
 * Opens a GGUF model file once, either as a shared read-only map or as a private read-only copy in
 * anonymous memory, builds a directory of its tensors, and hands out views into those bytes or
 * into decoded f32 copies. open tries the standard reader first and falls back to the
 * compatibility reader, then derives each tensor's extent and each block's byte range from the
 * offsets sorted in file order. The load_ methods check an entry through entry_for_load, return
 * projections as pointers into the map, and decode small tensors once into dense_cache_, which,
 * like layer_cache_, is guarded by cache_mu_. Read-ahead advice is issued once per layer, tracked
 * in advised_, until release_layer clears that layer's flag.
 */
#include "weight_streamer/weight_streamer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "quant/quantize.h"
#include "util/console.h"
#include "vantor/compat/parse.h"

namespace quarn {

// Product of the dimensions: an empty dims list gives 1 (a scalar), any zero dimension gives 0,
// and dims {4096, 11008} give 45,088,768.
uint64_t TensorEntry::n_elements() const {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

namespace {

std::string os_error(int err) { return std::strerror(err); }

// Binary gibibytes with two decimals, e.g. 3,221,225,472 bytes prints as "3.00".
std::string fmt_gib(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  return buf;
}

// Accepts only names of the form "blk.<digits>.…", e.g. "blk.12.attn_q.weight" sets *layer to 12;
// on any rejection *layer is left untouched.
bool parse_layer_index(std::string_view name, uint64_t* layer) {
  if (name.substr(0, 4) != "blk.") return false;
  uint64_t v = 0;
  size_t i = 4;
  // At least one digit must follow "blk.", so "blk..x" and "blk.a" are rejected.
  if (i >= name.size() || name[i] < '0' || name[i] > '9') return false;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(name[i] - '0');
    // Giving up once the value passes 1,048,576 keeps the accumulation from wrapping on long digit
    // runs.
    if (v > (1u << 20)) return false;
    ++i;
  }
  // The digits must end in a dot, so "blk.3" on its own, or "blk.3x", is not a layer name.
  if (i >= name.size() || name[i] != '.') return false;
  *layer = v;
  return true;
}

// 2 MiB, the huge-page size the in-memory copy is aligned and rounded to; kReadPiece is the 64 MiB
// batch read and then dropped from the page cache.
constexpr uint64_t kHugePage = uint64_t{2} << 20;
constexpr uint64_t kReadPiece = uint64_t{64} << 20;

// Decimal megabytes for the progress and error text, unlike fmt_gib's binary GiB.
double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Bytes of the mapping that holds p backed by transparent huge pages, from
// /proc/self/smaps (0 when it cannot be read).
uint64_t anon_huge_bytes(const void* p) {
  std::ifstream in("/proc/self/smaps");
  const auto addr = reinterpret_cast<uintptr_t>(p);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    unsigned long long lo = 0, hi = 0;
    char dash = 0;
    // Mapping header lines start with a hex "lo-hi" address range; field lines such as "Size:"
    // start with a letter outside a–f, so the leading hex digit and the dash tell the two apart.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        std::sscanf(line.c_str(), "%llx%c%llx", &lo, &dash, &hi) == 3 && dash == '-') {
      // Reset at every header, so only the AnonHugePages field of the one mapping containing p is
      // returned.
      inside = addr >= lo && addr < hi;
      continue;
    }
    unsigned long long kb = 0;
    if (inside && std::sscanf(line.c_str(), "AnonHugePages: %llu kB", &kb) == 1) return kb * 1024;
  }
  return 0;
}

// MemAvailable of /proc/meminfo in bytes, or nullopt when it cannot be read.
std::optional<uint64_t> available_memory() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kb) == 1) return uint64_t{kb} * 1024;
  }
  return std::nullopt;
}

// Reads `size` bytes of the file into one anonymous region, 2 MiB aligned
// and advised for huge pages before anything touches it, in large pieces
// with pread; each piece's page-cache copy is dropped once it is read, so
// the process holds about one copy of the file. The region is read-only on
// return; *len is its length (a whole number of huge pages).
Result<uint8_t*> read_into_memory(int fd, uint64_t size, const std::string& path, uint64_t* len) {
  const std::string what = "Failed to read GGUF file into memory: " + path + ": ";
  // Both bounds keep n + kHugePage below and the size_t casts from overflowing.
  if (size > UINT64_MAX / 2 - 2 * kHugePage || size > static_cast<uint64_t>(SIZE_MAX) / 2)
    return Error(what + "file too large");
  // Rounds up to whole huge pages, counting an empty file as one byte so the region is never zero
  // length; e.g. 5,000,000 bytes needs 3 pages, n = 6,291,456.
  const uint64_t n = (std::max<uint64_t>(size, 1) + kHugePage - 1) / kHugePage * kHugePage;
  // The kernel would grant the region and kill the process partway through
  // filling it; refuse up front instead. (The file's own cached pages count
  // as available: they are dropped as the copy is made.)
  if (auto avail = available_memory(); avail && n > *avail)
    return Error(what + "not enough memory: the weights need " + std::to_string(static_cast<uint64_t>(mb(n))) +
                 " MB, " + std::to_string(static_cast<uint64_t>(mb(*avail))) +
                 " MB are available (load with the file mapped instead)");
  // One extra huge page guarantees a 2 MiB aligned window of n bytes lies inside wherever mmap
  // places the region.
  const uint64_t reserve = n + kHugePage;
  void* r = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (r == MAP_FAILED)
    return Error(what + "cannot allocate " + std::to_string(static_cast<uint64_t>(mb(n))) + " MB: " +
                 os_error(errno));
  auto* raw = static_cast<uint8_t*>(r);
  // Rounds the start up to the next multiple of 2 MiB.
  const uintptr_t a = (reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  auto* base = reinterpret_cast<uint8_t*>(a);
  // Unmapping the unaligned head and the surplus tail leaves exactly [base, base + n) mapped, so
  // later munmap(base, n) calls, including the destructor's, release all of it.
  if (base > raw) munmap(raw, static_cast<size_t>(base - raw));
  if (raw + reserve > base + n) munmap(base + n, static_cast<size_t>(raw + reserve - (base + n)));
  (void)madvise(base, n, MADV_HUGEPAGE);
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  const bool show = console_enabled();
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t done = 0;
  // Reads in 64 MiB pieces; e.g. a 150,000,000-byte file takes pieces of 67,108,864, 67,108,864
  // and 15,782,272 bytes.
  while (done < size) {
    const uint64_t want = std::min(kReadPiece, size - done);
    uint64_t got = 0;
    // pread may return fewer bytes than asked, so the inner loop resumes at offset done + got
    // until the piece is complete.
    while (got < want) {
      ssize_t k = pread(fd, base + done + got, want - got, static_cast<off_t>(done + got));
      if (k < 0 && errno == EINTR) continue;
      // A return of 0 means end of file before `size` bytes, i.e. the file shrank after fstat;
      // either failure unmaps the whole aligned region.
      if (k <= 0) {
        const std::string why = k < 0 ? os_error(errno)
                                      : "file ended at byte " + std::to_string(done + got) + " of " +
                                            std::to_string(size) + " (was it truncated while loading?)";
        // Ends the carriage-return progress line so the caller's message starts on a fresh line.
        if (show) std::fputc('\n', stderr);
        munmap(base, n);
        return Error(what + why);
      }
      got += static_cast<uint64_t>(k);
    }
    (void)posix_fadvise(fd, static_cast<off_t>(done), static_cast<off_t>(want), POSIX_FADV_DONTNEED);
    done += want;
    if (show) {
      // The carriage return rewrites the same terminal line after each piece.
      std::fprintf(stderr, "\rReading weights: %.0f/%.0f MB", mb(done), mb(size));
      std::fflush(stderr);
    }
  }
  // Write access is needed only while filling; afterwards every view of the weights is read-only.
  if (mprotect(base, n, PROT_READ) != 0) {
    // errno is saved first because fputc and munmap may overwrite it.
    const int err = errno;
    if (show) std::fputc('\n', stderr);
    munmap(base, n);
    return Error(what + "cannot make the weights read-only: " + os_error(err));
  }
  if (show) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t huge = anon_huge_bytes(base);
    std::string pages = "huge pages";
    // Fewer than 90% of n in huge pages is reported as a count; e.g. n = 1000 MB with 850 MB huge
    // prints "huge pages for 850 MB".
    if (huge == 0)
      pages = "no huge pages";
    else if (huge < n - n / 10)
      pages = "huge pages for " + std::to_string(static_cast<uint64_t>(mb(huge))) + " MB";
    // The eight padding spaces overwrite any leftover characters of the longer progress line.
    std::fprintf(stderr, "\rRead %.0f MB of weights in %.2f s (%.2f GB/s), %s%*s\n", mb(size), s,
                 s > 0 ? static_cast<double>(size) / s / 1e9 : 0.0, pages.c_str(), 8, "");
    std::fflush(stderr);
  }
  *len = n;
  return base;
}

}  // namespace

// map_ is unmapped in both modes: mapped_ is max(size, 1) for a file map and the rounded length
// for the copy; fd_ stays open for the streamer's life because the advice calls use it.
WeightStreamer::~WeightStreamer() {
  if (map_ != nullptr) munmap(const_cast<uint8_t*>(map_), mapped_);
  if (fd_ >= 0) close(fd_);
}

Result<std::unique_ptr<WeightStreamer>> WeightStreamer::open(const std::string& path, bool use_mmap) {
  // Owned by a unique_ptr from the start, so every early return below closes the descriptor and
  // unmaps through the destructor.
  std::unique_ptr<WeightStreamer> s(new WeightStreamer());
  // c_str would stop at the embedded NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos)
    return Error("Failed to open GGUF file: " + path + ": file name contains a NUL byte");
  s->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s->fd_ < 0) return Error("Failed to open GGUF file: " + path + ": " + os_error(errno));
  struct stat st {};
  if (fstat(s->fd_, &st) != 0) return Error(os_error(errno));
  if (!S_ISREG(st.st_mode)) return Error("Failed to open GGUF file: " + path + ": not a regular file");
  if (st.st_size < 0) return Error("memory map length overflows isize");
  s->size_ = static_cast<uint64_t>(st.st_size);
  if (use_mmap) {
    // mmap rejects a zero length, so an empty file is mapped as one byte while size_ stays 0.
    s->mapped_ = std::max<uint64_t>(s->size_, 1);
    void* m = mmap(nullptr, s->mapped_, PROT_READ, MAP_SHARED, s->fd_, 0);
    if (m == MAP_FAILED) return Error(os_error(errno));
    s->map_ = static_cast<const uint8_t*>(m);
  } else {
    // mapped_ is written through the out parameter only on success.
    auto mem = read_into_memory(s->fd_, s->size_, path, &s->mapped_);
    if (!mem.ok()) return mem.error();
    s->map_ = mem.value();
    s->in_memory_ = true;
  }
  // The span covers only the file's bytes, never the huge-page padding of the copy.
  std::span<const uint8_t> bytes(s->map_, s->size_);

  // "llama" is the fallback architecture when the metadata names none; it prefixes the block_count
  // key.
  std::string arch = "llama";
  std::optional<uint64_t> block_count;
  auto standard = vantor::read_gguf(bytes);
  if (standard.ok()) {
    s->mode_ = StreamerMode::Standard;
    const auto& c = standard.value();
    if (auto a = vantor::get_string(c.metadata, "general.architecture")) arch = *a;
    block_count = vantor::get_uint(c.metadata, arch + ".block_count");
    for (const auto& t : c.tensors) {
      TensorEntry e;
      e.name = t.name;
      e.dims = t.dims;
      e.type = t.type;
      e.type_code = static_cast<uint32_t>(t.type);
      // Directory offsets are relative to the data section, so each entry stores the absolute file
      // offset.
      e.offset = c.data_offset + t.offset;
      e.byte_size = t.byte_size;
      s->tensors_.push_back(std::move(e));
    }
  } else {
    if (console_enabled())
      std::fprintf(stderr, "[WeightStreamer] %s header parse skipped (%s), using PrismML path\n",
                 std::string(vantor::kStandardReaderName).c_str(), standard.error().text.c_str());
    auto compat = vantor::compat::parse_gguf(bytes);
    // When both readers fail, only the compatibility reader's error is returned.
    if (!compat.ok()) return Error("vantor GGUF parse failed: " + compat.error().text);
    s->mode_ = StreamerMode::Prism;
    const auto& f = compat.value();
    if (auto a = vantor::compat::get_string(f, "general.architecture")) arch = *a;
    if (const auto* v = f.metadata.find(arch + ".block_count")) {
      using K = vantor::compat::GgufValue::Kind;
      // Only UInt32, Int32 and Int64 values are read as the block count; any other kind leaves it
      // unset.
      if (v->kind() == K::UInt32 || v->kind() == K::Int32 || v->kind() == K::Int64) block_count = v->as_uint();
    }
    for (const auto& t : f.tensors) {
      TensorEntry e;
      e.name = t.name;
      e.dims = t.dims;
      e.type = t.tensor_type;
      e.type_code = t.type_code;
      e.offset = f.data_start + t.offset;
      e.byte_size = t.byte_size;
      s->tensors_.push_back(std::move(e));
    }
    if (console_enabled()) std::printf("[WeightStreamer] PrismML Bonsai mode \xE2\x80\x94 %zu tensors\n", s->tensors_.size());
  }
  // Without a usable block count, 32 layers are assumed.
  s->n_layers_ = block_count.value_or(32);

  // Extents (for layouts that only the stored size tells apart) and the
  // per-layer byte ranges used for read-ahead advice.
  std::vector<size_t> order(s->tensors_.size());
  // Tensors are visited in offset order; the stable sort keeps directory order for equal offsets.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return s->tensors_[a].offset < s->tensors_[b].offset; });
  for (size_t k = 0; k < order.size(); ++k) {
    TensorEntry& e = s->tensors_[order[k]];
    // Extent runs to the next tensor's offset or, for the last, to the end of the file; e.g.
    // offsets 1000 and 5000 in a 9000-byte file give extents 4000 and 4000, and an offset not
    // below the next one gives 0.
    uint64_t next = k + 1 < order.size() ? s->tensors_[order[k + 1]].offset : s->size_;
    e.extent = next > e.offset ? next - e.offset : 0;
  }
  for (size_t i = 0; i < s->tensors_.size(); ++i) {
    const TensorEntry& e = s->tensors_[i];
    // emplace keeps the first entry of a duplicated name.
    s->by_name_.emplace(e.name, i);
    uint64_t layer = 0;
    // Layer numbers are capped at 65,536 so a stray name cannot grow layer_ranges_ without bound.
    if (parse_layer_index(e.name, &layer) && layer < (1u << 16)) {
      // New slots start as {UINT64_MAX, 0}, an empty range that layer_range reports as {0, 0}.
      if (s->layer_ranges_.size() <= layer) s->layer_ranges_.resize(layer + 1, {UINT64_MAX, 0});
      auto& r = s->layer_ranges_[layer];
      r.first = std::min(r.first, e.offset);
      // Each layer's end is clamped to the file size.
      r.second = std::max(r.second, std::min(e.offset + e.byte_size, s->size_));
    }
  }

  if (console_enabled() && s->in_memory_) {
    std::printf("\xE2\x9A\xA1 WeightStreamer: read %s into memory (%s GB resident)\n", path.c_str(),
                fmt_gib(s->size_).c_str());
    std::printf("   %" PRIu64 " layers\n", s->n_layers_);
    std::fflush(stdout);
  } else if (console_enabled()) {
    std::printf("\xE2\x9A\xA1 WeightStreamer: mmap'd %s (%s GB virtual, RSS \xE2\x89\x88 0)\n", path.c_str(),
                fmt_gib(s->size_).c_str());
    std::printf("   %" PRIu64 " layers \xE2\x80\x94 streaming on demand\n", s->n_layers_);
    std::fflush(stdout);
  }
  return s;
}

// The map is keyed by std::string, so the view is copied for the lookup; nullptr when the name is
// absent.
const TensorEntry* WeightStreamer::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : &tensors_[it->second];
}

// {0, 0} stands for a layer with no tensors or one past the known layers.
std::pair<uint64_t, uint64_t> WeightStreamer::layer_range(uint64_t i) const {
  if (i >= layer_ranges_.size()) return {0, 0};
  auto r = layer_ranges_[i];
  if (r.first >= r.second) return {0, 0};
  return r;
}

// Nothing to advise for the in-memory copy, whose file pages were already dropped.
void WeightStreamer::prefetch_layer(uint64_t i) const {
  if (in_memory_) return;
  auto [b, e] = layer_range(i);
  if (e > b) (void)posix_fadvise(fd_, static_cast<off_t>(b), static_cast<off_t>(e - b), POSIX_FADV_WILLNEED);
}

// Pointers outside the region and empty lengths are ignored; the length is clamped to the end of
// the mapping.
void WeightStreamer::advise_bytes(const uint8_t* p, uint64_t len) const {
  if (in_memory_ || p < map_ || p >= map_ + mapped_ || len == 0) return;
  const uint64_t off = static_cast<uint64_t>(p - map_);
  (void)posix_fadvise(fd_, static_cast<off_t>(off), static_cast<off_t>(std::min(len, mapped_ - off)), POSIX_FADV_WILLNEED);
}

// The next layer wraps to 0 after the last, e.g. with 32 layers i = 31 also advises layer 0.
void WeightStreamer::advise_layer(uint64_t i) {
  prefetch_layer_once(i);
  if (n_layers_ > 0) prefetch_layer_once((i + 1) % n_layers_);
}

// The mutex covers only the flag test-and-set, so two callers cannot both advise the same layer
// while the fadvise call runs unlocked; layers beyond layer_ranges_ are never advised.
void WeightStreamer::prefetch_layer_once(uint64_t i) {
  {
    std::lock_guard<std::mutex> lock(advised_mu_);
    if (i >= layer_ranges_.size()) return;
    if (advised_.size() < layer_ranges_.size()) advised_.resize(layer_ranges_.size(), 0);
    if (advised_[i]) return;
    advised_[i] = 1;
  }
  prefetch_layer(i);
}

// Clearing the flag makes the next load advise the layer again; with the file mapped, its pages
// are also dropped from the page cache.
void WeightStreamer::release_layer(uint64_t i) const {
  {
    std::lock_guard<std::mutex> lock(advised_mu_);
    if (i < advised_.size()) advised_[i] = 0;
  }
  auto [b, e] = layer_range(i);
  if (e > b && !in_memory_)
    (void)posix_fadvise(fd_, static_cast<off_t>(b), static_cast<off_t>(e - b), POSIX_FADV_DONTNEED);
}

Result<const TensorEntry*> WeightStreamer::entry_for_load(const std::string& name) const {
  const TensorEntry* e = find(name);
  if (e == nullptr) return Error("Failed to read tensor '" + name + "' to CPU: tensor not found");
  if (!e->type)
    return Error("Failed to read tensor '" + name + "' to CPU: unsupported tensor type code " +
                 std::to_string(e->type_code));
  // Written as a subtraction so offset + byte_size cannot overflow.
  if (e->offset > size_ || e->byte_size > size_ - e->offset)
    return Error("Failed to read tensor '" + name + "' to CPU: data lies outside the file");
  return e;
}

Result<std::vector<float>> WeightStreamer::dequant_tensor(const std::string& name) const {
  auto er = entry_for_load(name);
  if (!er.ok()) return er.error();
  const TensorEntry& e = *er.value();
  uint64_t n = e.n_elements();
  // 2^34 elements, 64 GiB of floats, is the largest tensor decoded.
  if (n > (uint64_t{1} << 34)) return Error("Failed to read tensor '" + name + "' to CPU: tensor too large");
  std::vector<float> out(n);
  const uint8_t* src = map_ + e.offset;
  // Q2_0 layouts are told apart only by stored size, so the layout is chosen from the extent
  // rather than byte_size.
  if (*e.type == TensorType::Q2_0) {
    auto layout = q2_0_layout_for_extent(n, e.extent);
    if (!layout) return Error("Failed to read tensor '" + name + "' to CPU: Q2_0 data does not fit its extent");
    // n * block bytes / block elements is the data the layout needs, which must fit in the extent.
    if (n * q2_0_block_bytes(*layout) / q2_0_block_elems(*layout) > e.extent)
      return Error("Failed to read tensor '" + name + "' to CPU: data lies outside the file");
    Status st = dequantize_row_q2_0(*layout, src, out.data(), n);
    if (!st.ok()) return Error("Failed to dequantize '" + name + "': " + st.error().text);
    return out;
  }
  // Other types must have a defined byte size for n values, no larger than the stored size and
  // ending inside the file.
  auto need = type_byte_size(*e.type, n);
  if (!need || *need > e.byte_size || e.offset + *need > size_)
    return Error("Failed to read tensor '" + name + "' to CPU: size does not match its shape");
  Status st = dequantize_row(*e.type, src, out.data(), n);
  if (!st.ok()) return Error("Failed to dequantize '" + name + "': " + st.error().text);
  return out;
}

Result<DenseRef> WeightStreamer::load_dense(const std::string& name) {
  auto er = entry_for_load(name);
  if (!er.ok()) return er.error();
  const TensorEntry& e = *er.value();
  // Aligned f32 data with enough bytes is returned as a pointer into the map without copying.
  if (*e.type == TensorType::F32 && e.offset % alignof(float) == 0 && e.n_elements() * 4 <= e.byte_size)
    return DenseRef{reinterpret_cast<const float*>(map_ + e.offset), e.n_elements()};
  // The lock is held through decoding, so concurrent callers decode a tensor once; the streamer
  // never erases a cache entry, so returned pointers stay valid for its life.
  std::lock_guard<std::mutex> lock(cache_mu_);
  auto it = dense_cache_.find(name);
  if (it == dense_cache_.end()) {
    auto v = dequant_tensor(name);
    if (!v.ok()) return v.error();
    it = dense_cache_.emplace(name, std::move(v.value())).first;
  }
  return DenseRef{it->second.data(), it->second.size()};
}

Result<MatmulWeight> WeightStreamer::load_matmul(const std::string& name) {
  auto er = entry_for_load(name);
  if (!er.ok()) return er.error();
  const TensorEntry& e = *er.value();
  if (e.dims.empty() || e.dims[0] == 0)
    return Error("Failed to create QMatMul for '" + name + "': empty or scalar tensor");
  // dims[0] is the contiguous row length; e.g. dims {4096, 11008} give in 4096 and out 11008.
  uint64_t in = e.dims[0];
  uint64_t out = e.n_elements() / in;
  if (*e.type == TensorType::Q2_0) {
    auto layout = q2_0_layout_for_extent(e.n_elements(), e.extent);
    // The wide layout is decoded to f32 through load_dense, making each row in * 4 bytes.
    if (layout == Q2_0Layout::Wide) {
      // The wide PrismML layout is decoded once and multiplied as f32.
      auto d = load_dense(name);
      if (!d.ok()) return d.error();
      return MatmulWeight{TensorType::F32, reinterpret_cast<const uint8_t*>(d->data), in, out, in * 4, &e};
    }
  }
  // A row must be a whole number of blocks of the type.
  auto rb = type_byte_size(*e.type, in);
  if (!rb) return Error("Failed to create QMatMul for '" + name + "': row of " + std::to_string(in) +
                        " values is not a whole number of " + std::string(type_name(*e.type)) + " blocks");
  // Dividing instead of multiplying checks that out rows fit before the end of the file without
  // overflow.
  if (out != 0 && *rb > (size_ - e.offset) / out)
    return Error("Failed to read tensor '" + name + "' to CPU: data lies outside the file");
  return MatmulWeight{*e.type, map_ + e.offset, in, out, *rb, &e};
}

// output_norm is required; the head is the first of the three names that loads, so a file without
// a separate head uses token_embd.weight, and when none loads, the last error is returned.
Result<OutputHead> WeightStreamer::load_output_head() {
  OutputHead h;
  auto norm = load_dense("output_norm.weight");
  if (!norm.ok()) return norm.error();
  h.output_norm = norm.value();
  Error last;
  for (const char* n : {"output.weight", "lm_head.weight", "token_embd.weight"}) {
    auto m = load_matmul(n);
    if (m.ok()) {
      h.lm_head = m.value();
      return h;
    }
    last = m.error();
  }
  return last;
}

// Rows are row_bytes apart from the view's start.
Status WeightStreamer::dequant_row(const MatmulWeight& w, uint64_t r, float* dst) const {
  if (r >= w.out) return Error("row " + std::to_string(r) + " out of range");
  return dequantize_row(w.type, w.data + r * w.row_bytes, dst, w.in);
}

// A cached layer is returned as a copy of its views after advising it and the next layer;
// otherwise every optional tensor is left empty when missing or failing.
Result<LayerWeights> WeightStreamer::load_layer_weights(uint64_t i) {
  prefetch_layer_once(i);
  {
    std::lock_guard<std::mutex> lock(cache_mu_);
    auto it = layer_cache_.find(i);
    if (it != layer_cache_.end()) {
      if (n_layers_ > 0) prefetch_layer_once((i + 1) % n_layers_);
      return it->second;
    }
  }
  const std::string p = "blk." + std::to_string(i);
  LayerWeights w;
  auto dense_opt = [&](const char* suffix) -> DenseRef {
    auto d = load_dense(p + suffix);
    return d.ok() ? d.value() : DenseRef{};
  };
  auto mm_opt = [&](const char* suffix) -> MatmulWeight {
    auto m = load_matmul(p + suffix);
    return m.ok() ? m.value() : MatmulWeight{};
  };
  auto norm = load_dense(p + ".attn_norm.weight");
  if (!norm.ok()) return norm.error();
  w.attn_norm = norm.value();
  w.wq = mm_opt(".attn_q.weight");
  w.wk = mm_opt(".attn_k.weight");
  w.wv = mm_opt(".attn_v.weight");
  w.attn_output = mm_opt(".attn_output.weight");
  // The attention output projection is tried under three names, first match wins.
  if (!w.attn_output) w.attn_output = mm_opt(".attn_out.weight");
  if (!w.attn_output) w.attn_output = mm_opt(".ssm_out.weight");
  w.attn_qkv = mm_opt(".attn_qkv.weight");
  w.attn_gate = mm_opt(".attn_gate.weight");
  w.q_bias = dense_opt(".attn_q.bias");
  w.k_bias = dense_opt(".attn_k.bias");
  w.v_bias = dense_opt(".attn_v.bias");
  w.attn_norm_bias = dense_opt(".attn_norm.bias");
  w.ffn_norm_bias = dense_opt(".ffn_norm.bias");
  w.attn_output_bias = dense_opt(".attn_output.bias");
  w.q_norm = dense_opt(".attn_q_norm.weight");
  w.k_norm = dense_opt(".attn_k_norm.weight");
  w.post_attn_norm = dense_opt(".post_attention_norm.weight");
  w.post_ffw_norm = dense_opt(".post_ffw_norm.weight");
  w.ssm_alpha = dense_opt(".ssm_alpha.weight");
  w.ssm_beta = dense_opt(".ssm_beta.weight");
  w.ssm_conv1d = dense_opt(".ssm_conv1d.weight");
  w.ssm_dt_bias = dense_opt(".ssm_dt.bias");
  w.ssm_norm = dense_opt(".ssm_norm.weight");
  w.ssm_a = dense_opt(".ssm_a");
  // The next layer is advised before the FFN tensors are loaded.
  if (n_layers_ > 0) prefetch_layer_once((i + 1) % n_layers_);
  // A file with a separate ffn_norm keeps post_attention_norm as a sandwich
  // norm; otherwise post_attention_norm is the pre-FFN norm.
  auto fn = load_dense(p + ".ffn_norm.weight");
  if (fn.ok()) {
    w.ffn_norm = fn.value();
  } else if (w.post_attn_norm) {
    w.ffn_norm = w.post_attn_norm;
    w.post_attn_norm = DenseRef{};
  } else {
    return fn.error();
  }
  w.w_gate = mm_opt(".ffn_gate.weight");
  w.w_up = mm_opt(".ffn_up.weight");
  w.w_down = mm_opt(".ffn_down.weight");
  w.w_gate_bias = dense_opt(".ffn_gate.bias");
  w.w_up_bias = dense_opt(".ffn_up.bias");
  w.w_down_bias = dense_opt(".ffn_down.bias");
  w.router = mm_opt(".ffn_gate_inp.weight");
  std::lock_guard<std::mutex> lock(cache_mu_);
  // If another thread cached this layer meanwhile, emplace keeps its entry and this call still
  // returns its own views.
  layer_cache_.emplace(i, w);
  return w;
}

}  // namespace quarn
