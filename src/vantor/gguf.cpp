// The standard GGUF reader.
#include "vantor/gguf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "vantor/gguf_core.h"

namespace quarn::vantor {
namespace {

// The tensor types this reader accepts; every other code fails.
bool standard_type(uint32_t code) {
  // read_gguf fails a tensor whose code returns false here before any other check, so this set
  // alone decides which tensor types the standard reader admits.
  switch (code) {
    case 0: case 1: case 30:                     // F32 F16 BF16
    case 2: case 3: case 6: case 7: case 8: case 9:  // Q4_0 .. Q8_1
    case 10: case 11: case 12: case 13: case 14: case 15:  // Q2_K .. Q8_K
      return true;
    default:
      return false;
  }
}

std::string u64s(uint64_t v) { return std::to_string(v); }

}  // namespace

// The enum's numeric value is the file's type code and indexes the table; anything at or past
// kGgufTypeCount gives "?".
std::string_view gguf_type_name(GgufType t) {
  static constexpr std::string_view kNames[] = {"u8",   "i8",  "u16", "i16", "u32", "i32", "f32",
                                                "bool", "str", "arr", "u64", "i64", "f64"};
  uint32_t i = static_cast<uint32_t>(t);
  return i < kGgufTypeCount ? kNames[i] : "?";
}

bool GgufValue::is_integer() const {
  switch (type()) {
    case GgufType::UInt8: case GgufType::Int8: case GgufType::UInt16: case GgufType::Int16:
    case GgufType::UInt32: case GgufType::Int32: case GgufType::UInt64: case GgufType::Int64:
      return true;
    default:
      return false;
  }
}

// The variant index equals the type code, so each std::get matches the active alternative. A
// UInt64 above INT64_MAX comes back negative, e.g. 2^63 becomes -2^63.
std::optional<int64_t> GgufValue::as_int() const {
  switch (type()) {
    case GgufType::UInt8: return std::get<0>(v);
    case GgufType::Int8: return std::get<1>(v);
    case GgufType::UInt16: return std::get<2>(v);
    case GgufType::Int16: return std::get<3>(v);
    case GgufType::UInt32: return std::get<4>(v);
    case GgufType::Int32: return std::get<5>(v);
    case GgufType::UInt64: return static_cast<int64_t>(std::get<10>(v));
    case GgufType::Int64: return std::get<11>(v);
    default: return std::nullopt;
  }
}

// UInt64 is returned directly; other integers pass through as_int, so a negative value wraps, e.g.
// Int8 -1 gives 0xFFFFFFFFFFFFFFFF.
std::optional<uint64_t> GgufValue::as_uint() const {
  if (type() == GgufType::UInt64) return std::get<10>(v);
  auto i = as_int();
  if (!i) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

// UInt64 converts before as_int is tried, so 2^63 stays positive; Bool is not treated as numeric.
std::optional<double> GgufValue::as_double() const {
  if (type() == GgufType::Float32) return std::get<6>(v);
  if (type() == GgufType::Float64) return std::get<12>(v);
  if (type() == GgufType::UInt64) return static_cast<double>(std::get<10>(v));
  if (auto i = as_int()) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<bool> GgufValue::as_bool() const {
  if (type() == GgufType::Bool) return std::get<7>(v);
  return std::nullopt;
}

// Returns the first match in file order; read_gguf fails on repeated names, so it is the only one.
const GgufTensorInfo* GgufContent::find_tensor(std::string_view name) const {
  for (const auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

std::optional<std::string> GgufContent::architecture() const {
  return get_string(metadata, "general.architecture");
}

Result<GgufContent> read_gguf(std::span<const uint8_t> bytes) {
  // Version 1 makes counts and dimensions 32-bit in the core; tensors with more than four
  // dimensions fail there.
  detail::CoreOptions opt;
  opt.min_version = 1;
  opt.max_version = 3;
  opt.check_array_type_upfront = true;
  opt.require_full_header = false;  // a version-1 header is 16 bytes
  opt.max_dims = 4;
  detail::CoreParse core;
  detail::CoreError cerr;
  if (!detail::parse_core(bytes, opt, &core, &cerr)) return Error(cerr.text());

  GgufContent out;
  out.version = core.version;
  out.file_size = bytes.size();
  for (auto& [key, value] : core.kvs) {
    // Copied before the move so the duplicate error can still name the key.
    std::string k = key;
    if (!out.metadata.set(std::move(key), std::move(value)))
      return Error("duplicate metadata key '" + k + "'");
  }

  // Without the key the alignment stays 32; a float, string, non-power of two or anything above 1
  // GiB fails the read.
  if (const GgufValue* a = out.metadata.find("general.alignment")) {
    auto al = detail::usable_alignment(a->as_uint());
    if (!a->is_integer() || !al) return Error("invalid general.alignment: not a power of two");
    out.alignment = *al;
  }
  // E.g. infos ending at byte 1000 with alignment 32 put tensor data at 1024.
  out.data_offset = detail::pad_to(core.infos_end, out.alignment);

  std::map<std::string_view, size_t> seen;
  // Needed: seen keys on string_views into names stored in out.tensors, and with at most this many
  // pushes the vector never reallocates, so the views stay valid.
  out.tensors.reserve(core.tensors.size());
  for (auto& ct : core.tensors) {
    const std::string& name = ct.name;
    if (!standard_type(ct.type_code)) return Error("unknown dtype for tensor " + name);
    auto traits = type_traits(ct.type_code);
    GgufTensorInfo t;
    t.type = traits->type;
    t.offset = ct.offset;
    if (!detail::element_count(ct.dims, &t.n_elements))
      return Error("tensor '" + name + "': element count overflows");
    // Only the contiguous row must fill whole blocks; no dims counts as a row of 1. With
    // 32-element blocks a row of 4096 passes and a row of 100 fails.
    uint64_t ne0 = ct.dims.empty() ? 1 : ct.dims[0];
    if (ne0 % traits->block_elems != 0)
      return Error("tensor '" + name + "': row of " + u64s(ne0) + " elements is not a multiple of " +
                   traits->name + " blocks of " + u64s(traits->block_elems));
    auto size = type_byte_size(t.type, t.n_elements);
    if (!size) return Error("tensor '" + name + "': byte size overflows");
    t.byte_size = *size;
    if (t.offset % out.alignment != 0)
      return Error("tensor '" + name + "': offset " + u64s(t.offset) +
                   " is not a multiple of the alignment " + u64s(out.alignment));
    // The sum may wrap, which the first test below rejects; the last test subtracts so it cannot
    // overflow. File 1000, data_offset 256, offset 512, byte_size 300: start 768 leaves 232 bytes
    // and fails.
    uint64_t start = out.data_offset + t.offset;
    if (t.offset > UINT64_MAX - out.data_offset || start > out.file_size ||
        t.byte_size > out.file_size - start)
      return Error("tensor '" + name + "': data at offset " + u64s(t.offset) + " (" +
                   u64s(t.byte_size) + " bytes) lies outside the file (" + u64s(out.file_size) +
                   " bytes)");
    t.dims = std::move(ct.dims);
    t.name = std::move(ct.name);
    out.tensors.push_back(std::move(t));
    // The key views the stored name, because ct.name was moved from above.
    if (!seen.emplace(out.tensors.back().name, out.tensors.size() - 1).second)
      return Error("duplicate tensor name '" + out.tensors.back().name + "'");
  }
  return out;
}

// The mapping ends on return; the result owns its strings and vectors, so nothing in it points
// into the mapped pages.
Result<GgufContent> read_gguf_file(const std::string& path) {
  auto m = MappedFile::open(path);
  if (!m.ok()) return m.error();
  return read_gguf(m->bytes());
}

// ---- accessors ----

std::optional<std::string> get_string(const GgufMetadata& m, std::string_view key) {
  const GgufValue* v = m.find(key);
  // Returns a copy; a key holding any other type reads as absent.
  if (v == nullptr || v->as_string() == nullptr) return std::nullopt;
  return *v->as_string();
}

std::optional<uint64_t> get_uint(const GgufMetadata& m, std::string_view key) {
  const GgufValue* v = m.find(key);
  return v ? v->as_uint() : std::nullopt;
}

std::optional<double> get_double(const GgufMetadata& m, std::string_view key) {
  const GgufValue* v = m.find(key);
  return v ? v->as_double() : std::nullopt;
}

std::optional<bool> get_bool(const GgufMetadata& m, std::string_view key) {
  const GgufValue* v = m.find(key);
  return v ? v->as_bool() : std::nullopt;
}

std::optional<std::vector<std::string>> string_array(const GgufMetadata& m, std::string_view key) {
  const GgufValue* v = m.find(key);
  const GgufArray* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->items.size());
  // Non-string elements are dropped, and an empty array gives an empty vector rather than nullopt.
  for (const auto& item : a->items)
    if (const std::string* s = item.as_string()) out.push_back(*s);
  return out;
}

std::optional<std::vector<float>> float_array(const GgufMetadata& m, std::string_view key) {
  const GgufValue* v = m.find(key);
  const GgufArray* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return std::nullopt;
  std::vector<float> out;
  out.reserve(a->items.size());
  for (const auto& item : a->items) {
    // Integers are accepted and every value narrows to float; one non-numeric element makes the
    // whole result nullopt.
    auto d = item.as_double();
    if (!d) return std::nullopt;
    out.push_back(static_cast<float>(*d));
  }
  return out;
}

std::optional<std::vector<int64_t>> int_array(const GgufMetadata& m, std::string_view key) {
  const GgufValue* v = m.find(key);
  const GgufArray* a = v ? v->as_array() : nullptr;
  if (a == nullptr) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(a->items.size());
  for (const auto& item : a->items) {
    // A float element, even 2.0, makes the whole result nullopt.
    auto i = item.as_int();
    if (!i) return std::nullopt;
    out.push_back(*i);
  }
  return out;
}

// ---- MappedFile ----

Result<MappedFile> MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e(std::strerror(errno));
    ::close(fd);
    return e;
  }
  MappedFile f;
  // Length 0 is not mapped, as mmap rejects it; bytes() then gives an empty span.
  if (st.st_size > 0) {
    // Matters where size_t is narrower than the file size type.
    if (static_cast<uint64_t>(st.st_size) > SIZE_MAX) {
      ::close(fd);
      return Error("memory map length overflows isize");
    }
    size_t len = static_cast<size_t>(st.st_size);
    // The mapping stays valid after the descriptor is closed below.
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      Error e(std::strerror(errno));
      ::close(fd);
      return e;
    }
    f.data_ = static_cast<const uint8_t*>(p);
    f.size_ = len;
    f.mapped_ = len;
  }
  ::close(fd);
  return f;
}

// mapped_ 0 in the source stops its destructor from unmapping pages this object now owns.
MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(o.data_), size_(o.size_), mapped_(o.mapped_) {
  o.data_ = nullptr;
  o.size_ = o.mapped_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  // The self-check stops a self-move from unmapping the pages it would then keep.
  if (this != &o) {
    if (mapped_) ::munmap(const_cast<uint8_t*>(data_), mapped_);
    data_ = o.data_;
    size_ = o.size_;
    mapped_ = o.mapped_;
    o.data_ = nullptr;
    o.size_ = o.mapped_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (mapped_) ::munmap(const_cast<uint8_t*>(data_), mapped_);
}

}  // namespace quarn::vantor
