/*
 * Serializes a GgufWriter's metadata and tensors into GGUF bytes. set keeps only arrays whose
 * items match the declared element type. add_tensor checks a known type's payload size against its
 * dims, and add_tensor_f32 first converts or quantizes the floats. bytes() rebuilds the whole file
 * on each call from that stored state through Out: header, key-value pairs, a tensor index with
 * precomputed offsets, then the padded payloads. Out writes counts and lengths in 64 bits from
 * version 2 on and in 32 bits for version 1.
 */
#include "vantor/writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quant/quantize.h"
#include "tensor/half.h"
#include "vantor/gguf_core.h"

namespace quarn::vantor {
namespace {

class Out {
 public:
  explicit Out(bool wide) : wide_(wide) {}
  template <class T>
  void put(T v) {
    // Values are copied byte for byte in the host's representation.
    size_t at = b_.size();
    b_.resize(at + sizeof(T));
    std::memcpy(b_.data() + at, &v, sizeof(T));
  }
  // Version 1 stores counts and lengths as 32 bits, while versions 2 and 3 use 64 bits.
  void count(uint64_t n) {
    if (wide_)
      put<uint64_t>(n);
    else
      put<uint32_t>(static_cast<uint32_t>(n));
  }
  // A string is its length count followed by its bytes, with no terminator.
  void str(const std::string& s) {
    count(s.size());
    b_.insert(b_.end(), s.begin(), s.end());
  }
  // Zero bytes are appended up to the next multiple of the alignment.
  void pad(uint64_t align) { b_.resize(detail::pad_to(b_.size(), align), 0); }
  void raw(const std::vector<uint8_t>& v) { b_.insert(b_.end(), v.begin(), v.end()); }
  std::vector<uint8_t>& buf() { return b_; }

  // The payload of a value (no type code in front).
  void value(const GgufValue& v) {
    switch (v.type()) {
      case GgufType::UInt8: put(std::get<0>(v.v)); break;
      case GgufType::Int8: put(std::get<1>(v.v)); break;
      case GgufType::UInt16: put(std::get<2>(v.v)); break;
      case GgufType::Int16: put(std::get<3>(v.v)); break;
      case GgufType::UInt32: put(std::get<4>(v.v)); break;
      case GgufType::Int32: put(std::get<5>(v.v)); break;
      case GgufType::Float32: put(std::get<6>(v.v)); break;
      // A bool is written as a single byte, 1 or 0.
      case GgufType::Bool: put<uint8_t>(std::get<7>(v.v) ? 1 : 0); break;
      case GgufType::String: str(std::get<8>(v.v)); break;
      // An array writes its element type, its item count and then the bare payloads of its items.
      // A nested array writes its own element type and count in turn.
      case GgufType::Array: {
        const GgufArray& a = std::get<9>(v.v);
        put(static_cast<uint32_t>(a.elem_type));
        count(a.items.size());
        for (const auto& item : a.items) value(item);
        break;
      }
      case GgufType::UInt64: put(std::get<10>(v.v)); break;
      case GgufType::Int64: put(std::get<11>(v.v)); break;
      case GgufType::Float64: put(std::get<12>(v.v)); break;
    }
  }

 private:
  std::vector<uint8_t> b_;
  bool wide_;
};

// Non-array values and empty arrays pass. Otherwise every item must have the declared element
// type, and nested arrays are checked the same way at each depth.
bool homogeneous(const GgufValue& v) {
  const GgufArray* a = v.as_array();
  if (a == nullptr) return true;
  for (const auto& item : a->items)
    if (item.type() != a->elem_type || !homogeneous(item)) return false;
  return true;
}

template <GgufType T, class X>
GgufValue array_of(const std::vector<X>& xs) {
  GgufArray a;
  a.elem_type = T;
  a.items.reserve(xs.size());
  for (const auto& x : xs) a.items.push_back(GgufValue::make<T>(x));
  return GgufValue::make<GgufType::Array>(std::move(a));
}

}  // namespace

// A rejected value leaves the metadata untouched. Setting an existing key keeps that key's
// original position in the output.
Status GgufWriter::set(std::string key, GgufValue value) {
  if (!homogeneous(value)) return Error("metadata '" + key + "': array elements differ from the element type");
  metadata_.set(std::move(key), std::move(value));
  return {};
}

// These helpers discard set's status.
void GgufWriter::set_string_array(std::string key, const std::vector<std::string>& v) {
  (void)set(std::move(key), array_of<GgufType::String>(v));
}
void GgufWriter::set_f32_array(std::string key, const std::vector<float>& v) {
  (void)set(std::move(key), array_of<GgufType::Float32>(v));
}
void GgufWriter::set_i32_array(std::string key, const std::vector<int32_t>& v) {
  (void)set(std::move(key), array_of<GgufType::Int32>(v));
}

// std::vector<bool> has no plain bool elements to hand to array_of, so each bit is read by value
// and wrapped here.
void GgufWriter::set_bool_array(std::string key, const std::vector<bool>& v) {
  GgufArray a;
  a.elem_type = GgufType::Bool;
  for (bool x : v) a.items.push_back(GgufValue::make<GgufType::Bool>(x));
  (void)set(std::move(key), GgufValue::make<GgufType::Array>(std::move(a)));
}

// Only a known type code is checked: the element count must not overflow, the dims must fill whole
// blocks, and the payload must match the computed size, e.g. 68 bytes for Q8_0 {32, 2}. An unknown
// code is stored as raw bytes of any length.
Status GgufWriter::add_tensor(std::string name, std::vector<uint64_t> dims, uint32_t type_code,
                              std::vector<uint8_t> payload) {
  if (auto tr = type_traits(type_code)) {
    uint64_t n;
    if (!detail::element_count(dims, &n)) return Error("tensor '" + name + "': element count overflows");
    auto size = type_byte_size(tr->type, n);
    if (!size) return Error("tensor '" + name + "': not a whole number of " + tr->name + " blocks");
    if (*size != payload.size())
      return Error("tensor '" + name + "': payload has " + std::to_string(payload.size()) +
                   " bytes, " + tr->name + " needs " + std::to_string(*size));
  }
  tensors_.push_back({std::move(name), std::move(dims), type_code, std::move(payload)});
  return {};
}

// The values must match the dims' element count exactly. F32 is copied at 4 bytes each, F16 and
// BF16 are converted at 2 bytes each, and any other type goes to the quantizer.
Status GgufWriter::add_tensor_f32(std::string name, std::vector<uint64_t> dims,
                                  std::span<const float> data, TensorType as) {
  uint64_t n;
  if (!detail::element_count(dims, &n) || n != data.size())
    return Error("tensor '" + name + "': " + std::to_string(data.size()) +
                 " values do not match its dims");
  std::vector<uint8_t> payload;
  switch (as) {
    case TensorType::F32:
      payload.resize(n * 4);
      std::memcpy(payload.data(), data.data(), n * 4);
      break;
    case TensorType::F16:
    case TensorType::BF16: {
      payload.resize(n * 2);
      for (uint64_t i = 0; i < n; ++i) {
        uint16_t h = as == TensorType::F16 ? f32_to_f16(data[i]) : f32_to_bf16(data[i]);
        std::memcpy(payload.data() + 2 * i, &h, 2);
      }
      break;
    }
    default: {
      // dims[0] is the row length, so {32, 2} gives 2 rows of 32. Empty dims count as a single
      // element, and a zero-length row gives zero rows instead of dividing by zero.
      uint64_t row = dims.empty() ? 1 : dims[0];
      uint64_t rows = row == 0 ? 0 : n / row;
      auto q = quantize_tensor(as, data.data(), rows, row);
      if (!q.ok()) return q.error().wrap("tensor '" + name + "'");
      payload = std::move(q.value());
      break;
    }
  }
  // The result goes through add_tensor, so the quantizer's output gets the same size check as a
  // raw payload.
  return add_tensor(std::move(name), std::move(dims), static_cast<uint32_t>(as), std::move(payload));
}

uint64_t GgufWriter::alignment() const {
  const GgufValue* a = metadata_.find("general.alignment");
  // general.alignment is used only when it is an integer that usable_alignment accepts; otherwise
  // kDefaultAlignment applies.
  return detail::usable_alignment(a && a->is_integer() ? a->as_uint() : std::nullopt)
      .value_or(kDefaultAlignment);
}

// Only local state is built, so repeated calls give identical bytes.
std::vector<uint8_t> GgufWriter::bytes() const {
  const uint64_t align = alignment();
  Out o(version_ >= 2);
  o.put<uint32_t>(kGgufMagic);
  o.put<uint32_t>(version_);
  // The tensor count comes before the metadata count in the header.
  o.count(tensors_.size());
  o.count(metadata_.size());
  for (const auto& [key, value] : metadata_) {
    o.str(key);
    o.put(static_cast<uint32_t>(value.type()));
    o.value(value);
  }
  // Offsets are relative to the start of the data section. Each one is the sum of the earlier
  // payloads rounded up to the alignment: 40 and 20 bytes at align 32 give offsets 0 and 64.
  uint64_t offset = 0;
  for (const auto& t : tensors_) {
    o.str(t.name);
    // The dimension count is always 32 bits, while each dimension uses the version's count width.
    o.put(static_cast<uint32_t>(t.dims.size()));
    for (uint64_t d : t.dims) o.count(d);
    o.put(t.type_code);
    o.put<uint64_t>(offset);
    offset += detail::pad_to(t.payload.size(), align);
  }
  // Alignment padding before the data is added only when tensors exist; otherwise the file ends
  // right after the metadata.
  if (!tensors_.empty()) o.pad(align);
  for (const auto& t : tensors_) {
    o.raw(t.payload);
    // Padding after every payload, the last one included, keeps the real positions equal to the
    // offsets computed above.
    o.pad(align);
  }
  return std::move(o.buf());
}

Status GgufWriter::write_file(const std::string& path) const {
  std::vector<uint8_t> b = bytes();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Error("cannot write " + path + ": " + std::strerror(errno));
  // Both the write count and fclose are checked, since buffered data may only fail to reach the
  // file at close. On failure the partly written file is not removed.
  size_t n = std::fwrite(b.data(), 1, b.size(), f);
  int rc = std::fclose(f);
  if (n != b.size() || rc != 0) return Error("cannot write " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace quarn::vantor
