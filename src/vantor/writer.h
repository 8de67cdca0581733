// Writes GGUF files: any metadata (all value types, nested arrays) and
// tensors, with deterministic bytes. Tensor data is laid out in the order the
// tensors were added: the first at offset 0, each next one at the previous
// offset plus its size padded to the alignment, padding after the last one
// too. The alignment is `general.alignment` when that key is set (a u32
// power of two), else 32.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tensor/types.h"
#include "util/result.h"
#include "vantor/gguf.h"

namespace quarn::vantor {

class GgufWriter {
 public:
  // Versions 1 (32-bit counts and lengths), 2 and 3.
  explicit GgufWriter(uint32_t version = 3) : version_(version) {}

  // Sets or replaces a metadata value. Arrays must hold only elements of
  // their declared element type.
  Status set(std::string key, GgufValue value);
  void set_u8(std::string key, uint8_t v) { (void)set(std::move(key), GgufValue::make<GgufType::UInt8>(v)); }
  void set_i8(std::string key, int8_t v) { (void)set(std::move(key), GgufValue::make<GgufType::Int8>(v)); }
  void set_u16(std::string key, uint16_t v) { (void)set(std::move(key), GgufValue::make<GgufType::UInt16>(v)); }
  void set_i16(std::string key, int16_t v) { (void)set(std::move(key), GgufValue::make<GgufType::Int16>(v)); }
  void set_u32(std::string key, uint32_t v) { (void)set(std::move(key), GgufValue::make<GgufType::UInt32>(v)); }
  void set_i32(std::string key, int32_t v) { (void)set(std::move(key), GgufValue::make<GgufType::Int32>(v)); }
  void set_u64(std::string key, uint64_t v) { (void)set(std::move(key), GgufValue::make<GgufType::UInt64>(v)); }
  void set_i64(std::string key, int64_t v) { (void)set(std::move(key), GgufValue::make<GgufType::Int64>(v)); }
  void set_f32(std::string key, float v) { (void)set(std::move(key), GgufValue::make<GgufType::Float32>(v)); }
  void set_f64(std::string key, double v) { (void)set(std::move(key), GgufValue::make<GgufType::Float64>(v)); }
  void set_bool(std::string key, bool v) { (void)set(std::move(key), GgufValue::make<GgufType::Bool>(v)); }
  void set_string(std::string key, std::string v) {
    (void)set(std::move(key), GgufValue::make<GgufType::String>(std::move(v)));
  }
  void set_string_array(std::string key, const std::vector<std::string>& v);
  void set_f32_array(std::string key, const std::vector<float>& v);
  void set_i32_array(std::string key, const std::vector<int32_t>& v);
  void set_bool_array(std::string key, const std::vector<bool>& v);

  // A tensor from raw payload bytes of any type code (even one the type
  // table does not know). For a known type the payload size must match the
  // dims. dims are in file order (dims[0] contiguous).
  Status add_tensor(std::string name, std::vector<uint64_t> dims, uint32_t type_code,
                    std::vector<uint8_t> payload);
  Status add_tensor(std::string name, std::vector<uint64_t> dims, TensorType type,
                    std::vector<uint8_t> payload) {
    return add_tensor(std::move(name), std::move(dims), static_cast<uint32_t>(type), std::move(payload));
  }
  // A tensor from f32 values (row-major, dims[0] contiguous), stored as F32,
  // F16, BF16 or any block type the quantizer supports (dims[0] a whole
  // number of blocks).
  Status add_tensor_f32(std::string name, std::vector<uint64_t> dims, std::span<const float> data,
                        TensorType as);

  uint64_t alignment() const;
  size_t tensor_count() const { return tensors_.size(); }

  std::vector<uint8_t> bytes() const;
  Status write_file(const std::string& path) const;

 private:
  struct Tensor {
    std::string name;
    std::vector<uint64_t> dims;
    uint32_t type_code;
    std::vector<uint8_t> payload;
  };
  uint32_t version_;
  OrderedMap<GgufValue> metadata_;
  std::vector<Tensor> tensors_;
};

}  // namespace quarn::vantor
